// SPDX-License-Identifier: ISC
#include "fitcount/fits.h"

#include <sys/statvfs.h>

#include <cmath>
#include <cstdlib>

// Every result a figure can hold comes out as exact arithmetic gives it, and
// nothing overflows: the differences that the calculation divides are
// positive there and taken unsigned, and the inode charge is kept as a sign
// and a size (the most negative figure divided by -1 has no signed value).
using unsigned_figure = std::uint64_t;

static unsigned_figure magnitude(figure x) {
    return x < 0 ? unsigned_figure(0) - unsigned_figure(x) : unsigned_figure(x);
}

static unsigned_figure at_most(unsigned_figure value, unsigned_figure limit) {
    return value < limit ? value : limit;
}

figure fits_within(const fs_figures &figures, figure filesize, figure wantspace, figure wantinodes,
                   figure estsize) {
    // A count above most_fits clamps to it in the end, and the inode limit
    // only ever lowers the count, so it is clamped at once.
    unsigned_figure count = most_fits;
    if (figures.avail <= wantspace) {
        count = 0;
    } else if (figures.block_size > 0 && filesize > 0) {
        unsigned_figure room = unsigned_figure(figures.avail) - unsigned_figure(wantspace);
        unsigned_figure per_file = unsigned_figure(filesize / figures.block_size) + 1;
        count = at_most(room / per_file, most_fits);
    }

    // A file system that counts no inodes at all has no inode limit.
    bool inode_limit = figures.free_inodes >= 0 && figures.total_inodes != 0;
    if (inode_limit) {
        if (wantinodes >= figures.free_inodes) {
            count = 0;
        } else if (estsize != 0) {  // an estsize of 0 charges no inodes
            // The charge per file, filesize / estsize + 1.
            unsigned_figure quotient = magnitude(filesize) / magnitude(estsize);
            bool negative = quotient != 0 && (filesize < 0) != (estsize < 0);
            unsigned_figure room =
                unsigned_figure(figures.free_inodes) - unsigned_figure(wantinodes);
            if (!negative) {
                count = at_most(count, room / (quotient + 1));
            } else if (quotient > 1) {
                // A negative charge gives a count of 0 or below: 0.
                count = 0;
            }
            // A quotient of -1 charges nothing, as an estsize of 0.
        }
    }
    return figure(count);
}

figure filesize_from_text(const char *text) {
    double value = atof(text);
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is the first double outside a figure at the top.
    if (value >= 9223372036854775808.0) {
        return INT64_MAX;
    }
    if (value <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return figure(value);
}

fs_figures figures_from(const struct statvfs &info) {
    fs_figures figures;
    figures.block_size = figure(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
    figures.avail = figure(info.f_bavail);
    figures.free_inodes = figure(info.f_ffree);
    figures.total_inodes = figure(info.f_files);
    return figures;
}
