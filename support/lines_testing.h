// Test-only access to the line reader.  The programs never include this header.
#ifndef SUPPORT_LINES_TESTING_H
#define SUPPORT_LINES_TESTING_H

#include <cstdio>

#include "support/lines.h"

// The stream's record, or null before its first read.
const line_state *line_state_for_testing(FILE *stream);

// Lowers the buffer limit (line_buffer_limit) for the rest of the process.
void set_line_buffer_limit_for_testing(uint32_t limit);

#endif
