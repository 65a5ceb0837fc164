// SPDX-License-Identifier: ISC
// The line reader at its bound.  This test links the library built with a
// bound of 1000 bytes; the real one is near 2 GiB.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/lines.h"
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

}  // namespace
