// SPDX-License-Identifier: ISC
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <regex>
#include <string>
#include <thread>

#include "testing/emulator_faults.h"
#include "testing/examples.h"
#include "testing/failing_close.h"
#include "testing/run.h"

using testing_support::clean_environment;
using testing_support::close_failure;
using testing_support::close_failures;
using testing_support::finish;
using testing_support::run_options;
using testing_support::run_program;
using testing_support::run_result;
using testing_support::start_program;
using testing_support::started;
using testing_support::temp_dir;

namespace {

const std::string dotfold = DOTFOLD_PATH;

run_result run_dotfold(const std::string &input, std::vector<std::string> args = {},
                       const std::string &program = dotfold) {
    run_options options;
    options.argv = {program};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = clean_environment();
    options.env->push_back("CMDNAME=nightly");  // never shown by dotfold's own reports
    options.input = input;
    return run_program(program, options);
}

TEST(Dotfold, Conversions) {
    const struct {
        const char *what;
        std::string in, out;
    } cases[] = {
        {"every name of the field", "<m@x>\t1700000000~-\ta/b/c/12 d/e/34\n",
         "<m@x>\t1700000000~-\ta.b.c/12 d.e/34\n"},
        {"a later name without a slash", "i\td\ta/b/1 c\n", "i\td\ta.b/1 c\n"},
        {"a tab is no separator", "i\td\ta/b/1\tz/2\n", "i\td\ta.b.1\tz/2\n"},
        {"slashes of the first fields", "x/y/z\tp/q\tc/o/7\n", "x/y/z\tp/q\tc.o/7\n"},
        {"a name ending in a slash", "i\td\ta/b/\n", "i\td\ta.b/\n"},
        {"one component", "i\td\tmisc/3\n", "i\td\tmisc/3\n"},
        {"blanks in a row", "i\td\ta/b/1  c/2\n", "i\td\ta.b/1  c/2\n"},
        {"several lines", "i\td\ta/b/1\nj\te\tc/d/e/2 f/3\n", "i\td\ta.b/1\nj\te\tc.d.e/2 f/3\n"},
        {"last line without a newline", "i\td\ta/b/1\nj\te\ta/b/12", "i\td\ta.b/1\nj\te\ta.b/12"},
        {"last line without a newline, two names", "j\te\ta/b/12 c/d/3", "j\te\ta.b/12 c.d/3"},
        {"empty input", "", ""},
        // Fields longer than a word, with separators and slashes at every
        // place within one.
        {"long names", "i\td\tcomp/os/linux/12 misc/test/55 alt/binaries/x/1\n",
         "i\td\tcomp.os.linux/12 misc.test/55 alt.binaries.x/1\n"},
        {"names of one to nine bytes",
         "i\td\ta/1 b/c/2 d/e/f/3 g/h/i/j/4 k/l/m/n/o/5 noslash 12345678/\n",
         "i\td\ta/1 b.c/2 d.e.f/3 g.h.i.j/4 k.l.m.n.o/5 noslash 12345678/\n"},
        {"a tab in a long field", "i\td\tcomp/os/linux/1\tz/2/3 x/y/4\n",
         "i\td\tcomp.os.linux.1\tz.2/3 x.y/4\n"},
        {"slashes only", "i\td\t//////////////// ///\n", "i\td\t.............../ ../\n"},
    };
    for (const auto &c : cases) {
        run_result r = run_dotfold(c.in);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.exit_code(), 0) << c.what;
    }
}

TEST(Dotfold, ArgumentsChangeNothing) {
    run_result r = run_dotfold("i\td\ta/b/1\n", {"-x", "/no/such/file"});
    EXPECT_EQ(r.out, "i\td\ta.b/1\n");
    EXPECT_EQ(r.exit_code(), 0);
}

