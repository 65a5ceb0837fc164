// SPDX-License-Identifier: ISC
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/emulator_faults.h"
#include "testing/examples.h"
#include "testing/run.h"

using namespace testing_support;

namespace {

const std::string holdshell = HOLDSHELL_PATH;
const std::string holdshell_late_wait = HOLDSHELL_LATE_WAIT_PATH;

// The stand-in for the administrator's shell: it records what it was
// handed, then does as its STANDIN_ variables say (shell_probe.cc).
const std::string shell_probe = SHELL_PROBE_PATH;

// A copy of the stand-in at path, which keeps its record beside it.
void put_shell(const std::string &path) {
    write_file(path, read_file(shell_probe), 0755);
}

struct fixture {
    temp_dir dir;
    std::string ctl = dir / "ctl";
    std::string shell = dir / "shell";

    fixture() {
        mkdir(ctl.c_str(), 0755);
        put_shell(shell);
    }

    run_options options(std::vector<std::string> args = {},
                        std::vector<std::string> env = {}) const {
        run_options s;
        s.argv = {holdshell};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.env = clean_environment();
        s.env->push_back("NEWSCTL=" + ctl);
        s.env->push_back("SHELL=" + shell);
        s.env->insert(s.env->end(), env.begin(), env.end());
        return s;
    }

    std::map<std::string, std::string> record() const {
        std::map<std::string, std::string> values;
        std::istringstream lines(read_file(dir / "record"));
        std::string line;
        while (std::getline(lines, line)) {
            size_t eq = line.find('=');
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }

    // Nothing of the lock is left in the control directory.
    bool lock_gone() const {
        return list_dir(ctl).empty();
    }
};

TEST(Holdshell, PassesOnTheShellsStatus) {
    const struct {
        std::vector<std::string> env;
        int status;
    } cases[] = {
        {{"STANDIN_EXIT=0"}, 0},
        {{"STANDIN_EXIT=3"}, 3},
        {{"STANDIN_EXIT=255"}, 255},
        {{"STANDIN_SIGNAL=9"}, 9},
    };
    for (const auto &c : cases) {
        fixture f;
        started process = start_program(holdshell, f.options({}, c.env));
        pid_t pid = process.pid;
        run_result r = finish(process);
        EXPECT_EQ(r.exit_code(), c.status) << c.env[0];
        EXPECT_EQ(r.err, "shell ran\n");
        EXPECT_EQ(r.out, "");
        std::map<std::string, std::string> seen = f.record();
        // While the shell ran, LOCK held its parent's process id.
        EXPECT_EQ(seen["ppid"], std::to_string(pid));
        EXPECT_EQ(seen["lock"], std::to_string(pid));
        EXPECT_EQ(seen["argv0"], f.shell);
        EXPECT_EQ(seen["argc"], "0");
        EXPECT_TRUE(f.lock_gone()) << c.env[0];
    }
}

TEST(Holdshell, LockFileContent) {
    fixture f;
    run_options s = f.options({}, {"STANDIN_WAIT=1"});
    started process = start_program(holdshell, s);
    ASSERT_TRUE(wait_for_file(f.dir / "record", 10000));
    EXPECT_EQ(read_file(f.ctl + "/LOCK"), std::to_string(process.pid) + "\n");
    EXPECT_EQ(list_dir(f.ctl), std::vector<std::string>{"LOCK"});
    write_file(f.dir / "go", "");
    EXPECT_EQ(finish(process).exit_code(), 0);
    EXPECT_TRUE(f.lock_gone());
}

// A SHELL that cannot be run, or that is not a full path: a relative one
// would be found from the working directory, which here holds a "shell" of
// that name.  The standard shells are not tried.
TEST(Holdshell, ShellThatIsNotRun) {
    const struct {
        const char *what;
        std::string shell;
    } cases[] = {
        {"missing", "/no-such-dir/no-such-shell"},
        {"a bare name", "shell"},
        {"relative with a slash", "./shell"},
        {"relative below the directory", "sub/shell"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fixture f;
        mkdir((f.dir / "sub").c_str(), 0755);
        put_shell(f.dir / "sub/shell");
        run_options s = f.options();
        for (std::string &entry : *s.env) {
            if (entry.rfind("SHELL=", 0) == 0) {
                entry = "SHELL=" + c.shell;
            }
        }
        std::string dir = f.dir.path();
        s.before_exec = [dir] {
            if (chdir(dir.c_str()) != 0) {
                _exit(97);
            }
        };
        run_result r = run_program(holdshell, s);
        EXPECT_EQ(r.err,
                  holdshell + ": can't exec shell " + c.shell + " (No such file or directory)\n");
        EXPECT_EQ(r.exit_code(), 127);
        EXPECT_FALSE(exists(f.dir / "record"));
        EXPECT_TRUE(f.lock_gone());
    }
}

TEST(Holdshell, Prompts) {
    {
        fixture f;
        EXPECT_EQ(run_program(holdshell, f.options()).exit_code(), 0);
        EXPECT_EQ(f.record()["PS1"], ": newslocked; $ ");
        EXPECT_EQ(f.record()["prompt"], "newslocked=:; ; ");
    }
    {
        fixture f;
        EXPECT_EQ(run_program(holdshell, f.options({}, {"PS1=news# ", "prompt=% "})).exit_code(),
                  0);
        EXPECT_EQ(f.record()["PS1"], ": newslocked; news# ");
        EXPECT_EQ(f.record()["prompt"], "newslocked=:; % ");
    }
}

TEST(Holdshell, VerboseLinesAroundTheShell) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-v"}, {"-v", "-v"}, {"-vv"}}) {
        fixture f;
        run_result r = run_program(holdshell, f.options(args));
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, holdshell + ": you now have the news system locked\nshell ran\n" +
                             holdshell + ": the news system is now unlocked\n");
    }
}

