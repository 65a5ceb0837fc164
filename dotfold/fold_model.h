// SPDX-License-Identifier: ISC
// For tests and fuzzing: a whole run of dotfold as it was done one line at a
// time, and the same run through the streaming converter fed in blocks.
#ifndef DOTFOLD_FOLD_MODEL_H
#define DOTFOLD_FOLD_MODEL_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dotfold/fold.h"
#include "dotfold/fold_line.h"

struct fold_check_failed {};

struct fold_outcome {
    std::string out;
    fold_stop stop = fold_stop::none;
    std::string bad_line;

    bool operator==(const fold_outcome &) const = default;
};

// The model: read a line, keep what stands before a NUL (and the newline),
// check the tabs, convert the third field, write it.  failed_check must throw
// fold_check_failed.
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
        try {
            convert_third_field(line.data() + second + 1, line.data() + line.size());
        } catch (const fold_check_failed &) {
            result.stop = fold_stop::failed_check;
            return result;
        }
        result.out += line;
    }
    return result;
}

// The streaming converter, fed the blocks whose sizes next_block gives in
// turn (each at least 1, cut to what is left and to the room offered).
template <typename block_sizes>
fold_outcome fold_by_blocks(const std::string &in, fold_kernel kernel, size_t hold,
                            block_sizes next_block) {
    fold_outcome result;
    fold_stream stream;
    fold_begin(stream, kernel, hold, SIZE_MAX / 4);
    size_t pos = 0;
    for (;;) {
        size_t room;
        char *space = fold_space(stream, &room);
        size_t n = std::min({next_block(), room, in.size() - pos});
        in.copy(space, n, pos);
        pos += n;
        fold_stop stop = fold_take(stream, n);
        for (const fold_range &r : fold_commit(stream)) {
            result.out.append(r.bytes, r.length);
        }
        if (stop != fold_stop::none) {
            result.stop = stop;
            if (stop == fold_stop::bad_fields) {
                std::vector<char> line = fold_bad_line(stream);
                result.bad_line.assign(line.begin(), line.end());
            }
            break;
        }
        if (n == 0) {
            break;
        }
    }
    fold_end(stream);
    return result;
}

#endif
