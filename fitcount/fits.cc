// SPDX-License-Identifier: ISC
#include "fitcount/fits.h"

#include <climits>
#include <cmath>
#include <cstdlib>

// Sums, differences and quotients are taken in a wider type: every result a
// long can hold comes out as the long arithmetic would give it, and nothing
// overflows (not even the most negative long divided by -1).
using wide = __int128;

long fits_within(const fs_figures &figures, long filesize, long wantspace, long wantinodes,
                 long estsize) {
    // An estsize of 0 charges no inodes per file, like a quotient of -1 does.
    wide charge = estsize == 0 ? 0 : wide(filesize) / estsize + 1;

    wide count = most_fits;
    if (figures.avail <= wantspace) {
        count = 0;
    } else if (figures.block_size > 0 && filesize > 0) {
        count = (wide(figures.avail) - wantspace) / (wide(filesize) / figures.block_size + 1);
    }

    // A file system that counts no inodes at all has no inode limit.
    bool inode_limit = figures.free_inodes >= 0 && figures.total_inodes != 0;
    if (inode_limit) {
        if (wantinodes >= figures.free_inodes) {
            count = 0;
        } else if (charge != 0) {
            wide by_inodes = (wide(figures.free_inodes) - wantinodes) / charge;
            if (by_inodes < count) {
                count = by_inodes;
            }
        }
    }

    if (count < 0) {
        count = 0;
    }
    if (count > most_fits) {
        count = most_fits;
    }
    return long(count);
}

long filesize_from_text(const char *text) {
    double value = atof(text);
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is the first double outside a long at the top.
    if (value >= 9223372036854775808.0) {
        return LONG_MAX;
    }
    if (value <= -9223372036854775808.0) {
        return LONG_MIN;
    }
    return long(value);
}
