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

void close_surely(int fd) {
    // On Linux the second close finds EBADF.
    for (int tries = 1; close(fd) != 0 && errno != EBADF; ++tries) {
        if (tries == 3) {  // GCOVR_EXCL_BR_LINE: no system keeps failing and leaving it open
            return;        // GCOVR_EXCL_LINE: as above
        }
    }
}

bool close_written(int fd) {
    bool interrupted = false;
    while (close(fd) != 0) {
        if (errno == EINTR) {
            interrupted = true;
            continue;
        }
        // Closed by the interrupted call: the second finds no descriptor.  A
        // single-threaded process cannot have been given the number again
        // meanwhile.
        return interrupted && errno == EBADF;
    }
    return true;
}