TEST(Holdshell, UsageErrors) {
    const struct {
        std::vector<std::string> args;
        bool getopt_reports;
    } cases[] = {{{"operand"}, false}, {{"-v", "x"}, false}, {{"-q"}, true}, {{"-vx"}, true}};
    for (const auto &c : cases) {
        fixture f;
        run_result r = run_program(holdshell, f.options(c.args));
        std::string usage = "usage: " + holdshell + " [-v]\n";
        EXPECT_EQ(r.exit_code(), 2);
        if (c.getopt_reports) {
            ASSERT_GT(r.err.size(), usage.size());
            EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
        } else {
            EXPECT_EQ(r.err, usage);
        }
        EXPECT_FALSE(exists(f.dir / "record"));
        EXPECT_TRUE(f.lock_gone());
    }
}

// Every signal back at its default, then the ones given ignored.
void start_with_ignored(const std::vector<int> &ignored) {
    for (int sig = 1; sig < NSIG; ++sig) {
        signal(sig, SIG_DFL);
    }
    for (int sig : ignored) {
        signal(sig, SIG_IGN);
    }
}

unsigned long long mask_of(const std::vector<int> &signals) {
    unsigned long long mask = 0;
    for (int sig : signals) {
        mask |= 1ull << (sig - 1);
    }
    return mask;
}

// The signals these tests set and holdshell handles.  Only these are
// compared: a parent such as make may leave others ignored (the C library's
// reserved real-time signals), which no test can reset.
const unsigned long long watched_signals =
    mask_of({SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM});

// The ignored signals the stand-in shell recorded, of the watched ones.
unsigned long long ignored_watched(const std::string &sigign) {
    return std::stoull(sigign, nullptr, 16) & watched_signals;
}

