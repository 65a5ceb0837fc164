// SPDX-License-Identifier: ISC
// The arithmetic of fitcount, apart from the measuring of the file system.
#ifndef FITCOUNT_FITS_H
#define FITCOUNT_FITS_H

#include <cstdint>

// Every quantity of the calculation: 64 bits on every platform, so that each
// argument line gives the same count whatever the width of a long.
using figure = std::int64_t;

struct statvfs;

// The file-system figures the calculation uses.
struct fs_figures {
    figure block_size;    // the unit of avail: f_frsize, or f_bsize without it
    figure avail;         // f_bavail: blocks available to unprivileged users
    figure free_inodes;   // f_ffree; negative means no inode limit
    figure total_inodes;  // f_files; 0 means the file system has no inode limit
};

// The figures of a statvfs record.  POSIX counts the available blocks in
// units of the fragment size f_frsize; f_bsize, the preferred size of a
// transfer, may be larger (Linux gives the same for both).  A system that
// leaves f_frsize 0 counts in f_bsize.
fs_figures figures_from(const struct statvfs &info);

constexpr figure most_fits = 10000;

// How many more files of filesize bytes fit while wantspace blocks and
// wantinodes inodes stay free, from 0 to most_fits.
figure fits_within(const fs_figures &figures, figure filesize, figure wantspace, figure wantinodes,
                   figure estsize);

// The reading of the filesize operand: atof, then truncation toward zero,
// saturating at the limits of a figure (not a number reads as 0).
figure filesize_from_text(const char *text);

#endif
