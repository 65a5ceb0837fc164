#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/news_defaults.h"
#include "testing/run.h"

using namespace testing_support;
namespace fs = std::filesystem;

// The callers below are written with designated initializers, which leave
// the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const std::string relaygate = RELAYGATE_PATH;
const std::string probe = RELAY_PROBE_PATH;

// What the stand-in relay program recorded.
struct record {
    std::vector<std::string> args;
    std::vector<std::string> env;  // in order
    std::map<std::string, std::string> values;

    std::string env_value(const std::string &name) const {
        for (const std::string &e : env) {
            if (e.rfind(name + "=", 0) == 0) {
                return e.substr(name.size() + 1);
            }
        }
        return "(unset)";
    }
};

record read_record(const std::string &path) {
    record r;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "arg") {
            r.args.push_back(value);
        } else if (key == "env") {
            // IFS holds a newline: the rest of its value is on the next line.
            if (value.rfind("IFS=", 0) == 0) {
                std::string rest;
                std::getline(lines, rest);
                value += "\n" + rest;
            }
            r.env.push_back(value);
        } else {
            r.values[key] = value;
        }
    }
    return r;
}

// A programs directory with the stand-in relay program and a place for its
// record, all reachable by any user.
struct fixture {
    temp_dir dir;
    std::string bin = dir / "bin";
    std::string out = dir / "out";
    std::string record_path = out + "/record";

    fixture() {
        chmod(dir.path().c_str(), 0755);
        fs::create_directories(bin + "/relay");
        fs::create_directories(out);
        chmod(out.c_str(), 0777);
        fs::copy_file(probe, bin + "/relay/ingestor");
    }

    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        std::vector<std::string> e = clean_environment();
        e.push_back("PROBE_OUT=" + record_path);
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }

    // relaygate with NEWSBIN pointing here: an overridden configuration.
    run_options overridden(std::vector<std::string> extra = {}) const {
        run_options s;
        s.argv = {relaygate};
        s.env = env(extra);
        s.env->push_back("NEWSBIN=" + bin);
        return s;
    }

    record seen() const {
        return read_record(record_path);
    }
};

std::string ids(uid_t real, uid_t effective) {
    return std::to_string(real) + " " + std::to_string(effective);
}

TEST(Relaygate, OverriddenConfigurationKeepsCallerAndEnvironment) {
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

// The identity cases need root and the compiled-in programs directory.  They
// run in a mount namespace of their own in which an overlay puts the stand-in
// relay program at the compiled-in path, and the test's own user and group
// files stand at /etc/passwd and /etc/group.  Nothing outside is touched.
// Who starts the program under test, and how.
struct caller {
    std::vector<std::string> env;  // added to the clean environment
    bool only_these = false;       // env is the whole environment
    bool unprivileged = false;     // user and group 65534, no groups
    std::string program = relaygate;
    // Runs in the child, still as root, before it becomes the caller.
    std::function<void()> state;
};

struct identity_fixture : fixture {
    std::string passwd = dir / "passwd";
    std::string group = dir / "group";
    std::string upper = dir / "upper";
    std::string work = dir / "work";
    // What is put at the relay program's path.
    std::string relay = probe;

    identity_fixture(const std::string &passwd_text, const std::string &group_text) {
        write_file(passwd, "root:x:0:0:root:/root:/bin/sh\n" + passwd_text);
        write_file(group, "root:x:0:\n" + group_text);
        fs::create_directories(upper);
        fs::create_directories(work);
    }

    // Runs in the child before the exec; exits 99 when it cannot be done.
    void enter_namespace() const {
        // The deepest existing directory above the programs directory.
        fs::path bin_dir = NEWS_DEFAULT_BIN_DIR;
        fs::path base = bin_dir.parent_path();
        while (!fs::exists(base)) {
            base = base.parent_path();
        }
        std::string options =
            "lowerdir=" + base.string() + ",upperdir=" + upper + ",workdir=" + work;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("overlay", base.c_str(), "overlay", 0, options.c_str()) != 0 ||
            mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
            _exit(99);
        }
        std::error_code error;
        fs::create_directories(bin_dir / "relay", error);
        fs::copy_file(relay, bin_dir / "relay" / "ingestor", fs::copy_options::overwrite_existing,
                      error);
        if (error) {
            _exit(99);
        }
        chmod((bin_dir / "relay" / "ingestor").c_str(), 0755);
    }

    // A copy of relaygate in the test's directory, owned by root with mode
    // 4755, as the setuid install makes it.
    std::string install_setuid() const {
        std::string installed = dir / "relaygate";
        fs::copy_file(relaygate, installed, fs::copy_options::overwrite_existing);
        if (chown(installed.c_str(), 0, 0) != 0 || chmod(installed.c_str(), 04755) != 0) {
            ADD_FAILURE() << "cannot make " << installed << " setuid root";
        }
        return installed;
    }

    // Starts the program as the caller; the relay program's record goes to
    // the path in its first argument, which every environment lets through.
    run_result run(const caller &c = {}) const {
        run_options s;
        s.env = c.only_these ? c.env : env(c.env);
        s.argv = {c.program, "--record=" + record_path, "--batch"};
        s.before_exec = [this, &c] {
            enter_namespace();
            if (c.state) {
                c.state();
            }
            if (c.unprivileged &&
                (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                 setresuid(65534, 65534, 65534) != 0)) {
                _exit(98);
            }
        };
        return run_program(c.program, s);
    }
};