// The shell meets every signal as holdshell's caller left it, although
// holdshell itself ignores some and catches others while it holds the lock.
TEST(Holdshell, ShellGetsTheCallersDispositions) {
    SKIP_ON_EMULATOR_FAULT("ignored-signal");
    const std::vector<int> cases[] = {
        {},        {SIGINT}, {SIGPIPE, SIGUSR1}, {SIGHUP, SIGTERM, SIGQUIT}, {SIGUSR2, SIGALRM},
        {SIGCHLD},  // holdshell itself needs its default
    };
    for (const std::vector<int> &ignored : cases) {
        fixture f;
        run_options s = f.options();
        s.before_exec = [&ignored] { start_with_ignored(ignored); };
        EXPECT_EQ(run_program(holdshell, s).exit_code(), 0);
        EXPECT_EQ(ignored_watched(f.record()["sigign"]), mask_of(ignored))
            << ::testing::PrintToString(ignored);
    }
}

// The shell starts with the signal mask, the descriptors and the
// environment the caller gave holdshell, although holdshell blocks every
// signal around the fork and holds the lock's descriptor: only the prompts
// differ.
TEST(Holdshell, ShellGetsTheCallersMaskDescriptorsAndEnvironment) {
    const std::vector<int> cases[] = {{}, {SIGUSR2}, {SIGHUP, SIGTERM, SIGCHLD}};
    for (const std::vector<int> &blocked : cases) {
        fixture f;
        run_options s = f.options({}, {"KEEP=this value"});
        s.before_exec = [&blocked] {
            start_with_ignored({});
            sigset_t set;
            sigemptyset(&set);
            for (int sig : blocked) {
                sigaddset(&set, sig);
            }
            sigprocmask(SIG_SETMASK, &set, nullptr);
            // One descriptor of the caller's own above the standard ones.
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
            dup2(2, 7);
        };
        EXPECT_EQ(run_program(holdshell, s).exit_code(), 0);
        std::string what = ::testing::PrintToString(blocked);
        std::map<std::string, std::string> seen = f.record();
        EXPECT_EQ(std::stoull(seen["sigblk"], nullptr, 16), mask_of(blocked)) << what;
        EXPECT_EQ(seen["fds"], "0 1 2 7") << what;
        EXPECT_EQ(seen["lock_fds"], "0") << what;
        std::vector<std::string> expected = *s.env, got;
        for (std::string &entry : expected) {
            if (entry.rfind("PS1=", 0) == 0 || entry.rfind("prompt=", 0) == 0) {
                entry.clear();
            }
        }
        expected.erase(std::remove(expected.begin(), expected.end(), ""), expected.end());
        expected.push_back("PS1=: newslocked; $ ");
        expected.push_back("prompt=newslocked=:; ; ");
        std::istringstream lines(read_file(f.dir / "record"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("env=", 0) == 0) {
                got.push_back(line.substr(4));
            }
        }
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << what;
    }
}

