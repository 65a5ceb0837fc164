// SPDX-License-Identifier: ISC
#include "support/diag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// The formats were checked at compile time by diag_format, so handing them to
// fprintf is safe although the compiler no longer sees the literal here.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

void complain(diag_format format, const char *argument) {
    // The flush below may itself change errno.
    int saved_errno = errno;

    fflush(stdout);
    const char *cmdname = getenv("CMDNAME");
    if (cmdname != nullptr && cmdname[0] != '\0') {
        fprintf(stderr, "%s:", cmdname);
    }
    if (program_name != nullptr) {
        fprintf(stderr, "%s: ", program_name);
    }
    fprintf(stderr, format.text(), argument);
    if (saved_errno != 0) {
        fprintf(stderr, " (%s)", strerror(saved_errno));
    }
    fputs("\n", stderr);
    fflush(stderr);
    errno = 0;
}

void die(diag_format format, const char *argument) {
    complain(format, argument);
    exit(1);
}

void complain_plain(diag_format format, const char *argument) {
    fprintf(stderr, "%s: ", program_name);
    fprintf(stderr, format.text(), argument);
    putc('\n', stderr);
}

// A close is made at most this many times: one that keeps failing (an
// endless interruption, a descriptor the system will not let go) is a
// failure, not a loop.
constexpr int close_attempts = 3;

// Closes fd, making the call again while it fails, since a failed close may
// have left the descriptor open (POSIX leaves that open; Linux closes it),
// up to close_attempts calls.  Returns 0 once the descriptor is gone (EBADF
// after a first call that failed: that one closed it), else -1 with errno
// set.  lost is the first error other than an interruption, or 0.  A
// single-threaded process cannot have been given the number again meanwhile.
static int close_bounded(int fd, int *lost) {
    *lost = 0;
    for (int tries = 1;; ++tries) {
        if (close(fd) == 0) {
            return 0;
        }
        if (errno == EBADF) {
            return tries > 1 ? 0 : -1;
        }
        if (errno != EINTR && *lost == 0) {
            *lost = errno;
        }
        if (tries == close_attempts) {
            return -1;
        }
    }
}

bool close_surely(int fd) {
    int lost;
    return close_bounded(fd, &lost) == 0 || errno == EBADF;
}

bool close_written(int fd) {
    int lost;
    int closed = close_bounded(fd, &lost);
    if (lost != 0) {
        errno = lost;
        return false;
    }
    return closed == 0;
}
