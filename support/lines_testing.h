// Test-only access to the line reader.  The programs never include this header.
#ifndef SUPPORT_LINES_TESTING_H
#define SUPPORT_LINES_TESTING_H

#include <cstdio>

#include "support/lines.h"

// The stream's record, or null before its first read.
const line_state *line_state_for_testing(FILE *stream);

#endif