// True while the process has not ended; it is left to be waited for.
bool still_running(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

TEST(Holdshell, SignalsDoNotEndTheWaitingParent) {
    fixture f;
    started process = start_program(holdshell, f.options({"-v"}, {"STANDIN_WAIT=1"}));
    ASSERT_TRUE(wait_for_file(f.dir / "record", 10000));
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
        kill(process.pid, sig);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(still_running(process.pid));
    EXPECT_TRUE(exists(f.ctl + "/LOCK"));
    write_file(f.dir / "go", "");
    run_result r = finish(process);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(f.lock_gone());
}

// A signal sent to holdshell while the shell runs that would end it goes to
// the shell: the lock stays while the shell handles it, holdshell waits for
// the shell's end and passes on its status, and only then unlocks.
TEST(Holdshell, FatalSignalWhileTheShellRunsGoesToTheShell) {
    std::vector<int> signals = {SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGRTMIN + 2};
#if !defined(__SANITIZE_ADDRESS__)
    signals.push_back(SIGSEGV);  // the address sanitizer handles it itself
#endif
    // The stand-in shell is a host program under emulation.
    bool renumbered = !testing_support::emulator_fault("realtime-signal-numbers").empty();
    for (int sig : signals) {
        if (sig >= SIGRTMIN && renumbered) {
            continue;
        }
        fixture f;
        run_options s = f.options({}, {"STANDIN_WAIT=1", "STANDIN_TRAP=" + std::to_string(sig)});
        s.before_exec = [] { start_with_ignored({}); };
        started process = start_program(holdshell, s);
        ASSERT_TRUE(wait_for_file(f.dir / "record", 10000));
        kill(process.pid, sig);
        run_result r = finish(process);
        EXPECT_EQ(r.exit_code(), 6) << sig << " " << r.status;
        EXPECT_EQ(read_file(f.dir / "trapped"), "held\n") << sig;
        EXPECT_TRUE(f.lock_gone()) << sig;
    }
    if (renumbered) {
        SKIP_ON_EMULATOR_FAULT("realtime-signal-numbers");  // for the real-time row alone
    }
}

// A wait bounded as holdshell.8 says: timeout(1)'s own signal, TERM, is
// ignored while holdshell waits, and it waits on; with -s USR1 it ends when
// the time is up, with timeout's status 124, its temporary removed and the
// other holder's LOCK untouched.
TEST(Holdshell, WaitBoundedByTimeoutWithUsr1) {
    for (bool usr1 : {false, true}) {
        SCOPED_TRACE(usr1 ? "timeout -s USR1" : "timeout (TERM)");
        fixture f;
        write_file(f.ctl + "/LOCK", "1\n");
        run_options s = f.options();
        std::vector<std::string> argv = {"timeout"};
        if (usr1) {
            argv.insert(argv.end(), {"-s", "USR1"});
        } else {
            // And KILL a while later, so that the test ends.
            argv.insert(argv.end(), {"-k", "2"});
        }
        argv.push_back("1");
        // Through the emulator, where there is one, as the test's own starts are.
        testing_support::command started = testing_support::command_for(holdshell, {holdshell});
        argv.push_back(started.path);
        argv.insert(argv.end(), started.argv.begin() + 1, started.argv.end());
        s.argv = argv;
        s.before_exec = [] { start_with_ignored({}); };
        run_result r = run_program("/usr/bin/timeout", s);
        if (usr1) {
            EXPECT_EQ(r.exit_code(), 124) << r.status;
        } else {
            // TERM did not end the wait: KILL did, timeout's own group with it.
            EXPECT_TRUE(r.signalled() && r.signal() == SIGKILL) << r.status;
        }
        EXPECT_EQ(read_file(f.ctl + "/LOCK"), "1\n");
        std::vector<std::string> left = list_dir(f.ctl);
        // KILL, which nothing can catch, leaves the temporary.
        EXPECT_EQ(left.size(), usr1 ? 1u : 2u);
        EXPECT_FALSE(exists(f.dir / "record"));
    }
}

// The same signal ends a shell that does not handle it; holdshell passes on
// the shell's death by it as its status, and unlocks.
TEST(Holdshell, ShellEndedByAPassedOnSignal) {
    fixture f;
    run_options s = f.options({}, {"STANDIN_WAIT=1"});
    s.before_exec = [] { start_with_ignored({}); };
    started process = start_program(holdshell, s);
    ASSERT_TRUE(wait_for_file(f.dir / "record", 10000));
    kill(process.pid, SIGUSR1);
    run_result r = finish(process);
    EXPECT_EQ(r.exit_code(), SIGUSR1);
    EXPECT_TRUE(f.lock_gone());
}

// Whether process pid has ended and not yet been collected.
bool is_zombie(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end, 4, ") Z ") == 0;
}