// Lines of exactly length bytes, newline included, with a short line after each.
TEST(Dotfold, LongLinesWhole) {
    std::string in, out;
    for (size_t length : {88, 89, 90, 289, 290, 2047, 2048, 2049, 10000, 1 << 20}) {
        std::string head = "<id>\t17~-\tcomp/";
        std::string pad(length - head.size() - std::string("/12\n").size(), 'x');
        in += head + pad + "/12\n" + "i\td\ta/b/1\n";
        out += "<id>\t17~-\tcomp." + pad + "/12\n" + "i\td\ta.b/1\n";
    }
    run_result r = run_dotfold(in);
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_TRUE(r.out == out) << "output differs from the expected conversion";
}

TEST(Dotfold, BadNumberOfFields) {
    for (std::string bad : {"one\ttab\n", "no tabs\n", "\n", "last\tline"}) {
        // A line without a newline can only be the last.
        std::string after = bad.back() == '\n' ? "j\te\tc/d/2\n" : "";
        run_result r = run_dotfold("i\td\ta/b/1\n" + bad + after);
        EXPECT_EQ(r.out, "i\td\ta.b/1\n");
        EXPECT_EQ(r.err, "dotfold: bad number of fields in `" + bad + "'\n");
        EXPECT_EQ(r.exit_code(), 1);
    }
}

// A name that ends before any slash of the field was seen.
TEST(Dotfold, ConsistencyStop) {
    const std::regex stop("fold\\.cc:[0-9]+: failed assertion `last != NULL'\n");
    for (std::string bad :
         {"i\td\t\n", "i\td\tnoslash a/b/1\n", "i\td\t a/1\n", "i\td\t", "i\td\tnoslash",
          "i\td\tnoslashatallhere a/b/1\n", "i\td\t12345678 a/b/1\n", "i\td\tnoslashatallhere"}) {
        std::string after = bad.back() == '\n' ? "j\te\tc/d/2\n" : "";
        run_result r = run_dotfold("i\td\ta/b/1\n" + bad + after);
        EXPECT_EQ(r.out, "i\td\ta.b/1\n");
        EXPECT_TRUE(std::regex_match(r.err, stop)) << r.err;
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_FALSE(r.signalled());
    }
}

TEST(Dotfold, FailedWrites) {
    std::string big;
    while (big.size() < (4 << 20)) {
        big += "<id>\t17~-\tcomp/os/linux/1234567 misc/test/55\n";
    }
    for (const std::string &input : {std::string("i\td\ta/b/1\n"), big}) {
        run_options options;
        options.argv = {dotfold};
        options.env = clean_environment();
        options.input = input;
        options.stdout_path = "/dev/full";
        run_result r = run_program(dotfold, options);
        EXPECT_EQ(r.err, "dotfold: fputs failed (No space left on device)\n");
        EXPECT_EQ(r.exit_code(), 1);
    }
}

// Writes that take only part of what they are handed, down to one byte at a
// time: every byte still arrives, in order, and the run succeeds.
TEST(Dotfold, ShortWritesLoseNothing) {
    std::string input, expected;
    for (int i = 0; i < 300; ++i) {
        input += "<" + std::to_string(i) + ">\t17~-\tcomp/os/linux/" + std::to_string(i) + "\n";
        expected += "<" + std::to_string(i) + ">\t17~-\tcomp.os.linux/" + std::to_string(i) + "\n";
    }
    for (const char *most : {"1", "2", "7"}) {
        run_options options;
        options.argv = {DOTFOLD_FAILING_IO_PATH};
        options.env = clean_environment();
        options.env->push_back(std::string("SHORT_WRITES=") + most);
        options.input = input;
        run_result r = run_program(DOTFOLD_FAILING_IO_PATH, options);
        EXPECT_EQ(r.exit_code(), 0) << most << ": " << r.err;
        EXPECT_EQ(r.out, expected) << most;
    }
}

