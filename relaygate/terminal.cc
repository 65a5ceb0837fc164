// SPDX-License-Identifier: ISC
// The caller's terminal kept from the news identity.  A relay program that
// held it, even only on a descriptor, could type into the caller's shell
// (TIOCSTI, after taking the terminal back in a session of its own), read
// what the caller types after relaygate has ended, change its modes, or use
// the caller's session to signal the caller's jobs.  So it gets a
// pseudo-terminal of its own, and a process with the caller's ids, and
// nothing else, copies between the two.
#include "relaygate/terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "support/coverage.h"
#include "support/diag.h"
#include "support/signals.h"

// Whether fd is a terminal.  A question that fails otherwise than with "not
// a terminal" (a filter refuses it) is no answer: the launcher stops.
static bool is_terminal(int fd, diag_format failure) {
    if (isatty(fd)) {
        return true;
    }
    if (errno == ENOTTY || errno == EINVAL || errno == EBADF) {
        return false;
    }
    die(failure, "");
}

bool standard_descriptor_is_terminal() {
    bool any = false;
    for (int fd = 0; fd <= 2; ++fd) {
        any = is_terminal(fd, "can't tell whether a standard descriptor is a terminal") || any;
    }
    return any;
}

static void close_if_terminal(int fd) {
    if (fd > 2 && is_terminal(fd, "can't tell whether a descriptor is a terminal") &&
        !close_surely(fd)) {
        die("can't close the caller's descriptors", "");
    }
}

void close_terminal_descriptors() {
    // The open descriptors, where the system lists them; else every number
    // up to the highest a descriptor can have.
    if (DIR *open_fds = opendir("/proc/self/fd")) {
        int own = dirfd(open_fds);
        while (struct dirent *entry = readdir(open_fds)) {
            char *end;
            long fd = strtol(entry->d_name, &end, 10);
            if (*end == '\0' && end != entry->d_name && fd != own && fd <= INT_MAX) {
                close_if_terminal(int(fd));
            }
        }
        closedir(open_fds);
        return;
    }
    struct rlimit files;
    rlim_t highest = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_max : rlim_t(INT_MAX);
    if (highest == RLIM_INFINITY || highest > rlim_t(INT_MAX)) {
        highest = rlim_t(INT_MAX);
    }
    for (rlim_t fd = 3; fd < highest; ++fd) {
        close_if_terminal(int(fd));
    }
}

void give_up_terminal() {
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        // EIO is a terminal that refuses to open now (a locked
        // pseudo-terminal, say) and may open for news later: no relay
        // program runs beside it.  Anything else is no terminal: none
        // (ENXIO), or a /dev/tty that news cannot open either (a missing one
        // or one on a file system without devices).
        if (errno == EIO) {
            die("can't give up the controlling terminal", "");
        }
        return;
    }
    if (!is_terminal(tty, "can't give up the controlling terminal")) {
        // A stand-in for the device, such as /dev/null bound over it.
        close(tty);
        return;
    }
#ifdef NEWS_HAVE_TIOCNOTTY
    // A session leader that gives up its terminal hangs up the terminal's
    // foreground process group, which holds the launcher itself: the
    // hang-up is ignored meanwhile.  The relay program then holds no
    // descriptor of the terminal by which it could take it back.
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    bool leader = getsid(0) == getpid();
    if ((leader && sigaction(SIGHUP, &ignore, &previous) != 0) || ioctl(tty, TIOCNOTTY) != 0 ||
        (leader && sigaction(SIGHUP, &previous, nullptr) != 0)) {
        die("can't give up the controlling terminal", "");
    }
#else
    // Without TIOCNOTTY only a session of a process of its own would leave
    // the terminal behind: nothing runs under the other identity.
    errno = ENOSYS;
    die("can't give up the controlling terminal", "");
#endif
    close(tty);
}

