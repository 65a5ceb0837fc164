// SPDX-License-Identifier: ISC
// dotfold: rewrites the third field of news history lines, turning every slash
// of each name but the last into a dot (a/b/c/12 becomes a.b.c/12).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "dotfold/fold.h"
#include "support/diag.h"
#include "support/lines.h"

const char *program_name = "dotfold";

void on_config_override(const char *) {}

// Input is read in blocks of this size, and a line shorter than it is
// written whole or not at all.
constexpr size_t block_size = 1 << 20;

// The most written at once.  A pipe is enlarged as far as the system allows
// up to a block, and never sent more than it holds, so that a write does not
// wait for the reader to drain it several times.
static size_t output_write_limit() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return SIZE_MAX;
    }
    int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    for (int wanted = int(block_size); wanted > size; wanted /= 2) {
        int got = fcntl(STDOUT_FILENO, F_SETPIPE_SZ, wanted);
        if (got >= wanted) {
            size = got;
            break;
        }
    }
    return size > 0 ? size_t(size) : 4096;
}

static void write_out(const std::vector<fold_range> &ranges, size_t most) {
    for (const fold_range &range : ranges) {
        const char *p = range.bytes;
        size_t left = range.length;
        while (left > 0) {
            ssize_t n = write(STDOUT_FILENO, p, left < most ? left : most);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                die("fputs failed", "");
            }
            p += n;
            left -= size_t(n);
        }
    }
}

// Every converted line before the stop has been written.
[[noreturn]] static void report_stop(const fold_stream &stream, fold_stop stop) {
    if (stop == fold_stop::bad_fields) {
        std::vector<char> line = fold_bad_line(stream);
        line.push_back('\0');
        complain_plain("bad number of fields in `%s'", line.data());
    } else if (stop == fold_stop::failed_check) {
        // Unlike assert() this leaves no core file behind.
        fprintf(stderr, "%s:%u: failed assertion `%s'\n", fold_source_file, stream.check_line,
                "last != NULL");
    } else {
        errno = 0;
        die("input line too long", "");
    }
    exit(1);
}

int main() {
    size_t most = output_write_limit();
    fold_stream stream;
    fold_begin(stream, best_fold_kernel(), block_size, line_buffer_limit);
    for (;;) {
        size_t room;
        char *space = fold_space(stream, &room);
        ssize_t n = read(STDIN_FILENO, space, room);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            die("can't read standard input", "");
        }
        fold_stop stop = fold_take(stream, size_t(n));
        write_out(fold_commit(stream), most);
        if (stop != fold_stop::none) {
            report_stop(stream, stop);
        }
        if (n == 0) {
            return 0;
        }
    }
}
