// SPDX-License-Identifier: ISC
// relaygate as any user can run it: the caller's identity kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "relaygate/relaygate_fixture.h"
#include "support/news_defaults.h"

using namespace relaygate_testing;

namespace {

std::string ids(uid_t real, uid_t effective) {
    return std::to_string(real) + " " + std::to_string(effective);
}

TEST(Relaygate, OverriddenConfigurationKeepsCallerAndEnvironment) {
    SKIP_ON_EMULATOR_FAULT("duplicate-environment");
    fixture f;
    run_options s =
        f.overridden({"CMDNAME=nightly", "NEWSCTL=/elsewhere/ctl", "NEWSUMASK=022",
                      "ENV=/home/u/.shrc", "BASH_ENV=/home/u/.bashrc", "PATH=/evil", "IFS=x",
                      "NEWSPERMS=forged", "NEWSPERMS=again", "OTHER=1", "EMPTY="});
    // A name given twice is passed on twice, but PATH, IFS and NEWSPERMS
    // come out once, with their fixed values.
    s.env->push_back("OTHER=2");
    s.argv = {"ingest-news", "-x", "two words", ""};
    run_result r = run_program(relaygate, s);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    record seen = f.seen();
    EXPECT_EQ(seen.args, s.argv);
    EXPECT_EQ(seen.values["uid"], ids(getuid(), getuid()));
    EXPECT_EQ(seen.values["gid"], ids(getgid(), getgid()));

    // The caller's environment with PATH and IFS replaced and NEWSPERMS empty.
    std::vector<std::string> expected;
    for (const std::string &e : *s.env) {
        if (e.rfind("PATH=", 0) != 0 && e.rfind("IFS=", 0) != 0 && e.rfind("NEWSPERMS=", 0) != 0) {
            expected.push_back(e);
        }
    }
    expected.push_back("PATH=/bin:/usr/bin");
    expected.push_back("IFS= \t\n");
    expected.push_back("NEWSPERMS=");
    std::vector<std::string> got = seen.env;
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "not passed on: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "not expected: " << ::testing::PrintToString(extra);
}

TEST(Relaygate, Umask) {
    const struct {
        const char *setting;
        const char *mask;
    } cases[] = {{nullptr, "002"},
                 {"NEWSUMASK=022", "022"},
                 {"NEWSUMASK=0777", "777"},
                 {"NEWSUMASK=9", "002"},
                 {"NEWSUMASK=", "000"}};
    for (const auto &c : cases) {
        fixture f;
        run_options s = f.overridden();
        if (c.setting != nullptr) {
            s.env->push_back(c.setting);
        }
        s.before_exec = [] { umask(077); };
        ASSERT_EQ(run_program(relaygate, s).exit_code(), 0);
        EXPECT_EQ(f.seen().values["umask"], c.mask) << (c.setting ? c.setting : "unset");
    }
}

TEST(Relaygate, PendingAlarmIsCancelled) {
    fixture f;
    run_options s = f.overridden();
    s.before_exec = [] { alarm(100); };
    ASSERT_EQ(run_program(relaygate, s).exit_code(), 0);
    EXPECT_EQ(f.seen().values["alarm"], "0");
}

TEST(Relaygate, OnlyStandardDescriptorsBelow256) {
    fixture f;
    run_options s = f.overridden();
    s.before_exec = [] {
        for (int fd : {3, 4, 9, 100, 254, 255, 256, 300}) {
            dup2(2, fd);
        }
    };
    ASSERT_EQ(run_program(relaygate, s).exit_code(), 0);
    EXPECT_EQ(f.seen().values["fds"], "0 1 2 256 300");
}

TEST(Relaygate, ClosedStandardDescriptorIsDevNull) {
    fixture f;
    run_options s = f.overridden();
    s.before_exec = [] { close(1); };
    ASSERT_EQ(run_program(relaygate, s).exit_code(), 0);
    record seen = f.seen();
    EXPECT_EQ(seen.values["fds"], "0 1 2");
    EXPECT_EQ(seen.values["fd1"], "/dev/null");
    EXPECT_NE(seen.values["fd0"], "/dev/null");
    EXPECT_EQ(seen.values["fd2"].rfind("pipe:", 0), 0u);
}

TEST(Relaygate, MissingRelayProgram) {
    fixture f;
    fs::remove(f.bin + "/relay/ingestor");
    for (bool with_cmdname : {false, true}) {
        run_options s = f.overridden();
        if (with_cmdname) {
            s.env->push_back("CMDNAME=nightly");
        }
        run_result r = run_program(relaygate, s);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, std::string(with_cmdname ? "nightly:" : "") + relaygate + ": can't exec " +
                             f.bin + "/relay/ingestor (No such file or directory)\n");
    }
}

