// SPDX-License-Identifier: ISC
// A stand-in relay program for the tests: it writes what it was started with
// to the file named by PROBE_OUT, or by a first argument "--record=PATH" when
// the environment cannot carry it, one "what=value" line each.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "relaygate/sched_attributes.h"

extern char **environ;

static std::string limit_text(int resource) {
    struct rlimit limit;
    getrlimit(resource, &limit);
    auto text = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
    };
    return text(limit.rlim_cur) + " " + text(limit.rlim_max);
}

static std::string timer_text(int which) {
    struct itimerval timer;
    getitimer(which, &timer);
    return std::to_string(timer.it_value.tv_sec + timer.it_interval.tv_sec);
}

static const char *access_text(int fd) {
    switch (fcntl(fd, F_GETFL) & O_ACCMODE) {
    case O_RDONLY:
        return "r";
    case O_WRONLY:
        return "w";
    default:
        return "rw";
    }
}

static std::string error_or(int result, const char *done) {
    return result == 0 ? done : strerror(errno);
}

// What descriptor fd stands on, or what kept it from being read.
static std::string target_of(int fd) {
    char target[PATH_MAX] = "";
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : "(closed)";
}

// The lines of /proc/PID/status that start with one of the heads, their
// values joined with "|".
static std::string status_of(pid_t pid, std::initializer_list<const char *> heads) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string joined;
    for (std::string line; std::getline(status, line);) {
        for (const char *head : heads) {
            if (line.rfind(head, 0) == 0) {
                std::string value = line.substr(strlen(head));
                for (char &c : value) {
                    if (c == '\t') {
                        c = ' ';
                    }
                }
                size_t start = value.find_first_not_of(' ');
                value = start == std::string::npos ? "" : value.substr(start);
                value.erase(value.find_last_not_of(' ') + 1);
                joined += (joined.empty() ? "" : "|") + value;
            }
        }
    }
    return joined;
}

// What arrives on fd within the time given, newlines written as "\\n".
// How the last read_for ended: "end" (the end of input, or an error such as
// a hung-up terminal's) or "time".
static const char *read_ended = "time";

static std::string read_for(int fd, int milliseconds) {
    std::string text;
    struct pollfd p = {fd, POLLIN, 0};
    read_ended = "time";
    while (poll(&p, 1, milliseconds) > 0) {
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            read_ended = "end";
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            text += buffer[i] == '\n' ? std::string("\\n") : std::string(1, buffer[i]);
        }
    }
    return text;
}

static std::string read_text(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

static void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

// Another process of the relay program's identity, as news may start one,
// takes a copy of the relay program's descriptor 0 (pidfd_getfd) and says
// what it stands on.
static std::string stolen_descriptor() {
    int channel[2];
    if (pipe(channel) != 0) {
        return "no pipe";
    }
    pid_t pid = fork();
    if (pid == 0) {
        std::string what;
        long pidfd = syscall(SYS_pidfd_open, getppid(), 0);
        long fd = pidfd < 0 ? -1 : syscall(SYS_pidfd_getfd, pidfd, 0, 0);
        what = fd < 0 ? std::string(strerror(errno)) : target_of(int(fd));
        if (write(channel[1], what.data(), what.size()) < 0) {
            _exit(1);
        }
        _exit(0);
    }
    close(channel[1]);
    std::string what;
    char buffer[PATH_MAX];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof buffer)) > 0) {
        what.append(buffer, size_t(n));
    }
    close(channel[0]);
    waitpid(pid, nullptr, 0);
    return what;
}

