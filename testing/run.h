// SPDX-License-Identifier: ISC
// Helpers for tests that run a program, or a piece of code, in a process of
// its own and look at what it wrote and how it ended.
#ifndef TESTING_RUN_H
#define TESTING_RUN_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct run_options {
    // The argument vector, argv[0] included.  Empty means a truly empty vector.
    std::vector<std::string> argv;
    // The whole environment; unset means the test's own environment.
    std::optional<std::vector<std::string>> env;
    // Standard input: this text, or the file stdin_path when that is set.
    std::string input;
    std::string stdin_path;
    // Standard output goes to this file instead of being captured.
    std::string stdout_path;
    // Runs in the child just before the exec (after the redirections).
    std::function<void()> before_exec;
};

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // the raw wait status

    bool exited() const;
    int exit_code() const;  // -1 unless the process exited
    bool signalled() const;
    int signal() const;  // 0 unless the process was killed by a signal
};

// A program started but not yet waited for.
struct started {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// Whether the tests run under user-mode emulation.
bool emulated();
// The path to exec and the argument vector that start program path with
// argv: under emulation a program built for the target starts through the
// emulator, with argv[0] passed on; anything else starts as it is.
struct command {
    std::string path;
    std::vector<std::string> argv;
};
command command_for(const std::string &path, const std::vector<std::string> &argv);
// Execs program path with argv (through the emulator where command_for
// says) and the environment envp; exits with status 126 when that fails.
[[noreturn]] void exec_program(const std::string &path, const std::vector<std::string> &argv,
                               char *const envp[]);

started start_program(const std::string &path, const run_options &options);
// Reads the rest of both outputs, then waits for the process.
run_result finish(started &process);
run_result run_program(const std::string &path, const run_options &options);

// Runs body in a forked child with its standard output and error captured, so
// that process-wide state (the configuration, the lock flags, the line reader)
// starts fresh.  The child exits with status 0 when body returns.
run_result run_in_child(const std::function<void()> &body);
// The same, without waiting: finish() collects the outcome.
started start_in_child(const std::function<void()> &body);

// The environment of this process less the variables the programs read, as a
// base for the env of run_options.
std::vector<std::string> clean_environment();

// A directory of its own for a test, removed with everything in it.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const {
        return path_;
    }
    std::string operator/(const std::string &name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text, int mode = 0644);
bool exists(const std::string &path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &path);
// Waits (polling) until the file exists; false when timeout_ms passed first.
bool wait_for_file(const std::string &path, int timeout_ms);
// Reads fd (a terminal's master side, say) into seen until seen holds wanted;
// false when the end came or timeout_ms passed first.
bool read_until_seen(int fd, std::string &seen, const std::string &wanted, int timeout_ms);

}  // namespace testing_support

#endif
