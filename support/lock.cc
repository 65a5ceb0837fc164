// SPDX-License-Identifier: ISC
#include "support/lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/config.h"
#include "support/coverage.h"
#include "support/signals.h"

// The state a signal handler may look at: plain flags, and paths made before
// the flags that announce them were set.
volatile sig_atomic_t lock_held;
volatile sig_atomic_t lock_removal_failed;
volatile sig_atomic_t lock_was_replaced;
static volatile sig_atomic_t temporary_exists;
static bool lock_verbose;

// The process that made the temporary and holds the lock; a child made by
// fork has another id and never removes either.
static volatile pid_t owner_pid;
static char *temporary_path;
// The "LOCK" this process linked, and the file it is: unlock_system removes
// "LOCK" only while it is still that file, and needs no memory to do so.
static char *held_lock_path;
static dev_t held_device;
static ino_t held_inode;
// Kept open while the lock is sought and held, so that the file's inode
// cannot be freed and given to another file that then passes for it.
static int held_fd = -1;

// How many fresh names lock_system tries when the ones it makes are taken.
constexpr int temporary_name_tries = 100;

// Six characters for the "XXXXXX" of the template, different on every call.
static void make_unique_suffix(char *suffix) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t counter;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^
                 (++counter * 0x9E3779B97F4A7C15u);
    // splitmix64, so that neighbouring inputs give unrelated names
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    for (int i = 0; i < 6; ++i) {
        suffix[i] = alphabet[x % (sizeof alphabet - 1)];
        x /= sizeof alphabet - 1;
    }
}

// Creates the lock temporary exclusively, never through a symbolic link, with
// read and write permission for everyone less the umask.  path ends in
// "XXXXXX", which is rewritten in place.  Returns the descriptor, or -1 with
// errno set.
static int create_lock_temporary(char *path) {
    char *suffix = path + strlen(path) - 6;
    for (int attempt = 0; attempt < temporary_name_tries; ++attempt) {
        make_unique_suffix(suffix);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// The descriptor moved above the standard ones: with standard error closed
// the temporary would get descriptor 2, and diagnostics would go into "LOCK".
// Returns the new descriptor, or -1 with errno set (fd is closed either way).
static int above_standard_descriptors(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    // Left open, the low descriptor would take the diagnostics into "LOCK".
    if (!close_surely(fd)) {
        error = errno;
        if (moved >= 0) {
            close(moved);
        }
        moved = -1;
    }
    errno = error;
    return moved;
}

static bool is_held_file(const struct stat &st) {
    return st.st_dev == held_device && st.st_ino == held_inode;
}

// Removes "LOCK" if it is still the file this process linked.  Only calls
// that are safe in a signal handler.
// Returns false, with errno set, when "LOCK" may still be this process's:
// it could not be looked at or not be removed.  Gone already, or another
// process's, is no failure.
static bool remove_own_lock() {
    struct stat st;
    if (lstat(held_lock_path, &st) != 0) {
        return errno == ENOENT;
    }
    if (!is_held_file(st)) {
        lock_was_replaced = 1;
        return true;
    }
    return unlink(held_lock_path) == 0 || errno == ENOENT;
}

// Signals whose default action ends the process, and what they did before
// lock_system caught them.
static const int fatal_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// The signals lock_system caught.  A set, not an array indexed by number:
// on some systems the real-time signals lie above NSIG.
static sigset_t caught;

// While not 0, the process that signals sent to this one are passed on to.
static volatile pid_t forward_pid;

// Signals that a fault of the process itself raises: the handler cannot
// return from them, since the faulting instruction would run again.
static bool raised_by_fault(int sig, const siginfo_t *info) {
    bool fault_signal = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                        sig == SIGTRAP || sig == SIGSYS;
    // GCOVR_EXCL_BR_START: a handler set with SA_SIGINFO is always given the information
    return fault_signal && info != nullptr && info->si_code > 0;
    // GCOVR_EXCL_BR_STOP
}

// Whether process pid has ended, without collecting it: it stays a zombie,
// so that its id cannot pass to another process meanwhile.  A system call
// that changes nothing in this process, and so safe in a signal handler.
static bool has_ended(pid_t pid) {
    siginfo_t info = {};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return true;  // no longer this process's child: nothing to pass a signal to
    }
    return info.si_pid == pid;
}

// Passes sig on to pid while pid runs.  A signal that would reach an ended
// process would be lost: false then, and the signal is this process's own.
// A process that ends between the look and the kill ends as the signal
// comes: either may be taken for the first.  One that ends soon after the
// kill has had the signal, and may well have ended by it or on it.
static bool passed_on(pid_t pid, int sig) {
    return !has_ended(pid) && kill(pid, sig) == 0;
}

// Passes a signal sent to the process on while forward_fatal_signals says
// so.  Otherwise cleans up after this process, then lets the signal end it as
// it would have without the handler, so that the caller sees the same status.
static void on_fatal_signal(int sig, siginfo_t *info, void *) {
    int saved_errno = errno;
    if (forward_pid != 0 && getpid() == owner_pid && !raised_by_fault(sig, info) &&
        passed_on(forward_pid, sig)) {
        errno = saved_errno;
        return;
    }
    if (getpid() == owner_pid) {
        if (lock_held) {
            remove_own_lock();
        }
        if (temporary_exists) {
            unlink(temporary_path);
        }
    }
    set_default_action(sig);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise_saving_coverage(sig);
    errno = saved_errno;  // GCOVR_EXCL_LINE: the signal's default action has ended the process
}

static void catch_one(int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
        (old.sa_flags & SA_SIGINFO) != 0) {
        return;  // ignored or handled by the program: left alone
    }
    struct sigaction action = {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) == 0) {
        sigaddset(&caught, sig);
    }
}

