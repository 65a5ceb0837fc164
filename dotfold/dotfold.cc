// SPDX-License-Identifier: ISC
// dotfold: rewrites the third field of news history lines, turning every slash
// of each name but the last into a dot (a/b/c/12 becomes a.b.c/12).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dotfold/fold.h"
#include "support/diag.h"
#include "support/lines.h"

const char *program_name = "dotfold";

// The library's hook: dotfold reads no configuration, so nothing calls it.
void on_config_override(const char *) {}  // GCOVR_EXCL_LINE: never called, as above

// The most one read brings.
constexpr size_t read_size = 1 << 17;
// A line no longer than this is written whole or not at all; a longer one
// goes out as it is decided.
constexpr size_t whole_line_hold = 1 << 20;
// The longest part of a line held back: the line reader's bound, or where
// addresses have 32 bits a quarter of them, so that a line past it is "too
// long" before a buffer that large is refused as "out of memory".
constexpr size_t held_bound = line_buffer_limit < SIZE_MAX / 4 ? line_buffer_limit : SIZE_MAX / 4;

// The pipe sizes tried, largest first: the system may refuse the larger
// ones to an unprivileged user.
constexpr int pipe_sizes[] = {1 << 20, 1 << 18, 1 << 16};
// What a pipe holds when the system does not say.
constexpr size_t plain_pipe_size = 4096;

// Enlarges the pipe on fd, if it is one, as far as the system allows up to
// the largest of pipe_sizes.  Returns what the pipe holds, or SIZE_MAX when
// fd is no pipe.  Each size is tried once: a refusal or any other error moves
// on, and nothing waits for a call to succeed.
static size_t enlarge_pipe(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return SIZE_MAX;
    }
#ifdef NEWS_HAVE_PIPE_SIZE
    for (int wanted : pipe_sizes) {
        int got = fcntl(fd, F_SETPIPE_SZ, wanted);
        if (got >= wanted) {
            return size_t(got);
        }
    }
    int size = fcntl(fd, F_GETPIPE_SZ);
    if (size > 0) {  // GCOVR_EXCL_BR_LINE: a pipe's size, when told, is never 0
        return size_t(size);
    }
#endif
    return plain_pipe_size;
}

// Waits until fd is ready for events: a descriptor set to non-blocking (by
// the caller, or by another process that shares it) answers EAGAIN instead
// of waiting itself.
static void wait_until_ready(int fd, short events) {
    struct pollfd ready = {fd, events, 0};
    while (poll(&ready, 1, -1) < 0) {
        // A poll that keeps failing would make the read or write loop spin.
        if (errno != EINTR) {
            die("can't wait for %s", fd == STDIN_FILENO ? "standard input" : "standard output");
        }
    }
}

// Writes in pieces of at most most bytes.
static void write_out(const char *p, size_t left, size_t most) {
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left < most ? left : most);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // GCOVR_EXCL_BR_START: EWOULDBLOCK is EAGAIN on Linux, so its test never decides
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // GCOVR_EXCL_BR_STOP
            wait_until_ready(STDOUT_FILENO, POLLOUT);
            continue;
        }
        if (n <= 0) {
            die("fputs failed", "");
        }
        p += n;
        left -= size_t(n);
    }
}

// Every converted line before the stop has been written.
[[noreturn]] static void report_stop(fold_stream *stream, fold_stop stop) {
    if (stop == fold_stop::bad_fields) {
        complain_plain("bad number of fields in `%s'", fold_bad_line(stream));
    } else if (stop == fold_stop::failed_check) {
        // Unlike assert() this leaves no core file behind.
        fprintf(stderr, "%s:%u: failed assertion `%s'\n", fold_source_file, fold_check_line(stream),
                "last != NULL");
    } else {
        errno = 0;
        die("input line too long", "");
    }
    exit(1);
}

int main() {
    // Never more at once than the output pipe holds, so that a write does
    // not wait for the reader to drain it several times.
    size_t most = enlarge_pipe(STDOUT_FILENO);
    enlarge_pipe(STDIN_FILENO);
    fold_stream *stream = fold_open(best_fold_kernel(), {read_size, whole_line_hold, held_bound});
    for (;;) {
        size_t room;
        char *space = fold_space(stream, &room);
        ssize_t n = read(STDIN_FILENO, space, room);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // GCOVR_EXCL_BR_START: EWOULDBLOCK is EAGAIN on Linux, as above
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // GCOVR_EXCL_BR_STOP
                wait_until_ready(STDIN_FILENO, POLLIN);
                continue;
            }
            die("can't read standard input", "");
        }
        fold_stop stop = fold_take(stream, size_t(n));
        size_t length;
        const char *out = fold_output(stream, &length);
        write_out(out, length, most);
        if (stop != fold_stop::none) {
            report_stop(stream, stop);
        }
        if (n == 0) {
            // Some file systems report a failed write only at the close.  A
            // standard output that was never open lost nothing: a write to it
            // would have failed already.
            if (!close_written(STDOUT_FILENO) && errno != EBADF) {
                die("fputs failed", "");
            }
            fold_close(stream);
            return 0;
        }
    }
}