// A signal that reaches holdshell once its shell has ended, but before it
// has seen the end, or that cannot be passed on, is not lost: holdshell
// removes the lock and ends by it, as it would before the shell started.
TEST(Holdshell, SignalThatTheShellCannotTakeEndsHoldshell) {
    const struct {
        const char *what;
        std::vector<std::string> env;
        bool after_the_end;
    } cases[] = {
        {"after the shell's end", {"STANDIN_EXIT=3"}, true},
        {"the kill fails", {"STANDIN_WAIT=1", "FAIL_KILL=1"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fixture f;
        std::vector<std::string> env = c.env;
        env.push_back("WAIT_UNTIL=" + f.dir / "signalled");
        run_options s = f.options({}, env);
        s.before_exec = [] { start_with_ignored({}); };
        started process = start_program(holdshell_late_wait, s);
        ASSERT_TRUE(wait_for_file(f.dir / "record", 10000));
        pid_t shell = std::stoi(f.record()["pid"]);
        if (c.after_the_end) {
            for (int i = 0; i < 1000 && !is_zombie(shell); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(is_zombie(shell));
        }
        kill(process.pid, SIGUSR1);
        write_file(f.dir / "signalled", "");
        // The shell, left behind where passing the signal on failed, ends too.
        write_file(f.dir / "go", "");
        run_result r = finish(process);
        EXPECT_EQ(r.signal(), SIGUSR1) << r.status;
        EXPECT_TRUE(f.lock_gone());
    }
}

// LOCK that cannot be removed once the shell has ended is reported, and
// holdshell fails whatever the shell's status, without saying the news
// system is unlocked.
TEST(Holdshell, UnremovableLockFailsTheRun) {
    for (const char *code : {"0", "3"}) {
        fixture f;
        run_options s =
            f.options({"-v"}, {"FAIL_UNLINK_LOCK=1", std::string("STANDIN_EXIT=") + code});
        run_result r = run_program(holdshell_late_wait, s);
        EXPECT_EQ(r.exit_code(), 1) << code;
        EXPECT_EQ(r.err, holdshell + ": you now have the news system locked\nshell ran\n" +
                             holdshell + ": can't remove `" + f.ctl +
                             "/LOCK' (Input/output error)\n")
            << code;
        EXPECT_EQ(list_dir(f.ctl), std::vector<std::string>{"LOCK"}) << code;
    }
}

// A shell that cannot be started, or whose end cannot be waited for: one
// line that says so where holdshell can, the status the manual gives (127
// for a shell not started, 255 for a failed wait), and the lock released.
TEST(Holdshell, FailuresAroundTheShell) {
    // The prompt's entry: "PS1", the mark and this old prompt.
    const std::string old_prompt(1000, 'p');
    const std::string entry_size = std::to_string(3 + strlen("=: newslocked; ") + 1000 + 1);
    const std::string name = holdshell_late_wait + ": ";
    const struct {
        const char *what;
        std::vector<std::string> env;
        int status;
        std::string err;  // SHELL stands for the stand-in's path
    } cases[] = {
        {"the standard shells cannot be run",
         {"FAIL_EXEC=1", "SHELL"},
         127,
         name + "can't exec standard shells (No such file or directory)\n"},
        {"the shell cannot be run",
         {"FAIL_EXEC=1"},
         127,
         name + "can't exec shell SHELL (No such file or directory)\n"},
        {"no memory for the prompt",
         {"FAIL_MALLOC_SIZE=" + entry_size, "PS1=" + old_prompt},
         127,
         name + "out of memory (Cannot allocate memory)\n"},
        {"the prompts cannot be added",
         {"FAIL_PUTENV=1", "STANDIN_EXIT=4"},
         4,
         name + "can't add PS1=: newslocked; $  to environment (Cannot allocate memory)\n" + name +
             "can't add prompt=newslocked=:; ;  to environment (Cannot allocate memory)\n"
             "shell ran\n"},
        {"the wait for the shell fails", {"FAIL_WAIT=1", "STANDIN_EXIT=4"}, 255, "shell ran\n"},
        {"the shell cannot be collected", {"FAIL_COLLECT=1", "STANDIN_EXIT=4"}, 255, "shell ran\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fixture f;
        run_options s = f.options({}, c.env);
        s.argv[0] = holdshell_late_wait;
        if (std::find(c.env.begin(), c.env.end(), "SHELL") != c.env.end()) {
            std::erase_if(*s.env, [](const std::string &e) { return e.rfind("SHELL", 0) == 0; });
        }
        std::string err = std::regex_replace(c.err, std::regex("SHELL"), f.shell);
        run_result r = run_program(holdshell_late_wait, s);
        EXPECT_EQ(r.exit_code(), c.status);
        EXPECT_EQ(r.err, err);
        EXPECT_TRUE(f.lock_gone());
    }
}

// With standard error closed the lock's descriptor must not become 2: the
// verbose line would then be written into "LOCK".  Nor does the shell get
// any descriptor of the lock.
TEST(Holdshell, ClosedStandardErrorKeepsTheLockClean) {
    fixture f;
    run_options s = f.options({"-v"}, {"STANDIN_QUIET=1"});
    s.before_exec = [] { close(2); };
    started process = start_program(holdshell, s);
    pid_t pid = process.pid;
    run_result r = finish(process);
    EXPECT_EQ(r.exit_code(), 0);
    std::map<std::string, std::string> seen = f.record();
    EXPECT_EQ(seen["lock"], std::to_string(pid));
    EXPECT_EQ(seen["lock_bytes"], std::to_string(std::to_string(pid).size() + 1));
    EXPECT_EQ(seen["lock_fds"], "0");
    EXPECT_TRUE(f.lock_gone());
}

// Standard error is a pipe nobody reads: the verbose lines fail, holdshell
// goes on, and the shell's own status comes out.
TEST(Holdshell, BrokenPipeOnStandardError) {
    fixture f;
    run_options s = f.options({"-v"}, {"STANDIN_QUIET=1", "STANDIN_EXIT=4"});
    s.before_exec = [] {
        start_with_ignored({});
        int broken[2];
        if (pipe(broken) != 0) {
            _exit(99);
        }
        close(broken[0]);
        dup2(broken[1], 2);
        close(broken[1]);
    };
    run_result r = run_program(holdshell, s);
    EXPECT_EQ(r.exit_code(), 4);
    EXPECT_EQ(ignored_watched(f.record()["sigign"]), 0ull);
    EXPECT_TRUE(f.lock_gone());
}

// What the caller left pending or ignored would end the holder early or
// lose the shell's status.
TEST(Holdshell, InheritedAlarmAndIgnoredChildSignal) {
    {
        fixture f;
        run_options s = f.options({}, {"STANDIN_SLEEP=2", "STANDIN_EXIT=5"});
        s.before_exec = [] { alarm(1); };
        EXPECT_EQ(run_program(holdshell, s).exit_code(), 5);
        EXPECT_TRUE(f.lock_gone());
    }
    {
        fixture f;
        run_options s = f.options({}, {"STANDIN_EXIT=7"});
        s.before_exec = [] { signal(SIGCHLD, SIG_IGN); };
        started process = start_program(holdshell, s);
        pid_t pid = process.pid;
        run_result r = finish(process);
        EXPECT_EQ(r.exit_code(), 7);
        EXPECT_EQ(f.record()["lock"], std::to_string(pid));  // held while the shell ran
        EXPECT_TRUE(f.lock_gone());
    }
}

// "LOCK" was removed by hand while the shell ran and another process took
// the lock: holdshell leaves that lock alone.
TEST(Holdshell, LeavesAnotherHoldersLock) {
    for (bool verbose : {false, true}) {
        fixture f;
        run_result r = run_program(holdshell, f.options(verbose ? std::vector<std::string>{"-v"}
                                                                : std::vector<std::string>{},
                                                        {"STANDIN_REPLACE_LOCK=1"}));
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_EQ(list_dir(f.ctl), std::vector<std::string>{"LOCK"});
        EXPECT_EQ(read_file(f.ctl + "/LOCK"), "other\n");
        // -v says that the lock was left, not that the system is unlocked.
        EXPECT_EQ(r.err,
                  verbose ? holdshell + ": you now have the news system locked\nshell ran\n" +
                                holdshell + ": LOCK was replaced meanwhile, and is left in place\n"
                          : "shell ran\n");
    }
}

// The shipped program, with its real 25-second pause: it waits silently,
// signals do not stop it, and it takes the lock at its next try.
TEST(HoldshellRealTime, WaitsForAHeldLock) {
    fixture f;
    write_file(f.ctl + "/LOCK", "1\n");
    started process = start_program(holdshell, f.options({"-v"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        kill(process.pid, sig);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(still_running(process.pid));
    EXPECT_FALSE(exists(f.dir / "record"));
    unlink((f.ctl + "/LOCK").c_str());
    auto removed = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_file(f.dir / "record", 30000));
    auto waited = std::chrono::steady_clock::now() - removed;
    EXPECT_LT(waited, std::chrono::seconds(27));
    run_result r = finish(process);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "");  // no "sleeping on LOCK"
    EXPECT_EQ(r.err, holdshell + ": you now have the news system locked\nshell ran\n" + holdshell +
                         ": the news system is now unlocked\n");
    EXPECT_TRUE(f.lock_gone());
}

TEST(Holdshell, UnusableControlDirectory) {
    const std::regex temporary_name("LOCKTM[A-Za-z0-9]{6}");
    {
        fixture f;
        run_options s = f.options();
        std::string missing = f.dir / "missing";
        for (std::string &entry : *s.env) {
            if (entry.rfind("NEWSCTL=", 0) == 0) {
                entry = "NEWSCTL=" + missing;
            }
        }
        run_result r = run_program(holdshell, s);
        EXPECT_EQ(r.exit_code(), 1);
        std::regex expected(holdshell + ": can't create lock temporary `" + missing +
                            "/LOCKTM[A-Za-z0-9]{6}' \\(No such file or directory\\)\n");
        EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
        EXPECT_FALSE(exists(f.dir / "record"));
    }
    {
        fixture f;
        run_options s = f.options();
        if (geteuid() == 0) {
            // Root writes anywhere: make the directory a read-only mount in a
            // mount namespace of the program's own.
            std::string ctl = f.ctl;
            s.before_exec = [ctl] {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount(ctl.c_str(), ctl.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                    mount(nullptr, ctl.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                          nullptr) != 0) {
                    _exit(99);
                }
            };
        } else {
            chmod(f.ctl.c_str(), 0555);
        }
        run_result r = run_program(holdshell, s);
        if (r.exit_code() == 99) {
            GTEST_SKIP() << "no mount namespace for a read-only control directory";
        }
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_NE(r.err.find(": can't create lock temporary `" + f.ctl + "/LOCKTM"),
                  std::string::npos)
            << r.err;
        chmod(f.ctl.c_str(), 0755);
        EXPECT_TRUE(f.lock_gone());
    }
}

// A real interactive shell on a terminal of the test's own.
TEST(Holdshell, InteractiveShellOnATerminal) {
    fixture f;
    std::vector<std::string> env = clean_environment();
    env.push_back("NEWSCTL=" + f.ctl);
    env.push_back("SHELL=/bin/sh");
    env.push_back("TERM=dumb");
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        testing_support::exec_program(holdshell, {holdshell}, envp.data());
    }
    std::string screen;
    auto read_until = [&](const std::string &wanted) {
        return read_until_seen(master, screen, wanted, 10000);
    };
    EXPECT_TRUE(read_until(": newslocked; ")) << screen;
    EXPECT_TRUE(exists(f.ctl + "/LOCK"));
    ASSERT_EQ(write(master, "exit 7\n", 7), 7);
    read_until("\x04never");  // drain until the terminal closes
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(f.lock_gone());
}

// The examples of README.md and holdshell.8, run as printed: the shell is
// the standard one, and the control directory the test's own.
TEST(HoldshellExamples, AsPrinted) {
    std::vector<std::string> examples = document_examples(
        NEWS_SOURCE_DIR, "holdshell", holdshell.substr(0, holdshell.rfind('/')) + "/holdshell.8");
    ASSERT_EQ(examples.size(), 2u);
    std::string dir = holdshell.substr(0, holdshell.rfind('/'));
    for (const std::string &example : examples) {
        fixture f;
        EXPECT_EQ(run_transcript(example, example_environment(dir, {"NEWSCTL=" + f.ctl})), example);
        EXPECT_TRUE(f.lock_gone());
    }
}

}  // namespace