// A write error that only the close of standard output reports fails the
// run as a failed write does; an interrupted close lost nothing, whether it
// closed the descriptor (Linux) or left it open (elsewhere).
TEST(Dotfold, FailedCloseOfTheOutput) {
    for (const close_failure &c : close_failures) {
        run_options options;
        options.argv = {DOTFOLD_FAILING_IO_PATH};
        options.env = clean_environment();
        options.env->push_back(std::string("FAIL_CLOSE=") + c.fail);
        options.input = "i\td\ta/b/1\n";
        run_result r = run_program(options.argv[0], options);
        EXPECT_EQ(r.out, "i\td\ta.b/1\n") << c.fail;
        EXPECT_EQ(r.err, c.error ? std::string("dotfold: fputs failed (") + c.error + ")\n" : "")
            << c.fail;
        EXPECT_EQ(r.exit_code(), c.error ? 1 : 0) << c.fail;
    }
}

// Puts a pipe that does not block on descriptor fd of this process, with a
// helper process at its other end that starts only after a pause: a reader
// or writer meets EAGAIN first.  For standard input the helper writes input,
// for standard output it copies what it reads to the old standard output.
// With until_end, the helper starts only once the program has ended, so that
// the program is sure to meet EAGAIN however slowly it starts (under an
// emulator, say).
void nonblocking_pipe_with_late_peer(int fd, const std::string &input, bool until_end = false) {
    int p[2];
    if (pipe(p) != 0) {
        _exit(99);
    }
    int mine = fd == 0 ? p[0] : p[1], theirs = fd == 0 ? p[1] : p[0];
    pid_t program = getpid();
    if (fork() == 0) {
        close(mine);
        if (until_end) {
            // Bounded, so that a program that never ends does not keep it.
            for (int i = 0; i < 3000 && getppid() == program; ++i) {
                usleep(10000);
            }
        } else {
            usleep(200000);
        }
        if (fd == 0) {
            for (size_t done = 0; done < input.size();) {
                ssize_t n = write(theirs, input.data() + done, input.size() - done);
                if (n <= 0) {
                    _exit(1);
                }
                done += size_t(n);
            }
        } else {
            char buffer[65536];
            for (ssize_t n; (n = read(theirs, buffer, sizeof buffer)) > 0;) {
                if (write(1, buffer, size_t(n)) != n) {
                    _exit(1);
                }
            }
        }
        _exit(0);
    }
    close(theirs);
    fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
    dup2(mine, fd);
    close(mine);
}

// A caller may hand over descriptors that do not block (or set them so
// later, sharing them): dotfold waits for them instead of failing.
TEST(Dotfold, NonBlockingDescriptors) {
    std::string in, out;
    while (in.size() < (3 << 20)) {
        in += "<id>\t17~-\tcomp/os/linux/1234567 misc/test/55\n";
        out += "<id>\t17~-\tcomp.os.linux/1234567 misc.test/55\n";
    }
    for (int fd : {0, 1}) {
        run_options options;
        options.argv = {dotfold};
        options.env = clean_environment();
        if (fd == 1) {
            options.input = in;
        }
        options.before_exec = [fd, &in] { nonblocking_pipe_with_late_peer(fd, in); };
        run_result r = run_program(dotfold, options);
        EXPECT_EQ(r.err, "") << fd;
        EXPECT_EQ(r.exit_code(), 0) << fd;
        EXPECT_TRUE(r.out == out) << fd << ": " << r.out.size() << " bytes";
    }
}

