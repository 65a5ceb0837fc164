// SPDX-License-Identifier: ISC
// For test builds of the programs: close(2) of standard output fails as
// FAIL_CLOSE says.  EIO: the descriptor is closed and the error reported, as
// a network file system reports a lost write.  EINTR: closed, and the
// interruption reported, as Linux does.  EINTR-OPEN: interrupted and left
// open, as other systems may do.  EINTR-ALWAYS and EIO-ALWAYS: every close
// fails so and leaves the descriptor open, as a system that will not let it
// go would.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int close(int fd) {
    const char *fail = getenv("FAIL_CLOSE");
    static bool interrupted_once;
    if (fd == 1 && fail != nullptr && strstr(fail, "-ALWAYS") != nullptr) {
        errno = strncmp(fail, "EINTR", 5) == 0 ? EINTR : EIO;
        return -1;
    }
    if (fd == 1 && fail != nullptr && strcmp(fail, "EINTR-OPEN") == 0 && !interrupted_once) {
        interrupted_once = true;
        errno = EINTR;
        return -1;
    }
    int result = int(syscall(SYS_close, fd));
    if (fd == 1 && result == 0 && fail != nullptr && strcmp(fail, "EINTR-OPEN") != 0) {
        errno = strcmp(fail, "EINTR") == 0 ? EINTR : EIO;
        return -1;
    }
    return result;
}
