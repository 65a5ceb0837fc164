// SPDX-License-Identifier: ISC
// For a test build of dotfold: read(2) of standard input fails with EIO once
// FAIL_READ_AFTER bytes have been read, as a terminal that hangs up or a
// disk that fails would make it (testing/failing_close.cc makes the close of
// standard output fail); with FAIL_POLL set, poll(2) fails with ENOMEM.
// With FAIL_PIPE_SIZE set, every pipe-size call of fcntl(2) fails, as under
// a system-call filter (with FAIL_PIPE_SIZE=set, only the calls that set a
// size); with CHECK_PIPE_WRITES set, a write to a pipe on
// standard output larger than the pipe holds ends the process with status
// 99.  With SHORT_WRITES=N, a write to standard output writes at most N bytes
// and says so, as a write to a pipe, a socket or a file system may.
//
// The C library's headers define read() inline when fortified and rename
// fcntl() for large files; this file defines both itself, so it is compiled
// without either.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout) {
    if (getenv("FAIL_POLL") != nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // ppoll, which every architecture has; a negative timeout waits for ever.
    struct timespec limit = {timeout / 1000, (timeout % 1000) * 1000000L};
    return int(syscall(SYS_ppoll, fds, count, timeout < 0 ? nullptr : &limit, nullptr, 0));
}

#ifdef NEWS_HAVE_PIPE_SIZE
static int pipe_size_failing_fcntl(int fd, int cmd, long argument) {
    const char *fail = getenv("FAIL_PIPE_SIZE");
    bool only_set = fail != nullptr && strcmp(fail, "set") == 0;
    if (fail != nullptr && (cmd == F_SETPIPE_SZ || (cmd == F_GETPIPE_SZ && !only_set))) {
        errno = EPERM;
        return -1;
    }
    return int(syscall(SYS_fcntl, fd, cmd, argument));
}

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list arguments;
    va_start(arguments, cmd);
    long argument = va_arg(arguments, long);
    va_end(arguments);
    return pipe_size_failing_fcntl(fd, cmd, argument);
}

// The name the large-file headers give fcntl.
extern "C" int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));

#endif

extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
#ifdef NEWS_HAVE_PIPE_SIZE
    if (fd == 1 && getenv("CHECK_PIPE_WRITES") != nullptr) {
        long holds = syscall(SYS_fcntl, fd, F_GETPIPE_SZ);
        if (holds > 0 && count > size_t(holds)) {
            char report[100];
            int n = snprintf(report, sizeof report, "a write of %zu bytes to a pipe of %ld\n",
                             count, holds);
            syscall(SYS_write, 2, report, size_t(n));
            _exit(99);
        }
    }
#endif
    static long most = -2;
    if (most == -2) {
        const char *limit = getenv("SHORT_WRITES");
        most = limit != nullptr ? atol(limit) : -1;
    }
    if (fd == 1 && most > 0 && count > size_t(most)) {
        count = size_t(most);  // written in part, as a pipe or a socket may do
    }
    return syscall(SYS_write, fd, buffer, count);
}
