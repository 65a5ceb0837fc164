// SPDX-License-Identifier: ISC
#include "testing/run.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/config.h"

// Runs programs and functions in child processes with their output captured, and gives tests small
// helpers for files, environments and waiting. A start function makes two pipes, forks and returns
// the pid with the read ends; finish drains both pipes, reaps the child and clears that record, so
// each started process is finished once. Program starts go through command_for, which in an
// emulator build puts the emulator in front of programs for the test's own machine and leaves
// others alone. Failures while starting throw in the parent, while a failed exec ends the child
// with status 126.
extern char **environ;

namespace testing_support {

bool run_result::exited() const {
    return WIFEXITED(status);
}

int run_result::exit_code() const {
    // -1 lies outside the range 0 to 255 of real statuses, so a death by signal matches no
    // expected code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run_result::signalled() const {
    return WIFSIGNALED(status);
}

int run_result::signal() const {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

namespace {

[[noreturn]] void fail(const std::string &what) {
    // Reads errno, so it must be called before anything else can change it.
    throw std::runtime_error(what + ": " + strerror(errno));
}

void make_pipe(int fds[2]) {
    // Close-on-exec keeps stray copies of the write ends out of started programs; such a copy
    // would delay the end of file that finish waits for.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe");
    }
}

// In the child: put fd on target, or leave target alone when fd is target.
void move_to(int fd, int target) {
    if (fd != target) {
        dup2(fd, target);
    }
}

// Nothing buffered in this process is written twice.
pid_t fork_flushed() {
    // A child from start_in_child leaves by exit, which would write its copy of these buffers
    // again.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    return pid;
}

// The directory for temporaries: TMPDIR when set, else /tmp.
std::string temporary_directory() {
    const char *base = getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// Input goes through a file and not a pipe, so text of any length can be given without a writer
// that runs while the output is drained. The caller removes the file.
std::string input_file(const std::string &text) {
    std::string name = temporary_directory() + "/run-input-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0) {
        fail("mkstemp");
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            fail("write");
        }
        done += n;
    }
    close(fd);
    return name;
}

}  // namespace

bool emulated() {
#ifdef NEWS_TEST_EMULATOR
    return true;
#else
    return false;
#endif
}

#ifdef NEWS_TEST_EMULATOR
namespace {

// The machine an ELF file is built for, or -1 when it is not one.
int elf_machine(const std::string &path) {
    // 20 bytes reach just past e_machine, at offsets 18 and 19. Bytes 183 and 0 there give 183 in
    // a little-endian file; a big-endian one holds them as 0 and 183. A shorter file counts as not
    // ELF.
    unsigned char header[20];
    std::ifstream file(path, std::ios::binary);
    if (!file.read(reinterpret_cast<char *>(header), sizeof header) ||
        memcmp(header, "\177ELF", 4) != 0) {
        return -1;
    }
    // e_machine is a half word in the file's own byte order (EI_DATA).
    return header[5] == 2 ? header[18] << 8 | header[19] : header[19] << 8 | header[18];
}

}  // namespace
#endif

command command_for(const std::string &path, const std::vector<std::string> &argv) {
#ifdef NEWS_TEST_EMULATOR
    // The emulator shows the test its own program as /proc/self/exe.
    static const int target = elf_machine("/proc/self/exe");
    // Without the test for -1, an unreadable own program would match every script, since those
    // give -1 too.
    if (target != -1 && elf_machine(path) == target) {
        command emulated_command{NEWS_TEST_EMULATOR, {NEWS_TEST_EMULATOR}};
        std::vector<std::string> &args = emulated_command.argv;
        // With root /r, path /b/ab and argv ab, -x, the emulator E gets: E -L /r -0 ab /b/ab -x.
        if (*NEWS_TEST_EMULATOR_ROOT != '\0') {
            args.insert(args.end(), {"-L", NEWS_TEST_EMULATOR_ROOT});
        }
        // An empty argv has no name to pass on, and argv.begin() + 1 below would be out of range.
        if (!argv.empty()) {
            args.insert(args.end(), {"-0", argv[0]});
        }
        args.push_back(path);
        if (!argv.empty()) {
            args.insert(args.end(), argv.begin() + 1, argv.end());
        }
        return emulated_command;
    }
#endif
    return command{path, argv};
}

