// SPDX-License-Identifier: ISC
// A stand-in for the administrator's shell in the tests.  It records what it
// was handed, in the file "record" beside itself, one "what=value" line
// each: its argument vector, its process ids, the prompts and the whole
// environment, the signal mask and the ignored signals (as the kernel shows
// them), its open descriptors, and LOCK of NEWSCTL with the descriptors that
// point into that directory.  Then it does what the STANDIN_ variables say:
//   STANDIN_TRAP=N        on signal N, write "held" or "free" (whether LOCK
//                         exists) into "trapped" beside it, and exit 6
//   STANDIN_QUIET         do not say "shell ran" on standard error
//   STANDIN_REPLACE_LOCK  replace LOCK by another file holding "other"
//   STANDIN_SLEEP=S       sleep S seconds
//   STANDIN_WAIT          wait (at most 10 s) until "go" exists beside it
//   STANDIN_SIGNAL=N      kill itself with signal N
//   STANDIN_EXIT=N        exit with N (0 by default)
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char **environ;

static std::string dir;

static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static std::string lock_path() {
    const char *ctl = getenv("NEWSCTL");
    return std::string(ctl != nullptr ? ctl : "") + "/LOCK";
}

static void on_trap(int) {
    std::ofstream(dir + "/trapped") << (exists(lock_path()) ? "held\n" : "free\n");
    _exit(6);
}

static std::string status_field(const std::string &name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    return "";
}

int main(int argc, char **argv) {
    std::string self = argv[0];
    dir = self.substr(0, self.rfind('/'));
    if (const char *trap = getenv("STANDIN_TRAP")) {
        signal(atoi(trap), on_trap);
    }
    std::ostringstream record;
    record << "argv0=" << argv[0] << "\nargc=" << argc - 1 << "\n";
    for (const char *name : {"PS1", "prompt"}) {
        const char *value = getenv(name);
        record << name << "=" << (value != nullptr ? value : "(unset)") << "\n";
    }
    record << "ppid=" << getppid() << "\npid=" << getpid() << "\n";
    record << "sigign=" << status_field("SigIgn") << "\nsigblk=" << status_field("SigBlk") << "\n";
    for (char **e = environ; *e != nullptr; ++e) {
        if (strchr(*e, '\n') == nullptr) {
            record << "env=" << *e << "\n";
        }
    }
    std::string ctl = lock_path().substr(0, lock_path().size() - 5);
    std::string fds;
    int lock_fds = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (struct dirent *entry = readdir(d)) {
            if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) {
                continue;
            }
            fds += (fds.empty() ? "" : " ") + std::string(entry->d_name);
            char target[4096] = "";
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::string(target).rfind(ctl + "/", 0) == 0) {
                ++lock_fds;
            }
        }
        closedir(d);
    }
    record << "fds=" << fds << "\nlock_fds=" << lock_fds << "\n";
    if (std::ifstream lock{lock_path()}) {
        std::string text((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
        record << "lock=" << text.substr(0, text.find('\n')) << "\nlock_bytes=" << text.size()
               << "\n";
    } else {
        record << "lock=none\n";
    }
    // Written whole, then put in place: a test that sees the file reads all.
    std::ofstream(dir + "/record.new") << record.str();
    rename((dir + "/record.new").c_str(), (dir + "/record").c_str());

    if (getenv("STANDIN_QUIET") == nullptr) {
        fputs("shell ran\n", stderr);
    }
    if (getenv("STANDIN_REPLACE_LOCK") != nullptr && unlink(lock_path().c_str()) == 0) {
        std::ofstream(lock_path()) << "other\n";
    }
    if (const char *seconds = getenv("STANDIN_SLEEP")) {
        std::this_thread::sleep_for(std::chrono::duration<double>(atof(seconds)));
    }
    if (getenv("STANDIN_WAIT") != nullptr) {
        // Bounded, so that a holdshell that wrongly left its shell behind
        // makes a test fail instead of hang.
        for (int i = 0; i < 500 && !exists(dir + "/go"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (const char *sig = getenv("STANDIN_SIGNAL")) {
        kill(getpid(), atoi(sig));
    }
    const char *code = getenv("STANDIN_EXIT");
    return code != nullptr ? atoi(code) : 0;
}
