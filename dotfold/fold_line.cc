// SPDX-License-Identifier: ISC
// Older compilers lack the name without its directory.
#ifndef __FILE_NAME__
#define __FILE_NAME__ "fold_line.cc"
#endif
#include "dotfold/fold_line.h"

#include <bit>
#include <cstdint>
#include <cstring>

#define check(condition) ((condition) ? (void)0 : failed_check(__FILE_NAME__, __LINE__, #condition))

// The names of the field are separated by blanks and newlines, and the end of
// the text ends the last name.  Every slash becomes a dot, and at the end of
// each name the most recent slash of the field, last, becomes a slash again:
// that is the name's own last slash, or for a name without any, one of an
// earlier name that already is a slash.  No name may end before any slash of
// the field was seen.
//
// History lines are mostly name bytes, so the field is taken eight bytes at a
// time: one word tells where its slashes and separators are, and only the
// separators, a few per line, are looked at one by one.

namespace {

constexpr uint64_t low_bits = 0x7F7F7F7F7F7F7F7Fu;

// 0x80 in every byte of word that equals c, 0 elsewhere; exact, since no
// carry crosses from one byte to the next.
uint64_t bytes_equal(uint64_t word, unsigned char c) {
    uint64_t t = word ^ (0x0101010101010101u * c);
    return ~(((t & low_bits) + low_bits) | t | low_bits);
}

// 0x80 in every byte of word that is a blank or lower (newlines, tabs and the
// other control bytes), 0 elsewhere; exact as well.
uint64_t bytes_up_to_blank(uint64_t word) {
    return ~(((word & low_bits) + 0x5F5F5F5F5F5F5F5Fu) | word) & ~low_bits;
}

// The bytes below byte k (0 to 7) of a word.
uint64_t below(int k) {
    return k == 0 ? 0 : ~uint64_t(0) >> (64 - 8 * k);
}

char *highest_marked(char *word_start, uint64_t marks) {
    return word_start + (63 - std::countl_zero(marks)) / 8;
}

// Converts the eight bytes at p.
void convert_word(char *p, char *&last) {
    uint64_t word;
    memcpy(&word, p, 8);
    uint64_t slashes = bytes_equal(word, '/');
    // Candidates for a separator; a tab or control byte among them is none.
    uint64_t ends = bytes_up_to_blank(word);
    if (slashes != 0) {
        word ^= slashes >> 7;  // '/' ^ 1 is '.'
        memcpy(p, &word, 8);
    }
    for (; ends != 0; ends &= ends - 1) {
        int k = std::countr_zero(ends) / 8;
        if (p[k] != ' ' && p[k] != '\n') {
            continue;
        }
        if (uint64_t before = slashes & below(k)) {
            last = highest_marked(p, before);
        }
        check(last != NULL);
        *last = '/';
    }
    if (slashes != 0) {
        last = highest_marked(p, slashes);
    }
}

}  // namespace

void convert_third_field(char *field, char *text_end) {
    char *last = nullptr;
    char *p = field;
    if constexpr (std::endian::native == std::endian::little) {
        for (; text_end - p >= 8; p += 8) {
            convert_word(p, last);
        }
    }
    // The rest, and every byte where words are not little-endian.
    for (; p < text_end; ++p) {
        if (*p == '/') {
            *p = '.';
            last = p;
        } else if (*p == ' ' || *p == '\n') {
            check(last != NULL);
            *last = '/';
        }
    }
    check(last != NULL);
    *last = '/';
}