// A wait for a descriptor that does not block, which fails for another
// reason than a signal, stops the run instead of spinning.
TEST(Dotfold, FailedWaitForADescriptor) {
    std::string big;
    while (big.size() < (1 << 20)) {
        big += "<id>\t17~-\tcomp/os/linux/1234567 misc/test/55\n";
    }
    const struct {
        int fd;
        const char *name;
    } cases[] = {{0, "standard input"}, {1, "standard output"}};
    for (const auto &c : cases) {
        run_options options;
        options.argv = {DOTFOLD_FAILING_IO_PATH};
        options.env = clean_environment();
        options.env->push_back("FAIL_POLL=1");
        if (c.fd == 1) {
            options.input = big;
        }
        int fd = c.fd;
        options.before_exec = [fd, &big] { nonblocking_pipe_with_late_peer(fd, big, true); };
        run_result r = run_program(options.argv[0], options);
        EXPECT_EQ(r.err,
                  std::string("dotfold: can't wait for ") + c.name + " (Cannot allocate memory)\n");
        EXPECT_EQ(r.exit_code(), 1);
    }
}

TEST(Dotfold, UnreadableInput) {
    temp_dir dir;
    run_options options;
    options.argv = {dotfold};
    options.env = clean_environment();
    options.stdin_path = dir.path();
    run_result r = run_program(dotfold, options);
    EXPECT_EQ(r.err, "dotfold: can't read standard input (Is a directory)\n");
    EXPECT_EQ(r.exit_code(), 1);
}

// A NUL byte drops the rest of its line, never the newline: history
// records do not merge.
TEST(Dotfold, NulByteKeepsTheLinesApart) {
    run_result r = run_dotfold(std::string("a\tb\tx/y/1\0junk\nc\td\tp/q/2\n", 25));
    EXPECT_EQ(r.out, "a\tb\tx.y/1\nc\td\tp.q/2\n");
    EXPECT_EQ(r.exit_code(), 0);
}

// A line too long for the reader's buffer limit (lowered in this build of
// the program) stops the run after every earlier line.
TEST(Dotfold, LineTooLong) {
    std::string too_long = "i\td\t" + std::string(2000, 'x') + "/1\n";
    run_result r =
        run_dotfold("i\td\ta/b/1\n" + too_long + "j\te\tc/d/2\n", {}, DOTFOLD_LIMITED_PATH);
    EXPECT_EQ(r.out, "i\td\ta.b/1\n");
    EXPECT_EQ(r.err, "nightly:dotfold: input line too long\n");
    EXPECT_EQ(r.exit_code(), 1);
}

// A name's tail from its last slash on is held back until the name ends:
// past the bound the run stops, after the part of the line that was decided
// (a line longer than the hold goes out as it is decided).
TEST(Dotfold, HeldTailPastTheBound) {
    std::string names;
    for (int i = 0; i < 600000; ++i) {
        names += "a/b ";
    }
    std::string converted = "i\td\t";
    for (int i = 0; i < 600000; ++i) {
        converted += "a/b ";
    }
    std::string tail = "c/" + std::string(1500, 'x');
    run_result r =
        run_dotfold("i\td\ta/b/1\ni\td\t" + names + tail + "\n", {}, DOTFOLD_LIMITED_PATH);
    EXPECT_EQ(r.err, "nightly:dotfold: input line too long\n");
    EXPECT_EQ(r.exit_code(), 1);
    // The earlier line, then the long line up to the tail.
    EXPECT_TRUE(r.out.size() > (1 << 20) && r.out.size() <= 10 + converted.size() + 1)
        << r.out.size();
    EXPECT_TRUE((std::string("i\td\ta.b/1\n") + converted).compare(0, r.out.size(), r.out) == 0);
}

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

