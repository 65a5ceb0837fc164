// SPDX-License-Identifier: ISC
// The ways testing/failing_close.cc makes the close of standard output fail,
// and what a program must make of each.
#ifndef TESTING_FAILING_CLOSE_H
#define TESTING_FAILING_CLOSE_H

namespace testing_support {

struct close_failure {
    const char *fail;   // the value of FAIL_CLOSE
    const char *error;  // the error reported, or null where nothing was lost
};

inline constexpr close_failure close_failures[] = {
    {"EIO", "Input/output error"},
    {"EINTR", nullptr},
    {"EINTR-OPEN", nullptr},
};

}  // namespace testing_support

#endif
