// SPDX-License-Identifier: ISC
#include "testing/streams.h"

#include <cstdlib>
#include <vector>

namespace testing_support {

FILE *stream_of(const std::string &text) {
    static std::vector<FILE *> open_streams;
    FILE *stream = tmpfile();
    fwrite(text.data(), 1, text.size(), stream);
    rewind(stream);
    open_streams.push_back(stream);
    return stream;
}

std::string take_line(char *line) {
    if (line == nullptr) {
        return "(null)";
    }
    std::string copy = line;
    free(line);
    return copy;
}

}  // namespace testing_support
