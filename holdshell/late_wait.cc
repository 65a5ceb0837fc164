// SPDX-License-Identifier: ISC
// For a test build of holdshell: with WAIT_UNTIL set, the wait for the shell
// is entered only once the file it names exists, so that a test can signal
// holdshell after the shell has ended and before holdshell has seen it end;
// with FAIL_KILL set, every kill(2) that sends a signal fails with EPERM;
// with FAIL_UNLINK_LOCK set, unlink(2) of LOCK fails with EIO; with
// FAIL_WAIT set, the wait for the shell's end (waitid without WNOHANG)
// fails with ECHILD, and with FAIL_COLLECT the wait that collects it
// (waitpid); with FAIL_EXEC, execl(3) fails with ENOENT; with
// FAIL_MALLOC_SIZE=N, malloc(3) of exactly N bytes fails with ENOMEM; with
// FAIL_PUTENV, putenv(3) fails with ENOMEM.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The allocator this one stands in front of: the address sanitizer's, or
// the C library's.
extern "C" {
#if defined(__SANITIZE_ADDRESS__)
void *__interceptor_malloc(size_t size);
#define NEXT_MALLOC __interceptor_malloc
#else
void *__libc_malloc(size_t size);
#define NEXT_MALLOC __libc_malloc
#endif
}

extern "C" int waitid(idtype_t type, id_t id, siginfo_t *info, int options) {
    const char *until = getenv("WAIT_UNTIL");
    if (until != nullptr && (options & WNOHANG) == 0) {
        // Bounded, so that a test that never makes the file does not hang.
        for (int i = 0; i < 1000 && access(until, F_OK) != 0; ++i) {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    if (getenv("FAIL_WAIT") != nullptr && (options & WNOHANG) == 0) {
        errno = ECHILD;
        return -1;
    }
    return int(syscall(SYS_waitid, type, id, info, options, nullptr));
}

extern "C" pid_t waitpid(pid_t pid, int *status, int options) {
    if (getenv("FAIL_COLLECT") != nullptr) {
        errno = ECHILD;
        return -1;
    }
    return pid_t(syscall(SYS_wait4, pid, status, options, nullptr));
}

extern "C" int execl(const char *path, const char *arg, ...) {
    if (getenv("FAIL_EXEC") != nullptr) {
        errno = ENOENT;
        return -1;
    }
    // Only the shell's own form is used: the path, argv[0] and the end.
    char *const argv[] = {const_cast<char *>(arg), nullptr};
    return execv(path, argv);
}

// getenv allocates nothing, so it may be called here.  Not instrumented:
// the sanitizer calls it while it starts.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void *malloc(size_t size) {
    const char *failing = getenv("FAIL_MALLOC_SIZE");
    if (failing != nullptr && strtoul(failing, nullptr, 10) == size) {
        errno = ENOMEM;
        return nullptr;
    }
    return NEXT_MALLOC(size);
}

extern "C" int putenv(char *entry) {
    if (getenv("FAIL_PUTENV") != nullptr) {
        errno = ENOMEM;
        return -1;
    }
    using putenv_call = int (*)(char *);
    static putenv_call next = reinterpret_cast<putenv_call>(dlsym(RTLD_NEXT, "putenv"));
    return next(entry);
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