bool skip_identity_tests(std::string &why) {
    if (geteuid() != 0) {
        why = "the identity cases need root (they make a private mount namespace)";
        return true;
    }
    identity_fixture probe_namespace("", "");
    run_options s;
    s.argv = {"/bin/true"};
    s.before_exec = [&probe_namespace] { probe_namespace.enter_namespace(); };
    if (run_program("/bin/true", s).exit_code() != 0) {
        why = "no private mount namespace with an overlay here";
        return true;
    }
    return false;
}

#define REQUIRE_IDENTITY_SETUP()        \
    do {                                \
        std::string why;                \
        if (skip_identity_tests(why)) { \
            GTEST_SKIP() << why;        \
        }                               \
    } while (0)

const std::string news_user = "news:x:4001:4002:news:/var/spool/news:/usr/sbin/nologin\n";
const std::string news_group = "news:x:4003:\n";

std::vector<std::string> args_with_record(const identity_fixture &f, const std::string &program) {
    return {program, "--record=" + f.record_path, "--batch"};
}

TEST(RelaygateIdentity, TakesOnNewsWithOnlyItsGroup) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    run_result r = f.run({.env = {"ENV=/tmp/x", "BASH_ENV=/tmp/y", "KEEP=1"}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "4001 4001");
    EXPECT_EQ(seen.values["gid"], "4003 4003");
    EXPECT_EQ(seen.values["groups"], "4003");
    EXPECT_EQ(seen.values["umask"], "002");
    EXPECT_EQ(seen.values["regain_root"], "no");
    EXPECT_EQ(seen.env_value("ENV"), "(unset)");
    EXPECT_EQ(seen.env_value("BASH_ENV"), "(unset)");
    EXPECT_EQ(seen.env_value("KEEP"), "(unset)");
    EXPECT_EQ(seen.env_value("HOME"), "/var/spool/news");
    EXPECT_EQ(seen.args, args_with_record(f, relaygate));
}

TEST(RelaygateIdentity, UserWithoutGroupTakesTheUsersGroup) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, "");
    ASSERT_EQ(f.run().exit_code(), 0);
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "4001 4001");
    EXPECT_EQ(seen.values["gid"], "4002 4002");
    EXPECT_EQ(seen.values["groups"], "4002");
}

// A group "news" without a user: only the group changes, which is a switch
// all the same, without a user entry to give HOME and the names.
TEST(RelaygateIdentity, GroupWithoutUser) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f("", news_group);
    ASSERT_EQ(f.run({.env = {"HOME=/root", "CMDNAME=batch"}, .only_these = true}).exit_code(), 0);
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "0 0");
    EXPECT_EQ(seen.values["gid"], "4003 4003");
    EXPECT_EQ(seen.env_value("HOME"), "(unset)");
    EXPECT_EQ(seen.env_value("CMDNAME"), "batch");
}

TEST(RelaygateIdentity, NoNewsEntriesKeepTheCaller) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f("", "");
    ASSERT_EQ(f.run({.env = {"ENV=/tmp/x"}}).exit_code(), 0);
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "0 0");
    EXPECT_EQ(seen.values["gid"], "0 0");
    EXPECT_EQ(seen.env_value("ENV"), "/tmp/x");
}

TEST(RelaygateIdentity, OverriddenConfigurationSkipsTheLookup) {
    REQUIRE_IDENTITY_SETUP();
    for (const char *setting : {"NEWSARTS=/elsewhere", "NEWSUMASK="}) {
        identity_fixture f(news_user, news_group);
        ASSERT_EQ(f.run({.env = {setting, "ENV=/tmp/x"}}).exit_code(), 0) << setting;
        record seen = f.seen();
        EXPECT_EQ(seen.values["uid"], "0 0") << setting;
        EXPECT_EQ(seen.values["gid"], "0 0") << setting;
        EXPECT_EQ(seen.env_value("ENV"), "/tmp/x");
    }
    // An unusable mask is no override.
    identity_fixture f(news_user, news_group);
    ASSERT_EQ(f.run({.env = {"NEWSUMASK=9"}}).exit_code(), 0);
    EXPECT_EQ(f.seen().values["uid"], "4001 4001");
}