// Long lines that are decided go out as they are read: under an
// address-space limit of half a line, both shapes convert.
TEST(Dotfold, LongLinesStreamInLittleMemory) {
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit";
#endif
    constexpr size_t line_size = 64 << 20;
    const struct {
        const char *what;
        std::string unit, converted;
    } shapes[] = {
        {"many short names", "ab/c ", "ab/c "},
        {"one name of many slashes", "a/", "a."},
    };
    for (const auto &shape : shapes) {
        temp_dir dir;
        std::string in = "i\td\t", out = "i\td\t";
        in.reserve(line_size + 16);
        out.reserve(line_size + 16);
        while (in.size() < line_size) {
            in += shape.unit;
            out += shape.converted;
        }
        in += "z/1\n";
        out += "z/1\n";
        testing_support::write_file(dir / "in", in);
        in.clear();
        run_options options;
        options.argv = {dotfold};
        options.env = clean_environment();
        options.stdin_path = dir / "in";
        options.before_exec = [] {
            struct rlimit limit = {line_size / 2, line_size / 2};
            setrlimit(RLIMIT_AS, &limit);
        };
        run_result r = run_program(dotfold, options);
        EXPECT_EQ(r.err, "") << shape.what;
        EXPECT_EQ(r.exit_code(), 0) << shape.what;
        EXPECT_TRUE(r.out == out) << shape.what << ": " << r.out.size() << " bytes";
    }
}

// Short of memory, the run stops with one line and status 1; a bad line is
// quoted from where it is held, without a copy of it.
TEST(Dotfold, ShortOfMemory) {
    SKIP_ON_EMULATOR_FAULT("memory-limits");
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer needs more memory than the limits";
#endif
#ifdef NEWS_COVERAGE
    GTEST_SKIP()
        << "the coverage counters are written at exit with memory the limits leave none of";
#endif
    temp_dir dir;
    std::string bad(48 << 20, 'x');
    bad += '\n';
    testing_support::write_file(dir / "bad", bad);
    testing_support::write_file(dir / "good", "i\td\ta/b/1\n");
    const struct {
        const char *what;
        int resource;
        rlim_t limit;
        std::string input, err;
    } cases[] = {
        {"a data limit below the first buffer", RLIMIT_DATA, 200 << 10, "good",
         "dotfold: out of memory (Cannot allocate memory)\n"},
        {"a bad line of half the address space", RLIMIT_AS, 96 << 20, "bad",
         "dotfold: bad number of fields in `" + bad + "'\n"},
    };
    for (const auto &c : cases) {
        run_options options;
        options.argv = {dotfold};
        options.env = clean_environment();
        options.stdin_path = dir / c.input;
        options.before_exec = [&c] {
            struct rlimit limit = {c.limit, c.limit};
            setrlimit(c.resource, &limit);
        };
        run_result r = run_program(dotfold, options);
        EXPECT_TRUE(r.err == c.err) << c.what << ": " << r.err.substr(0, 100);
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.exit_code(), 1) << c.what;
    }
}

// Output goes out in writes no larger than the pipe it goes to, also when
// the pipe cannot be enlarged (the test build ends with status 99 on a
// larger write).
TEST(Dotfold, WritesNeverLargerThanThePipe) {
    std::string in, out;
    while (in.size() < (8 << 20)) {
        in += "<id@host>\t1700000000~-\tcomp/os/linux/12 news/software/b/345\n";
        out += "<id@host>\t1700000000~-\tcomp.os.linux/12 news.software.b/345\n";
    }
    // Enlarged; kept at its size, which the system tells; of a size not told.
    for (const char *refused : {"", "set", "all"}) {
        run_options options;
        options.argv = {DOTFOLD_FAILING_IO_PATH};
        options.env = clean_environment();
        options.env->push_back("CHECK_PIPE_WRITES=1");
        if (*refused != '\0') {
            options.env->push_back(std::string("FAIL_PIPE_SIZE=") + refused);
        }
        options.input = in;
        run_result r = run_program(DOTFOLD_FAILING_IO_PATH, options);
        EXPECT_EQ(r.err, "") << refused;
        EXPECT_EQ(r.exit_code(), 0) << refused;
        EXPECT_TRUE(r.out == out) << refused;
    }
}

