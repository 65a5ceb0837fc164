// SPDX-License-Identifier: ISC
#include "support/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/config.h"
#include "testing/allocator.h"
#include "testing/emulator_faults.h"
#include "testing/run.h"

using testing_support::exists;
using testing_support::finish;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::run_result;
using testing_support::start_in_child;
using testing_support::started;
using testing_support::temp_dir;
using testing_support::write_file;

const char *program_name = "locktest";

void on_config_override(const char *) {}

// While set, link() fails as a file system without hard links makes it fail.
static bool link_fails_with_eperm;
// While set, link() links and then reports EEXIST, as when the reply to a
// retried request of a network file system was lost.
static bool link_reports_eexist_after_linking;
// While not 0, this signal is raised once, as the real link returns.
static int signal_as_link_returns;
// While set, write() fails as on a full disk.
static bool write_fails_with_enospc;

// How many times link() was called.
static int link_calls;
// While set, the next link() that fails with EEXIST removes "LOCK" after it,
// as when its holder releases it just then.
static bool lock_released_after_failed_link;
// The signals this process can block; while set, whether each of them was
// blocked at every link().
static sigset_t *blockable_signals;
static bool signals_blocked_at_every_link = true;

extern "C" int link(const char *from, const char *to) {
    ++link_calls;
    if (blockable_signals != nullptr) {
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(blockable_signals, sig) == 1 && sigismember(&mask, sig) == 0) {
                signals_blocked_at_every_link = false;
            }
        }
    }
    if (link_fails_with_eperm) {
        errno = EPERM;
        return -1;
    }
    int result = int(syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
    if (signal_as_link_returns != 0) {
        raise(std::exchange(signal_as_link_returns, 0));
    }
    if (link_reports_eexist_after_linking && result == 0) {
        errno = EEXIST;
        return -1;
    }
    if (result != 0 && errno == EEXIST && std::exchange(lock_released_after_failed_link, false)) {
        syscall(SYS_unlinkat, AT_FDCWD, to, 0);
        errno = EEXIST;
    }
    return result;
}

// While not 0, this signal is raised once, just before or just after (as
// raise_after_unlink says) the lock temporary is unlinked.
static int signal_at_temporary_unlink;
static bool raise_after_unlink;

// While set, unlink() fails with EIO for every path.
static bool unlink_fails_with_eio;
// While set, unlink() of "LOCK" removes it and says it found nothing, as when
// another process removed it in between.
static bool lock_gone_at_unlink;

extern "C" int unlink(const char *path) {
    if (unlink_fails_with_eio) {
        errno = EIO;
        return -1;
    }
    int sig = strstr(path, "/LOCKTM") != nullptr ? signal_at_temporary_unlink : 0;
    if (sig != 0) {
        signal_at_temporary_unlink = 0;
        if (!raise_after_unlink) {
            raise(sig);
        }
    }
    int result = int(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
    if (sig != 0 && raise_after_unlink) {
        raise(sig);
    }
    size_t length = strlen(path);
    if (lock_gone_at_unlink && length >= 5 && strcmp(path + length - 5, "/LOCK") == 0) {
        errno = ENOENT;
        return -1;
    }
    return result;
}

// The open of lock temporaries, in lock_test_open.cc.
extern const char *plant_link_to;
extern std::vector<int> temporary_open_flags;
extern std::vector<std::string> temporary_names;
extern bool every_temporary_name_taken;
extern int next_temporary_names_taken;

extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
    if (write_fails_with_enospc) {
        errno = ENOSPC;
        return -1;
    }
    return syscall(SYS_write, fd, buffer, count);
}

namespace {

void use_control_dir(const temp_dir &dir) {
    setenv("NEWSCTL", dir.path().c_str(), 1);
}

std::vector<std::string> temporaries(const temp_dir &dir) {
    std::vector<std::string> found;
    for (const std::string &name : list_dir(dir.path())) {
        if (name.rfind("LOCKTM", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

TEST(Lock, FreeLockIsTakenAtOnce) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        set_lock_verbose(1);  // a wait would show
        lock_system();
        printf("held %d pid %d\n", int(lock_held), int(getpid()));
        fflush(stdout);
        _exit(0);  // leave LOCK for the test to read
    });
    int pid = 0, held = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "held %d pid %d", &held, &pid), 2) << r.out;
    EXPECT_EQ(held, 1);
    EXPECT_EQ(read_file(ctl / "LOCK"), std::to_string(pid) + "\n");
    EXPECT_EQ(list_dir(ctl.path()), std::vector<std::string>{"LOCK"});
}

