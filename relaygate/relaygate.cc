// SPDX-License-Identifier: ISC
// relaygate: starts the relay program in a known state: file-creation mask,
// no pending alarm, fixed PATH and IFS, descriptors 3 to 255 closed and 0 to 2
// usable, and the news owner's identity unless the environment replaced a
// value of the news configuration.  Meant to be installed setuid root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#ifdef NEWS_HAVE_PRCTL
#include <sys/prctl.h>
#endif
#ifdef NEWS_HAVE_PERSONALITY
#include <sys/personality.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "relaygate/environment.h"
#include "relaygate/sched_attributes.h"
#include "relaygate/terminal.h"
#include "support/config.h"
#include "support/coverage.h"
#include "support/diag.h"
#include "support/signals.h"

extern char **environ;

const char *program_name;

// Set when an environment variable replaced a compiled-in value: the caller
// then chose where the relay program comes from, so it runs as the caller.
static int config_overridden;

void on_config_override(const char *) {
    config_overridden = 1;
}

constexpr int highest_closed_descriptor = 255;
// The timer slack a process starts with on Linux.
constexpr unsigned long default_timer_slack_ns = 50000;
// The highest signal number the platform has.
#ifdef SIGRTMAX
static const int highest_signal = SIGRTMAX;
#else
static const int highest_signal = NSIG - 1;
#endif
constexpr gid_t max_groups = 64;

// The ids the relay program gets, and the news owner's user entry when they
// came from it.
struct identity {
    uid_t uid;
    gid_t gid;
    const char *home;   // null unless the user "news" was found
    const char *login;  // likewise
};

// Every descriptor above the standard ones, up to the highest closed, so
// that none of the caller's reaches the relay program.
static void close_descriptors() {
    for (int fd = STDERR_FILENO + 1; fd <= highest_closed_descriptor; ++fd) {
        if (!close_surely(fd)) {
            die("can't close the caller's descriptors", "");
        }
    }
}

static bool same_device(const struct stat &st, const char *device) {
    struct stat dev;
    return S_ISCHR(st.st_mode) && stat(device, &dev) == 0 && S_ISCHR(dev.st_mode) &&
           st.st_rdev == dev.st_rdev;
}

// Whether fd, open on st, is a stand-in that cannot serve its role: the C
// library of a setuid start puts /dev/full (write-only) on a closed 0 and
// /dev/null (read-only) on a closed 1 or 2.
static bool unusable_stand_in(int fd, const struct stat &st) {
    if (!same_device(st, "/dev/null") && !same_device(st, "/dev/full")) {
        return false;
    }
    int access = fcntl(fd, F_GETFL) & O_ACCMODE;
    bool can_read = access == O_RDONLY || access == O_RDWR;
    bool can_write = access == O_WRONLY || access == O_RDWR;
    return fd == 0 ? !can_read : !can_write;
}

// Descriptors 0, 1 and 2 open and usable, on /dev/null where they were closed
// or held only a stand-in without the access they need.
static void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0) {
            if (unusable_stand_in(fd, st)) {
                int null = open("/dev/null", O_RDWR);
                if (null < 0 || dup2(null, fd) != fd) {
                    exit(1);
                }
                close(null);
            }
            continue;
        }
        if (errno != EBADF) {
            continue;
        }
        if (open("/dev/null", O_RDWR) != fd) {
            exit(1);
        }
    }
}

[[noreturn]] static void identity_failed() {
    die("set[ug]id failed", "");
}

// Without privilege no other identity can be taken: says why, as far as the
// process can see it, before anything of the caller's is reset.
[[noreturn]] static void cannot_switch() {
    errno = 0;
#if defined(NEWS_HAVE_PRCTL) && defined(PR_GET_NO_NEW_PRIVS)
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
        die("can't switch to the news identity: %s",
            "no_new_privs is set, which a set-user-ID program does not overcome");
    }
#endif
    struct statvfs where;
    if (statvfs("/proc/self/exe", &where) == 0 && (where.f_flag & ST_NOSUID) != 0) {
        errno = 0;
        die("can't switch to the news identity: %s",
            "relaygate lies on a file system mounted nosuid");
    }
    errno = 0;
    die("can't switch to the news identity: %s", "relaygate is not set-user-ID root");
}

// The buffers a database entry's strings live in start at this size and
// double while the lookup says they are too small, up to the largest.
constexpr size_t first_entry_buffer = 1024;
constexpr size_t largest_entry_buffer = size_t(1) << 20;

