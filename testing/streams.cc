// SPDX-License-Identifier: ISC
#include "testing/streams.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testing_support {

FILE *stream_of(const std::string &text) {
    static std::vector<FILE *> open_streams;
    // Not tmpfile(), which writes to /tmp whatever TMPDIR says: a file under
    // TMPDIR, removed at once and open until the process ends.
    const char *base = getenv("TMPDIR");
    std::string name =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/stream-XXXXXX";
    int fd = mkstemp(name.data());
    FILE *stream = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (stream == nullptr) {
        perror("stream_of");
        abort();
    }
    unlink(name.c_str());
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