// Read and write for everyone less the umask, as a file opened with "w" gets.
TEST(Lock, LockFileModeFollowsUmask) {
    // Read and write for everyone, less the mask: each mask tells that mode
    // from the near ones (0644, 0600, 0660).
    const struct {
        mode_t mask, mode;
    } cases[] = {{0, 0666}, {002, 0664}, {027, 0640}, {077, 0600}};
    for (const auto &c : cases) {
        temp_dir ctl;
        mode_t mask = c.mask;
        run_result r = run_in_child([&] {
            use_control_dir(ctl);
            umask(mask);
            lock_system();
            _exit(0);
        });
        struct stat st;
        ASSERT_EQ(stat((ctl / "LOCK").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.mask;
    }
}

// Waits while "LOCK" exists, with its temporary in place, and takes the lock
// once "LOCK" is gone; the verbose line comes once however long the wait.
// A lock freed after one wait says it sleeps, once; the link is made with
// every signal blocked.
TEST(Lock, OneWaitSaysItSleeps) {
    temp_dir ctl;
    write_file(ctl / "LOCK", "1\n");
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        set_lock_verbose(1);
        lock_released_after_failed_link = true;
        // What blocking every signal blocks here: the C library keeps some
        // for itself, and so may an emulator.
        static sigset_t blockable;
        sigset_t all, before;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &before);
        sigprocmask(SIG_SETMASK, &before, &blockable);
        blockable_signals = &blockable;
        lock_system();
        printf("locked after %d links, all blocked %d\n", link_calls,
               int(signals_blocked_at_every_link));
        fflush(stdout);
        _exit(0);
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "locktest: sleeping on LOCK\nlocked after 2 links, all blocked 1\n");
}

// A temporary made on descriptor 0 after a name was found taken is the one
// kept: it is not taken for another taken name.
TEST(Lock, TemporaryOnDescriptorZeroAfterATakenName) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        close(0);
        next_temporary_names_taken = 1;
        lock_system();
        unlock_system();
        printf("%zu opens\n", temporary_names.size());
        fflush(stdout);
        _exit(0);
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.out, "2 opens\n");
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

TEST(Lock, WaitsForHeldLock) {
    for (int verbose : {1, 0}) {
        temp_dir ctl;
        write_file(ctl / "LOCK", "1\n");
        started child = start_in_child([&] {
            use_control_dir(ctl);
            set_lock_verbose(verbose);
            lock_system();
            printf("locked\n");
            fflush(stdout);
            _exit(0);
        });
        std::vector<std::string> waiting;
        for (int i = 0; i < 500 && waiting.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            waiting = temporaries(ctl);
        }
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].size(), 12u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // many tries
        EXPECT_EQ(read_file(ctl / waiting[0]), std::to_string(child.pid) + "\n");
        EXPECT_EQ(read_file(ctl / "LOCK"), "1\n");
        unlink((ctl / "LOCK").c_str());
        pid_t pid = child.pid;
        run_result r = finish(child);
        EXPECT_EQ(r.out, std::string(verbose ? "locktest: sleeping on LOCK\n" : "") + "locked\n");
        EXPECT_EQ(read_file(ctl / "LOCK"), std::to_string(pid) + "\n");
        EXPECT_TRUE(temporaries(ctl).empty());
    }
}

TEST(Unlock, RemovesOnlyItsOwnLock) {
    temp_dir ctl;
    write_file(ctl / "LOCK", "other\n");
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        unlock_system();  // not holding: another's LOCK stays
        printf("%d", exists(ctl / "LOCK"));
        unlink((ctl / "LOCK").c_str());
        lock_system();
        unlock_system();
        printf(" %d %d", exists(ctl / "LOCK"), int(lock_held));
        write_file(ctl / "LOCK", "other\n");
        unlock_system();  // the second call does nothing
        printf(" %d\n", exists(ctl / "LOCK"));
    });
    EXPECT_EQ(r.out, "1 0 0 1\n");
}

TEST(Unlock, DisownedLockStays) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        lock_system();
        disown_lock();
        unlock_system();
        printf("%d\n", exists(ctl / "LOCK"));
        fflush(stdout);
        die_unlocking("giving up", "");
    });
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.err, "locktest: giving up\n");
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_TRUE(exists(ctl / "LOCK"));
}