// Looks up the entry "news" of the user or group database (what says which)
// with lookup, a getpwnam_r or getgrnam_r.  Returns the buffer that holds the
// entry's strings, for the caller to free, or null when there is no such
// entry.  A lookup that fails stops the launcher: a failure is never taken
// for a missing entry.
template <typename Entry>
static char *look_up_news(int (*lookup)(const char *, Entry *, char *, size_t, Entry **),
                          const char *what, Entry *entry) {
    for (size_t size = first_entry_buffer;; size *= 2) {
        char *buffer = static_cast<char *>(alloc_or_die(size));
        Entry *found = nullptr;
        int error = lookup("news", entry, buffer, size, &found);
        if (error == ERANGE && size < largest_entry_buffer) {
            free(buffer);
            continue;
        }
        if (error != 0) {
            errno = error;
            die("can't look up the %s news", what);
        }
        if (found == nullptr) {
            free(buffer);
            return nullptr;
        }
        return buffer;
    }
}

// The ids of "news" unless the configuration was overridden or there is no
// user "news", else the caller's real ids.  The group "news" alone changes
// nothing: without the user it would give any caller the news group.  Root
// never runs the relay program as itself for want of a user "news": a lookup
// can miss the user without reporting an error (a source that failed before
// another that found nothing).
static identity choose_identity() {
    identity chosen = {getuid(), getgid(), nullptr, nullptr};
    load_news_config();
    if (config_overridden) {
        return chosen;
    }
    struct passwd user;
    // Holds the home and login, which the environment borrows: kept.
    char *user_strings = look_up_news(getpwnam_r, "user", &user);
    endpwent();
    if (user_strings == nullptr) {
        if (chosen.uid == 0) {
            errno = 0;
            die("no user news: the relay program does not run as root", "");
        }
        return chosen;
    }
    chosen.uid = user.pw_uid;
    chosen.gid = user.pw_gid;
    chosen.home = user.pw_dir;
    chosen.login = user.pw_name;
    struct group group;
    if (char *group_strings = look_up_news(getgrnam_r, "group", &group)) {
        chosen.gid = group.gr_gid;
        free(group_strings);
    }
    endgrent();
    return chosen;
}

// A signal the caller left pending reaches the launcher now, while it still
// acts for the caller; the relay program starts with nothing blocked.
static void unblock_signals() {
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        die("can't unblock signals", "");
    }
}

// The least the relay program gets of each limit.  A limit above its floor
// stays as it is; the process limit gets its hard value as the soft one.
struct limit_floor {
    int resource;
    const char *name;
    rlim_t floor;
    bool soft_is_hard;
};

constexpr rlim_t least_processes = 1024;
constexpr rlim_t least_open_files = 1024;
constexpr rlim_t least_stack = rlim_t(8) << 20;
// Floors an ordinary host reaches without raising a hard limit.
constexpr rlim_t least_locked_memory = rlim_t(64) << 10;
constexpr rlim_t least_message_queues = rlim_t(800) << 10;
constexpr rlim_t least_pending_signals = least_processes;

const limit_floor limit_floors[] = {
    {RLIMIT_FSIZE, "file-size", RLIM_INFINITY, false},
    {RLIMIT_CPU, "CPU-time", RLIM_INFINITY, false},
    {RLIMIT_AS, "address-space", RLIM_INFINITY, false},
    {RLIMIT_DATA, "data-size", RLIM_INFINITY, false},
    {RLIMIT_RSS, "resident-set", RLIM_INFINITY, false},
    {RLIMIT_NPROC, "process", least_processes, true},
    {RLIMIT_NOFILE, "open-file", least_open_files, false},
    {RLIMIT_STACK, "stack", least_stack, false},
#ifdef RLIMIT_MEMLOCK
    {RLIMIT_MEMLOCK, "locked-memory", least_locked_memory, false},
#endif
#ifdef RLIMIT_MSGQUEUE
    {RLIMIT_MSGQUEUE, "message-queue", least_message_queues, false},
#endif
#ifdef RLIMIT_SIGPENDING
    {RLIMIT_SIGPENDING, "pending-signal", least_pending_signals, false},
#endif
#ifdef RLIMIT_LOCKS
    {RLIMIT_LOCKS, "file-lock", RLIM_INFINITY, false},
#endif
#ifdef RLIMIT_RTTIME
    {RLIMIT_RTTIME, "real-time", RLIM_INFINITY, false},
#endif
};

// RLIM_INFINITY is the largest value, so it wins every comparison.
static rlim_t at_least(rlim_t value, rlim_t floor) {
    return value < floor ? floor : value;
}

