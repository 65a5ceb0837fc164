// SPDX-License-Identifier: ISC
// For tests and fuzzing: a whole run of dotfold done the plain way, one line
// and one byte at a time, and the same run through the streaming converter
// fed in blocks.
#ifndef DOTFOLD_FOLD_MODEL_H
#define DOTFOLD_FOLD_MODEL_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dotfold/fold.h"

struct fold_outcome {
    std::string out;
    fold_stop stop = fold_stop::none;
    std::string bad_line;

    bool operator==(const fold_outcome &) const = default;
};

// Rewrites the third field of line, from field on: every slash becomes a
// dot and is the last one seen; a blank or a newline ends a name, and the
// last slash seen becomes a slash again.  The end of the text ends the last
// name as well.  False where a name ends before any slash was seen.
inline bool model_convert_third_field(std::string &line, size_t field) {
    size_t last = std::string::npos;
    for (size_t i = field; i < line.size(); ++i) {
        if (line[i] == '/') {
            line[i] = '.';
            last = i;
        }
        if (line[i] == ' ' || line[i] == '\n') {
            if (last == std::string::npos) {
                return false;
            }
            line[last] = '/';
        }
    }
    if (last == std::string::npos) {
        return false;
    }
    line[last] = '/';
    return true;
}

// The model: read a line, keep what stands before a NUL (and the newline),
// check the tabs, convert the third field, write it.
inline fold_outcome fold_by_lines(const std::string &in) {
    fold_outcome result;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t newline = in.find('\n', pos);
        bool ended = newline != std::string::npos;
        std::string line = in.substr(pos, (ended ? newline + 1 : in.size()) - pos);
        pos += line.size();
        if (size_t nul = line.find('\0'); nul != std::string::npos) {
            line = line.substr(0, nul) + (ended ? "\n" : "");
        }
        size_t first = line.find('\t');
        size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) {
            result.stop = fold_stop::bad_fields;
            result.bad_line = line;
            return result;
        }
        if (!model_convert_third_field(line, second + 1)) {
            result.stop = fold_stop::failed_check;
            return result;
        }
        result.out += line;
    }
    return result;
}

// The kernels this machine runs.
inline std::vector<fold_kernel> usable_fold_kernels() {
    std::vector<fold_kernel> kernels;
    for (int k = 0; k < fold_kernel_count; ++k) {
        if (fold_kernel_usable(fold_kernel(k))) {
            kernels.push_back(fold_kernel(k));
        }
    }
    return kernels;
}

// The streaming converter, fed the blocks whose sizes next_block gives in
// turn (each at least 1, cut to what is left and to the room offered).
template <typename block_sizes>
fold_outcome fold_by_blocks(const std::string &in, fold_kernel kernel, fold_sizes sizes,
                            block_sizes next_block) {
    fold_outcome result;
    fold_stream *stream = fold_open(kernel, sizes);
    size_t pos = 0;
    for (;;) {
        size_t room;
        char *space = fold_space(stream, &room);
        size_t n = std::min({next_block(), room, in.size() - pos});
        in.copy(space, n, pos);
        pos += n;
        fold_stop stop = fold_take(stream, n);
        size_t length;
        const char *out = fold_output(stream, &length);
        result.out.append(out, length);
        if (stop != fold_stop::none) {
            result.stop = stop;
            if (stop == fold_stop::bad_fields) {
                result.bad_line = fold_bad_line(stream);
            }
            break;
        }
        if (n == 0) {
            break;
        }
    }
    fold_close(stream);
    return result;
}

#endif