TEST(RelaygateIdentity, UnprivilegedCallerCannotSwitch) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    std::string copy = f.dir / "relaygate";
    fs::copy_file(relaygate, copy);
    run_result r = f.run({.unprivileged = true, .program = copy});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, copy + ": set[ug]id failed (Operation not permitted)\n");
    EXPECT_FALSE(exists(f.record_path));
}

// Installed setuid root and started by an unprivileged user, who tries what a
// hostile local user would to make the relay program act for them as news.
TEST(RelaygateSetuid, TakesOnNewsForAnyUser) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    std::string installed = f.install_setuid();
    run_result r = f.run({.env = {"ENV=/tmp/x"}, .unprivileged = true, .program = installed});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "4001 4001");
    EXPECT_EQ(seen.values["gid"], "4003 4003");
    EXPECT_EQ(seen.values["groups"], "4003");
    EXPECT_EQ(seen.values["regain_root"], "no");
    EXPECT_EQ(seen.env_value("ENV"), "(unset)");
    EXPECT_EQ(seen.args, args_with_record(f, installed));
}

// The whole environment the relay program gets, from a caller's that holds
// one of each kind: passed, dropped, passed only when safe, and given twice.
TEST(RelaygateSetuid, EnvironmentFromTheAllowList) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    std::string bin = std::string("NEWSBIN=") + NEWS_DEFAULT_BIN_DIR;
    run_result r = f.run({.env = {bin,
                                  "NEWSUMASK=9",
                                  "CMDNAME=nightly",
                                  "TERM=xterm",
                                  "TZ=/tmp/zone",
                                  "LANG=C.UTF-8",
                                  "LC_CTYPE=../x",
                                  "LC_TIME=C",
                                  "HOME=/root",
                                  "USER=root",
                                  "PATH=/tmp",
                                  "IFS=x",
                                  "NEWSPERMS=forged",
                                  "SHELLOPTS=xtrace",
                                  "PS4=$(id)",
                                  "PERL5OPT=-Mx",
                                  "PYTHONPATH=/tmp",
                                  "BASH_FUNC_cat%%=() { id; }",
                                  "LD_PRELOAD=/tmp/x.so",
                                  "TERM=vt100",
                                  "NEWSBIN=/tmp",
                                  "PROBE_OUT=/tmp/out"},
                          .only_these = true,
                          .unprivileged = true,
                          .program = f.install_setuid()});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::vector<std::string> got = f.seen().env;
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = {
        "PATH=/bin:/usr/bin", "IFS= \t\n", "NEWSPERMS=",  "HOME=/var/spool/news", "LOGNAME=news",
        "USER=news",          bin,         "NEWSUMASK=9", "CMDNAME=nightly",      "TERM=xterm",
        "LANG=C.UTF-8",       "LC_TIME=C"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// A bash script as the relay program, and a caller who exports a function
// named like a command the script runs.
TEST(RelaygateSetuid, ImportedShellFunctionsDoNotRun) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    f.relay = f.dir / "relay.sh";
    write_file(f.relay,
               "#!/bin/bash\n"
               "out=${1#--record=}\n"
               "echo relay >\"$out\"\n"
               "echo plain | cat >>\"$out\"\n"
               "id -u >>\"$out\"\n",
               0755);
    run_result r = f.run({.env = {"BASH_FUNC_cat%%=() { echo caller-code; }", "SHELLOPTS=xtrace",
                                  "PS4=caller-code "},
                          .unprivileged = true,
                          .program = f.install_setuid()});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(f.record_path), "relay\nplain\n4001\n");
}

// Whether root here may raise a hard limit (CAP_SYS_RESOURCE); containers
// often leave that capability out.
bool root_raises_hard_limits() {
    run_result r = run_in_child([] {
        struct rlimit small = {4096, 4096};
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        _exit(setrlimit(RLIMIT_FSIZE, &small) == 0 && setrlimit(RLIMIT_FSIZE, &unlimited) == 0 ? 0
                                                                                               : 1);
    });
    return r.exit_code() == 0;
}

