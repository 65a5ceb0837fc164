// SPDX-License-Identifier: ISC
// Feeds random bytes as a stream to the line reader, with random limits and
// modes, and checks what comes back against a model of the reading rules.
// The address sanitizer catches any access outside a buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/lines.h"

const char *program_name = "fuzz_lines";
void on_config_override(const char *) {}

namespace {

// The physical lines of text, each with its newline (the last may lack one).
std::vector<std::string> physical_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The logical lines of read_joined without a limit.
std::vector<std::string> logical_lines(const std::string &text, bool strip) {
    std::vector<std::string> physical = physical_lines(text);
    std::vector<std::string> logical;
    size_t i = 0;
    while (i < physical.size()) {
        std::string line = physical[i++];
        if (line[0] == '#') {
            continue;
        }
        while (line.size() > 1 && line.compare(line.size() - 2, 2, "\\\n") == 0) {
            line.resize(line.size() - 2);
            if (i == physical.size()) {
                break;
            }
            std::string next = physical[i++];
            if (strip) {
                next.erase(0, next.find_first_not_of(" \t"));
            }
            line += next;
        }
        logical.push_back(line);
    }
    return logical;
}

std::string take(char *line) {
    std::string copy = line;
    free(line);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) {
        return 0;
    }
    int mode = data[0] % 4;
    int32_t limit = data[1] < 128 ? -1 : int32_t(data[1] - 128) * 8 + data[2] % 8;
    std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
    // NUL bytes only where the model knows what becomes of them.
    if (mode != 0 || limit >= 0) {
        for (char &c : text) {
            if (c == '\0') {
                c = 'N';
            }
        }
    }
    if (text.empty()) {
        return 0;
    }
    FILE *stream = fmemopen(text.data(), text.size(), "r");
    if (stream == nullptr) {
        return 0;
    }

    std::vector<std::string> got;
    if (mode == 0) {
        int32_t length;
        while (char *line = read_line_shared(stream, limit, &length)) {
            if (size_t(length) != strlen(line)) {
                abort();
            }
            // A limit bounds the growth of the buffer: a piece may pass it by
            // less than one growth step.
            if (limit >= 0 && length >= limit + int32_t(line_growth_step)) {
                abort();
            }
            got.push_back(line);
        }
        if (limit < 0) {
            // Whole lines, each cut at its first NUL but keeping its newline.
            std::vector<std::string> expected = physical_lines(text);
            for (std::string &line : expected) {
                size_t nul = line.find('\0');
                if (nul != std::string::npos) {
                    line = line.substr(0, nul) + (line.back() == '\n' ? "\n" : "");
                }
            }
            if (got != expected) {
                abort();
            }
        } else if (limit < 2) {
            // No room for a byte: nothing is read.
            if (!got.empty()) {
                abort();
            }
        } else {
            // The pieces give the input back.
            std::string joined;
            for (const std::string &piece : got) {
                joined += piece;
            }
            if (joined != text) {
                abort();
            }
        }
    } else if (mode == 3) {
        while (char *line = read_line_mode(stream, limit, 7)) {
            got.push_back(take(line));
        }
        std::string joined;
        for (const std::string &piece : got) {
            joined += piece;
        }
        if (limit < 0 && got != physical_lines(text)) {
            abort();
        }
        if (limit >= 2 && joined != text) {
            abort();
        }
    } else {
        bool strip = mode == 1;
        while (char *line = read_joined(stream, limit, strip)) {
            got.push_back(take(line));
        }
        if (limit < 0 && got != logical_lines(text, strip)) {
            abort();
        }
    }
    fclose(stream);
    return 0;
}
