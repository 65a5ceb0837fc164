// SPDX-License-Identifier: ISC
// Older compilers lack the name without its directory.
#ifndef __FILE_NAME__
#define __FILE_NAME__ "fold.cc"
#endif
#include "dotfold/fold.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/config.h"
#include "support/defensive.h"
#include "support/diag.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Each read goes into an input block and is copied from there, converted, to
// the output buffer, 64 bytes at a time: a kernel stores the chunk with
// every slash turned into a dot and gives two masks, one bit a byte, of the
// slashes and of the bytes up to a blank (where the tabs, newlines, blanks
// and NULs are).  The scalar walk then visits only the few marked bytes: it
// puts back the slashes of the first two fields and the last slash of every
// name, follows the line's fields, and leaves out what follows a NUL.
//
// The output buffer holds what is decided and not yet handed out, then what
// is held back: a line goes out whole once its newline has been converted,
// so that a stop or a read error leaves nothing of it written.  A line
// longer than the hold goes out as it is decided instead: all but the tail
// of the unfinished name from its last slash on, once a slash of the third
// field has shown that the line cannot fail.

namespace {

constexpr size_t chunk_bytes = 64;

enum class fold_mode {
    first_field,   // before the first tab of a line
    second_field,  // before the second tab
    undecided,     // in the third field, no slash seen yet: it may still fail
    decided,       // in the third field after a slash: it can no longer fail
    dropping,      // after a NUL, up to the newline; then back to resume
};

}  // namespace

struct fold_stream {
    fold_kernel kernel;
    fold_sizes sizes;
    size_t out_limit;  // the most the output buffer ever needs

    char *input;  // sizes.read bytes and a chunk of slack
    char *out;
    size_t out_capacity;
    size_t out_length;
    size_t handed_out;  // the bytes at the start of out that went out

    fold_mode mode;
    fold_mode resume;   // while dropping: the mode the newline is read in
    size_t line_start;  // in out, of the line being converted (0 once part went out)
    bool streaming;     // the line outgrew the hold and goes out in parts
    // The last slash of the current name, in out, still to become a slash
    // again when the name ends, or -1.
    ptrdiff_t last_slash;

    fold_stop stop;
    size_t stop_end;  // where the stopping line's text ends in out
    unsigned check_line;
};

namespace {

struct chunk_masks {
    uint64_t slashes;
    uint64_t blanks_or_lower;
};

typedef unsigned char bytes16 __attribute__((vector_size(16)));
#if defined(__x86_64__)
typedef unsigned char bytes32 __attribute__((vector_size(32)));
#endif

// One bit for each lane of a comparison's result, lane 0 lowest.
template <typename bytes>
uint64_t lane_bits(const bytes &lanes) {
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof lanes; ++i) {
        bits |= uint64_t(lanes[i] & 1) << i;
    }
    return bits;
}
#if defined(__x86_64__)
uint64_t movemask(const bytes16 &lanes) {
    return uint32_t(_mm_movemask_epi8(__m128i(lanes)));
}
__attribute__((target("avx2"))) uint64_t movemask(const bytes32 &lanes) {
    return uint32_t(_mm256_movemask_epi8(__m256i(lanes)));
}
#endif

// Copies the 64 bytes at in to out with the slashes made dots; the kernel
// for every width.
template <typename bytes, uint64_t (*bits_of)(const bytes &)>
inline chunk_masks classify(const char *in, char *out) {
    chunk_masks m = {0, 0};
    for (size_t i = 0; i < chunk_bytes; i += sizeof(bytes)) {
        bytes v;
        memcpy(&v, in + i, sizeof v);
        bytes slash = bytes(v == '/');
        bytes dotted = v ^ (slash & 1);  // '/' ^ 1 is '.'
        memcpy(out + i, &dotted, sizeof dotted);
        m.slashes |= bits_of(slash) << i;
        m.blanks_or_lower |= bits_of(bytes(v <= ' ')) << i;
    }
    return m;
}

// The bits of positions at and above from, and below to.
uint64_t bits_from(unsigned from) {
    return from >= 64 ? 0 : ~uint64_t(0) << from;
}
uint64_t bits_below(unsigned to) {
    return to >= 64 ? ~uint64_t(0) : (uint64_t(1) << to) - 1;
}