// A process of news's that stays after the relay program has ended, in a
// session of its own: it takes its descriptor 0 for its controlling terminal
// where it can, pushes a line into it, and reads what arrives there for a
// while.  Its findings go to path, then path.done.
static void keep_a_reader(const std::string &path) {
    // The relay program goes on once the reader has its session, which no
    // hang-up of the relay program's own reaches.
    int started[2];
    if (pipe(started) != 0) {
        return;
    }
    if (fork() != 0) {
        char byte;
        close(started[1]);
        if (read(started[0], &byte, 1) < 0) {
            perror("read");
        }
        close(started[0]);
        return;
    }
    setsid();
    close(started[0]);
    close(started[1]);
    std::string found = "sctty=" + error_or(ioctl(0, TIOCSCTTY, 0), "taken") + "\n";
    const char *line = "id\n";
    std::string pushed = "pushed";
    for (const char *c = line; *c != '\0'; ++c) {
        if (ioctl(0, TIOCSTI, c) != 0) {
            pushed = strerror(errno);
            break;
        }
    }
    found += "tiocsti=" + pushed + "\n";
    write_text(path + ".ready", "\n");
    found += "read=" + read_for(0, 3000) + "\n";
    write_text(path, found);
    write_text(path + ".done", "\n");
    _exit(0);
}