// The caller's limits and timers would let it stop the relay program in
// the middle of its work; its ignored signals, working directory and high
// descriptors are its own business and pass.
TEST(RelaygateSetuid, CallersLimitsAndTimersStayBehind) {
    REQUIRE_IDENTITY_SETUP();
    bool hard_raisable = root_raises_hard_limits();
    for (rlim_t hard : {RLIM_INFINITY, rlim_t(4096)}) {
        identity_fixture f(news_user, news_group);
        std::string dir = f.dir.path();
        run_result r =
            f.run({.unprivileged = true, .program = f.install_setuid(), .state = [dir, hard] {
                       struct rlimit small = {4096, hard};
                       setrlimit(RLIMIT_FSIZE, &small);
                       struct rlimit cpu = {100, hard};
                       setrlimit(RLIMIT_CPU, &cpu);
                       struct itimerval timer = {{0, 0}, {500, 0}};
                       setitimer(ITIMER_VIRTUAL, &timer, nullptr);
                       setitimer(ITIMER_PROF, &timer, nullptr);
                       signal(SIGHUP, SIG_IGN);
                       dup2(2, 300);
                       if (chdir(dir.c_str()) != 0) {
                           _exit(97);
                       }
                   }});
        if (hard != RLIM_INFINITY && !hard_raisable) {
            // Root here cannot raise the caller's hard limit: nothing runs.
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.err, f.dir / "relaygate" +
                                 ": can't raise the file-size limit (Operation not permitted)\n");
            EXPECT_FALSE(exists(f.record_path));
            continue;
        }
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        record seen = f.seen();
        EXPECT_EQ(seen.values["fsize"], "unlimited unlimited") << hard;
        EXPECT_EQ(seen.values["cpu"], "unlimited unlimited") << hard;
        EXPECT_EQ(seen.values["itimer_virtual"], "0");
        EXPECT_EQ(seen.values["itimer_prof"], "0");
        EXPECT_EQ(std::stoul(seen.values["sigign"], nullptr, 16) & (1ul << (SIGHUP - 1)),
                  1ul << (SIGHUP - 1));
        EXPECT_EQ(seen.values["cwd"], dir);
        EXPECT_EQ(seen.values["fds"], "0 1 2 300");
    }
}

// Where root cannot raise a hard limit (no CAP_SYS_RESOURCE, as in some
// containers), nothing runs as news.
TEST(RelaygateSetuid, LimitThatCannotBeRaisedStops) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [] {
                              struct rlimit small = {4096, 4096};
                              if (setrlimit(RLIMIT_FSIZE, &small) != 0 ||
                                  prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0) {
                                  _exit(97);
                              }
                          }});
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err,
              f.dir / "relaygate" +
                  std::string(": can't raise the file-size limit (Operation not permitted)\n"));
    EXPECT_FALSE(exists(f.record_path));
}

// The C library of a setuid start puts stand-ins without the right access
// on closed standard descriptors; the relay program gets usable ones.
TEST(RelaygateSetuid, ClosedStandardDescriptorsArriveUsable) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [] {
                              close(0);
                              close(1);
                              close(2);
                          }});
    ASSERT_EQ(r.exit_code(), 0);
    record seen = f.seen();
    EXPECT_EQ(seen.values["fds"], "0 1 2");
    for (const char *fd : {"fd0", "fd1", "fd2"}) {
        EXPECT_EQ(seen.values[fd], "/dev/null") << fd;
        EXPECT_EQ(seen.values[std::string(fd) + "_access"], "rw") << fd;
    }
}

// With an override the caller stays the caller: root's effective id is
// given up, and the environment and process state pass as the caller set
// them, but for PATH, IFS and NEWSPERMS.
TEST(RelaygateSetuid, OverrideKeepsTheCallersEnvironmentAndState) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    run_result r = f.run({.env = {"NEWSARTS=/elsewhere", "ENV=/tmp/x", "PS4=x"},
                          .unprivileged = true,
                          .program = f.install_setuid(),
                          .state = [] {
                              struct rlimit small = {1 << 20, 1 << 20};
                              setrlimit(RLIMIT_FSIZE, &small);
                              struct itimerval timer = {{0, 0}, {500, 0}};
                              setitimer(ITIMER_VIRTUAL, &timer, nullptr);
                          }});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "65534 65534");
    EXPECT_EQ(seen.values["gid"], "65534 65534");
    EXPECT_EQ(seen.values["groups"], "");
    EXPECT_EQ(seen.values["regain_root"], "no");
    EXPECT_EQ(seen.env_value("ENV"), "/tmp/x");
    EXPECT_EQ(seen.env_value("PS4"), "x");
    EXPECT_EQ(seen.env_value("PROBE_OUT"), f.record_path);
    EXPECT_EQ(seen.values["fsize"], "1048576 1048576");
    EXPECT_NE(seen.values["itimer_virtual"], "0");
}

}  // namespace
