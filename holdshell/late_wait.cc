// SPDX-License-Identifier: ISC
// For a test build of holdshell: with WAIT_UNTIL set, the wait for the shell
// is entered only once the file it names exists, so that a test can signal
// holdshell after the shell has ended and before holdshell has seen it end;
// with FAIL_KILL set, every kill(2) that sends a signal fails with EPERM;
// with FAIL_UNLINK_LOCK set, unlink(2) of LOCK fails with EIO.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
    const char *until = getenv("WAIT_UNTIL");
    if (until != nullptr && (options & WNOHANG) == 0) {
        // Bounded, so that a test that never makes the file does not hang.
        for (int i = 0; i < 1000 && access(until, F_OK) != 0; ++i) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    return int(syscall(SYS_waitid, type, id, info, options, nullptr));
}

extern "C" int kill(pid_t pid, int sig) {
    if (sig != 0 && getenv("FAIL_KILL") != nullptr) {
        errno = EPERM;
        return -1;
    }
    return int(syscall(SYS_kill, pid, sig));
}

extern "C" int unlink(const char *path) {
    size_t length = strlen(path);
    if (getenv("FAIL_UNLINK_LOCK") != nullptr && length >= 5 &&
        strcmp(path + length - 5, "/LOCK") == 0) {
        errno = EIO;
        return -1;
    }
    return int(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}
