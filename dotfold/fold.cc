// SPDX-License-Identifier: ISC
// Older compilers lack the name without its directory.
#ifndef __FILE_NAME__
#define __FILE_NAME__ "fold.cc"
#endif
#include "dotfold/fold.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "support/config.h"
#include "support/diag.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The converter looks at each byte once.  A kernel classifies 64 bytes at a
// time into two masks, one bit a byte: the slashes, and the bytes up to a
// blank (where the tabs, newlines, blanks and NULs are), and turns every
// slash into a dot.  The scalar code then walks the few marked bytes of the
// masks: it puts back the slashes of the first two fields and the last slash
// of every name, and follows the line's structure.
//
// Output is decided line by line: a line is handed out whole once its
// newline has been converted, so that a stop or a read error leaves nothing
// of it written.  A line longer than the hold is handed out as its bytes are
// decided: all but the last slash of an unfinished name, once a slash of the
// third field has shown that the line cannot fail.

namespace {

constexpr size_t vector_bytes = 64;
constexpr size_t no_open_range = SIZE_MAX;

struct chunk_masks {
    uint64_t slashes;
    uint64_t blanks_or_lower;
};

// The portable kernel, for every machine and byte order.
[[gnu::always_inline]] inline chunk_masks classify_portable(char *p) {
    chunk_masks m = {0, 0};
    for (size_t i = 0; i < vector_bytes; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '/') {
            m.slashes |= uint64_t(1) << i;
            p[i] = '.';
        } else if (c <= ' ') {
            m.blanks_or_lower |= uint64_t(1) << i;
        }
    }
    return m;
}

#if defined(__x86_64__)
// SSE2 is the x86-64 baseline.
[[gnu::always_inline]] inline chunk_masks classify_sse2(char *p) {
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i blank = _mm_set1_epi8(' ');
    const __m128i one = _mm_set1_epi8(1);
    chunk_masks m = {0, 0};
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
        __m128i is_slash = _mm_cmpeq_epi8(v, slash);
        __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, blank), v);
        uint64_t s = uint32_t(_mm_movemask_epi8(is_slash));
        m.slashes |= s << (16 * i);
        m.blanks_or_lower |= uint64_t(uint32_t(_mm_movemask_epi8(low))) << (16 * i);
        if (s != 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * i),
                             _mm_xor_si128(v, _mm_and_si128(is_slash, one)));
        }
    }
    return m;
}

__attribute__((target("avx2"))) inline chunk_masks classify_avx2(char *p) {
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i blank = _mm256_set1_epi8(' ');
    const __m256i one = _mm256_set1_epi8(1);
    chunk_masks m = {0, 0};
    for (int i = 0; i < 2; ++i) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i));
        __m256i is_slash = _mm256_cmpeq_epi8(v, slash);
        __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(v, blank), v);
        uint64_t s = uint32_t(_mm256_movemask_epi8(is_slash));
        m.slashes |= s << (32 * i);
        m.blanks_or_lower |= uint64_t(uint32_t(_mm256_movemask_epi8(low))) << (32 * i);
        if (s != 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32 * i),
                                _mm256_xor_si256(v, _mm256_and_si256(is_slash, one)));
        }
    }
    return m;
}
#endif

// The bits of positions at and above from, and below to.
uint64_t bits_from(unsigned from) {
    return from >= 64 ? 0 : ~uint64_t(0) << from;
}
uint64_t bits_below(unsigned to) {
    return to >= 64 ? ~uint64_t(0) : (uint64_t(1) << to) - 1;
}

// The first marked byte that is a tab, newline or NUL (the events of the
// first two fields), a blank, newline or NUL (the ends of names), or a
// newline; 64 when there is none.
inline unsigned next_head_event(const char *p, uint64_t marks) {
    for (; marks != 0; marks &= marks - 1) {
        unsigned k = unsigned(std::countr_zero(marks));
        char c = p[k];
        if (c == '\t' || c == '\n' || c == '\0') {
            return k;
        }
    }
    return 64;
}