// The first marked byte of p that is a, b or c, or 64.
inline unsigned first_of(const char *p, uint64_t marks, char a, char b, char c) {
    for (; marks != 0; marks &= marks - 1) {
        unsigned k = unsigned(std::countr_zero(marks));
        if (p[k] == a || p[k] == b || p[k] == c) {
            return k;
        }
    }
    return 64;
}

void put_back_slashes(char *p, uint64_t slashes) {
    for (; slashes != 0; slashes &= slashes - 1) {
        p[std::countr_zero(slashes)] = '/';
    }
}

void start_line(fold_stream &s, size_t at) {
    s.mode = fold_mode::first_field;
    s.line_start = at;
    s.streaming = false;
    s.last_slash = -1;
}

// Stops the run at a line whose text ends at end: as too long when it was
// held past the bound.
void stop_at(fold_stream &s, size_t end, fold_stop why, unsigned line) {
    s.stop = end - s.line_start > s.sizes.bound ? fold_stop::too_long : why;
    s.stop_end = end;
    s.check_line = line;
}

// Whether a line longer than the hold holds, at pos, a name's tail from its
// last slash on longer than the bound: that tail cannot go out before the
// name ends.
bool tail_too_long(const fold_stream &s, size_t pos) {
    bool past_hold = s.streaming || pos - s.line_start > s.sizes.hold;
    return s.last_slash >= 0 && past_hold && pos - size_t(s.last_slash) > s.sizes.bound;
}

bool undecided(const fold_stream &s) {
    fold_mode mode = s.mode == fold_mode::dropping ? s.resume : s.mode;
    return mode != fold_mode::decided;
}

// Follows the lines through the chunk just stored at the end of the output
// (length bytes of it are input; the masks have no bits past them).
// Returns the input bytes it took: all, or those before a newline that ends
// dropped bytes, which is converted again where it now belongs.
size_t walk_chunk(fold_stream &s, chunk_masks m, size_t length) {
    size_t base = s.out_length;
    char *p = s.out + base;
    uint64_t from = ~uint64_t(0);  // bits below it are done
    size_t kept = s.mode == fold_mode::dropping ? 0 : length;
    size_t taken = length;
    while (s.stop == fold_stop::none) {
        if (s.mode == fold_mode::first_field || s.mode == fold_mode::second_field) {
            unsigned k = first_of(p, m.blanks_or_lower & from, '\t', '\n', '\0');
            put_back_slashes(p, m.slashes & from & bits_below(k));
            if (k == 64) {
                break;
            }
            from = bits_from(k + 1);
            if (p[k] == '\t') {
                s.mode = s.mode == fold_mode::first_field ? fold_mode::second_field
                                                          : fold_mode::undecided;
            } else if (p[k] == '\n') {
                stop_at(s, base + k + 1, fold_stop::bad_fields, 0);
            } else {
                s.resume = s.mode;
                s.mode = fold_mode::dropping;
                kept = k;
            }
        } else if (s.mode == fold_mode::dropping) {
            unsigned k = first_of(p, m.blanks_or_lower & from, '\n', '\n', '\n');
            if (k != 64) {
                s.mode = s.resume;
                taken = k;
            }
            break;
        } else {
            unsigned k = first_of(p, m.blanks_or_lower & from, ' ', '\n', '\0');
            if (uint64_t before = m.slashes & from & bits_below(k)) {
                s.last_slash = ptrdiff_t(base + 63 - unsigned(std::countl_zero(before)));
                if (s.mode == fold_mode::undecided) {
                    // The line was undecided up to its first slash.
                    s.mode = fold_mode::decided;
                    if (base + unsigned(std::countr_zero(before)) - s.line_start > s.sizes.bound) {
                        s.stop = fold_stop::too_long;
                        break;
                    }
                }
            }
            if (k == 64) {
                break;
            }
            from = bits_from(k + 1);
            // A name ends here.
            if (s.mode == fold_mode::undecided) {
                stop_at(s, base + k, fold_stop::failed_check, __LINE__);
                break;
            }
            if (tail_too_long(s, base + k)) {
                s.stop = fold_stop::too_long;
                break;
            }
            if (s.last_slash >= 0) {
                s.out[s.last_slash] = '/';
                s.last_slash = -1;
            }
            if (p[k] == '\n') {
                start_line(s, base + k + 1);
            } else if (p[k] == '\0') {
                s.resume = fold_mode::decided;
                s.mode = fold_mode::dropping;
                kept = k;
            }
        }
    }
    s.out_length = base + kept;
    return taken;
}

