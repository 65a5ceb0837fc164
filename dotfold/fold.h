// SPDX-License-Identifier: ISC
// The streaming converter of dotfold: history lines go in as blocks of any
// size, and the bytes whose conversion is decided come out, in order.  In
// every name of a line's third field each slash but the last becomes a dot.
#ifndef DOTFOLD_FOLD_H
#define DOTFOLD_FOLD_H

#include <cstddef>
#include <cstdint>
#include <vector>

// How the bytes of a block are classified: one byte at a time, or 16 or 32
// at a time with the x86-64 vector instructions.
enum class fold_kernel { portable, sse2, avx2 };

// The fastest kernel this machine runs.
fold_kernel best_fold_kernel();
// Every kernel this machine runs, the portable one first.
std::vector<fold_kernel> usable_fold_kernels();
const char *fold_kernel_name(fold_kernel kernel);

// The source name the failed check names.
extern const char fold_source_file[];

// Why a run stops.
enum class fold_stop {
    none,
    bad_fields,    // a line with fewer than two tabs: stop_line says which
    failed_check,  // a name of the third field ended before any slash of it
    too_long,      // an undecided part of a line grew past the bound
};

struct fold_range {
    const char *bytes;
    size_t length;
};

// A part of the buffer, by offsets: it stays right when the buffer moves.
struct fold_piece {
    size_t start;
    size_t end;
};

enum class fold_mode {
    first_field,   // before the first tab of a line
    second_field,  // before the second tab
    undecided,     // in the third field, no slash seen yet: it may still fail
    decided,       // in the third field after a slash: it can no longer fail
    skip_line,     // after a NUL in the third field: dropped up to the newline
    skip_bad,      // after a NUL before the second tab: the line is bad
};

// The converter's state.  All positions are offsets into buffer.
struct fold_stream {
    fold_kernel kernel;
    size_t hold;   // an unfinished line shorter than this is held back whole
    size_t bound;  // the longest undecided part of a line

    char *buffer;  // capacity bytes and a slack of one vector after them
    size_t capacity;
    size_t length;   // the bytes read
    size_t scanned;  // the bytes converted

    fold_mode mode;
    size_t line_start;  // of the line being converted, while it is held whole
    bool streaming;     // the line outgrew the hold and goes out in parts
    // The last slash of the current name, still to become a slash again
    // when the name ends, or -1.
    ptrdiff_t last_slash;
    size_t nul_at;  // where the NUL of a skipped line stood

    // Output decided but not yet handed out: closed ranges, and the running
    // range from open_start to the point where output is decided.
    std::vector<fold_piece> closed;
    size_t open_start;            // no_open_range after a NUL
    std::vector<fold_range> out;  // what fold_commit hands out

    fold_stop stop;
    unsigned check_line;  // of the source, for the failed check
};

// A stream with the given kernel; hold and bound as above.  Running out of
// memory ends the process.
void fold_begin(fold_stream &stream, fold_kernel kernel, size_t hold, size_t bound);
void fold_end(fold_stream &stream);

// Where the next input goes: room bytes at the result.
char *fold_space(fold_stream &stream, size_t *room);
// n bytes were put there, or the input ended (n 0).  Converts them and
// returns why the run must stop, if it must.
fold_stop fold_take(fold_stream &stream, size_t n);
// The output decided so far, in order, handed out once; valid until the
// next fold_space.  After a stop, everything before the stopping line.
const std::vector<fold_range> &fold_commit(fold_stream &stream);
// After fold_stop::bad_fields: the line as read, its newline included when
// it had one.
std::vector<char> fold_bad_line(const fold_stream &stream);

#endif
