// SPDX-License-Identifier: ISC
// The faults of user-mode emulators that tests skip on.  Each is shown by a
// probe without the project's code (testing/emulator_probe.cc, or a host
// program), so that the skip ends when the emulator is mended.
#ifndef TESTING_EMULATOR_FAULTS_H
#define TESTING_EMULATOR_FAULTS_H

#include <string>

namespace testing_support {

// Under emulation, why a test cannot run when the emulator has the fault
// name (its probe shows it); empty when it runs natively or the fault is
// not there.  The names:
//   duplicate-environment    only one of two entries of one name is passed on
//   ignored-signal           a signal ignored at the start is not in a host program it starts
//   memory-limits            address-space and data limits bind the emulator instead
//   empty-argument-vector    a program cannot be started with no arguments
//   set-user-id              a set-user-ID program runs with its caller's ids
//   realtime-signal-numbers  a host program meets a real-time signal by another number
//   signal-order             a pending signal overtakes the one a handler raises
//   own-fault-codes          a SIGSEGV or SIGBUS with a fault's code sent to oneself is the
//   emulator's
//   user-sent-fault-signals  a SIGILL or SIGFPE sent to a new child may end it by SIGSEGV
//   system-call-filters      a program cannot set a system-call filter
//   highest-realtime-signal  a program cannot catch SIGRTMAX
std::string emulator_fault(const std::string &name);

}  // namespace testing_support

// Skips the rest of the test when the emulator has the fault.
#define SKIP_ON_EMULATOR_FAULT(name)                                                      \
    do {                                                                                  \
        std::string emulator_fault_reason = testing_support::emulator_fault(name);        \
        if (!emulator_fault_reason.empty()) {                                             \
            GTEST_SKIP() << "emulator fault " << (name) << ": " << emulator_fault_reason; \
        }                                                                                 \
    } while (0)

#endif