// What would let the caller stop the relay program at a moment of its
// choosing: interval timers that signal it, limits it lowered, and a core
// file of the news identity's memory where the caller can read it.  Set
// while the launcher is still privileged; where that cannot be done, nothing
// runs under the other identity.
static void reset_caller_limits() {
    struct itimerval off = {};
    if (setitimer(ITIMER_VIRTUAL, &off, nullptr) != 0 ||
        setitimer(ITIMER_PROF, &off, nullptr) != 0) {
        die("can't clear the interval timers", "");
    }
    for (const limit_floor &row : limit_floors) {
        struct rlimit now;
        if (getrlimit(row.resource, &now) != 0) {
            die("can't raise the %s limit", row.name);
        }
        struct rlimit wanted;
        wanted.rlim_max = at_least(now.rlim_max, row.floor);
        wanted.rlim_cur = row.soft_is_hard ? wanted.rlim_max : at_least(now.rlim_cur, row.floor);
        if ((wanted.rlim_cur != now.rlim_cur || wanted.rlim_max != now.rlim_max) &&
            setrlimit(row.resource, &wanted) != 0) {
            die("can't raise the %s limit", row.name);
        }
    }
    const struct rlimit no_core = {0, 0};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0) {
        die("can't lower the %s limit", "core-file");
    }
}

// A signal the C library keeps for itself (glibc's 32 and 33) at its default
// action all the same, by the kernel's own call: the relay program is
// another program, and the caller could have left it ignored.  The record
// the call takes, all zero, says just that (SIG_DFL, no flags, nothing
// blocked) whatever its layout; a number the system does not use is refused
// with EINVAL.
static void default_kept_signal([[maybe_unused]] int sig) {
#ifdef NEWS_HAVE_RT_SIGACTION
    constexpr size_t kernel_sigset_size = (NSIG - 1) / 8;
    const unsigned long zero_record[8] = {};
    if (syscall(SYS_rt_sigaction, sig, zero_record, nullptr, kernel_sigset_size) != 0 &&
        errno != EINVAL) {
        die("can't reset the signal dispositions", "");
    }
#endif
}

// Every ignored signal back at its default action, but for those that
// nohup and a shell's background jobs ignore: an ignored SIGCHLD would make
// the news program's waits fail, an ignored SIGTERM or SIGPIPE keep it from
// ending as it should.  Caught signals are reset by the exec itself.
static void reset_ignored_signals() {
    for (int sig = 1; sig <= highest_signal; ++sig) {
        if (sig == SIGHUP || sig == SIGINT || sig == SIGQUIT || sig == SIGKILL || sig == SIGSTOP) {
            continue;
        }
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) {
            // A number the system does not use, or one the C library keeps
            // for itself (its sigaction refuses both).
            default_kept_signal(sig);
            continue;
        }
        if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) {
            if (set_default_action(sig) != 0) {
                die("can't reset the signal dispositions", "");
            }
        }
    }
}

// Whether a call that reads a setting failed because the platform lacks
// the setting (no such call, or an option the kernel does not know): then the
// caller cannot have changed it either, and there is nothing to reset.
[[maybe_unused]] static bool setting_missing(int error) {
    return error == ENOSYS || error == EINVAL;
}

// What the reading of a setting says.
enum class reading {
    as_news,  // the value a process of the news identity starts with
    missing,  // the platform has no such setting
    other,    // another value, or none read: it is set
    refused,  // the reading was refused (EPERM, a system-call filter): it is set
};

// A reading from whether the read failed, with errno set, and whether the
// value read is news's.  A reading that fails for another reason than a
// missing setting is set all the same: whatever the value was, it then is
// news's.
[[maybe_unused]] static reading read_as(bool failed, bool is_news) {
    if (!failed) {
        return is_news ? reading::as_news : reading::other;
    }
    if (errno == EPERM) {
        return reading::refused;
    }
    return setting_missing(errno) ? reading::missing : reading::other;
}

// Sets the setting where the reading asks for it, with set (0, or -1 with
// errno set); false where that fails.  A change refused as its reading was
// (a filter that refuses both, as container profiles refuse the memory-policy
// calls) is no failure: under that filter the caller cannot have made one
// either.
template <typename Set>
[[maybe_unused]] static bool settled(reading r, Set set) {
    if (r == reading::as_news || r == reading::missing) {
        return true;
    }
    return set() == 0 || (r == reading::refused && errno == EPERM);
}

