// SPDX-License-Identifier: ISC
// The line reader at its bound.  This test links the library built with a
// bound of 1000 bytes; the real one is near 2 GiB.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/lines.h"
#include "testing/allocator.h"
#include "testing/streams.h"

using testing_support::stream_of;
using testing_support::take_line;

const char *program_name = "linesboundtest";
void on_config_override(const char *) {}

namespace {

static_assert(line_buffer_limit == 1000, "this test needs the library's test build");

// The first bytes of the next line, and whether it was too long.
std::string next_of(FILE *stream) {
    errno = 0;
    char *line = read_line_shared(stream, -1, nullptr);
    std::string start = line != nullptr ? std::string(line).substr(0, 6) : "(null)";
    return start + (errno == EOVERFLOW ? " too long" : "");
}

// A line that would need a buffer past the bound gives null, and the next
// line comes whole; so does a logical line of read_joined.
TEST(ReadLine, LineTooLongForTheBufferLimit) {
    FILE *stream = stream_of(std::string(5000, 'x') + "\nnext\n" + std::string(800, 'y') + "\n" +
                             std::string(3000, 'z'));
    EXPECT_EQ(next_of(stream), "(null) too long");
    EXPECT_EQ(next_of(stream), "next\n");
    EXPECT_EQ(next_of(stream), "yyyyyy");           // a line that fits the bound
    EXPECT_EQ(next_of(stream), "(null) too long");  // too long, and the last
    EXPECT_EQ(next_of(stream), "(null)");

    FILE *joined = stream_of(std::string(600, 'a') + "\\\n" + std::string(600, 'b') + "\nafter\n");
    errno = 0;
    EXPECT_EQ(read_joined(joined, -1, 0), nullptr);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(take_line(read_joined(joined, -1, 0)), "after\n");
}

// The rest of a line too long is skipped by the buffer's worth: where it
// ends exactly at the end of one, the next line still comes whole.
// (The buffer is 890 bytes at the bound: 889 bytes are read before it gives
// up, and 889 at a time after.)
TEST(ReadLine, TooLongLineEndingAtAChunksEnd) {
    for (size_t length : {889u * 2, 889u * 3, 889u * 2 + 1, 889u * 2 - 1}) {
        FILE *stream = stream_of(std::string(length - 1, 'x') + "\nnext\n");
        EXPECT_EQ(next_of(stream), "(null) too long") << length;
        EXPECT_EQ(next_of(stream), "next\n") << length;
    }
}

// A logical line of exactly the bound is joined; one byte more is too long.
TEST(ReadJoined, JoinedLineAtTheBound) {
    for (size_t second : {499u, 500u}) {
        FILE *stream =
            stream_of(std::string(500, 'a') + "\\\n" + std::string(second, 'b') + "\nafter\n");
        errno = 0;
        char *line = read_joined(stream, -1, 0);
        bool fits = second == 499;
        EXPECT_EQ(line != nullptr, fits) << second;
        EXPECT_EQ(errno == EOVERFLOW, !fits) << second;
        if (line != nullptr) {
            EXPECT_EQ(strlen(line), 1000u);
        }
        free(line);
        EXPECT_EQ(take_line(read_joined(stream, -1, 0)), "after\n");
    }
}

// A line given up keeps no memory: the reader holds for the stream what it
// holds after lines that fit.
TEST(ReadLine, LineGivenUpKeepsNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not counted; it finds leaks itself";
#endif
    auto kept_by = [](const std::string &input) {
        FILE *stream = stream_of(input);
        long before = testing_support::live_allocations();
        while (read_line_shared(stream, -1, nullptr) != nullptr || !feof(stream)) {
        }
        return testing_support::live_allocations() - before;
    };
    kept_by("warm\n");  // the reader's table
    EXPECT_EQ(kept_by(std::string(5000, 'x') + "\nnext\n"), kept_by("one\ntwo\n"));

    // So does a logical line that grows too long as it is joined.
    auto kept_joining = [](const std::string &input) {
        FILE *stream = stream_of(input);
        long before = testing_support::live_allocations();
        for (;;) {
            char *line = read_joined(stream, -1, 0);
            if (line == nullptr && feof(stream)) {
                break;
            }
            free(line);
        }
        return testing_support::live_allocations() - before;
    };
    EXPECT_EQ(kept_joining(std::string(600, 'a') + "\\\n" + std::string(600, 'b') + "\nafter\n"),
              kept_joining("one\\\ntwo\nafter\n"));
}

}  // namespace