// A read that fails in the middle of a line (in a build of dotfold whose
// read fails after FAIL_READ_AFTER bytes), after lines around the sizes
// where buffers grow: status 1, the message, and exactly the earlier lines
// converted.
TEST(Dotfold, ReadErrorInTheMiddleOfALine) {
    for (size_t earlier : {20, 89, 290, 3000, 70000}) {
        for (size_t partial : {0, 1, 280, 2100}) {
            std::string head = "<id>\t17~-\tcomp/";
            std::string line = head + std::string(earlier - head.size() - 4, 'x') + "/12\n";
            std::string converted = "<id>\t17~-\tcomp." + line.substr(head.size());
            std::string input = line + line + "i\td\tp/q/" + std::string(partial, 'p');
            size_t fail_after = 2 * line.size() + partial;
            run_options options;
            options.argv = {DOTFOLD_FAILING_IO_PATH};
            options.env = clean_environment();
            options.env->push_back("FAIL_READ_AFTER=" + std::to_string(fail_after));
            options.input = input;
            run_result r = run_program(DOTFOLD_FAILING_IO_PATH, options);
            std::string what = std::to_string(earlier) + " then " + std::to_string(partial);
            EXPECT_TRUE(r.out == converted + converted) << what << ": " << r.out.size();
            EXPECT_EQ(r.err, "dotfold: can't read standard input (Input/output error)\n") << what;
            EXPECT_EQ(r.exit_code(), 1) << what;
        }
    }
}

// A line longer than 1 MiB goes out as it is decided, before its newline
// comes: dotfold does not hold it whole.
TEST(Dotfold, LineLongerThanTheHoldGoesOutBeforeItEnds) {
    temp_dir dir;
    std::string fifo = dir / "in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_options options;
    options.argv = {dotfold};
    options.env = clean_environment();
    options.stdin_path = fifo;
    // Open before the start, which opens the other end: the test's end
    // reads and writes, so that neither open waits for the other.
    int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    started process = start_program(dotfold, options);
    std::string start = "i\td\t", names;
    while (names.size() <= (1u << 20)) {
        names += "a/";
    }
    std::string line = start + names + "z";
    // Written meanwhile: the output is read as it comes.
    std::thread writer([&] {
        for (size_t at = 0; at < line.size();) {
            ssize_t n = write(input, line.data() + at, line.size() - at);
            if (n <= 0) {
                return;
            }
            at += size_t(n);
        }
    });
    std::string seen;
    EXPECT_TRUE(testing_support::read_until_seen(process.out_fd, seen, "i\td\ta.a.a.a", 20000))
        << seen.size() << " bytes before the newline";
    writer.join();
    ASSERT_EQ(write(input, "\n", 1), 1);
    close(input);
    run_result r = finish(process);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string converted = names;
    std::replace(converted.begin(), converted.end(), '/', '.');
    converted.back() = '/';
    EXPECT_TRUE(seen + r.out == start + converted + "z\n") << (seen + r.out).size();
}

// On a terminal each converted line shows before the input ends.
TEST(Dotfold, TerminalSeesEachLineAtOnce) {
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        testing_support::exec_program(dotfold, {dotfold}, environ);
    }
    ASSERT_EQ(write(master, "i\td\ta/b/1\n", 10), 10);
    std::string screen;
    EXPECT_TRUE(testing_support::read_until_seen(master, screen, "a.b/1", 10000)) << screen;
    ASSERT_EQ(write(master, "\x04", 1), 1);  // end of input
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The examples of README.md and dotfold.1, run as printed.
TEST(DotfoldExamples, AsPrinted) {
    std::string dir = dotfold.substr(0, dotfold.rfind('/'));
    std::vector<std::string> examples = testing_support::document_examples(
        NEWS_SOURCE_DIR, "dotfold", dotfold.substr(0, dotfold.rfind('/')) + "/dotfold.1");
    ASSERT_EQ(examples.size(), 2u);
    for (const std::string &example : examples) {
        EXPECT_EQ(
            testing_support::run_transcript(example, testing_support::example_environment(dir)),
            example);
    }
}

}  // namespace
