// SPDX-License-Identifier: ISC
// Standard I/O streams over a text, for tests of the line reader.
#ifndef TESTING_STREAMS_H
#define TESTING_STREAMS_H

#include <cstdio>
#include <string>

namespace testing_support {

// A stream that reads text.  It stays open for the life of the test process:
// a stream opened at a closed one's address would take over the line
// reader's record of it.
FILE *stream_of(const std::string &text);

// The line, freed, or "(null)".
std::string take_line(char *line);

}  // namespace testing_support

#endif