namespace {

// The monitor's state: the master of the relay program's terminal, the
// caller's terminal and what it reads from and writes to.
struct relay_state {
    int master;
    pid_t child;
    int tty;     // the caller's terminal whose modes and size are used
    int input;   // descriptor 0 when it is a terminal, else -1
    int output;  // where the relay program's terminal output goes
    struct termios saved;
    bool raw;         // the caller's terminal is in raw mode, saved holds its modes
    bool foreground;  // the monitor is in its terminal's foreground group
    bool child_stopped;
    bool master_open;  // some process still holds the relay program's side
    char input_buffer[4096];
    size_t input_length, input_offset;
};

int wake_pipe[2] = {-1, -1};
// A signal that ends the monitor, seen while a write waits.
volatile sig_atomic_t ending_signal;

const int ending_signals[] = {SIGHUP,  SIGTERM, SIGALRM,   SIGUSR1, SIGUSR2,
                              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
// Typed at the caller's terminal while it is not in raw mode: passed on.
const int passed_signals[] = {SIGINT, SIGQUIT};

bool is_ending(int sig) {
    for (int s : ending_signals) {
        if (s == sig) {
            return true;
        }
    }
#ifndef NEWS_HAVE_TIOCSIG
    // Without a way to pass them on they end the monitor too.
    return sig == SIGINT || sig == SIGQUIT;
#else
    return false;
#endif
}

extern "C" void note_signal(int sig) {
    int saved = errno;
    if (is_ending(sig)) {
        ending_signal = sig;
    }
    unsigned char byte = (unsigned char)sig;
    // A full pipe already holds a wake-up.
    if (write(wake_pipe[1], &byte, 1) < 0) {
        errno = saved;
    }
    errno = saved;
}

void catch_signal(int sig) {
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) {
        // Ignored by the caller (hang-up, interrupt and quit may be): so it
        // stays for the monitor, as for any program the caller starts.
        return;
    }
    struct sigaction caught = {};
    caught.sa_handler = note_signal;
    sigfillset(&caught.sa_mask);
    // No SA_RESTART: a write that waits on the caller's terminal returns.
    if (sigaction(sig, &caught, nullptr) != 0) {
        die("can't relay the terminal", "");
    }
}

// A write that a signal ending the monitor interrupts; false then, or when
// the descriptor fails.
bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR && ending_signal == 0) {
                continue;
            }
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// tcsetattr from a background process would stop it: the monitor only
// restores, there, what it set while in the foreground.
void set_modes(int tty, const struct termios &modes) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    sigprocmask(SIG_BLOCK, &stop, &previous);
    tcsetattr(tty, TCSADRAIN, &modes);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void restore_modes(relay_state &r) {
    if (r.raw) {
        set_modes(r.tty, r.saved);
        r.raw = false;
    }
}

void copy_window_size(const relay_state &r) {
    struct winsize size;
    if (ioctl(r.tty, TIOCGWINSZ, &size) == 0) {
        ioctl(r.master, TIOCSWINSZ, &size);
    }
}

// In the foreground, with input to relay, the caller's terminal passes
// every byte on unchanged: the relay program's terminal echoes, edits lines
// and makes signals of ^C, ^Z and ^\.  In the background it is left alone.
void take_terminal_mode(relay_state &r) {
    r.foreground = tcgetpgrp(r.tty) == getpgrp();
    if (!r.foreground || r.input < 0 || r.raw || tcgetattr(r.tty, &r.saved) != 0) {
        return;
    }
    struct termios raw = r.saved;
    raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~tcflag_t(OPOST);
    raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    set_modes(r.tty, raw);
    r.raw = true;
}

[[noreturn]] void end_by_signal_number(int sig) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    set_default_action(sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise_saving_coverage(sig);
    // A signal that does not end a process by default.
    exit_saving_coverage(128 + sig);
}

[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        end_by_signal_number(WTERMSIG(status));
    }
    exit_saving_coverage(WEXITSTATUS(status));
}

// Copies what the relay program's terminal has to the caller; false when the
// caller's side fails.
bool copy_output(relay_state &r) {
    char buffer[4096];
    ssize_t n = read(r.master, buffer, sizeof buffer);
    if (n > 0) {
        return write_all(r.output, buffer, size_t(n));
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // EIO: no process holds the relay program's side any more.
        r.master_open = false;
    }
    return true;
}

// Hangs the relay program's terminal up.  The kernel sends the hang-up
// signal to the session's leader, which passes it to the relay program by
// ending; one that ignores hang-ups (under nohup, as the caller did) stays,
// and so does the relay program, as it would have at the caller's terminal.
void close_master(relay_state &r) {
    close(r.master);
}

// The relay program's terminal hangs up: it gets a hang-up signal, as from
// any terminal that goes away.  The monitor then waits for it and ends as it
// did.
[[noreturn]] void hang_up(relay_state &r) {
    restore_modes(r);
    close_master(r);
    for (;;) {
        int status;
        pid_t got = waitpid(r.child, &status, 0);
        if (got == r.child) {
            end_as(status);
        }
        if (ending_signal != 0) {
            end_by_signal_number(ending_signal);
        }
        if (got < 0 && errno != EINTR) {
            exit_saving_coverage(1);
        }
    }
}