// The diagnostic is written while "LOCK" still exists: standard error is a
// full pipe, so the child blocks in its write until the test has looked.
TEST(DieUnlocking, WritesFirstThenUnlocksThenExits) {
    temp_dir ctl;
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    ASSERT_GT(fcntl(err[1], F_SETPIPE_SZ, 4096), 0);
    std::string filler(4096, 'x');
    ASSERT_EQ(write(err[1], filler.data(), filler.size()), 4096);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        errno = 0;  // not one the test process was left with
        dup2(err[1], 2);
        close(err[0]);
        use_control_dir(ctl);
        lock_system();
        (void)!write(ready[1], "l", 1);
        die_unlocking("fatal %s", "trouble");
    }
    close(err[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(exists(ctl / "LOCK")) << "LOCK was removed before the diagnostic was written";
    std::string rest;
    char buffer[8192];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) {
        rest.append(buffer, n);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_EQ(rest.substr(4096), "locktest: fatal trouble\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_FALSE(exists(ctl / "LOCK"));
}

bool matches_temporary_message(const std::string &err, const std::string &dir,
                               const std::string &error_text) {
    std::string head = "locktest: can't create lock temporary `" + dir + "/LOCKTM";
    std::string tail = "' (" + error_text + ")\n";
    return err.size() == head.size() + 6 + tail.size() && err.rfind(head, 0) == 0 &&
           err.substr(head.size() + 6) == tail;
}

TEST(Lock, MissingControlDirectory) {
    temp_dir dir;
    std::string missing = dir / "ctl";
    run_result r = run_in_child([&] {
        setenv("NEWSCTL", missing.c_str(), 1);
        lock_system();
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_TRUE(matches_temporary_message(r.err, missing, "No such file or directory")) << r.err;
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// A control directory the process cannot write: read-only for a user without
// privilege, a read-only mount (in a private mount namespace) for root.
TEST(Lock, ReadOnlyControlDirectory) {
    temp_dir ctl;
    bool root = geteuid() == 0;
    run_result r = run_in_child([&] {
        if (root) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(ctl.path().c_str(), ctl.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, ctl.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                      nullptr) != 0) {
                printf("no namespace: %s\n", strerror(errno));
                exit(0);
            }
        } else {
            chmod(ctl.path().c_str(), 0555);
        }
        use_control_dir(ctl);
        lock_system();
    });
    if (r.out.rfind("no namespace", 0) == 0) {
        GTEST_SKIP() << "a read-only control directory needs a mount namespace as root: " << r.out;
    }
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_TRUE(matches_temporary_message(r.err, ctl.path(),
                                          root ? "Read-only file system" : "Permission denied"))
        << r.err;
    chmod(ctl.path().c_str(), 0755);
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// The temporary goes before the diagnostic, which keeps the link's error.
TEST(Lock, LinkFailureOtherThanExistingLock) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        link_fails_with_eperm = true;
        lock_system();
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_TRUE(list_dir(ctl.path()).empty());
    std::regex expected("locktest: can't link `" + ctl.path() +
                        "/LOCKTM[A-Za-z0-9]{6}' to LOCK \\(Operation not permitted\\)\n");
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

// A link that took effect although it was reported as failing takes the
// lock at once, and the lock is released as usual.
TEST(Lock, LinkReportedFailingAfterItLinked) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        set_lock_verbose(1);  // a wait would show
        link_reports_eexist_after_linking = true;
        lock_system();
        link_reports_eexist_after_linking = false;
        printf("held %d, %s", int(lock_held), read_file(ctl / "LOCK").c_str());
        unlock_system();
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("held 1, [0-9]+\n"))) << r.out;
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// The process id cannot be written (a full disk): the lock is taken all the
// same, with an empty "LOCK", and no temporary stays.
TEST(Lock, FailedWriteOfTheProcessIdStillLocks) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        write_fails_with_enospc = true;
        lock_system();
        write_fails_with_enospc = false;
        printf("held %d\n", int(lock_held));
        fflush(stdout);
        _exit(0);  // leave LOCK for the test to read
    });
    EXPECT_EQ(r.out, "held 1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_dir(ctl.path()), std::vector<std::string>{"LOCK"});
    EXPECT_EQ(read_file(ctl / "LOCK"), "");
}

