// SPDX-License-Identifier: ISC
// The streaming converter of dotfold: history lines go in as blocks of any
// size, and the bytes whose conversion is decided come out, in order.  In
// every name of a line's third field each slash but the last becomes a dot.
#ifndef DOTFOLD_FOLD_H
#define DOTFOLD_FOLD_H

#include <cstddef>

// How the bytes of a block are classified: one byte at a time, or 16 or 32
// at a time with the x86-64 vector instructions.
enum class fold_kernel { portable, sse2, avx2 };
constexpr int fold_kernel_count = 3;

// Whether this machine runs the kernel, and the fastest one it runs.
bool fold_kernel_usable(fold_kernel kernel);
fold_kernel best_fold_kernel();
const char *fold_kernel_name(fold_kernel kernel);

// The source name the failed check names.
extern const char fold_source_file[];

// Why a run stops.
enum class fold_stop {
    none,
    bad_fields,    // a line with fewer than two tabs: fold_bad_line says which
    failed_check,  // a name of the third field ended before any slash of it
    too_long,      // a part of a line held back grew past the bound
};

struct fold_sizes {
    size_t read;   // the most bytes one read brings
    size_t hold;   // a line no longer than this goes out whole or not at all
    size_t bound;  // the longest part of a line that may be held back
};

// The converter; its state is its own.
struct fold_stream;

// A stream with the given kernel and sizes.  Running out of memory, here or
// later, ends the process with "out of memory".
fold_stream *fold_open(fold_kernel kernel, fold_sizes sizes);
void fold_close(fold_stream *stream);

// Where the next input goes: room bytes at the result.
char *fold_space(fold_stream *stream, size_t *room);
// n bytes were put there, or the input ended (n 0).  Converts them and
// returns why the run must stop, if it must.
fold_stop fold_take(fold_stream *stream, size_t n);
// The output decided since the last call: length bytes at the result, valid
// until the next fold_space.  After a stop, what stands before the stopping
// line, or nothing when part of that line has gone out already.
const char *fold_output(fold_stream *stream, size_t *length);
// After fold_stop::bad_fields: the line as read, its newline included when
// it had one, as a string inside the stream.
const char *fold_bad_line(fold_stream *stream);
// After fold_stop::failed_check: the line of the source that saw it.
unsigned fold_check_line(const fold_stream *stream);

#endif