// Where a hang-up is noted, for a probe asked to note it.
static std::string hangup_path;
extern "C" void note_hangup(int) {
    int fd = open(hangup_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    _exit(fd >= 0 ? 0 : 1);
}

volatile sig_atomic_t window_changed;
extern "C" void note_window_change(int) {
    window_changed = 1;
}

static std::string window_size(int fd) {
    struct winsize size;
    if (ioctl(fd, TIOCGWINSZ, &size) != 0) {
        return strerror(errno);
    }
    return std::to_string(size.ws_row) + "x" + std::to_string(size.ws_col);
}

int main(int argc, char **argv) {
    const char *out_path = getenv("PROBE_OUT");
    if (argc > 1 && strncmp(argv[1], "--record=", 9) == 0) {
        out_path = argv[1] + 9;
    }
    if (out_path == nullptr) {
        return 3;
    }
    // Read before the record is made, which is then readable by anyone.
    mode_t mask = umask(0);
    unsigned pending = alarm(0);
    // "-" is standard output, which the record then lists as it found it.
    FILE *out = strcmp(out_path, "-") == 0 ? stdout : fopen(out_path, "w");
    if (out == nullptr) {
        return 4;
    }
    fprintf(out, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) {
        fprintf(out, "arg=%s\n", argv[i]);
    }
    for (char **e = environ; *e != nullptr; ++e) {
        fprintf(out, "env=%s\n", *e);
    }
    fprintf(out, "uid=%d %d\n", int(getuid()), int(geteuid()));
    fprintf(out, "gid=%d %d\n", int(getgid()), int(getegid()));
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Groups:", 0) == 0) {
            std::string groups = line.substr(7);
            size_t start = groups.find_first_not_of(" \t");
            size_t end = groups.find_last_not_of(" \t");
            fprintf(
                out, "groups=%s\n",
                start == std::string::npos ? "" : groups.substr(start, end - start + 1).c_str());
        } else {
            // The signal masks: ignored, blocked, pending for the thread and
            // for the process.
            for (const char *field : {"SigIgn", "SigBlk", "SigPnd", "ShdPnd"}) {
                std::string head = std::string(field) + ":";
                if (line.rfind(head, 0) == 0) {
                    std::string name = field;
                    for (char &c : name) {
                        c = char(tolower(c));
                    }
                    fprintf(out, "%s=%s\n", name.c_str(),
                            line.substr(line.find_first_not_of(" \t", head.size())).c_str());
                }
            }
        }
    }
    status.close();
    // Every limit, as "limit NAME=SOFT HARD" (the name as the kernel gives it).
    std::ifstream limits("/proc/self/limits");
    std::string line;
    std::getline(limits, line);  // the heading
    while (std::getline(limits, line)) {
        std::string name = line.substr(0, 26);
        name.erase(name.find_last_not_of(' ') + 1);
        std::istringstream values(line.substr(26));
        std::string soft, hard;
        values >> soft >> hard;
        fprintf(out, "limit %s=%s %s\n", name.c_str(), soft.c_str(), hard.c_str());
    }
    limits.close();
    // The process settings a caller could choose for the relay program.
    errno = 0;
    int nice_value = getpriority(PRIO_PROCESS, 0);
    fprintf(out, "nice=%d\n", errno == 0 ? nice_value : -100);
    // The same from the kernel's record, which no filter of calls hides:
    // the 19th field of /proc/self/stat, the 17th after the name.
    std::string stat = read_text("/proc/self/stat");
    size_t name_end = stat.rfind(')');
    std::istringstream fields(name_end == std::string::npos ? "" : stat.substr(name_end + 1));
    std::string field = "unknown";
    for (int i = 0; i < 17; ++i) {
        fields >> field;
    }
    fprintf(out, "stat_nice=%s\n", field.c_str());
    fprintf(out, "policy=%d\n", sched_getscheduler(0));
    fprintf(out, "ioprio=%ld\n", syscall(SYS_ioprio_get, 1, 0));
    // At the kernel's full width: prctl() would give back an int.
    std::string slack = read_text("/proc/self/timerslack_ns");
    fprintf(out, "timerslack=%s\n", slack.substr(0, slack.find('\n')).c_str());
    fprintf(out, "personality=%#x\n", unsigned(personality(0xffffffff)));
    fprintf(out, "thp_disable=%d\n", prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0));
    // KEYCTL_GET_KEYRING_ID of KEY_SPEC_SESSION_KEYRING, without making one.
    fprintf(out, "session_keyring=%ld\n", syscall(SYS_keyctl, 0, -3, 0));
    // The scheduler's time slice (sched_getattr's runtime) and the memory
    // policy.
    sched_attributes attr = {};
    long got = syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0);
    fprintf(out, "slice=%lld\n", got == 0 ? (long long)attr.runtime : -1);
    int memory_policy = -1;
    syscall(SYS_get_mempolicy, &memory_policy, nullptr, 0, nullptr, 0);
    fprintf(out, "mempolicy=%d\n", memory_policy);
    // The controlling terminal: whether /dev/tty opens, and, when an argument
    // asks, whether a byte can be pushed into the terminal's input.
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    fprintf(out, "devtty=%s\n", tty >= 0 ? "open" : strerror(errno));
    if (tty >= 0) {
        fprintf(out, "devtty_is=%s\n", target_of(tty).c_str());
        close(tty);
    }
    // Its place among processes, its terminal's size, and its parent's ids.
    fprintf(out, "pid=%d\n", int(getpid()));
    fprintf(out, "session=%s\n",
            getsid(0) == getpid()    ? "own"
            : getsid(0) == getppid() ? "its parent's"
                                     : "inherited");
    fprintf(out, "winsize=%s\n", window_size(1).c_str());
    fprintf(out, "parent_ids=%s\n", status_of(getppid(), {"Uid:", "Gid:", "Groups:"}).c_str());
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--push=", 7) == 0) {
            const char *text = argv[i] + 7;
            std::string pushed;
            for (const char *c = text; *c != '\0'; ++c) {
                if (ioctl(0, TIOCSTI, c) != 0) {
                    pushed = strerror(errno);
                    break;
                }
                pushed = "pushed";
            }
            fprintf(out, "tiocsti=%s\n", pushed.c_str());
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--attack") == 0) {
            // What a hostile relay program would do with a terminal on its
            // descriptor 0 and the caller's session around it.
            struct termios modes;
            int changed = tcgetattr(0, &modes);
            if (changed == 0) {
                modes.c_cc[VINTR] = 'q';
                changed = tcsetattr(0, TCSANOW, &modes);
            }
            fprintf(out, "tcsetattr=%s\n", error_or(changed, "done").c_str());
            fprintf(out, "tiocexcl=%s\n", error_or(ioctl(0, TIOCEXCL), "done").c_str());
        } else if (strncmp(argv[i], "--shell-pid-in=", 15) == 0) {
            // The caller's shell, whose stopped jobs a process in its session
            // could continue, and whose process group it could join.
            pid_t shell = pid_t(atoi(read_text(argv[i] + 15).c_str()));
            fprintf(out, "sigcont_shell=%s\n", error_or(kill(shell, SIGCONT), "done").c_str());
            fprintf(out, "join_shell_group=%s\n",
                    error_or(setpgid(0, getpgid(shell)), "done").c_str());
            fprintf(out, "stolen_fd0=%s\n", stolen_descriptor().c_str());
        } else if (strncmp(argv[i], "--keep-reader=", 14) == 0) {
            keep_a_reader(argv[i] + 14);
        } else if (strcmp(argv[i], "--read-input") == 0) {
            std::ofstream(std::string(out_path) + ".ready").put('\n');
            fprintf(out, "input=%s\n", read_for(0, 1500).c_str());
            fprintf(out, "input_ended=%s\n", read_ended);
        } else if (strcmp(argv[i], "--await-winch") == 0) {
            signal(SIGWINCH, note_window_change);
            std::ofstream(std::string(out_path) + ".ready").put('\n');
            for (int waited = 0; !window_changed && waited < 10000; waited += 10) {
                usleep(10000);
            }
            fprintf(out, "winch=%s %s\n", window_changed ? "yes" : "no", window_size(1).c_str());
        } else if (strcmp(argv[i], "--note-hangup") == 0) {
            hangup_path = std::string(out_path) + ".hangup";
            signal(SIGHUP, note_hangup);
        } else if (strncmp(argv[i], "--say-lots=", 11) == 0) {
            // Bytes without a newline, which no terminal changes.
            std::string lots(size_t(atol(argv[i] + 11)), 'x');
            fwrite(lots.data(), 1, lots.size(), stdout);
            fflush(stdout);
        } else if (strcmp(argv[i], "--say-hello") == 0) {
            fputs("hello\n", stdout);
            fflush(stdout);
        }
    }
    fprintf(out, "pgrp=%s\n", getpgrp() == tcgetpgrp(0) ? "foreground" : "other");
    fprintf(out, "umask=%03o\n", unsigned(mask));
    fprintf(out, "alarm=%u\n", pending);
    fprintf(out, "fsize=%s\n", limit_text(RLIMIT_FSIZE).c_str());
    fprintf(out, "cpu=%s\n", limit_text(RLIMIT_CPU).c_str());
    fprintf(out, "itimer_virtual=%s\n", timer_text(ITIMER_VIRTUAL).c_str());
    fprintf(out, "itimer_prof=%s\n", timer_text(ITIMER_PROF).c_str());
    fprintf(out, "regain_root=%s\n", getuid() == 0 ? "root" : setuid(0) == 0 ? "yes" : "no");
    char cwd[PATH_MAX] = "";
    fprintf(out, "cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(unknown)");
    // The descriptors as they were at the exec: not the probe's own.
    int own[2] = {out == stdout ? -1 : fileno(out), -1};
    DIR *fds = opendir("/proc/self/fd");
    std::string open_fds;
    own[1] = fds == nullptr ? -1 : dirfd(fds);
    while (struct dirent *entry = fds == nullptr ? nullptr : readdir(fds)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = atoi(entry->d_name);
        if (fd == own[0] || fd == own[1]) {
            continue;
        }
        if (!open_fds.empty()) {
            open_fds += ' ';
        }
        open_fds += entry->d_name;
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    fprintf(out, "fds=%s\n", fds == nullptr ? "(no /proc)" : open_fds.c_str());
    // Descriptors a test names, asked directly, where /proc cannot list them.
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--descriptor=", 13) == 0) {
            int fd = atoi(argv[i] + 13);
            fprintf(out, "fd%d_state=%s\n", fd, fcntl(fd, F_GETFD) == -1 ? "closed" : "open");
        }
    }
    for (int fd = 0; fd <= 2; ++fd) {
        char target[PATH_MAX] = "";
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fprintf(out, "fd%d=%s\n", fd, n > 0 ? target : "(closed)");
        if (n > 0) {
            fprintf(out, "fd%d_access=%s\n", fd, access_text(fd));
        }
    }
    fclose(out);
    // Asked to stay until a signal (a typed interrupt, say) ends it.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--await-signal") == 0) {
            // The record is whole once this file exists.
            std::ofstream(std::string(out_path) + ".ready").put('\n');
            alarm(20);
            for (;;) {
                pause();
            }
        }
        if (strncmp(argv[i], "--exit=", 7) == 0) {
            return atoi(argv[i] + 7);
        }
    }
    return 0;
}