// Does not return: it replaces the calling process or ends it with 126. The argument pointers
// refer to strings of started_command, which stays alive until execve.
void exec_program(const std::string &path, const std::vector<std::string> &argv,
                  char *const envp[]) {
    const command started_command = command_for(path, argv);
    std::vector<char *> args;
    for (const std::string &arg : started_command.argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    execve(started_command.path.c_str(), args.data(), envp);
    _exit(126);
}

started start_program(const std::string &path, const run_options &options) {
    int out[2], err[2];
    make_pipe(out);
    make_pipe(err);

    std::string input_path = options.stdin_path;
    bool temporary_input = input_path.empty();
    if (temporary_input) {
        input_path = input_file(options.input);
    }
    int in = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fail("open " + input_path);
    }
    if (temporary_input) {
        // The open descriptor keeps the text readable, and no file is left behind however the test
        // ends.
        unlink(input_path.c_str());
    }
    // With a stdout_path the pipe stays unused: its write ends close in the parent and at exec, so
    // finish reads an empty out.
    int out_target = out[1];
    if (!options.stdout_path.empty()) {
        out_target =
            open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_target < 0) {
            fail("open " + options.stdout_path);
        }
    }

    const command started_command = command_for(path, options.argv);
    std::vector<char *> argv;
    for (const std::string &arg : started_command.argv) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    // A set but empty env gives the program an empty environment; an unset one passes on the
    // test's own.
    if (options.env) {
        for (const std::string &entry : *options.env) {
            envp.push_back(const_cast<char *>(entry.c_str()));
        }
        envp.push_back(nullptr);
    }

    pid_t pid = fork_flushed();
    if (pid == 0) {
        // Descriptors 0 to 2 of the child, without clobbering a source that
        // happens to sit on one of those numbers.
        int fds[3] = {fcntl(in, F_DUPFD_CLOEXEC, 10), fcntl(out_target, F_DUPFD_CLOEXEC, 10),
                      fcntl(err[1], F_DUPFD_CLOEXEC, 10)};
        // If err[1] were descriptor 0, placing the input there first would destroy it; the copies
        // from 10 up rule that out. dup2 leaves 0 to 2 without close-on-exec, so they survive the
        // exec while the copies close.
        for (int target = 0; target < 3; ++target) {
            move_to(fds[target], target);
        }
        // Runs with the descriptors in place, so what it prints is captured, and its changes stay
        // in the child.
        if (options.before_exec) {
            options.before_exec();
        }
        execve(started_command.path.c_str(), argv.data(), options.env ? envp.data() : environ);
        fprintf(stderr, "run_program: exec %s: %s\n", path.c_str(), strerror(errno));
        _exit(126);
    }
    // The parent must give up its write ends, or finish would never see the pipes end.
    close(in);
    close(out[1]);
    close(err[1]);
    if (out_target != out[1]) {
        close(out_target);
    }
    return started{pid, out[0], err[0]};
}

// Reads both pipes as data comes, since a child that fills one while the other is being drained
// would block for good. It returns only when every holder of the write ends has closed them,
// including processes that the child left running.
run_result finish(started &process) {
    run_result result;
    struct pollfd fds[2] = {{process.out_fd, POLLIN, 0}, {process.err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can be drained alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    while (waitpid(process.pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    process = started{};
    return result;
}

run_result run_program(const std::string &path, const run_options &options) {
    started process = start_program(path, options);
    return finish(process);
}

run_result run_in_child(const std::function<void()> &body) {
    started process = start_in_child(body);
    return finish(process);
}

started start_in_child(const std::function<void()> &body) {
    int out[2], err[2];
    make_pipe(out);
    make_pipe(err);
    pid_t pid = fork_flushed();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Not an error number the test process was left with.
        errno = 0;
        body();
        // exit and not _exit, so that output body left in stdio buffers still reaches the pipes.
        exit(0);
    }
    close(out[1]);
    close(err[1]);
    return started{pid, out[0], err[0]};
}

std::vector<std::string> clean_environment() {
    std::vector<std::string> dropped = {"CMDNAME", "SHELL", "PS1", "prompt", "ENV", "BASH_ENV"};
    for (const news_variable &variable : news_variables) {
        dropped.push_back(variable.name);
    }
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool keep = true;
        for (const std::string &name : dropped) {
            // The = must follow directly: ENV drops ENV=x but keeps ENVIRON=x.
            if (strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=') {
                keep = false;
            }
        }
        if (keep) {
            env.push_back(*entry);
        }
    }
    return env;
}

temp_dir::temp_dir() {
    std::string templ = temporary_directory() + "/newstest-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        fail("mkdtemp");
    }
    path_ = templ;
}

// Errors are ignored because a destructor must not throw. Only the top directory gets its
// permissions back, not those below it.
temp_dir::~temp_dir() {
    std::error_code ignored;
    // A test may leave a directory without write permission behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        fail("open " + path);
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            fail("write " + path);
        }
        done += n;
    }
    close(fd);
    // The umask narrows the mode given to open, and an existing file keeps its old one. With umask
    // 077, 0755 would become 0700 without this call.
    chmod(path.c_str(), mode);
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link exists.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(path, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists. A directory that
    // cannot be read gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

// Shows only that the name is there; its writer may not have finished. A file already present is
// found even with a timeout of 0.
bool wait_for_file(const std::string &path, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Searches all of seen, so text split over two reads is found. Text from earlier calls counts too:
// to wait for a second occurrence, the caller clears seen first.
bool read_until_seen(int fd, std::string &seen, const std::string &wanted, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[512];
            ssize_t n = read(fd, buffer, sizeof buffer);
            // End of file or a read error gives up at once instead of waiting out the timeout.
            if (n <= 0) {
                return false;
            }
            seen.append(buffer, size_t(n));
        }
    }
    return seen.find(wanted) != std::string::npos;
}

}  // namespace testing_support