// A signal that ends the process while it waits for another holder removes
// its temporary; the other's "LOCK" stays, and the status is the signal's.
TEST(Lock, SignalWhileWaitingRemovesTheTemporary) {
    const struct {
        int sig;
        bool no_input;  // standard input closed: the temporary is made on descriptor 0
    } cases[] = {
        {SIGUSR1, false}, {SIGTERM, false}, {SIGALRM, false}, {SIGHUP, false}, {SIGTERM, true}};
    for (const auto &c : cases) {
        int sig = c.sig;
        bool no_input = c.no_input;
        temp_dir ctl;
        write_file(ctl / "LOCK", "other\n");
        started child = start_in_child([&] {
            use_control_dir(ctl);
            if (no_input) {
                close(0);
            }
            lock_system();
        });
        for (int i = 0; i < 500 && temporaries(ctl).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(temporaries(ctl).size(), 1u) << sig;
        kill(child.pid, sig);
        run_result r = finish(child);
        EXPECT_EQ(r.signal(), sig);
        EXPECT_EQ(list_dir(ctl.path()), std::vector<std::string>{"LOCK"}) << sig;
        EXPECT_EQ(read_file(ctl / "LOCK"), "other\n");
    }
}

// A signal that comes while the temporary is being removed, after a link
// that took the lock or one that failed, leaves nothing behind.
TEST(Lock, SignalAroundTheTemporarysRemoval) {
    for (bool link_fails : {false, true}) {
        for (bool after : {false, true}) {
            temp_dir ctl;
            run_result r = run_in_child([&] {
                use_control_dir(ctl);
                link_fails_with_eperm = link_fails;
                signal_at_temporary_unlink = SIGTERM;
                raise_after_unlink = after;
                lock_system();
                _exit(3);
            });
            EXPECT_EQ(r.signal(), SIGTERM) << link_fails << after << r.err;
            EXPECT_TRUE(list_dir(ctl.path()).empty()) << link_fails << after;
        }
    }
}

// A signal that ends the holder removes "LOCK" first; one the program
// ignores changes nothing.  (The address sanitizer handles SIGSEGV itself,
// and a signal the program handles is left to it.)
TEST(Lock, SignalWhileHoldingRemovesTheLock) {
    std::vector<int> signals = {SIGUSR2, SIGXCPU, SIGVTALRM, SIGPIPE};
#if !defined(__SANITIZE_ADDRESS__)
    signals.push_back(SIGSEGV);
#endif
    // The first and the last real-time signal.
    signals.push_back(SIGRTMIN);
    bool highest_unusable = !testing_support::emulator_fault("highest-realtime-signal").empty();
    if (!highest_unusable) {
        signals.push_back(SIGRTMAX);
    }
    for (int sig : signals) {
        temp_dir ctl;
        run_result r = run_in_child([&] {
            signal(SIGUSR1, SIG_IGN);
            use_control_dir(ctl);
            lock_system();
            raise(SIGUSR1);
            printf("%d", exists(ctl / "LOCK"));
            fflush(stdout);
            raise(sig);
            _exit(3);
        });
        EXPECT_EQ(r.out, "1");
        EXPECT_EQ(r.signal(), sig);
        EXPECT_TRUE(list_dir(ctl.path()).empty()) << sig;
    }
    if (highest_unusable) {
        SKIP_ON_EMULATOR_FAULT("highest-realtime-signal");  // for its row alone
    }
}

// A lock or temporary that cannot be removed is reported and remembered:
// nothing says the news system is unlocked while "LOCK" stays.
TEST(Lock, FailedRemovalsAreReported) {
    for (bool at_unlock : {false, true}) {
        temp_dir ctl;
        run_result r = run_in_child([&] {
            use_control_dir(ctl);
            unlink_fails_with_eio = !at_unlock;
            lock_system();
            printf("taken %d;", int(lock_removal_failed));
            unlink_fails_with_eio = at_unlock;
            unlock_system();
            printf("released %d", int(lock_removal_failed));
        });
        std::vector<std::string> left = list_dir(ctl.path());
        ASSERT_EQ(left.size(), 1u) << at_unlock;
        if (at_unlock) {
            EXPECT_EQ(r.out, "taken 0;released 1");
            EXPECT_EQ(left[0], "LOCK");
            EXPECT_EQ(r.err,
                      "locktest: can't remove `" + ctl / "LOCK" + "' (Input/output error)\n");
        } else {
            EXPECT_EQ(r.out, "taken 1;released 1");
            EXPECT_EQ(left[0].rfind("LOCKTM", 0), 0u);
            EXPECT_EQ(r.err, "locktest: can't remove lock temporary `" + ctl / left[0] +
                                 "' (Input/output error)\n");
        }
    }
}

// A "LOCK" that is gone, or is another's, by the time of the release is no
// failure: nothing is said, and another's stays.
TEST(Lock, LockGoneOrAnothersAtTheRelease) {
    for (bool replaced : {false, true}) {
        temp_dir ctl;
        run_result r = run_in_child([&] {
            use_control_dir(ctl);
            lock_system();
            unlink((ctl / "LOCK").c_str());
            if (replaced) {
                write_file(ctl / "LOCK", "other\n");
            }
            unlock_system();
            printf("released %d", int(lock_removal_failed));
        });
        EXPECT_EQ(r.out, "released 0") << replaced;
        EXPECT_EQ(r.err, "") << replaced;
        EXPECT_EQ(list_dir(ctl.path()),
                  replaced ? std::vector<std::string>{"LOCK"} : std::vector<std::string>{})
            << replaced;
        if (replaced) {
            EXPECT_EQ(read_file(ctl / "LOCK"), "other\n");
        }
    }
}

// "LOCK" removed by another process between the look and the removal is
// gone as well: no failure.
TEST(Lock, LockGoneAsItIsRemoved) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        lock_system();
        lock_gone_at_unlink = true;
        unlock_system();
        printf("released %d", int(lock_removal_failed));
    });
    EXPECT_EQ(r.out, "released 0");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// A temporary removed by someone else while the lock is awaited (a cleaner
// of stale files): the link then fails, and the lock stops with its error.
TEST(Lock, TemporaryRemovedWhileWaiting) {
    temp_dir ctl;
    write_file(ctl / "LOCK", "other\n");
    started child = start_in_child([&] {
        use_control_dir(ctl);
        lock_system();
    });
    std::vector<std::string> waiting;
    for (int i = 0; i < 500 && waiting.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waiting = temporaries(ctl);
    }
    ASSERT_EQ(waiting.size(), 1u);
    unlink((ctl / waiting[0]).c_str());
    unlink((ctl / "LOCK").c_str());
    run_result r = finish(child);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "locktest: can't link `" + (ctl / waiting[0]) +
                         "' to LOCK (No such file or directory)\n");
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// A child the holder forked (before an exec, say) that a signal ends leaves
// the lock alone, and passes nothing on: the lock is its parent's.
TEST(Lock, ForkedChildLeavesTheLock) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        lock_system();
        forward_fatal_signals(getpid());  // a process it could pass signals to
        pid_t child = fork();
        if (child == 0) {
            raise(SIGTERM);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        printf("child %d lock %d", WIFSIGNALED(status) ? WTERMSIG(status) : -1,
               int(exists(ctl / "LOCK")));
        fflush(stdout);
        forward_fatal_signals(0);
        unlock_system();
    });
    EXPECT_EQ(r.out, "child " + std::to_string(SIGTERM) + " lock 1");
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// A signal that comes as the link returns is handled once the lock is
// recorded as held: "LOCK" and the temporary both go, with the link that
// took the lock as with one that did not.
TEST(Lock, SignalAsTheLinkReturns) {
    for (bool lock_free : {true, false}) {
        for (int sig : {SIGUSR1, SIGALRM, SIGTERM}) {
            temp_dir ctl;
            if (!lock_free) {
                write_file(ctl / "LOCK", "other\n");
            }
            run_result r = run_in_child([&] {
                use_control_dir(ctl);
                signal_as_link_returns = sig;
                lock_system();
                _exit(3);
            });
            EXPECT_EQ(r.signal(), sig) << sig << r.err;
            std::vector<std::string> left = list_dir(ctl.path());
            EXPECT_EQ(left,
                      lock_free ? std::vector<std::string>{} : std::vector<std::string>{"LOCK"})
                << sig;
        }
    }
}

