// SPDX-License-Identifier: ISC
// holdshell: locks the news system, runs the administrator's shell with a
// prompt that says so, unlocks once the shell has ended and exits with the
// shell's status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/config.h"
#include "support/coverage.h"
#include "support/diag.h"
#include "support/lock.h"
#include "support/signals.h"

const char *program_name = "holdshell";

void on_config_override(const char *) {}

// What signal() takes and returns; not every C library names the type.
using signal_handler = void (*)(int);

// The dispositions holdshell was started with, which the shell gets back.
struct saved_signals {
    signal_handler hangup;
    signal_handler interrupt;
    signal_handler quit;
    signal_handler terminate;
    signal_handler broken_pipe;
    signal_handler child;
};

// name=mark followed by the old value (or the default when it is unset),
// added to the environment for good.  Not join3: running out of memory here
// ends the child as a shell that cannot be started does, with status 127 and
// _exit, so that the parent's exit handlers and buffers are not run twice.
static void add_prompt(const char *name, const char *mark, const char *unset_value) {
    const char *old = getenv(name);
    if (old == nullptr) {
        old = unset_value;
    }
    size_t a = strlen(name), b = strlen(mark), c = strlen(old);
    char *entry = static_cast<char *>(malloc(a + b + c + 1));
    if (entry == nullptr) {
        complain("out of memory", "");
        fflush(stderr);
        exit_saving_coverage(127);
    }
    memcpy(entry, name, a);
    memcpy(entry + a, mark, b);
    memcpy(entry + a + b, old, c + 1);
    if (putenv(entry) != 0) {
        complain("can't add %s to environment", entry);
    }
}

[[noreturn]] static void start_shell(const saved_signals *saved, const sigset_t *mask) {
    // The lock is the parent's: nothing in the child may remove it.
    disown_lock();
    sigprocmask(SIG_SETMASK, mask, nullptr);
    signal(SIGHUP, saved->hangup);
    signal(SIGINT, saved->interrupt);
    signal(SIGQUIT, saved->quit);
    signal(SIGTERM, saved->terminate);
    signal(SIGPIPE, saved->broken_pipe);
    signal(SIGCHLD, saved->child);

    add_prompt("PS1", "=: newslocked; ", "$ ");
    add_prompt("prompt", "=newslocked=:; ", "; ");

    if (const char *shell = getenv("SHELL")) {
        // Only a full path: a relative one would be found from the working
        // directory, where anyone who may write there could put a "shell".
        if (shell[0] == '/') {
            save_coverage();
            execl(shell, shell, static_cast<char *>(nullptr));
        } else {
            errno = ENOENT;
        }
        complain("can't exec shell %s", shell);
    } else {
        save_coverage();
        execl("/bin/sh", "/bin/sh", static_cast<char *>(nullptr));
        execl("/bin/rc", "/bin/rc", static_cast<char *>(nullptr));
        complain("can't exec standard shells", "");
    }
    fflush(stderr);
    exit_saving_coverage(127);
}

// Waits until the shell has ended, without collecting it: until it is
// collected its process id stays its own, so that a signal passed on meanwhile
// cannot reach another process that was given the id.  False when the wait
// failed.
static bool await_end(pid_t child) {
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

int main(int argc, char **argv) {
    if (argc > 0) {
        program_name = argv[0];
    }
    int verbose = 0;
    int errors = 0;
    int c;
    while ((c = getopt(argc, argv, "v")) != -1) {
        if (c == 'v') {
            ++verbose;
        } else {
            ++errors;
        }
    }
    if (errors != 0 || optind < argc) {
        fprintf(stderr, "usage: %s [-v]\n", program_name);
        exit(2);
    }

    // Ignored from before the lock is sought until the exit, so that neither
    // the wait nor the shell's session can end holdshell while it holds it.
    // A closed standard error then fails a write instead of ending the
    // holder; an inherited alarm would end it while the shell runs, and an
    // ignored SIGCHLD would make the wait for the shell fail.  Every other
    // signal that ends the process removes the lock first (lock_system);
    // while the shell runs, such a signal goes to the shell instead.
    alarm(0);
    saved_signals saved;
    saved.hangup = signal(SIGHUP, SIG_IGN);
    saved.interrupt = signal(SIGINT, SIG_IGN);
    saved.quit = signal(SIGQUIT, SIG_IGN);
    saved.terminate = signal(SIGTERM, SIG_IGN);
    saved.broken_pipe = signal(SIGPIPE, SIG_IGN);
    saved.child = signal(SIGCHLD, SIG_DFL);

    lock_system();
    if (verbose > 0) {
        fprintf(stderr, "%s: you now have the news system locked\n", program_name);
        fflush(stderr);
    }

    // The lock is held exactly as long as the shell runs: from the fork on,
    // a signal sent to holdshell that would end it goes to the shell instead.
    // Signals wait across the fork, so that none finds the shell started and
    // the lock's handlers not yet passing them on.
    sigset_t previous;
    block_all_signals(&previous);
    pid_t child = fork();
    if (child < 0) {
        int fork_error = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        errno = fork_error;
        die_unlocking("fork failed; unlocking news system", "");
    }
    if (child == 0) {
        start_shell(&saved, &previous);
    }
    forward_fatal_signals(child);
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    // The lock is released only once the shell has ended.  Signals are
    // passed on until then and no longer: from the shell's end on, a signal
    // that would end holdshell ends it, after removing the lock.
    int status = -1;
    bool ended = await_end(child);
    forward_fatal_signals(0);
    if (ended) {
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }

    unlock_system();
    // The lock, or its temporary, was left behind (and said so).
    if (lock_removal_failed) {
        exit(1);
    }
    if (verbose > 0) {
        if (lock_was_replaced) {
            fprintf(stderr, "%s: LOCK was replaced meanwhile, and is left in place\n",
                    program_name);
        } else {
            fprintf(stderr, "%s: the news system is now unlocked\n", program_name);
        }
    }
    // A normal exit gives its code, a signal its number (+128 with a core
    // dump), a failed wait 255.
    exit((status >> 8) | status);
}