// What the relay program wrote before it ended still goes out.
[[noreturn]] void finish(relay_state &r, int status) {
    while (r.master_open) {
        char buffer[4096];
        ssize_t n = read(r.master, buffer, sizeof buffer);
        if (n <= 0 || !write_all(r.output, buffer, size_t(n))) {
            break;
        }
    }
    restore_modes(r);
    close(r.master);
    end_as(status);
}

void pass_signal(relay_state &r, int sig) {
#ifdef NEWS_HAVE_TIOCSIG
    // To the relay program's foreground process group, as its terminal does.
    ioctl(r.master, TIOCSIG, sig);
#else
    (void)r;
    (void)sig;
#endif
}

// Continued (by the caller's shell, or after it stopped itself): the modes
// again, the size the terminal has now, and the relay program's side
// continued.
void resume(relay_state &r) {
    take_terminal_mode(r);
    copy_window_size(r);
    if (r.child_stopped) {
        r.child_stopped = false;
        kill(r.child, SIGCONT);
    }
}

void child_changed(relay_state &r) {
    int status;
    pid_t got = waitpid(r.child, &status, WNOHANG | WUNTRACED);
    if (got != r.child) {
        return;
    }
    if (!WIFSTOPPED(status)) {
        finish(r, status);
    }
    // The relay program was stopped (^Z at its terminal): the monitor stops
    // too, so that the caller's shell takes the terminal back.
    restore_modes(r);
    r.child_stopped = true;
    raise_saving_coverage(SIGTSTP);
    resume(r);
}

void handle_signals(relay_state &r) {
    unsigned char signals[64];
    ssize_t n;
    while ((n = read(wake_pipe[0], signals, sizeof signals)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            int sig = signals[i];
            if (is_ending(sig)) {
                // The relay program's terminal hangs up and the monitor ends
                // by the same signal.
                restore_modes(r);
                close_master(r);
                end_by_signal_number(sig);
            }
            switch (sig) {
            case SIGCHLD:
                child_changed(r);
                break;
            case SIGWINCH:
                copy_window_size(r);
                break;
            case SIGCONT:
                resume(r);
                break;
            default:
                pass_signal(r, sig);
                break;
            }
        }
    }
}

// Takes the caller's real ids for real, effective and saved ids alike.
void become_caller() {
    uid_t uid = getuid();
    gid_t gid = getgid();
#ifdef NEWS_HAVE_GETRESUID
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 ||
        getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid != uid ||
        euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) {
        die("set[ug]id failed", "");
    }
#else
    if (setgid(gid) != 0 || setuid(uid) != 0 || geteuid() != uid || getegid() != gid ||
        (uid != 0 && setuid(0) == 0)) {
        die("set[ug]id failed", "");
    }
#endif
}

