// SPDX-License-Identifier: ISC
// Text lines from standard I/O streams, up to a bound of about 2 GiB.  Each
// stream gets its own growing buffer, kept for the life of the process.
#ifndef SUPPORT_LINES_H
#define SUPPORT_LINES_H

#include <cstdint>
#include <cstdio>

#include "support/table.h"

// The reader's record of one stream.
struct line_state {
    char *buffer;              // null until first needed
    uint32_t size;             // allocated size of buffer
    uint32_t effective_limit;  // of the current read, terminating NUL included
    uint32_t step;             // growth step
    char *write_pos;           // where the current read writes
    char *sentinel;            // buffer + effective_limit - 2
    int32_t last_length;       // length of the line returned last
};

constexpr uint32_t line_start_size = 90;
constexpr uint32_t line_growth_step = 200;
// No buffer grows past this, so that every size and length fits its type: a
// line that would need more gives null with errno EOVERFLOW, and the rest of
// it is skipped, so that the stream's next line comes whole.  A test build of
// the library lowers it with NEWS_LINE_BUFFER_LIMIT.
#ifdef NEWS_LINE_BUFFER_LIMIT
constexpr uint32_t line_buffer_limit = NEWS_LINE_BUFFER_LIMIT;
#else
constexpr uint32_t line_buffer_limit = 0x7FFFFFFFu - line_growth_step;
#endif

// Every stream's record, keyed by the bytes of the stream pointer; null
// before the first read.  Only the reader changes it.
extern keyed_table *line_states;

// The next line inside the stream's own buffer, valid until the next read of
// the same stream; it keeps its newline.  A non-negative limit bounds the
// growth of the buffer for this call: the rest of a longer line stays in the
// stream.  A limit below 2 leaves no room for a byte and gives null.  Null at
// the end of input, on a read error, and when the reader's own memory runs
// short, or the line is too long for the buffer limit.  A read error (the
// stream's error indicator set when a read gives nothing) never hands out a
// part of the line: the caller tells it from the end of input by ferror, and
// the record is ready for the next call.  length_out, when
// given, gets the length, newline included.  A line holding a NUL byte gives
// the bytes before the NUL followed by the line's newline, when it had one:
// the rest of that physical line is dropped, and lines never merge.
char *read_line_shared(FILE *stream, int32_t limit, int32_t *length_out);

// A new copy of the next line (no limit), or null; the caller frees it.
char *read_line(FILE *stream);

// A new copy of the next logical line: lines beginning with '#' are skipped
// and a backslash before the newline joins the next physical line; with
// strip, the blanks and tabs that begin a continuation line are dropped.  A
// non-negative limit is shared out over the physical lines.  A logical line
// longer than the buffer limit gives null with errno EOVERFLOW; the next call
// goes on after the physical line that made it too long.  A read error gives
// null as in read_line_shared, also in the middle of a logical line.
char *read_joined(FILE *stream, int32_t limit, int strip);
char *read_joined_strip(FILE *stream);

// Mode 1: read_joined with strip; mode 2: without; any other: one physical
// line, copied.
char *read_line_mode(FILE *stream, int32_t limit, int mode);

#endif
