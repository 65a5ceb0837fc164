// SPDX-License-Identifier: ISC
// fitcount: how many more files of a given size fit on a file system while a
// reserve of free blocks and of free inodes stays untouched.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fitcount/fits.h"
#include "support/diag.h"

const char *program_name;

static figure estsize = 1000000000;
static int debug;

static int looks_numeric(const char *text) {
    return strspn(text, "0123456789.eE+-") == strlen(text);
}

// The decimal integer reading of an operand, as atol gives it where a long
// has 64 bits: a value past the range saturates.
static figure integer_from_text(const char *text) {
    return figure(strtoll(text, nullptr, 10));
}

// The figures of the file system that holds path, through the POSIX call
// whose counts are wide enough on every platform (64 bits with large-file
// support).
static bool measure(const char *path, fs_figures *figures) {
    struct statvfs info;
    if (statvfs(path, &info) != 0) {
        return false;
    }
    *figures = figures_from(info);
    return true;
}

static figure count_fits(figure filesize, const char *fileonfs, figure wantspace, figure wantinodes,
                         figure estimate) {
    fs_figures figures;
    if (!measure(fileonfs, &figures)) {
        die("cannot do statfs(%s)", fileonfs);
    }
    if (debug != 0) {
        fprintf(stderr, "bsize %lld, avail %lld, inodes %lld\n", (long long)figures.block_size,
                (long long)figures.avail, (long long)figures.free_inodes);
    }
    return fits_within(figures, filesize, wantspace, wantinodes, estimate);
}

[[noreturn]] static void usage() {
    // GCOVR_EXCL_BR_START: Linux gives a program started without arguments an empty
    // one, so the name is never null there
    fprintf(stderr, "usage: %s [-e estsize]", program_name != nullptr ? program_name : "fitcount");
    // GCOVR_EXCL_BR_STOP
    fputs("filesize fileonfs wantspace wantinodes\n", stderr);
    exit(2);
}

int main(int argc, char **argv) {
    program_name = argv[0];

    int errors = 0;
    int c;
    while ((c = getopt(argc, argv, "e:d")) != -1) {
        switch (c) {
        case 'e':
            estsize = integer_from_text(optarg);
            break;
        case 'd':
            ++debug;
            break;
        default:
            ++errors;
            break;
        }
    }
    char **operands = argv + optind;
    if (errors != 0 || argc - optind != 4 || !looks_numeric(operands[0]) ||
        !looks_numeric(operands[2]) || !looks_numeric(operands[3])) {
        usage();
    }

    figure wantinodes = integer_from_text(operands[3]);
    figure wantspace = integer_from_text(operands[2]);
    figure filesize = filesize_from_text(operands[0]);
    figure count = count_fits(filesize, operands[1], wantspace, wantinodes, estsize);
    // Status 0 says the count was printed: a full disk, a closed standard
    // output or an error that only the close reports fails the run.
    if (printf("%lld\n", (long long)count) < 0 || fflush(stdout) != 0 ||
        !close_written(STDOUT_FILENO)) {
        die("can't write standard output", "");
    }
    exit(0);
}