#ifdef NEWS_HAVE_PERSONALITY
// The personality system call itself, with a refusal as -1 and errno set on
// every platform: the C library's personality() gives a refusal back as the
// negative error number with errno left alone on some (glibc for i386).  A
// persona with its top bit set is negative on 32-bit platforms, but below
// every error number, and is no refusal.
static long call_personality(unsigned long persona) {
    errno = 0;
    return syscall(SYS_personality, persona);
}
#endif

// The settings a process of the news identity starts with, where the
// platform has them: the caller's would slow it down or change what it
// sees (a nice value or an idle policy news could not undo, timer slack,
// an old kernel's personality, a scheduler time slice, a memory policy).
// Each is read first, at the full width the kernel keeps it, and changed
// only where it differs or could not be read, so that a platform or a filter
// that refuses a change the caller never needed still starts the relay
// program.  Set while still privileged.
static void reset_process_settings() {
    errno = 0;
    int nice_value = getpriority(PRIO_PROCESS, 0);
    if (!settled(read_as(nice_value == -1 && errno != 0, nice_value == 0),
                 [] { return setpriority(PRIO_PROCESS, 0, 0); })) {
        die("can't reset the nice value", "");
    }
#if defined(SCHED_OTHER) && defined(_POSIX_PRIORITY_SCHEDULING)
    int policy = sched_getscheduler(0);
    if (!settled(read_as(policy < 0, policy == SCHED_OTHER), [] {
            struct sched_param normal = {};
            return sched_setscheduler(0, SCHED_OTHER, &normal);
        })) {
        die("can't reset the scheduling policy", "");
    }
#endif
#ifdef NEWS_HAVE_SCHED_ATTR
    // The time slice a caller chose cannot be told from the default by
    // reading it: it is set back wherever the call exists, and where a filter
    // refuses the call the caller could not have chosen one either.
    if (!settled(reading::refused, [] {
            sched_attributes fair = {sizeof fair, SCHED_OTHER, 0, 0, 0, 0, 0, 0};
            return syscall(SYS_sched_setattr, 0, &fair, 0) == 0 || setting_missing(errno) ? 0 : -1;
        })) {
        die("can't reset the scheduler's time slice", "");
    }
#endif
#ifdef NEWS_HAVE_IOPRIO
    constexpr int ioprio_who_process = 1;
    constexpr long ioprio_default = 0;  // no class: from the nice value
    long ioprio = syscall(SYS_ioprio_get, ioprio_who_process, 0);
    if (!settled(read_as(ioprio < 0, ioprio == ioprio_default), [] {
            return int(syscall(SYS_ioprio_set, ioprio_who_process, 0, ioprio_default));
        })) {
        die("can't reset the I/O class", "");
    }
#endif
#ifdef NEWS_HAVE_PRCTL
    // The system call itself, whose long holds the whole of the kernel's
    // value (the C library's prctl() gives back an int).  Set, not reset to
    // 0: that would give back the parent's, the caller's.
    errno = 0;
    long slack = syscall(SYS_prctl, PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (!settled(read_as(slack == -1 && errno != 0, (unsigned long)slack == default_timer_slack_ns),
                 [] { return prctl(PR_SET_TIMERSLACK, default_timer_slack_ns, 0, 0, 0); })) {
        die("can't reset the timer slack", "");
    }
#endif
#ifdef NEWS_HAVE_PERSONALITY
    constexpr unsigned long query_personality = 0xffffffff;
    long persona = call_personality(query_personality);
    if (!settled(read_as(persona == -1 && errno != 0, persona == PER_LINUX),
                 [] { return call_personality(PER_LINUX) == -1 && errno != 0 ? -1 : 0; })) {
        die("can't reset the personality", "");
    }
#endif
#if defined(NEWS_HAVE_PRCTL) && defined(PR_SET_THP_DISABLE)
    int no_huge_pages = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    if (!settled(read_as(no_huge_pages < 0, no_huge_pages == 0),
                 [] { return prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0); })) {
        die("can't reset the huge-page flag", "");
    }
#endif
#ifdef NEWS_HAVE_MEMPOLICY
    constexpr int mpol_default = 0;
    int memory_policy = mpol_default;
    bool unread = syscall(SYS_get_mempolicy, &memory_policy, nullptr, 0, nullptr, 0) != 0;
    if (!settled(read_as(unread, memory_policy == mpol_default),
                 [] { return int(syscall(SYS_set_mempolicy, mpol_default, nullptr, 0)); })) {
        die("can't reset the memory policy", "");
    }
#endif
}