inline unsigned next_name_end(const char *p, uint64_t marks) {
    for (; marks != 0; marks &= marks - 1) {
        unsigned k = unsigned(std::countr_zero(marks));
        char c = p[k];
        if (c == ' ' || c == '\n' || c == '\0') {
            return k;
        }
    }
    return 64;
}

inline unsigned next_newline(const char *p, uint64_t marks) {
    for (; marks != 0; marks &= marks - 1) {
        unsigned k = unsigned(std::countr_zero(marks));
        if (p[k] == '\n') {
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

// Stops the run: for an undecided start longer than the bound, as too long.
bool stop_at(fold_stream &s, size_t end, fold_stop why, unsigned line) {
    s.stop = end - s.line_start > s.bound ? fold_stop::too_long : why;
    s.check_line = line;
    return false;
}

// Converts the 64 bytes at offset off; masks hold no bits past the data.
// Returns false when the run must stop.  The state is kept in locals while
// the chunk is converted: the byte stores would otherwise make the compiler
// load it again after each one.
[[gnu::always_inline]] inline bool convert_chunk(fold_stream &s, size_t off, chunk_masks m) {
    char *p = s.buffer + off;
    fold_mode mode = s.mode;
    ptrdiff_t last_slash = s.last_slash;
    uint64_t marks = m.blanks_or_lower;
    uint64_t slashes = m.slashes;
    bool going_on = true;
    // Bits below at are done.
    uint64_t from = ~uint64_t(0);
    for (;;) {
        if (mode == fold_mode::undecided || mode == fold_mode::decided) {
            unsigned k = next_name_end(p, marks & from);
            if (uint64_t before = slashes & from & bits_below(k)) {
                last_slash = ptrdiff_t(off + 63 - unsigned(std::countl_zero(before)));
                if (mode == fold_mode::undecided && size_t(last_slash) - s.line_start > s.bound) {
                    going_on = stop_at(s, size_t(last_slash), fold_stop::too_long, 0);
                    break;
                }
                mode = fold_mode::decided;
            }
            if (k == 64) {
                break;
            }
            from = bits_from(k + 1);
            // A name ends here.
            if (mode == fold_mode::undecided) {
                going_on = stop_at(s, off + k, fold_stop::failed_check, __LINE__);
                break;
            }
            if (last_slash >= 0) {
                s.buffer[last_slash] = '/';
                last_slash = -1;
            }
            if (p[k] == '\n') {
                mode = fold_mode::first_field;
                s.line_start = off + k + 1;
                s.streaming = false;
            } else if (p[k] == '\0') {
                // The line's text ends at the NUL; its newline still comes.
                s.closed.push_back({s.open_start, off + k});
                s.open_start = no_open_range;
                s.nul_at = off + k;
                mode = fold_mode::skip_line;
            }
        } else if (mode == fold_mode::first_field || mode == fold_mode::second_field) {
            unsigned k = next_head_event(p, marks & from);
            put_back_slashes(p, slashes & from & bits_below(k));
            if (k == 64) {
                break;
            }
            from = bits_from(k + 1);
            if (p[k] == '\t') {
                mode =
                    mode == fold_mode::first_field ? fold_mode::second_field : fold_mode::undecided;
            } else if (p[k] == '\n') {
                s.nul_at = off + k + 1;  // the bad line ends after its newline
                going_on = stop_at(s, s.nul_at, fold_stop::bad_fields, 0);
                break;
            } else {
                s.nul_at = off + k;
                mode = fold_mode::skip_bad;
            }
        } else {
            unsigned k = next_newline(p, marks & from);
            if (k == 64) {
                break;
            }
            from = bits_from(k + 1);
            if (mode == fold_mode::skip_bad) {
                going_on = stop_at(s, s.nul_at, fold_stop::bad_fields, 0);
                break;
            }
            s.open_start = off + k;
            mode = fold_mode::first_field;
            s.line_start = off + k + 1;
            s.streaming = false;
            last_slash = -1;
        }
    }
    s.mode = mode;
    s.last_slash = last_slash;
    return going_on;
}

// Converts what was read and not yet converted, 64 bytes at a time.
template <chunk_masks (*classify)(char *)>
inline bool convert_blocks(fold_stream &s) {
    while (s.scanned < s.length) {
        size_t off = s.scanned;
        size_t left = s.length - off;
        chunk_masks m;
        if (left >= vector_bytes) {
            m = classify(s.buffer + off);
            s.scanned += vector_bytes;
        } else {
            // The last bytes of the block, padded with bytes that are
            // neither slashes nor blanks.
            char tail[vector_bytes];
            memset(tail, 'x', sizeof tail);
            memcpy(tail, s.buffer + off, left);
            m = classify(tail);
            memcpy(s.buffer + off, tail, left);
            s.scanned = s.length;
        }
        if (!convert_chunk(s, off, m)) {
            return false;
        }
    }
    return true;
}

// Each kernel with the loop around it compiled for its instructions.
__attribute__((flatten)) bool convert_portable(fold_stream &s) {
    return convert_blocks<classify_portable>(s);
}
#if defined(__x86_64__)
__attribute__((flatten)) bool convert_sse2(fold_stream &s) {
    return convert_blocks<classify_sse2>(s);
}
// Flattened, so that the kernel and the loop are compiled together for AVX2.
__attribute__((target("avx2"), flatten)) bool convert_avx2(fold_stream &s) {
    return convert_blocks<classify_avx2>(s);
}
#endif

bool undecided_start(fold_mode mode) {
    return mode == fold_mode::first_field || mode == fold_mode::second_field ||
           mode == fold_mode::undecided || mode == fold_mode::skip_bad;
}

// The end of the input ends the last name and the last line.
void convert_end(fold_stream &s) {
    switch (s.mode) {
    case fold_mode::first_field:
        if (s.length > s.line_start) {
            s.nul_at = s.length;
            stop_at(s, s.length, fold_stop::bad_fields, 0);
        }
        break;
    case fold_mode::second_field:
        s.nul_at = s.length;
        stop_at(s, s.length, fold_stop::bad_fields, 0);
        break;
    case fold_mode::undecided:
        stop_at(s, s.length, fold_stop::failed_check, __LINE__);
        break;
    case fold_mode::decided:
        if (s.last_slash >= 0) {
            s.buffer[s.last_slash] = '/';
            s.last_slash = -1;
        }
        start_line(s, s.length);
        break;
    case fold_mode::skip_line:
        start_line(s, s.length);
        break;
    case fold_mode::skip_bad:
        stop_at(s, s.nul_at, fold_stop::bad_fields, 0);
        break;
    }
}

// Where the decided output ends now.
size_t decided_end(fold_stream &s) {
    if (s.stop != fold_stop::none) {
        return s.line_start;
    }
    if (!s.streaming && s.length - s.line_start > s.hold && !undecided_start(s.mode)) {
        s.streaming = true;
    }
    if (!s.streaming) {
        return s.line_start;
    }
    if (s.mode == fold_mode::decided) {
        return s.last_slash >= 0 ? size_t(s.last_slash) : s.scanned;
    }
    if (s.mode == fold_mode::skip_line) {
        return s.nul_at;
    }
    return s.line_start;
}

}  // namespace

const char fold_source_file[] = __FILE_NAME__;

fold_kernel best_fold_kernel() {
    return usable_fold_kernels().back();
}

std::vector<fold_kernel> usable_fold_kernels() {
    std::vector<fold_kernel> kernels = {fold_kernel::portable};
#if defined(__x86_64__)
    kernels.push_back(fold_kernel::sse2);
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back(fold_kernel::avx2);
    }
#endif
    return kernels;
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

void fold_begin(fold_stream &s, fold_kernel kernel, size_t hold, size_t bound) {
    s.kernel = kernel;
    s.hold = hold;
    s.bound = bound;
    s.capacity = hold > 4096 ? hold : 4096;
    s.buffer = static_cast<char *>(alloc_or_die(s.capacity + vector_bytes));
    s.length = 0;
    s.scanned = 0;
    start_line(s, 0);
    s.nul_at = 0;
    s.closed.clear();
    s.open_start = 0;
    s.out.clear();
    s.stop = fold_stop::none;
    s.check_line = 0;
}

void fold_end(fold_stream &s) {
    free(s.buffer);
    s.buffer = nullptr;
}

char *fold_space(fold_stream &s, size_t *room) {
    // What was handed out goes; the rest moves to the front.
    size_t keep = s.length;
    // The line's start is kept while the line may still stop the run.
    size_t from = s.streaming ? keep : s.line_start;
    if (s.open_start != no_open_range && s.open_start < from) {
        from = s.open_start;
    }
    for (const fold_piece &piece : s.closed) {
        from = std::min(from, piece.start);
    }
    if (s.last_slash >= 0 && size_t(s.last_slash) < from) {
        from = size_t(s.last_slash);
    }
    from = std::min(from, keep);
    if (from > 0) {
        memmove(s.buffer, s.buffer + from, keep - from);
        s.length -= from;
        s.scanned -= from;
        s.line_start -= std::min(s.line_start, from);
        if (s.last_slash >= 0) {
            s.last_slash -= ptrdiff_t(from);
        }
        s.nul_at -= std::min(s.nul_at, from);
        if (s.open_start != no_open_range) {
            s.open_start -= from;
        }
        for (fold_piece &piece : s.closed) {
            piece.start -= from;
            piece.end -= from;
        }
    }
    // Reads of at least half the hold, so that long undecided parts do not
    // cost a move of everything held per small read.
    if (s.capacity - s.length < s.hold / 2 || s.capacity == s.length) {
        size_t grown = s.capacity * 2;
        char *bigger = static_cast<char *>(realloc(s.buffer, grown + vector_bytes));
        if (bigger == nullptr) {
            die("out of memory", "");
        }
        s.buffer = bigger;
        s.capacity = grown;
    }
    *room = s.capacity - s.length;
    return s.buffer + s.length;
}

fold_stop fold_take(fold_stream &s, size_t n) {
    if (s.stop != fold_stop::none) {
        return s.stop;
    }
    if (n == 0) {
        convert_end(s);
        return s.stop;
    }
    s.length += n;
    bool going_on;
    switch (s.kernel) {
#if defined(__x86_64__)
    case fold_kernel::avx2:
        going_on = convert_avx2(s);
        break;
    case fold_kernel::sse2:
        going_on = convert_sse2(s);
        break;
#endif
    default:
        going_on = convert_portable(s);
        break;
    }
    if (!going_on) {
        return s.stop;
    }
    // The bytes after a NUL are dropped as they come.
    if (s.mode == fold_mode::skip_line || s.mode == fold_mode::skip_bad) {
        s.length = s.scanned = s.nul_at;
    }
    bool held_too_long = undecided_start(s.mode) && s.length - s.line_start > s.bound;
    if (s.mode == fold_mode::decided && s.last_slash >= 0 &&
        s.length - size_t(s.last_slash) > s.bound) {
        held_too_long = true;
    }
    if (held_too_long) {
        s.stop = fold_stop::too_long;
    }
    return s.stop;
}

const std::vector<fold_range> &fold_commit(fold_stream &s) {
    size_t end = decided_end(s);
    s.out.clear();
    auto hand_out = [&s](size_t from, size_t to) {
        if (to <= from) {
            return;
        }
        if (!s.out.empty() && s.out.back().bytes + s.out.back().length == s.buffer + from) {
            s.out.back().length += to - from;
        } else {
            s.out.push_back({s.buffer + from, to - from});
        }
    };
    size_t kept = 0;
    for (const fold_piece &piece : s.closed) {
        hand_out(piece.start, std::min(piece.end, end));
        if (piece.end > end) {
            s.closed[kept++] = {std::max(piece.start, end), piece.end};
        }
    }
    s.closed.resize(kept);
    if (s.open_start != no_open_range && s.open_start < end) {
        hand_out(s.open_start, end);
        s.open_start = end;
    }
    return s.out;
}

std::vector<char> fold_bad_line(const fold_stream &s) {
    std::vector<char> line(s.buffer + s.line_start, s.buffer + s.nul_at);
    if (s.mode == fold_mode::skip_bad && s.length > s.nul_at) {
        line.push_back('\n');  // the newline that ended the skipped rest
    }
    return line;
}
