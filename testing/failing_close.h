// SPDX-License-Identifier: ISC
// The ways testing/failing_close.cc makes the close of standard output fail,
// and what a program must make of each.
#ifndef TESTING_FAILING_CLOSE_H
#define TESTING_FAILING_CLOSE_H

namespace testing_support {

struct close_failure {
    const char *fail;   // the value of FAIL_CLOSE
    const char *error;  // the error reported, or null where nothing was lost
    bool stays_open;    // every close fails and leaves the descriptor open
};

inline constexpr close_failure close_failures[] = {
    {"EIO", "Input/output error", false},
    {"EINTR", nullptr, false},
    {"EINTR-OPEN", nullptr, false},
    {"EINTR-ALWAYS", "Interrupted system call", true},
    {"EIO-ALWAYS", "Input/output error", true},
};

}  // namespace testing_support

#endif
