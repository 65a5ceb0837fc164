// SPDX-License-Identifier: ISC
#include "fitcount/fits.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <climits>

namespace {

struct fits_case {
    const char *what;
    fs_figures figures;  // block size, avail, free inodes, total inodes
    figure filesize, wantspace, wantinodes, estsize;
    figure expected;
};

constexpr figure est = 1000000000;

const fits_case fits_cases[] = {
    {"the worked example", {1024, 960, 300, 1000}, 2048, 300, 100, est, 200},
    {"avail equal to wantspace", {1024, 300, 300, 1000}, 100, 300, 0, est, 0},
    {"avail one block above wantspace", {1024, 301, 300, 1000}, 100, 300, 0, est, 1},
    // The reserve is kept also where no block limit applies.
    {"filesize 0 and avail equal to wantspace", {1024, 300, -1, 1000}, 0, 300, 0, est, 0},
    {"negative filesize and avail below wantspace", {1024, 299, -1, 1000}, -5, 300, 0, est, 0},
    {"block size 0 and avail equal to wantspace", {0, 300, -1, 1000}, 2048, 300, 0, est, 0},
    {"filesize 0 and avail one above wantspace", {1024, 301, -1, 1000}, 0, 300, 0, est, most_fits},
    {"wantinodes one below the free inodes", {1024, 960, 101, 1000}, 2048, 300, 100, est, 1},
    {"equal block and inode counts", {1024, 960, 320, 1000}, 2048, 300, 100, est, 220},
    {"wantinodes equal to the free inodes", {1024, 960, 100, 1000}, 2048, 300, 100, est, 0},
    {"wantinodes above the free inodes", {1024, 960, 100, 1000}, 2048, 300, 101, est, 0},
    {"negative free inodes: block limit only", {1024, 960, -1, 1000}, 2048, 300, 100, est, 220},
    {"no inode count at all: block limit only", {1024, 960, 0, 0}, 2048, 300, 100, est, 220},
    {"filesize 0: no block limit", {1024, 960, -1, 1000}, 0, 300, 0, est, most_fits},
    {"negative filesize: no block limit", {1024, 960, -1, 1000}, -5, 300, 0, est, most_fits},
    {"block size 0: no block limit", {0, 960, -1, 1000}, 2048, 300, 0, est, most_fits},
    {"4096 bytes on 4096-byte blocks cost 2", {4096, 1000, -1, 1000}, 4096, 0, 0, est, 500},
    {"4095 bytes on 4096-byte blocks cost 1", {4096, 1000, -1, 1000}, 4095, 0, 0, est, 1000},
    {"clamped to 10000",
     {4096, figure(1) << 40, figure(1) << 40, figure(1) << 40},
     1,
     0,
     0,
     est,
     most_fits},
    {"inodes charged by estsize", {1024, figure(1) << 30, 1100, 2000}, 2500, 0, 100, 1000, 333},
    {"equal limits", {1024, 1300, 300, 1000}, 2048, 0, 0, est, 300},
    // A quotient of -1 makes the charge 0: the inode limit divides by nothing.
    {"inode charge 0", {1024, 960, 300, 1000}, -est, 300, 100, est, most_fits},
    {"estsize 0 charges nothing", {1024, 960, 300, 1000}, 2048, 300, 100, 0, 220},
    {"estsize 0 keeps the inode reserve", {1024, 960, 100, 1000}, 2048, 300, 100, 0, 0},
    // A negative charge makes the inode count negative, which clamps to 0.
    {"negative inode charge", {1024, 960, 300, 1000}, -2 * est, 300, 100, est, 0},
    {"most negative filesize over -1", {1024, 960, 300, 1000}, INT64_MIN, 300, 100, -1, 0},
    {"avail less a very negative wantspace",
     {1024, 960, -1, 1000},
     2048,
     INT64_MIN,
     0,
     est,
     most_fits},
    {"free inodes less a very negative wantinodes",
     {1024, INT64_MAX, INT64_MAX, INT64_MAX},
     1,
     0,
     INT64_MIN,
     est,
     most_fits},
    {"filesize / block size + 1 past a long", {1, INT64_MAX, -1, 1000}, INT64_MAX, 0, 0, est, 0},
    {"avail near the top of a long", {1, INT64_MAX, -1, 1000}, INT64_MAX / 2, 0, 0, est, 1},
    {"filesize 1: one block a file", {1024, 500, -1, 1000}, 1, 0, 0, est, 500},
    {"no free inode: nothing fits", {1024, 960, 0, 1000}, 2048, 300, 0, est, 0},
    // A charge of 0 inodes and one of -1, a unit apart at the exact quotient.
    {"negative filesize one short of -estsize",
     {1024, 960, 300, 1000},
     -(est - 1),
     300,
     100,
     est,
     200},
    {"estsize minus the filesize: no charge",
     {1024, figure(1) << 40, 300, 1000},
     est,
     300,
     100,
     -est,
     most_fits},
};

TEST(FitsWithin, Table) {
    for (const fits_case &c : fits_cases) {
        EXPECT_EQ(fits_within(c.figures, c.filesize, c.wantspace, c.wantinodes, c.estsize),
                  c.expected)
            << c.what;
    }
}

TEST(FilesizeFromText, TruncatesAndSaturates) {
    const struct {
        const char *text;
        figure expected;
    } cases[] = {
        {"2048", 2048},
        {"12.7", 12},
        {"-12.7", -12},
        {"1e3", 1000},
        {"", 0},
        {"1-2", 1},
        {"e", 0},
        {"1e999", INT64_MAX},
        {"inf", INT64_MAX},
        {"-1e999", INT64_MIN},
        {"nan", 0},
        {"9.3e18", INT64_MAX},
        {"-9.3e18", INT64_MIN},
        // 2^63, the first value past the largest, and -2^63, the smallest itself.
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(filesize_from_text(c.text), c.expected) << '"' << c.text << '"';
    }
}

// The available blocks are counted in fragments: where the preferred size
// of a transfer is larger (64 KiB here, over fragments of 4 KiB), the count
// must use the fragment size; a system without one counts in f_bsize.  An
// 8 KiB file costs 3 fragments of 4 KiB, 9 of 1 KiB, 2 blocks of 8 KiB.
TEST(FiguresFrom, BlocksInFragmentUnits) {
    const struct {
        unsigned long bsize, frsize;
        figure unit, fits;
    } cases[] = {{65536, 4096, 4096, 333},
                 {4096, 4096, 4096, 333},
                 {4096, 1024, 1024, 111},
                 {8192, 0, 8192, 500}};
    for (const auto &c : cases) {
        struct statvfs info = {};
        info.f_bsize = c.bsize;
        info.f_frsize = c.frsize;
        info.f_bavail = 1000;
        info.f_ffree = 300000;
        info.f_files = 400000;
        fs_figures figures = figures_from(info);
        EXPECT_EQ(figures.block_size, c.unit) << c.bsize << " " << c.frsize;
        EXPECT_EQ(figures.avail, 1000);
        EXPECT_EQ(figures.free_inodes, 300000);
        EXPECT_EQ(figures.total_inodes, 400000);
        EXPECT_EQ(fits_within(figures, 8192, 0, 0, 1000000000), c.fits)
            << c.bsize << " " << c.frsize;
    }
}

}  // namespace