// A session keyring of the news identity's own, made after the switch: the
// caller's would let it read the keys the news program adds.  Where a filter
// refuses the key calls (as container profiles do), the news identity goes
// without one, but only when none of the three key calls can reach the
// caller's keyring either: keyctl (a look-up of the session keyring, which
// makes none), add_key and request_key (each given no type, which a call
// that is let through refuses before it does anything) all refused with
// EPERM or ENOSYS.
static void join_own_keyring() {
#ifdef NEWS_HAVE_KEYCTL
    constexpr long keyctl_get_keyring_id = 0;
    constexpr long keyctl_join_session_keyring = 1;
    constexpr long key_spec_session_keyring = -3;
    if (syscall(SYS_keyctl, keyctl_join_session_keyring, nullptr) >= 0) {
        return;
    }
    int error = errno;
    auto refused = [](long result) { return result < 0 && (errno == EPERM || errno == ENOSYS); };
    if ((error == EPERM || error == ENOSYS) &&
        refused(syscall(SYS_keyctl, keyctl_get_keyring_id, key_spec_session_keyring, 0)) &&
        refused(syscall(SYS_add_key, nullptr, nullptr, nullptr, 0, key_spec_session_keyring)) &&
        refused(syscall(SYS_request_key, nullptr, nullptr, nullptr, key_spec_session_keyring))) {
        return;
    }
    errno = error;
    die("can't make a session keyring", "");
#endif
}

// With privilege, another identity gets the chosen group as its only
// supplementary group, so that none of the caller's groups (root's group 0
// among them) reach the relay program.
// Where the platform has no setgroups (strict POSIX), the groups can only be
// checked: any group of the caller's left stops the switch.
static void set_only_group(gid_t gid) {
#ifdef NEWS_HAVE_SETGROUPS
    if (setgroups(1, &gid) < 0) {
        identity_failed();
    }
    constexpr int least_groups = 1;
#else
    constexpr int least_groups = 0;
#endif
    gid_t groups[max_groups];
    int count = getgroups(int(max_groups), groups);
    if (count < least_groups || count > 1 || (count == 1 && groups[0] != gid)) {
        identity_failed();
    }
}

// Sets the group, then the user, and checks real, effective and saved ids
// alike; once root is given up it must not come back.
static void set_identity(const identity &chosen, bool switching) {
    bool was_root = geteuid() == 0;
    // The diagnostic carries the error of the failing call, not one left over
    // from the descriptor checks or the database lookups.
    errno = 0;
    if (was_root && switching) {
        set_only_group(chosen.gid);
    }
    if (setgid(chosen.gid) < 0 || setuid(chosen.uid) < 0) {
        identity_failed();
    }
#ifdef NEWS_HAVE_GETRESUID
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        identity_failed();
    }
#else
    // Without a call that shows the saved ids: setuid() by root sets all
    // three, and the failing setuid(0) below shows root did not stay saved.
    uid_t ruid = getuid(), euid = geteuid(), suid = euid;
    gid_t rgid = getgid(), egid = getegid(), sgid = egid;
#endif
    if (ruid != chosen.uid || euid != chosen.uid || suid != chosen.uid || rgid != chosen.gid ||
        egid != chosen.gid || sgid != chosen.gid) {
        identity_failed();
    }
    if (was_root && chosen.uid != 0 && setuid(0) == 0) {
        errno = 0;
        identity_failed();
    }
}

int main(int, char **argv) {
    program_name = argv[0];
    umask(mode_t(news_umask()));
    alarm(0);
    close_descriptors();
    ensure_standard_descriptors();

    identity chosen = choose_identity();
    bool switching = chosen.uid != getuid() || chosen.gid != getgid();
    if (switching && geteuid() != 0) {
        cannot_switch();
    }
    if (switching) {
        // Nothing of the caller's but what the allow-list names crosses into
        // the news identity.
        unblock_signals();
        reset_ignored_signals();
        reset_caller_limits();
        reset_process_settings();
        // No descriptor of the caller's terminal reaches the news identity:
        // a relay program with a terminal gets one of its own.
        close_terminal_descriptors();
        if (standard_descriptor_is_terminal()) {
            relay_through_own_terminal();
        } else {
            give_up_terminal();
        }
    }
    // Built in one pass: a name given many times costs no more than others.
    environ = switching
                  ? switched_environment(environ, chosen.home, chosen.login, loaded_news_config())
                  : kept_environment(environ);
    set_identity(chosen, switching);
    if (switching) {
        join_own_keyring();
    }

    save_coverage();
    execv(program_path("relay/ingestor"), argv);
    int exec_error = errno;
    const char *relay = program_path("relay/ingestor");
    errno = exec_error;
    die("can't exec %s", relay);
}
