// SPDX-License-Identifier: ISC
// The arithmetic of fitcount, apart from the measuring of the file system.
#ifndef FITCOUNT_FITS_H
#define FITCOUNT_FITS_H

// The file-system figures the calculation uses, each read as a signed long.
struct fs_figures {
    long block_size;    // f_bsize
    long avail;         // f_bavail: blocks available to unprivileged users
    long free_inodes;   // f_ffree; negative means no inode limit
    long total_inodes;  // f_files; 0 means the file system has no inode limit
};

constexpr long most_fits = 10000;

// How many more files of filesize bytes fit while wantspace blocks and
// wantinodes inodes stay free, from 0 to most_fits.
long fits_within(const fs_figures &figures, long filesize, long wantspace, long wantinodes,
                 long estsize);

// The reading of the filesize operand: atof, then truncation toward zero,
// saturating at the limits of a long (not a number reads as 0).
long filesize_from_text(const char *text);

#endif