[[noreturn]] void monitor(int master, pid_t child, const bool was_terminal[3], int tty) {
    relay_state r = {};
    r.master = master;
    r.child = child;
    r.tty = tty;
    r.input = was_terminal[0] ? 0 : -1;
    r.output = was_terminal[1] ? 1 : was_terminal[2] ? 2 : 0;
    r.master_open = true;
    become_caller();
    if (pipe(wake_pipe) != 0 || fcntl(wake_pipe[0], F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(wake_pipe[1], F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
        die("can't relay the terminal", "");
    }
    catch_signal(SIGCHLD);
    catch_signal(SIGWINCH);
    catch_signal(SIGCONT);
    for (int sig : ending_signals) {
        catch_signal(sig);
    }
    for (int sig : passed_signals) {
        catch_signal(sig);
    }
    signal(SIGPIPE, SIG_IGN);
    take_terminal_mode(r);
    // A child that ended before its signal was caught.
    child_changed(r);
    for (;;) {
        struct pollfd polled[3] = {};
        nfds_t count = 0;
        polled[count++] = {wake_pipe[0], POLLIN, 0};
        int master_slot = -1, input_slot = -1;
        if (r.master_open) {
            short events = POLLIN;
            if (r.input_offset < r.input_length) {
                events |= POLLOUT;
            }
            master_slot = int(count);
            polled[count++] = {r.master, events, 0};
        }
        if (r.input >= 0 && r.foreground && r.master_open && r.input_offset == r.input_length) {
            input_slot = int(count);
            polled[count++] = {r.input, POLLIN, 0};
        }
        if (poll(polled, count, -1) < 0) {
            if (errno == EINTR) {
                handle_signals(r);
                continue;
            }
            hang_up(r);
        }
        if (polled[0].revents != 0) {
            handle_signals(r);
        }
        if (master_slot >= 0 && polled[master_slot].revents != 0) {
            if ((polled[master_slot].revents & POLLOUT) != 0) {
                ssize_t n = write(r.master, r.input_buffer + r.input_offset,
                                  r.input_length - r.input_offset);
                if (n > 0) {
                    r.input_offset += size_t(n);
                }
            }
            if ((polled[master_slot].revents & ~POLLOUT) != 0 && !copy_output(r)) {
                hang_up(r);
            }
        }
        if (input_slot >= 0 && polled[input_slot].revents != 0) {
            ssize_t n = read(r.input, r.input_buffer, sizeof r.input_buffer);
            if (n > 0) {
                r.input_offset = 0;
                r.input_length = size_t(n);
            } else if (n == 0 || errno != EINTR) {
                // The caller's terminal went away.
                hang_up(r);
            }
        }
        if (ending_signal != 0) {
            handle_signals(r);
        }
    }
}

// In the child: a session of its own with the new terminal as its
// controlling one.
int take_controlling_terminal(int slave, const char *name) {
    if (setsid() < 0) {
        return -1;
    }
#ifdef NEWS_HAVE_TIOCSCTTY
    (void)name;
    return ioctl(slave, TIOCSCTTY, 0);
#else
    // A session leader's first terminal opened without O_NOCTTY becomes its
    // controlling terminal.
    (void)slave;
    int fd = open(name, O_RDWR);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    return 0;
#endif
}

// In the child, which leads the relay program's session with the caller's
// ids: forks the relay program into a process group of its own in the
// foreground of its terminal (so that a typed suspend stops it, which it
// would not in a group without a parent in its session), and returns in it.
// The leader waits for it, stops itself while the relay program is stopped,
// so that the monitor sees it, continues it when continued, and ends as it
// did.
void lead_session(int terminal) {
    int ready[2];
    if (pipe(ready) != 0) {
        die("can't make a terminal for the relay program", "");
    }
    pid_t relay = fork();
    if (relay < 0) {
        die("can't make a terminal for the relay program", "");
    }
    if (relay == 0) {
        close(ready[1]);
        char go;
        ssize_t n;
        while ((n = read(ready[0], &go, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) {
            // The leader could not give it the terminal.
            _exit(1);
        }
        close(ready[0]);
        return;
    }
    close(ready[0]);
    if (setpgid(relay, relay) != 0 || tcsetpgrp(terminal, relay) != 0) {
        die("can't make a terminal for the relay program", "");
    }
    become_caller();
    if (write(ready[1], "", 1) != 1) {
        die("can't make a terminal for the relay program", "");
    }
    close(ready[1]);
    for (;;) {
        int status;
        pid_t got = waitpid(relay, &status, WUNTRACED);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            exit_saving_coverage(1);
        }
        if (!WIFSTOPPED(status)) {
            end_as(status);
        }
        raise_saving_coverage(SIGSTOP);
        // Allowed across ids within a session.
        kill(-relay, SIGCONT);
    }
}

}  // namespace

void relay_through_own_terminal() {
    bool was_terminal[3];
    int tty = -1;
    for (int fd = 0; fd <= 2; ++fd) {
        was_terminal[fd] = isatty(fd);
        if (was_terminal[fd] && tty < 0) {
            tty = fd;
        }
    }
    // The modes and size of the caller's terminal are read before the fork,
    // so that the relay program starts with them.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    const char *name = nullptr;
    int slave = -1;
    struct termios modes;
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        (name = ptsname(master)) == nullptr || (slave = open(name, O_RDWR | O_NOCTTY)) < 0 ||
        tcgetattr(tty, &modes) != 0 || tcsetattr(slave, TCSANOW, &modes) != 0) {
        die("can't make a terminal for the relay program", "");
    }
    struct winsize size;
    if (ioctl(tty, TIOCGWINSZ, &size) == 0) {
        ioctl(slave, TIOCSWINSZ, &size);
    }
    pid_t child = fork();
    if (child < 0) {
        die("can't make a terminal for the relay program", "");
    }
    if (child > 0) {
        close(slave);
        monitor(master, child, was_terminal, tty);
    }
    close(master);
    if (take_controlling_terminal(slave, name) != 0) {
        die("can't make a terminal for the relay program", "");
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (was_terminal[fd] && dup2(slave, fd) != fd) {
            die("can't make a terminal for the relay program", "");
        }
    }
    close(slave);
    lead_session(tty);
}