// Every signal that would end the process while it waits for or holds the
// lock removes what the lock left first; signals the program ignores or
// handles itself are left alone.
static void for_each_fatal_signal(void (*action)(int)) {
    for (int sig : fatal_signals) {
        action(sig);
    }
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        action(sig);
    }
#endif
}

static void catch_fatal_signals() {
    sigemptyset(&caught);
    for_each_fatal_signal(catch_one);
}

// Back to the default action once nothing of the lock is this process's.
static void release_one(int sig) {
    if (sigismember(&caught, sig) == 1) {
        sigdelset(&caught, sig);
        set_default_action(sig);
    }
}

static void release_fatal_signals() {
    forward_pid = 0;
    for_each_fatal_signal(release_one);
}

// One pause of lock_retry_ms.  A signal handled meanwhile ends it early, and
// the next try comes at once.
static void pause_before_retry() {
    struct timespec pause = {time_t(lock_retry_ms / 1000), long(lock_retry_ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// Removes the lock temporary, then forgets it, with every signal blocked:
// a handler that ran between the two steps would remove the name again, and
// with it a file that another process may have made under it meanwhile.
// A removal that fails is reported, and remembered.
static void remove_temporary(const char *temporary) {
    sigset_t previous;
    block_all_signals(&previous);
    bool removed = unlink(temporary) == 0 || errno == ENOENT;
    int error = errno;
    temporary_exists = 0;
    temporary_path = nullptr;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!removed) {
        lock_removal_failed = 1;
        errno = error;
        complain("can't remove lock temporary `%s'", temporary);
    }
}

// After a failed link: a link that took effect although it was reported as
// failing (a lost reply on a network file system) leaves the temporary with
// two links and "LOCK" the same file.
static bool link_took_effect(const char *temporary, const char *lock) {
    struct stat temporary_st, lock_st;
    return stat(temporary, &temporary_st) == 0 && temporary_st.st_nlink == 2 &&
           lstat(lock, &lock_st) == 0 && lock_st.st_dev == temporary_st.st_dev &&
           lock_st.st_ino == temporary_st.st_ino;
}

void lock_system() {
    char *temporary = dup_string(control_path("LOCKTMXXXXXX"));
    char *lock = dup_string(control_path("LOCK"));
    owner_pid = getpid();
    catch_fatal_signals();

    // Blocked while the temporary comes into being, so that no handler runs
    // between its creation and the flag that tells about it.
    sigset_t previous;
    block_all_signals(&previous);
    int fd = create_lock_temporary(temporary);
    int create_error = errno;
    if (fd >= 0) {
        temporary_path = temporary;
        temporary_exists = 1;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd >= 0) {
        fd = above_standard_descriptors(fd);
        create_error = errno;
        if (fd < 0) {
            remove_temporary(temporary);
        }
    }
    // Without the file's identity unlock_system could not tell "LOCK" as its
    // own, and would leave it behind.
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        create_error = errno;
        close(fd);
        remove_temporary(temporary);
        fd = -1;
    }
    if (fd < 0) {
        release_fatal_signals();
        errno = create_error;
        die("can't create lock temporary `%s'", temporary);
    }
    held_device = st.st_dev;
    held_inode = st.st_ino;
    // Written before the link: nothing is written to "LOCK" itself.
    // A failed write does not stop the lock: an empty "LOCK" excludes as well,
    // and the lock is needed most when a disk is full.
    char pid_text[24];
    int length = snprintf(pid_text, sizeof pid_text, "%d\n", int(getpid()));
    ssize_t written = write(fd, pid_text, size_t(length));
    (void)written;
    held_fd = fd;

    // Every signal waits while the link is made and until the lock is
    // recorded as held: a handler in between would remove the temporary
    // and leave "LOCK" behind for good.
    int waits = 0;
    for (;;) {
        block_all_signals(&previous);
        int link_error = link(temporary, lock) == 0 ? 0 : errno;
        if (link_error == 0 || link_took_effect(temporary, lock)) {
            // Held before the temporary goes, so that a signal in between
            // removes "LOCK" as well.
            free(held_lock_path);
            held_lock_path = lock;
            lock_held = 1;
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            break;
        }
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (link_error != EEXIST) {
            remove_temporary(temporary);
            close(held_fd);
            held_fd = -1;
            release_fatal_signals();
            errno = link_error;
            die("can't link `%s' to LOCK", temporary);
        }
        if (lock_verbose && ++waits == 1) {
            printf("%s: sleeping on LOCK\n", program_name);
        }
        pause_before_retry();
    }
    remove_temporary(temporary);
    free(temporary);
}

void unlock_system() {
    if (!lock_held) {
        return;
    }
    // A signal that comes meanwhile waits until "LOCK" is gone, and then has
    // its default action again.
    sigset_t previous;
    block_all_signals(&previous);
    lock_held = 0;
    bool removed = remove_own_lock();
    int error = errno;
    close(held_fd);
    held_fd = -1;
    release_fatal_signals();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (!removed) {
        lock_removal_failed = 1;
        errno = error;
        complain("can't remove `%s'", held_lock_path);
    }
}

void forward_fatal_signals(pid_t pid) {
    forward_pid = pid;
}

void set_lock_verbose(int on) {
    lock_verbose = on != 0;
}

void disown_lock() {
    lock_held = 0;
    if (held_fd >= 0) {
        close(held_fd);
        held_fd = -1;
    }
    release_fatal_signals();
}

void die_unlocking(diag_format format, const char *argument) {
    complain(format, argument);
    unlock_system();
    exit(1);
}
