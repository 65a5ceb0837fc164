// SPDX-License-Identifier: ISC
// For a test build of dotfold: read(2) of standard input fails with EIO once
// FAIL_READ_AFTER bytes have been read, as a terminal that hangs up or a
// disk that fails would make it; with FAIL_CLOSE set, close(2) of standard
// output fails with EIO, as a network file system reports a lost write.
//
// The C library's fortified headers define read() inline; this file defines
// it itself, so it is compiled without them.
#undef _FORTIFY_SOURCE
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" ssize_t read(int fd, void *buffer, size_t count) {
    static long left = -2;
    if (left == -2) {
        const char *after = getenv("FAIL_READ_AFTER");
        left = after != nullptr ? atol(after) : -1;
    }
    if (fd != 0 || left < 0) {
        return syscall(SYS_read, fd, buffer, count);
    }
    if (left == 0) {
        errno = EIO;
        return -1;
    }
    ssize_t n = syscall(SYS_read, fd, buffer, count < size_t(left) ? count : size_t(left));
    if (n > 0) {
        left -= n;
    }
    return n;
}

extern "C" int close(int fd) {
    int result = int(syscall(SYS_close, fd));
    if (fd == 1 && result == 0 && getenv("FAIL_CLOSE") != nullptr) {
        errno = EIO;
        return -1;
    }
    return result;
}