// Converts n bytes of input, chunk by chunk.
template <chunk_masks (*kernel)(const char *, char *)>
inline void convert(fold_stream &s, size_t n) {
    for (size_t at = 0; at < n && s.stop == fold_stop::none;) {
        size_t length = n - at < chunk_bytes ? n - at : chunk_bytes;
        chunk_masks m = kernel(s.input + at, s.out + s.out_length);
        m.slashes &= bits_below(unsigned(length));
        m.blanks_or_lower &= bits_below(unsigned(length));
        at += walk_chunk(s, m, length);
    }
}

// Each kernel with the loop around it compiled for its instructions.
__attribute__((flatten)) void convert_portable(fold_stream &s, size_t n) {
    convert<classify<bytes16, lane_bits<bytes16>>>(s, n);
}
#if defined(__x86_64__)
// SSE2 is the x86-64 baseline.
__attribute__((flatten)) void convert_sse2(fold_stream &s, size_t n) {
    convert<classify<bytes16, movemask>>(s, n);
}
__attribute__((target("avx2"), flatten)) void convert_avx2(fold_stream &s, size_t n) {
    convert<classify<bytes32, movemask>>(s, n);
}
#endif

// The end of the input ends the last name and the last line.
void convert_end(fold_stream &s) {
    switch (s.mode) {
    case fold_mode::first_field:
        if (s.out_length > s.line_start) {
            stop_at(s, s.out_length, fold_stop::bad_fields, 0);
        }
        break;
    case fold_mode::second_field:
        stop_at(s, s.out_length, fold_stop::bad_fields, 0);
        break;
    case fold_mode::undecided:
        stop_at(s, s.out_length, fold_stop::failed_check, __LINE__);
        break;
    case fold_mode::decided:
    case fold_mode::dropping:
        if (undecided(s)) {
            stop_at(s, s.out_length, fold_stop::bad_fields, 0);
            break;
        }
        // Never: the tail was measured after the last bytes came
        // (fold_take), and the end adds none.
        if (NEVER(tail_too_long(s, s.out_length))) {
            s.stop = fold_stop::too_long;
            break;
        }
        if (s.last_slash >= 0) {
            s.out[s.last_slash] = '/';
        }
        start_line(s, s.out_length);
        break;
    }
}

// Where the decided output ends now.
size_t decided_end(fold_stream &s) {
    if (s.stop != fold_stop::none || undecided(s)) {
        return s.line_start;
    }
    if (s.out_length - s.line_start > s.sizes.hold) {
        s.streaming = true;
    }
    if (!s.streaming) {
        return s.line_start;
    }
    return s.last_slash >= 0 ? size_t(s.last_slash) : s.out_length;
}

}  // namespace

const char fold_source_file[] = __FILE_NAME__;

bool fold_kernel_usable(fold_kernel kernel) {
    switch (kernel) {
    case fold_kernel::portable:
        return true;
#if defined(__x86_64__)
    case fold_kernel::sse2:
        return true;
    case fold_kernel::avx2:
        return __builtin_cpu_supports("avx2");
#endif
    default:           // GCOVR_EXCL_LINE: a kernel of another architecture, never asked for here
        return false;  // GCOVR_EXCL_LINE: as above
    }
}

fold_kernel best_fold_kernel() {
    if (fold_kernel_usable(fold_kernel::avx2)) {  // GCOVR_EXCL_BR_LINE: the machine has AVX2
        return fold_kernel::avx2;
    }
    // GCOVR_EXCL_START: reached where AVX2 is missing; the machine measured has it
    return fold_kernel_usable(fold_kernel::sse2) ? fold_kernel::sse2 : fold_kernel::portable;
    // GCOVR_EXCL_STOP
}

