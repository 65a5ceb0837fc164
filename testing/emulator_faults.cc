// SPDX-License-Identifier: ISC
#include "testing/emulator_faults.h"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "testing/run.h"

namespace testing_support {

namespace {

// Decides whether the emulator the tests run under has a named fault, by running a small
// experiment the first time the name is asked for. A table ties each name to a reason and a
// function. The functions start the probe program, or in one case a host shell, and judge by how
// it ended. Special starting conditions are set in the child before exec, so the test process
// keeps its own signal actions, limits and ids. The lookup runs experiments only under emulation
// and keeps each answer for the life of the process.
struct known_fault {
    const char *reason;
    bool (*shown)();
};

// The probe's status for the fault, started with argv and the launcher's
// settings.
bool probe_shows(const std::vector<std::string> &argv, const run_options &settings = {}) {
    run_options s = settings;
    s.argv = argv;
    // Any end but status 0 counts as the fault: also the probe's 2 for a failed step, and the -1
    // that exit_code gives for death by a signal.
    return run_program(EMULATOR_PROBE_PATH, s).exit_code() != 0;
}

bool duplicate_environment() {
    run_options s;
    s.env = std::vector<std::string>{"NAME=1", "NAME=2"};
    return probe_shows({EMULATOR_PROBE_PATH, "duplicate-environment"}, s);
}

bool ignored_signal() {
    run_options s;
    s.before_exec = [] { signal(SIGUSR1, SIG_IGN); };
    return probe_shows({EMULATOR_PROBE_PATH, "ignored-signal"}, s);
}

bool memory_limits() {
    run_options s;
    s.before_exec = [] {
        // 64 << 20 is 67108864 bytes, a quarter of the 256 MiB the probe asks for. The hard limit
        // is lowered too, so the probe cannot raise it again.
        struct rlimit limit = {rlim_t(64) << 20, rlim_t(64) << 20};
        setrlimit(RLIMIT_AS, &limit);
        setrlimit(RLIMIT_DATA, &limit);
    };
    return probe_shows({EMULATOR_PROBE_PATH, "memory-limits"}, s);
}

bool empty_argument_vector() {
    return probe_shows({});
}

bool set_user_id() {
    if (geteuid() != 0) {
        return false;  // no set-user-ID case runs without root
    }
    temp_dir dir;
    std::string installed = dir / "probe";
    std::filesystem::copy_file(EMULATOR_PROBE_PATH, installed);
    // mkdtemp makes the directory with mode 0700, so it is opened for user 65534 to reach the
    // copy. chown comes before the last chmod because a change of owner clears the set-user-ID
    // bit.
    if (chmod(dir.path().c_str(), 0755) != 0 || chown(installed.c_str(), 0, 0) != 0 ||
        chmod(installed.c_str(), 04755) != 0) {
        throw std::runtime_error("cannot make " + installed + " set-user-ID");
    }
    run_options s;
    s.argv = {installed, "set-user-id"};
    s.before_exec = [] {
        // The user id goes last: without root the process could no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
    };
    // Only 1 is the fault here; 3 means that the ids could not be given up.
    return run_program(installed, s).exit_code() == 1;
}

// A host shell traps the guest's number of a real-time signal that the
// test sends it.
bool realtime_signal_numbers() {
    const std::string number = std::to_string(SIGRTMIN + 2);
    run_options s;
    s.argv = {"/bin/sh", "-c",
              "trap 'exit 99' " + number + "; echo ready; while :; do sleep 0.05; done"};
    started shell = start_program("/bin/sh", s);
    char ready[6];
    // "ready" and its newline make 6 bytes. Waiting for them ensures that the trap is set before
    // the signal goes out.
    bool started_up = read(shell.out_fd, ready, sizeof ready) == 6;
    kill(shell.pid, SIGRTMIN + 2);
    run_result r = finish(shell);
    // The shell loops until a signal ends it. Under another number the trap does not run, the
    // default action kills the shell and exit_code gives -1.
    return !started_up || r.exit_code() != 99;
}

bool signal_order() {
    return probe_shows({EMULATOR_PROBE_PATH, "signal-order"});
}

bool own_fault_codes() {
    return probe_shows({EMULATOR_PROBE_PATH, "own-fault-codes"});
}

bool highest_realtime_signal() {
    return probe_shows({EMULATOR_PROBE_PATH, "highest-realtime-signal"});
}

bool system_call_filters() {
    return probe_shows({EMULATOR_PROBE_PATH, "system-call-filters"});
}

// A program on a file system mounted nosuid, bound so in a private mount
// namespace: what it finds of its own file must say so.
bool own_program_file() {
    if (geteuid() != 0) {
        return probe_shows({EMULATOR_PROBE_PATH, "own-program-file"});
    }
    temp_dir dir;
    std::string installed = dir / "probe";
    std::filesystem::copy_file(EMULATOR_PROBE_PATH, installed);
    chmod(dir.path().c_str(), 0755);
    run_options s;
    s.argv = {installed, "own-program-file"};
    std::string where = dir.path();
    s.before_exec = [where] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID, nullptr) !=
                0) {
            _exit(0);  // no namespace to try it in: nothing to show
        }
    };
    return run_program(installed, s).exit_code() != 0;
}

bool user_sent_fault_signals() {
    return probe_shows({EMULATOR_PROBE_PATH, "user-sent-fault-signals"});
}

const std::map<std::string, known_fault> faults = {
    {"duplicate-environment",
     {"only one of two environment entries of one name reaches the program",
      duplicate_environment}},
    {"ignored-signal",
     {"a signal ignored at the start is not ignored in a host program it starts", ignored_signal}},
    {"memory-limits",
     {"address-space and data limits bind the emulator, not the program it runs", memory_limits}},
    {"empty-argument-vector",
     {"the emulator cannot start a program with an empty argument vector", empty_argument_vector}},
    {"set-user-id",
     {"a set-user-ID program started through the emulator keeps its caller's ids", set_user_id}},
    {"realtime-signal-numbers",
     {"the emulator renumbers real-time signals, so a host program meets another one",
      realtime_signal_numbers}},
    {"signal-order", {"a pending signal overtakes the one a handler raises", signal_order}},
    {"own-fault-codes",
     {"a SIGSEGV or SIGBUS with a fault's code that a program sends itself is taken by the "
      "emulator for its own fault",
      own_fault_codes}},
    {"user-sent-fault-signals",
     {"a SIGILL or SIGFPE that another process sends a child just forked sometimes ends it by "
      "SIGSEGV",
      user_sent_fault_signals}},
    {"highest-realtime-signal",
     {"the emulator keeps the highest real-time signal for itself: a program cannot catch it",
      highest_realtime_signal}},
    {"system-call-filters",
     {"the emulator lets no program set a system-call filter", system_call_filters}},
    {"own-program-file",
     {"a program's /proc/self/exe is the emulator's file, not its own", own_program_file}},
};

}  // namespace

std::string emulator_fault(const std::string &name) {
    auto fault = faults.find(name);
    if (fault == faults.end()) {
        // Checked before emulated(), so a misspelt name fails in a native run too.
        throw std::logic_error("no emulator fault named " + name);
    }
    if (!emulated()) {
        return "";
    }
    static std::map<std::string, bool> shown;
    auto seen = shown.find(name);
    if (seen == shown.end()) {
        // When the experiment throws, nothing is stored and the next call tries again.
        seen = shown.emplace(name, fault->second.shown()).first;
    }
    return seen->second ? fault->second.reason : "";
}

}  // namespace testing_support
