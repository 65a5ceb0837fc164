// SPDX-License-Identifier: ISC
// In the coverage build (NEWS_COVERAGE), the counters of the run so far are
// written out before the process replaces itself or ends without exit(),
// which would lose them; in every other build this is nothing.
#ifndef SUPPORT_COVERAGE_H
#define SUPPORT_COVERAGE_H

#include <signal.h>
#include <unistd.h>

#ifdef NEWS_COVERAGE
extern "C" void __gcov_dump(void);
extern "C" void __gcov_reset(void);
// Written, then cleared, so that a process that goes on counts once.
inline void save_coverage() {
    __gcov_dump();
    __gcov_reset();
}
#else
inline void save_coverage() {}
#endif

// _exit and raise with the counters written first, in one call, so that the
// line that makes the call is counted too.
[[noreturn]] inline void exit_saving_coverage(int status) {
    save_coverage();
    _exit(status);
}
inline int raise_saving_coverage(int sig) {
    save_coverage();
    return raise(sig);
}

#endif