// While a child is named, a signal sent to the holder goes to the child and
// the lock stays; once the lock is released nothing is passed on.
TEST(Lock, ForwardedSignalsGoToTheChild) {
    SKIP_ON_EMULATOR_FAULT("signal-order");
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        lock_system();
        // The child holds both signals back until both were passed on, so
        // that it is still there for the second; then the first ends it.
        sigset_t both, before;
        sigemptyset(&both);
        sigaddset(&both, SIGUSR1);
        sigaddset(&both, SIGRTMIN + 1);
        sigprocmask(SIG_BLOCK, &both, &before);
        int go[2];
        if (pipe(go) != 0) {
            _exit(4);
        }
        pid_t child = fork();
        if (child == 0) {
            close(go[1]);  // so that the holder's end ends the wait
            char byte;
            if (read(go[0], &byte, 1) != 1) {
                _exit(5);
            }
            sigset_t none;
            sigemptyset(&none);
            sigsuspend(&none);
            _exit(0);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        forward_fatal_signals(child);
        kill(getpid(), SIGUSR1);
        kill(getpid(), SIGRTMIN + 1);
        if (write(go[1], "", 1) != 1) {
            _exit(6);
        }
        int status = 0;
        waitpid(child, &status, 0);
        printf("child %d lock %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1,
               int(exists(ctl / "LOCK")));
        fflush(stdout);
        forward_fatal_signals(0);
        unlock_system();
        raise(SIGUSR1);
        _exit(3);
    });
    EXPECT_EQ(r.out, "child " + std::to_string(SIGUSR1) + " lock 1\n");
    EXPECT_EQ(r.signal(), SIGUSR1);
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// With the standard descriptors closed, the lock's own descriptor lies above
// them, and is closed in a program the holder starts.
TEST(Lock, DescriptorAboveTheStandardOnes) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        close(0);
        close(1);
        close(2);
        lock_system();
        int fd = open("/dev/null", O_RDONLY);  // the lowest free number
        int lock_fd = -1;
        for (int i = 0; i < 1024; ++i) {
            char link[64], target[4096];
            snprintf(link, sizeof link, "/proc/self/fd/%d", i);
            ssize_t n = readlink(link, target, sizeof target - 1);
            if (n > 0 && std::string(target, size_t(n)).rfind(ctl.path(), 0) == 0) {
                lock_fd = i;
                if ((fcntl(i, F_GETFD) & FD_CLOEXEC) == 0) {
                    _exit(4);
                }
            }
        }
        _exit(fd == 0 && lock_fd > 2 ? 0 : 5);
    });
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(read_file(ctl / "LOCK").back(), '\n');
}

