// SPDX-License-Identifier: ISC
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "fitcount/fits.h"
#include "testing/examples.h"
#include "testing/failing_close.h"
#include "testing/run.h"

using testing_support::clean_environment;
using testing_support::close_failure;
using testing_support::close_failures;
using testing_support::run_in_child;
using testing_support::run_options;
using testing_support::run_program;
using testing_support::run_result;
using testing_support::temp_dir;
using testing_support::write_file;

namespace {

const std::string fitcount = FITCOUNT_PATH;

run_result run_fitcount(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    run_options options;
    options.argv = {fitcount};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = clean_environment();
    options.env->insert(options.env->end(), extra_env.begin(), extra_env.end());
    return run_program(fitcount, options);
}

const std::string usage =
    "usage: " + fitcount + " [-e estsize]filesize fileonfs wantspace wantinodes\n";

TEST(FitcountUsage, Table) {
    const struct {
        std::vector<std::string> args;
        bool getopt_reports;  // getopt's own line comes first
    } cases[] = {
        {{}, false},
        {{"1", "/", "2"}, false},
        {{"1", "/", "2", "3", "4"}, false},
        {{"abc", "/", "2", "3"}, false},
        {{"1", "/", "x", "3"}, false},
        {{"1", "/", "2", "3z"}, false},
        {{"-d", "1", "/", "2", " 3"}, false},
        {{"-z", "1", "/", "2", "3"}, true},
        {{"1", "/", "2", "3", "-e"}, true},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) {
            shown += " '" + a + "'";
        }
        SCOPED_TRACE("fitcount" + shown);
        run_result r = run_fitcount(c.args);
        EXPECT_EQ(r.exit_code(), 2);
        EXPECT_EQ(r.out, "");
        if (c.getopt_reports) {
            ASSERT_GT(r.err.size(), usage.size());
            EXPECT_EQ(r.err.substr(0, fitcount.size() + 1), fitcount + ":");
            EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
        } else {
            EXPECT_EQ(r.err, usage);
        }
    }
}

TEST(FitcountStatfs, MissingPath) {
    temp_dir dir;
    std::string missing = dir / "no/such";
    for (bool with_cmdname : {false, true}) {
        for (const char *debug : {"-e5", "-d"}) {
            std::vector<std::string> env;
            if (with_cmdname) {
                env.push_back("CMDNAME=nightly");
            }
            run_result r = run_fitcount({debug, "100", missing, "1", "1"}, env);
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string(with_cmdname ? "nightly:" : "") + fitcount +
                                 ": cannot do statfs(" + missing +
                                 ") (No such file or directory)\n");
        }
    }
}

// The path operand is never tested for looking numeric.
TEST(FitcountStatfs, PathIsNotANumber) {
    run_result r = run_fitcount({"1", "not a number", "2", "3"});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_NE(r.err.find("cannot do statfs(not a number)"), std::string::npos);
}

// Status 0 means the count was printed: a standard output that takes
// nothing fails the run with one line.
// A write error that only the close reports fails the run; an interrupted
// close lost nothing, whether it closed the descriptor (Linux) or left it
// open (elsewhere).
TEST(FitcountOutput, FailedCloseOfTheOutput) {
    const std::string program = FITCOUNT_FAILING_CLOSE_PATH;
    for (const close_failure &c : close_failures) {
        run_options options;
        options.argv = {program, "2048", "/", "1", "1"};
        options.env = clean_environment();
        options.env->push_back(std::string("FAIL_CLOSE=") + c.fail);
        run_result r = run_program(program, options);
        EXPECT_EQ(r.err,
                  c.error ? program + ": can't write standard output (" + c.error + ")\n" : "")
            << c.fail;
        EXPECT_EQ(r.exit_code(), c.error ? 1 : 0) << c.fail;
        EXPECT_FALSE(r.out.empty()) << c.fail;
    }
}

TEST(FitcountOutput, UnwritableStandardOutput) {
    const struct {
        const char *what;
        std::string stdout_path;
        std::function<void()> before_exec;
        const char *error;
    } cases[] = {
        {"a full disk", "/dev/full", nullptr, "No space left on device"},
        {"closed", "", [] { close(1); }, "Bad file descriptor"},
    };
    for (const auto &c : cases) {
        for (bool with_cmdname : {false, true}) {
            run_options options;
            options.argv = {fitcount, "-d", "2048", "/", "1", "1"};
            options.env = clean_environment();
            if (with_cmdname) {
                options.env->push_back("CMDNAME=nightly");
            }
            options.stdout_path = c.stdout_path;
            options.before_exec = c.before_exec;
            run_result r = run_program(fitcount, options);
            EXPECT_EQ(r.exit_code(), 1) << c.what;
            std::string message = std::string(with_cmdname ? "nightly:" : "") + fitcount +
                                  ": can't write standard output (" + c.error + ")\n";
            // The debug line comes first and stays unchecked.
            ASSERT_GT(r.err.size(), message.size()) << c.what;
            EXPECT_EQ(r.err.substr(0, 6), "bsize ") << c.what;
            EXPECT_EQ(r.err.substr(r.err.size() - message.size()), message) << c.what;
        }
    }
}

// A file system of the test's own, which nothing else writes to: a small
// tmpfs at dir in a mount namespace of the calling process's own (a user
// namespace's where it is not root).  False where none can be made.
bool mount_private_file_system(const std::string &dir) {
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return false;
        }
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,nr_inodes=500") == 0;
}

