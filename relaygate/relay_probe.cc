// A stand-in relay program for the tests: it writes what it was started with
// to the file named by PROBE_OUT, one "what=value" line each.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char **environ;

int main(int argc, char **argv) {
    const char *out_path = getenv("PROBE_OUT");
    if (out_path == nullptr) {
        return 3;
    }
    FILE *out = fopen(out_path, "w");
    if (out == nullptr) {
        return 4;
    }
    unsigned pending = alarm(0);
    mode_t mask = umask(0);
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
        }
    }
    status.close();
    fprintf(out, "umask=%03o\n", unsigned(mask));
    fprintf(out, "alarm=%u\n", pending);
    // The descriptors as they were at the exec: not the probe's own.
    int own[2] = {fileno(out), -1};
    DIR *fds = opendir("/proc/self/fd");
    own[1] = dirfd(fds);
    std::string open_fds;
    while (struct dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        int fd = atoi(entry->d_name);
        if (fd == own[0] || fd == own[1]) {
            continue;
        }
        open_fds += (open_fds.empty() ? "" : " ") + std::string(entry->d_name);
    }
    closedir(fds);
    fprintf(out, "fds=%s\n", open_fds.c_str());
    for (int fd = 0; fd <= 2; ++fd) {
        char target[PATH_MAX] = "";
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fprintf(out, "fd%d=%s\n", fd, n > 0 ? target : "(closed)");
    }
    fclose(out);
    return 0;
}