// Where the temporary, made on a standard descriptor, cannot be moved above
// them (no descriptor above 2 is allowed), it is removed, and the lock stops.
TEST(Lock, TemporaryThatCannotBeMovedIsRemoved) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs descriptors of its own at the exit";
#endif
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        close(0);
        struct rlimit three = {3, 3};
        if (setrlimit(RLIMIT_NOFILE, &three) != 0) {
            _exit(3);
        }
        lock_system();
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_TRUE(matches_temporary_message(r.err, ctl.path(), "Invalid argument")) << r.err;
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// Where the temporary, made on descriptor 0, is moved above the standard
// descriptors but descriptor 0 will not close (every close of it refused,
// as a system that will not let it go would), the temporary is removed and
// the lock stops, after a few closes rather than without end: left open,
// the low descriptor would take what is read there from the temporary.
TEST(Lock, TemporaryWhoseLowDescriptorWillNotCloseIsRemoved) {
    SKIP_ON_EMULATOR_FAULT("system-call-filters");
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        close(0);
        const unsigned low_half = offsetof(struct seccomp_data, args[0]) +
                                  (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(__NR_close), 0, 2),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        };
        struct sock_fprog program = {sizeof code / sizeof code[0], code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(95);
        }
        lock_system();
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_TRUE(matches_temporary_message(r.err, ctl.path(), "Input/output error")) << r.err;
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// Refuses with EIO, from now on in this process, every call that could
// read a file's status by its descriptor (a system-call filter); false
// where no filter can be set.
bool refuse_file_status() {
    std::vector<unsigned> calls = {
#ifdef __NR_fstat
        __NR_fstat,
#endif
#ifdef __NR_fstat64
        __NR_fstat64,
#endif
#ifdef __NR_newfstatat
        __NR_newfstatat,
#endif
#ifdef __NR_fstatat64
        __NR_fstatat64,
#endif
#ifdef __NR_statx
        __NR_statx,
#endif
    };
    std::vector<struct sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
    for (size_t i = 0; i < calls.size(); ++i) {
        // A match jumps to the refusal at the end.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], __u8(calls.size() - i), 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO));
    struct sock_fprog program = {static_cast<unsigned short>(code.size()), code.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where the temporary's identity cannot be read, it is removed, and the
// lock stops.
TEST(Lock, TemporaryWhoseStatusCannotBeReadIsRemoved) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        if (!refuse_file_status()) {
            _exit(95);
        }
        lock_system();
    });
    if (r.exit_code() == 95) {
        SKIP_ON_EMULATOR_FAULT("system-call-filters");
        GTEST_SKIP() << "this kernel lets no program set a system-call filter";
    }
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_TRUE(matches_temporary_message(r.err, ctl.path(), "Input/output error")) << r.err;
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// "LOCK" was removed by hand and taken by another process meanwhile: that
// lock is not this process's to remove.
TEST(Unlock, LeavesALockAnotherProcessMade) {
    for (bool through_die : {false, true}) {
        temp_dir ctl;
        run_result r = run_in_child([&] {
            use_control_dir(ctl);
            lock_system();
            unlink((ctl / "LOCK").c_str());
            write_file(ctl / "LOCK", "other\n");
            if (through_die) {
                die_unlocking("giving up", "");
            }
            unlock_system();
            printf("held %d\n", int(lock_held));
        });
        EXPECT_EQ(r.exit_code(), through_die ? 1 : 0);
        EXPECT_EQ(read_file(ctl / "LOCK"), "other\n");
        EXPECT_EQ(list_dir(ctl.path()), std::vector<std::string>{"LOCK"});
    }
}

// Memory runs out after the lock was taken: unlocking needs none, so the
// failure is one line, and "LOCK" goes.
TEST(DieUnlocking, OutOfMemoryWhileHolding) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        lock_system();
        testing_support::fail_allocations(true);
        control_path("anything");
    });
    EXPECT_EQ(r.exit_code(), 1);
    // The allocator left its error number, as the C library's does.
    EXPECT_EQ(r.err, "locktest: out of memory (Cannot allocate memory)\n");
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// A symbolic link planted at the temporary's name is never followed.
TEST(Lock, TemporaryNeverFollowsSymlink) {
    temp_dir ctl;
    temp_dir elsewhere;
    std::string victim = elsewhere / "victim";
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        // A link at the very name the temporary gets.
        plant_link_to = victim.c_str();
        lock_system();
        unlock_system();
        for (int flags : temporary_open_flags) {
            printf("%s%s%s\n", (flags & O_CREAT) != 0 ? "creat " : "",
                   (flags & O_EXCL) != 0 ? "excl " : "",
                   (flags & O_NOFOLLOW) != 0 ? "nofollow" : "");
        }
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The planted name was refused and another one taken.
    EXPECT_EQ(r.out, "creat excl nofollow\ncreat excl nofollow\n");
    EXPECT_FALSE(exists(victim));
    EXPECT_EQ(temporaries(ctl).size(), 1u);  // only the planted link remains
    EXPECT_FALSE(exists(ctl / "LOCK"));
}

// Many processes compete for one lock; no two critical sections overlap and
// every process enters once.
TEST(Lock, MutualExclusionUnderContention) {
    constexpr int competitors = 50;
    temp_dir ctl;
    temp_dir logs;
    std::string log = logs / "log";
    std::vector<started> children;
    for (int i = 0; i < competitors; ++i) {
        children.push_back(start_in_child([&] {
            use_control_dir(ctl);
            lock_system();
            int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            dprintf(fd, "enter %d\n", int(getpid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            dprintf(fd, "leave %d\n", int(getpid()));
            close(fd);
            unlock_system();
        }));
    }
    for (started &child : children) {
        run_result r = finish(child);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
    }
    std::istringstream lines(read_file(log));
    std::string what;
    int pid;
    int inside = 0;
    std::map<int, int> entries;
    int count = 0;
    while (lines >> what >> pid) {
        ++count;
        if (what == "enter") {
            EXPECT_EQ(inside, 0) << "two holders at once";
            inside = pid;
            ++entries[pid];
        } else {
            EXPECT_EQ(inside, pid);
            inside = 0;
        }
    }
    EXPECT_EQ(count, 2 * competitors);
    EXPECT_EQ(entries.size(), size_t(competitors));
    for (const auto &[who, times] : entries) {
        EXPECT_EQ(times, 1) << who;
    }
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// What is left of a lock in this process: the descriptors open on files of
// dir, and the signals among a few fatal ones that no longer have their
// default action.
std::string leftovers(const std::string &dir) {
    std::string left;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)).rfind(dir, 0) == 0) {
            left += " fd " + std::to_string(fd);
        }
    }
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < SIGRTMAX; ++sig) {
        if (sigismember(&mask, sig) == 1) {
            left += " blocked " + std::to_string(sig);
        }
    }
    for (int sig : {SIGHUP, SIGTERM, SIGUSR2, SIGRTMIN, SIGRTMAX}) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
            now.sa_handler != SIG_DFL) {
            left += " signal " + std::to_string(sig);
        }
    }
    return left;
}