const char *fold_kernel_name(fold_kernel kernel) {
    switch (kernel) {
    case fold_kernel::sse2:
        return "sse2";
    case fold_kernel::avx2:
        return "avx2";
    case fold_kernel::portable:
        break;
    }
    return "portable";
}

fold_stream *fold_open(fold_kernel kernel, fold_sizes sizes) {
    // What is held never passes the larger of the hold and the bound once a
    // read has been converted; the output buffer takes one more read, a
    // chunk stored past its end and the NUL after a quoted line.
    size_t slack = sizes.read + chunk_bytes + 1;
    size_t held = sizes.hold > sizes.bound ? sizes.hold : sizes.bound;
    if (sizes.read > SIZE_MAX / 4 || held > SIZE_MAX - slack) {
        die("out of memory", "");
    }
    fold_stream *s = static_cast<fold_stream *>(alloc_or_die(sizeof *s));
    s->kernel = kernel;
    s->sizes = sizes;
    s->out_limit = held + slack;
    // The slack is read by the last chunk of a block; it is set once so that
    // no byte read is left undefined.
    s->input = static_cast<char *>(alloc_or_die(sizes.read + chunk_bytes));
    memset(s->input, 0, sizes.read + chunk_bytes);
    s->out_capacity = slack;
    s->out = static_cast<char *>(alloc_or_die(s->out_capacity));
    s->out_length = 0;
    s->handed_out = 0;
    start_line(*s, 0);
    s->resume = fold_mode::first_field;
    s->stop = fold_stop::none;
    s->stop_end = 0;
    s->check_line = 0;
    return s;
}

void fold_close(fold_stream *s) {
    free(s->input);
    free(s->out);
    free(s);
}

char *fold_space(fold_stream *s, size_t *room) {
    // What went out goes; what is held moves to the front.
    size_t gone = s->handed_out;
    if (gone > 0) {
        memmove(s->out, s->out + gone, s->out_length - gone);
        s->out_length -= gone;
        s->handed_out = 0;
        s->line_start -= s->line_start < gone ? s->line_start : gone;
        if (s->last_slash >= 0) {
            s->last_slash -= ptrdiff_t(gone);
        }
    }
    size_t needed = s->out_length + s->sizes.read + chunk_bytes + 1;
    if (needed > s->out_capacity) {
        // Doubling, up to the most it needs: no size wraps.  Either is enough:
        // what is kept fits the capacity, which is at least the slack, so
        // twice the capacity holds it and the slack; and what is kept never
        // passes what is held, so the limit holds it too.
        size_t grown = s->out_capacity < s->out_limit / 2 ? s->out_capacity * 2 : s->out_limit;
        // Never, by the reasoning above.
        if (NEVER(grown < needed)) {
            grown = needed;
        }
        char *bigger = static_cast<char *>(realloc(s->out, grown));
        if (bigger == nullptr) {
            die("out of memory", "");
        }
        s->out = bigger;
        s->out_capacity = grown;
    }
    *room = s->sizes.read;
    return s->input;
}

fold_stop fold_take(fold_stream *s, size_t n) {
    if (s->stop != fold_stop::none) {
        return s->stop;
    }
    if (n == 0) {
        convert_end(*s);
        return s->stop;
    }
    switch (s->kernel) {
#if defined(__x86_64__)
    case fold_kernel::avx2:
        convert_avx2(*s, n);
        break;
    case fold_kernel::sse2:
        convert_sse2(*s, n);
        break;
#endif
    default:
        convert_portable(*s, n);
        break;
    }
    bool start_too_long = undecided(*s) && s->out_length - s->line_start > s->sizes.bound;
    if (s->stop == fold_stop::none && (start_too_long || tail_too_long(*s, s->out_length))) {
        s->stop = fold_stop::too_long;
    }
    return s->stop;
}

const char *fold_output(fold_stream *s, size_t *length) {
    size_t end = decided_end(*s);
    const char *start = s->out + s->handed_out;
    *length = 0;
    if (end > s->handed_out) {
        *length = end - s->handed_out;
        s->handed_out = end;
    }
    return start;
}

const char *fold_bad_line(fold_stream *s) {
    s->out[s->stop_end] = '\0';
    return s->out + s->line_start;
}

unsigned fold_check_line(const fold_stream *s) {
    return s->check_line;
}
