// SPDX-License-Identifier: ISC
// A program of the target that shows, without the project's code, whether
// the user-mode emulator it runs under has one of the faults the tests skip
// on.  The first argument names the fault; the status is 0 when the program
// sees what a kernel would give it, 1 when it sees the fault.  Started with
// an empty argument vector it reports that case by its status alone.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Both of two entries of one name (the launcher passes NAME=1 and NAME=2).
int duplicate_environment() {
    int seen = 0;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        seen += strncmp(*entry, "NAME=", 5) == 0;
    }
    return seen == 2 ? 0 : 1;
}

// SIGUSR1, which the launcher left ignored, stays ignored in a host program
// started by exec: the shell's signal to itself leaves it running.
int ignored_signal() {
    execl("/bin/sh", "sh", "-c", "kill -USR1 $$; exit 0", static_cast<char *>(nullptr));
    return 2;
}

// Address-space and data limits of 64 MiB, set by the launcher, refuse 256 MiB.
int memory_limits() {
    void *memory = malloc(size_t(256) << 20);
    free(memory);
    return memory == nullptr ? 0 : 1;
}

// The set-user-ID bit of this program, installed as root's, started by an
// ordinary user.
int set_user_id() {
    return geteuid() == 0 ? 0 : 1;
}

// A handler that leaves a real-time signal pending (blocked while it runs)
// and raises a signal whose action is the default: a kernel ends the
// process by the raised signal at once, before the handler returns.
void raise_with_one_pending(int) {
    kill(getpid(), SIGRTMIN + 1);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    raise(SIGUSR1);
}

int signal_order() {
    pid_t child = fork();
    if (child == 0) {
        struct sigaction action {};
        action.sa_handler = raise_with_one_pending;
        sigfillset(&action.sa_mask);
        sigaction(SIGUSR2, &action, nullptr);
        raise(SIGUSR2);
        _exit(0);
    }
    int status;
    return waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1
               ? 0
               : 1;
}

// SIGSEGV and SIGBUS with a fault's code (SEGV_MAPERR, BUS_ADRALN), sent by
// the process to itself, reach its handler with that code; an emulator that
// takes them for faults of its own never delivers them.
void exit_by_code(int, siginfo_t *info, void *) {
    _exit(info->si_code == 1 ? 0 : 1);
}

int own_fault_codes() {
    const int faults[] = {SIGSEGV, SIGBUS};
    for (int sig : faults) {
        pid_t child = fork();
        if (child == 0) {
            struct sigaction action {};
            action.sa_sigaction = exit_by_code;
            action.sa_flags = SA_SIGINFO;
            sigaction(sig, &action, nullptr);
            siginfo_t info{};
            info.si_signo = sig;
            info.si_code = 1;
            info.si_pid = getpid();
            info.si_uid = getuid();
            syscall(SYS_rt_tgsigqueueinfo, getpid(), syscall(SYS_gettid), sig, &info);
            _exit(1);
        }
        int status;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 1;
        }
    }
    return 0;
}

// A SIGILL or SIGFPE sent to a child that has just started, whose action
// is the default, ends it by that signal.  Under some emulators a few in a
// thousand end by SIGSEGV instead, so the probe tries up to 3000 children
// and stops at the first wrong end.
int user_sent_fault_signals() {
    const int faults[] = {SIGILL, SIGFPE};
    for (int attempt = 0; attempt < 3000; ++attempt) {
        int sig = faults[attempt % 2];
        int started[2];
        if (pipe(started) != 0) {
            return 2;
        }
        pid_t child = fork();
        if (child == 0) {
            close(started[0]);
            close(started[1]);
            pause();
            _exit(0);
        }
        close(started[1]);
        char end;
        ssize_t got = read(started[0], &end, 1);
        close(started[0]);
        int status;
        if (child < 0 || got != 0 || kill(child, sig) != 0 || waitpid(child, &status, 0) != child) {
            return 2;
        }
        if (!WIFSIGNALED(status) || WTERMSIG(status) != sig) {
            return 1;
        }
    }
    return 0;
}

// The highest real-time signal can be caught: a handler set for it runs
// when it is raised.
volatile sig_atomic_t highest_caught;
void catch_highest(int) {
    highest_caught = 1;
}

int highest_realtime_signal() {
    struct sigaction action {};
    action.sa_handler = catch_highest;
    if (sigaction(SIGRTMAX, &action, nullptr) != 0 || raise(SIGRTMAX) != 0) {
        return 1;
    }
    return highest_caught ? 0 : 1;
}

// A system-call filter that allows every call can be set.
int system_call_filters() {
    struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    struct sock_fprog program = {1, &allow};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                   prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0
               ? 0
               : 1;
}

// The program's own file is the one /proc/self/exe leads to, by the file
// system's calls as well (statvfs, which relaygate asks for nosuid).
int own_program_file(const char *self) {
    struct statvfs at_exe, at_self;
    struct stat exe, own;
    return stat("/proc/self/exe", &exe) == 0 && stat(self, &own) == 0 && exe.st_dev == own.st_dev &&
                   exe.st_ino == own.st_ino && statvfs("/proc/self/exe", &at_exe) == 0 &&
                   statvfs(self, &at_self) == 0 && at_exe.f_fsid == at_self.f_fsid &&
                   at_exe.f_flag == at_self.f_flag
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 0) {
        return 0;  // what a kernel gives: no arguments at all
    }
    if (argc != 2) {
        return 1;  // the emulator made up an argument vector
    }
    const char *fault = argv[1];
    if (strcmp(fault, "duplicate-environment") == 0) {
        return duplicate_environment();
    }
    if (strcmp(fault, "ignored-signal") == 0) {
        return ignored_signal();
    }
    if (strcmp(fault, "memory-limits") == 0) {
        return memory_limits();
    }
    if (strcmp(fault, "set-user-id") == 0) {
        return set_user_id();
    }
    if (strcmp(fault, "signal-order") == 0) {
        return signal_order();
    }
    if (strcmp(fault, "own-fault-codes") == 0) {
        return own_fault_codes();
    }
    if (strcmp(fault, "user-sent-fault-signals") == 0) {
        return user_sent_fault_signals();
    }
    if (strcmp(fault, "highest-realtime-signal") == 0) {
        return highest_realtime_signal();
    }
    if (strcmp(fault, "system-call-filters") == 0) {
        return system_call_filters();
    }
    if (strcmp(fault, "own-program-file") == 0) {
        return own_program_file(argv[0]);
    }
    return 2;
}