// Printed as the process exits, however it ends.
std::string leftovers_dir;
void print_leftovers() {
    printf("left:%s\n", leftovers(leftovers_dir).c_str());
    fflush(stdout);
}

// However the lock ends (released, disowned, or a failure of lock_system
// itself), none of its descriptors stays open and the signals it caught have
// their default action again.  A handler the program set meanwhile is its
// own, and stays through the next lock.
TEST(Lock, NothingOfTheLockOutlivesIt) {
    enum ending { unlocked, disowned, link_failed, no_temporary, no_status };
    const struct {
        const char *what;
        ending how;
        int status;
    } cases[] = {
        {"unlocked", unlocked, 0},
        {"disowned", disowned, 0},
        {"the link failed", link_failed, 1},
        {"no temporary could be made", no_temporary, 1},
        {"the temporary's status could not be read", no_status, 1},
    };
    bool no_filter = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir ctl;
        ending how = c.how;
        run_result r = run_in_child([&] {
            leftovers_dir = ctl.path();
            use_control_dir(ctl);
            atexit(print_leftovers);
            if (how == link_failed) {
                link_fails_with_eperm = true;
            }
            if (how == no_temporary) {
                setenv("NEWSCTL", (ctl / "missing").c_str(), 1);
            }
            if (how == no_status && !refuse_file_status()) {
                _exit(95);
            }
            lock_system();
            if (how == disowned) {
                disown_lock();
            } else {
                unlock_system();
            }
            printf("after the first:%s\n", leftovers(ctl.path()).c_str());
            unlink((ctl / "LOCK").c_str());  // what a disowned lock leaves
            // The program's own handler, then releases without a lock, then
            // a second lock.
            signal(SIGUSR2, [](int) {});
            unlock_system();
            disown_lock();
            lock_system();
            unlock_system();
            struct sigaction now;
            sigaction(SIGUSR2, nullptr, &now);
            printf("own handler %s\n", now.sa_handler != SIG_DFL ? "kept" : "lost");
            signal(SIGUSR2, SIG_DFL);
            exit(0);
        });
        if (r.exit_code() == 95) {
            no_filter = true;  // the filter's row cannot be made here
            continue;
        }
        EXPECT_EQ(r.exit_code(), c.status) << r.err;
        EXPECT_EQ(r.out, c.status == 0 ? "after the first:\nown handler kept\nleft:\n" : "left:\n");
    }
    if (no_filter) {
        SKIP_ON_EMULATOR_FAULT("system-call-filters");  // for the filter's row alone
        GTEST_SKIP() << "this kernel lets no program set a system-call filter";
    }
}

// The temporary's six characters come from letters and digits, every one of
// them in every place: 2000 names leave none out but by a chance of 1 in 10^11.
TEST(Lock, TemporaryNamesUseEveryCharacterInEveryPlace) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        for (int i = 0; i < 2000; ++i) {
            lock_system();
            unlock_system();
        }
        for (const std::string &name : temporary_names) {
            printf("%s\n", name.c_str());
        }
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<std::set<char>> seen(6);
    std::istringstream names(r.out);
    std::string name;
    int count = 0;
    while (names >> name) {
        ++count;
        ASSERT_EQ(name.size(), 12u) << name;
        ASSERT_EQ(name.substr(0, 6), "LOCKTM");
        for (size_t i = 0; i < 6; ++i) {
            ASSERT_NE(alphabet.find(name[6 + i]), std::string::npos) << name;
            seen[i].insert(name[6 + i]);
        }
    }
    EXPECT_EQ(count, 2000);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(seen[i].size(), alphabet.size()) << "place " << i;
    }
}

// Where every name it makes is taken, the lock tries 100 of them, then stops
// with the error of the last.
TEST(Lock, TriesAHundredTakenNames) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        every_temporary_name_taken = true;
        atexit([] { printf("%zu tries\n", temporary_names.size()); });
        lock_system();
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "100 tries\n");
    EXPECT_TRUE(matches_temporary_message(r.err, ctl.path(), "File exists")) << r.err;
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// Locks taken and released again and again keep no memory of each other.
TEST(Lock, RepeatedLocksKeepNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not counted; it finds leaks itself";
#endif
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        lock_system();
        unlock_system();
        long after_one = testing_support::live_allocations();
        for (int i = 0; i < 10; ++i) {
            lock_system();
            unlock_system();
        }
        printf("%ld\n", testing_support::live_allocations() - after_one);
    });
    EXPECT_EQ(r.out, "0\n");
}