// Started with no arguments at all.  Linux since 5.18 hands such a program
// one empty argument instead, so program_name is empty rather than null.
TEST(Relaygate, EmptyArgumentVector) {
    SKIP_ON_EMULATOR_FAULT("empty-argument-vector");
    fixture f;
    run_options s = f.overridden();
    s.argv = {};
    ASSERT_EQ(run_program(relaygate, s).exit_code(), 0);
    record seen = f.seen();
    bool kernel_adds_empty_argument = seen.values["argc"] == "1";
    if (kernel_adds_empty_argument) {
        EXPECT_EQ(seen.args, std::vector<std::string>{""});
    } else {
        EXPECT_EQ(seen.values["argc"], "0");
    }

    fs::remove(f.bin + "/relay/ingestor");
    run_result r = run_program(relaygate, s);
    EXPECT_EQ(r.exit_code(), 1);
    std::string message = "can't exec " + f.bin + "/relay/ingestor (No such file or directory)\n";
    EXPECT_EQ(r.err, (kernel_adds_empty_argument ? ": " : "") + message);
}

// A lookup of "news" that fails is never taken for a missing entry: the
// launcher stops before anything runs.  One that only needs a larger buffer
// goes on; a user "news" that is not found leaves the caller as it is, but
// root never runs the relay program as itself for want of it.
TEST(Relaygate, FailingLookupsStop) {
    const std::string program = RELAYGATE_FAILING_LOOKUP_PATH;
    const std::string relay = std::string(NEWS_DEFAULT_BIN_DIR) + "/relay/ingestor";
    const struct {
        const char *failing;
        std::string err;
    } cases[] = {
        {"user", program + ": can't look up the user news (Input/output error)\n"},
        {"group", program + ": can't look up the group news (Input/output error)\n"},
        {"range", getuid() == 0
                      ? program + ": no user news: the relay program does not run as root\n"
                      : program + ": can't exec " + relay + " (No such file or directory)\n"},
    };
    for (const auto &c : cases) {
        run_options s;
        s.argv = {program};
        s.env = clean_environment();
        s.env->push_back(std::string("FAILING_LOOKUP=") + c.failing);
        run_result r = run_program(program, s);
        EXPECT_EQ(r.exit_code(), 1) << c.failing;
        EXPECT_EQ(r.err, c.err) << c.failing;
    }
}

// The buffer of a lookup doubles from 1 KiB while the lookup says it is too
// small, up to 1 MiB: an entry larger than that stops the launcher.  A
// lookup that finds its entry, or fails otherwise, is made once.
TEST(Relaygate, LookupBuffersGrowToABound) {
    const std::string program = RELAYGATE_FAILING_LOOKUP_PATH;
    std::string doubling;
    for (size_t size = 1024; size <= (size_t(1) << 20); size *= 2) {
        doubling += "user " + std::to_string(size) + "\n";
    }
    const struct {
        const char *failing;
        std::string sizes, err;
    } cases[] = {
        {"too-large", doubling,
         program + ": can't look up the user news (Numerical result out of range)\n"},
        {"user", "user 1024\n", program + ": can't look up the user news (Input/output error)\n"},
        {"group", "user 1024\ngroup 1024\n",
         program + ": can't look up the group news (Input/output error)\n"},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        run_options s;
        s.argv = {program};
        s.env = clean_environment();
        s.env->push_back(std::string("FAILING_LOOKUP=") + c.failing);
        s.env->push_back("LOOKUP_SIZES=" + dir / "sizes");
        run_result r = run_program(program, s);
        EXPECT_EQ(r.exit_code(), 1) << c.failing;
        EXPECT_EQ(r.err, c.err) << c.failing;
        EXPECT_EQ(read_file(dir / "sizes"), c.sizes) << c.failing;
    }
}

}  // namespace