// On a real file system the count is the one the -d figures give, and the
// same without -d.  The runs share a file system that nothing else writes
// to, so that its figures cannot change between them.
TEST(FitcountRealFileSystem, CountMatchesDebugFigures) {
    temp_dir dir;
    const struct {
        std::vector<std::string> args;
        figure filesize, wantspace, wantinodes, estsize;
    } cases[] = {
        {{"-d", "4096", dir.path(), "100", "100"}, 4096, 100, 100, 1000000000},
        {{"-d", "-e", "1000", "1e6", dir.path(), "12.7", "1e3"}, 1000000, 12, 1, 1000},
        {{"-d", "-d", "", dir.path(), "0", "0"}, 0, 0, 0, 1000000000},
        {{"-d", "1000", dir.path(), "0", "0"}, 1000, 0, 0, 1000000000},
        // The space and the inodes kept apart: each reserve from its own operand.
        {{"-d", "4096", dir.path(), "400", "10"}, 4096, 400, 10, 1000000000},
        // A charge of -1 inodes a file (a filesize of minus the default
        // estsize) is no charge: only the default itself gives that.
        {{"-d", "--", "-1e9", dir.path(), "0", "0"}, -1000000000, 0, 0, 1000000000},
    };
    // In a child with the file system: for each case, the -d run's status,
    // figures and count, and the same of the run without -d, apart by "|".
    std::string seen_file = dir / "seen";
    run_result child = run_in_child([&] {
        if (!mount_private_file_system(dir.path())) {
            _exit(77);
        }
        std::string seen;
        for (const auto &c : cases) {
            run_result r = run_fitcount(c.args);
            std::vector<std::string> quiet;
            for (const std::string &a : c.args) {
                if (a != "-d") {
                    quiet.push_back(a);
                }
            }
            run_result q = run_fitcount(quiet);
            seen += std::to_string(r.exit_code()) + "|" + r.err + "|" + r.out + "|" +
                    std::to_string(q.exit_code()) + "|" + q.err + "|" + q.out + "\x1e";
        }
        fputs(seen.c_str(), stdout);
    });
    if (child.exit_code() == 77) {
        GTEST_SKIP() << "no private mount namespace here for a file system of the test's own";
    }
    ASSERT_EQ(child.exit_code(), 0) << child.err;
    std::istringstream lines(child.out);
    for (const auto &c : cases) {
        std::string debug_status, debug_err, debug_out, quiet_status, quiet_err, quiet_out;
        ASSERT_TRUE(std::getline(lines, debug_status, '|') && std::getline(lines, debug_err, '|') &&
                    std::getline(lines, debug_out, '|') && std::getline(lines, quiet_status, '|') &&
                    std::getline(lines, quiet_err, '|') && std::getline(lines, quiet_out, '\x1e'));
        EXPECT_EQ(debug_status, "0") << debug_err;
        fs_figures figures{};
        long long block_size, avail, free_inodes;
        ASSERT_EQ(sscanf(debug_err.c_str(), "bsize %lld, avail %lld, inodes %lld\n", &block_size,
                         &avail, &free_inodes),
                  3)
            << debug_err;
        figures.block_size = block_size;
        figures.avail = avail;
        figures.free_inodes = free_inodes;
        figures.total_inodes = 500;
        figure expected = fits_within(figures, c.filesize, c.wantspace, c.wantinodes, c.estsize);
        EXPECT_EQ(debug_out, std::to_string(expected) + "\n");
        // Without -d the same count comes out and nothing goes to standard error.
        EXPECT_EQ(quiet_status, "0");
        EXPECT_EQ(quiet_err, "");
        EXPECT_EQ(quiet_out, debug_out);
    }
}

// The examples of README.md and fitcount.1, run as printed on the file
// system they describe: 960 free blocks of 4096 bytes and 300 free inodes,
// a tmpfs at /var/spool/news in a mount namespace of the example's own (over
// a tmpfs at /var/spool, so that nothing outside changes).
TEST(FitcountExamples, AsPrinted) {
    std::vector<std::string> examples = testing_support::document_examples(
        NEWS_SOURCE_DIR, "fitcount", fitcount.substr(0, fitcount.rfind('/')) + "/fitcount.1");
    ASSERT_EQ(examples.size(), 2u);
    if (sysconf(_SC_PAGESIZE) != 4096) {
        GTEST_SKIP() << "the example's tmpfs needs 4096-byte pages for its block size";
    }
    std::string dir = fitcount.substr(0, fitcount.rfind('/'));
    temp_dir spare;
    for (const std::string &example : examples) {
        std::string screen = testing_support::run_transcript(
            example, testing_support::example_environment(dir), [&spare] {
                if (!mount_private_file_system(spare.path()) ||
                    mount("tmpfs", "/var/spool", "tmpfs", 0, nullptr) != 0 ||
                    mkdir("/var/spool/news", 0755) != 0 ||
                    mount("tmpfs", "/var/spool/news", "tmpfs", 0, "size=3840k,nr_inodes=301") !=
                        0) {
                    _exit(77);
                }
            });
        // The shell never started: the file system could not be made.
        if (screen.empty()) {
            GTEST_SKIP() << "no private mount namespace here for the example's file system";
        }
        EXPECT_EQ(screen, example);
    }
}

}  // namespace