// A fault of the lock's holder itself (a signal the kernel raises for an
// instruction, which has a positive code) is never passed on: the lock goes
// and the holder ends by it.  The same signal sent by a process, and any
// other signal whatever its code, goes to the process the lock forwards to.
TEST(Lock, ItsOwnFaultsAreNotPassedOn) {
    std::vector<int> faults = {SIGILL, SIGTRAP, SIGSYS};
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer handles these itself.
    faults.insert(faults.end(), {SIGSEGV, SIGBUS, SIGFPE});
#endif
    struct row {
        int sig;
        int code;
        bool passed_on;
    };
    std::vector<row> rows = {{SIGTERM, 1, true}, {SIGUSR1, 1, true}};
    bool taken_by_emulator = !testing_support::emulator_fault("own-fault-codes").empty();
    bool child_may_crash = !testing_support::emulator_fault("user-sent-fault-signals").empty();
    for (int sig : faults) {
        if (!(taken_by_emulator && (sig == SIGSEGV || sig == SIGBUS))) {
            rows.push_back({sig, 1, false});  // SEGV_MAPERR, BUS_ADRALN, ILL_ILLOPC and the like
        }
        if (!(child_may_crash && (sig == SIGILL || sig == SIGFPE))) {
            rows.push_back({sig, SI_USER, true});
            rows.push_back({sig, SI_QUEUE, true});
        }
    }
    for (const row &c : rows) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " with code " + std::to_string(c.code));
        temp_dir ctl;
        run_result r = run_in_child([&] {
            use_control_dir(ctl);
            lock_system();
            pid_t child = fork();
            if (child == 0) {
                // Not holding the test's pipes, and bounded, for when no
                // signal comes.
                for (int fd = 1; fd < 1024; ++fd) {
                    close(fd);
                }
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                alarm(10);
                pause();
                _exit(0);
            }
            forward_fatal_signals(child);
            siginfo_t info = {};
            info.si_signo = c.sig;
            info.si_code = c.code;
            info.si_pid = getpid();
            info.si_uid = getuid();
            if (syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), c.sig, &info) != 0) {
                _exit(4);
            }
            int status = 0;
            waitpid(child, &status, 0);
            printf("child %d lock %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1,
                   int(exists(ctl / "LOCK")));
            fflush(stdout);
            _exit(3);
        });
        if (c.passed_on) {
            EXPECT_EQ(r.exit_code(), 3);
            EXPECT_EQ(r.out, "child " + std::to_string(c.sig) + " lock 1\n");
        } else {
            EXPECT_EQ(r.signal(), c.sig);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(list_dir(ctl.path()).empty());
        }
    }
    if (taken_by_emulator) {
        SKIP_ON_EMULATOR_FAULT("own-fault-codes");  // for the rows of SIGSEGV and SIGBUS alone
    }
    if (child_may_crash) {
        // For the passed-on rows of SIGILL and SIGFPE alone.
        SKIP_ON_EMULATOR_FAULT("user-sent-fault-signals");
    }
}

// A process to forward to that is no child of the holder (a grandchild
// whose parent has ended) gets nothing: the signal is the holder's own,
// which removes the lock and ends by it.
TEST(Lock, NoForwardingToAProcessThatIsNoChild) {
    temp_dir ctl;
    run_result r = run_in_child([&] {
        use_control_dir(ctl);
        lock_system();
        int ids[2], alive[2];
        if (pipe(ids) != 0 || pipe(alive) != 0) {
            _exit(4);
        }
        pid_t middle = fork();
        if (middle == 0) {
            if (fork() == 0) {
                // Ends when the holder does: its end of alive is the last.
                for (int fd = 1; fd < 1024; ++fd) {
                    if (fd != ids[1] && fd != alive[0]) {
                        close(fd);
                    }
                }
                pid_t self = getpid();
                (void)!write(ids[1], &self, sizeof self);
                close(ids[1]);
                char byte;
                (void)!read(alive[0], &byte, 1);
                _exit(0);
            }
            _exit(0);
        }
        close(alive[0]);
        waitpid(middle, nullptr, 0);
        pid_t other = 0;
        if (read(ids[0], &other, sizeof other) != ssize_t(sizeof other)) {
            _exit(5);
        }
        forward_fatal_signals(other);
        raise(SIGTERM);
        _exit(3);
    });
    EXPECT_EQ(r.signal(), SIGTERM);
    EXPECT_TRUE(list_dir(ctl.path()).empty());
}

// Each try after the first waits for the retry pause: a LOCK held for some
// pauses is tried about as many times, never in a busy loop.
TEST(Lock, TriesComeAPauseApart) {
    constexpr int pauses = 20;
    temp_dir ctl;
    write_file(ctl / "LOCK", "1\n");
    started child = start_in_child([&] {
        use_control_dir(ctl);
        lock_system();
        printf("%d\n", link_calls);
        fflush(stdout);
        _exit(0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(pauses * lock_retry_ms));
    unlink((ctl / "LOCK").c_str());
    run_result r = finish(child);
    int tries = std::stoi(r.out);
    // A pause lasts at least its time, and the wait began before the sleep.
    EXPECT_LE(tries, pauses + 2);
    EXPECT_GE(tries, 2);
}

}  // namespace
