// SPDX-License-Identifier: ISC
// In the coverage build only, linked into every test program: _exit writes
// the coverage counters first.  The tests run much of the code in forked
// children that end with _exit, which would lose them.
#include <sys/syscall.h>
#include <unistd.h>

#include "support/coverage.h"

extern "C" [[noreturn]] void _exit(int status) {
    save_coverage();
    for (;;) {
        syscall(SYS_exit_group, status);
    }
}
