// SPDX-License-Identifier: ISC
// fitcount: how many more files of a given size fit on a file system while a
// reserve of free blocks and of free inodes stays untouched.
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fitcount/fits.h"
#include "support/diag.h"

const char *program_name;

static long estsize = 1000000000;
static int debug;

static int looks_numeric(const char *text) {
    return strspn(text, "0123456789.eE+-") == strlen(text);
}

static long count_fits(long filesize, const char *fileonfs, long wantspace, long wantinodes,
                       long estsize) {
    struct statfs info;
    if (statfs(fileonfs, &info) < 0) {
        die("cannot do statfs(%s)", fileonfs);
    }
    fs_figures figures = {long(info.f_bsize), long(info.f_bavail), long(info.f_ffree),
                          long(info.f_files)};
    if (debug != 0) {
        fprintf(stderr, "bsize %ld, avail %ld, inodes %ld\n", figures.block_size, figures.avail,
                figures.free_inodes);
    }
    return fits_within(figures, filesize, wantspace, wantinodes, estsize);
}

[[noreturn]] static void usage() {
    fprintf(stderr, "usage: %s [-e estsize]", program_name != nullptr ? program_name : "fitcount");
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
            estsize = atol(optarg);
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

    long wantinodes = atol(operands[3]);
    long wantspace = atol(operands[2]);
    long filesize = filesize_from_text(operands[0]);
    long count = count_fits(filesize, operands[1], wantspace, wantinodes, estsize);
    // Status 0 says the count was printed: a full disk, a closed standard
    // output or an error that only the close reports fails the run.
    if (printf("%ld\n", count) < 0 || fflush(stdout) != 0 || close(STDOUT_FILENO) != 0) {
        die("can't write standard output", "");
    }
    exit(0);
}
