#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/news_defaults.h"
#include "testing/run.h"

using namespace testing_support;
namespace fs = std::filesystem;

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
struct identity_fixture : fixture {
    std::string passwd = dir / "passwd";
    std::string group = dir / "group";
    std::string upper = dir / "upper";
    std::string work = dir / "work";

    identity_fixture(const std::string &passwd_text, const std::string &group_text) {
        write_file(passwd, "root:x:0:0:root:/root:/bin/sh\n" + passwd_text);
        write_file(group, "root:x:0:\n" + group_text);
        fs::create_directories(upper);
        fs::create_directories(work);
    }

    // Runs in the child before the exec; exits 99 when it cannot be done.
    std::function<void()> namespace_setup() const {
        return [this] {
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
            fs::copy_file(probe, bin_dir / "relay" / "ingestor",
                          fs::copy_options::overwrite_existing, error);
            if (error) {
                _exit(99);
            }
            chmod((bin_dir / "relay" / "ingestor").c_str(), 0755);
        };
    }

    // relaygate, or setpriv starting it as an unprivileged user.
    run_result run(std::vector<std::string> extra_env = {}, bool unprivileged = false,
                   const std::string &program = relaygate) const {
        run_options s;
        s.env = env(extra_env);
        s.before_exec = namespace_setup();
        if (!unprivileged) {
            s.argv = {program, "--batch"};
            return run_program(program, s);
        }
        s.argv = {"setpriv",        "--reuid=65534", "--regid=65534",
                  "--clear-groups", program,         "--batch"};
        return run_program("/usr/bin/setpriv", s);
    }
};

bool skip_identity_tests(std::string &why) {
    if (geteuid() != 0) {
        why = "the identity cases need root";
        return true;
    }
    identity_fixture probe_namespace("", "");
    run_options s;
    s.argv = {"/bin/true"};
    s.before_exec = probe_namespace.namespace_setup();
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

TEST(RelaygateIdentity, TakesOnNewsWithOnlyItsGroup) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    run_result r = f.run({"ENV=/tmp/x", "BASH_ENV=/tmp/y", "KEEP=1"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "4001 4001");
    EXPECT_EQ(seen.values["gid"], "4003 4003");
    EXPECT_EQ(seen.values["groups"], "4003");
    EXPECT_EQ(seen.values["umask"], "002");
    EXPECT_EQ(seen.env_value("ENV"), "(unset)");
    EXPECT_EQ(seen.env_value("BASH_ENV"), "(unset)");
    EXPECT_EQ(seen.env_value("KEEP"), "1");
    EXPECT_EQ(seen.args, (std::vector<std::string>{relaygate, "--batch"}));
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

TEST(RelaygateIdentity, NoNewsEntriesKeepTheCaller) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f("", "");
    ASSERT_EQ(f.run({"ENV=/tmp/x"}).exit_code(), 0);
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "0 0");
    EXPECT_EQ(seen.values["gid"], "0 0");
    EXPECT_EQ(seen.env_value("ENV"), "/tmp/x");
}

TEST(RelaygateIdentity, OverriddenConfigurationSkipsTheLookup) {
    REQUIRE_IDENTITY_SETUP();
    for (const char *setting : {"NEWSARTS=/elsewhere", "NEWSUMASK="}) {
        identity_fixture f(news_user, news_group);
        ASSERT_EQ(f.run({setting, "ENV=/tmp/x"}).exit_code(), 0) << setting;
        record seen = f.seen();
        EXPECT_EQ(seen.values["uid"], "0 0") << setting;
        EXPECT_EQ(seen.values["gid"], "0 0") << setting;
        EXPECT_EQ(seen.env_value("ENV"), "/tmp/x");
    }
    // An unusable mask is no override.
    identity_fixture f(news_user, news_group);
    ASSERT_EQ(f.run({"NEWSUMASK=9"}).exit_code(), 0);
    EXPECT_EQ(f.seen().values["uid"], "4001 4001");
}

TEST(RelaygateIdentity, UnprivilegedCallerCannotSwitch) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    std::string copy = f.dir / "relaygate";
    fs::copy_file(relaygate, copy);
    run_result r = f.run({}, true, copy);
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, copy + ": set[ug]id failed (Operation not permitted)\n");
    EXPECT_FALSE(exists(f.record_path));
}

// Installed setuid root and started by an unprivileged user.
TEST(RelaygateIdentity, SetuidRootInstall) {
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    std::string installed = f.dir / "relaygate";
    fs::copy_file(relaygate, installed);
    ASSERT_EQ(chown(installed.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(installed.c_str(), 04755), 0);

    run_result r = f.run({"ENV=/tmp/x"}, true, installed);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "4001 4001");
    EXPECT_EQ(seen.values["gid"], "4003 4003");
    EXPECT_EQ(seen.values["groups"], "4003");
    EXPECT_EQ(seen.env_value("ENV"), "(unset)");

    // With an override the caller stays the caller: root's effective id is
    // given up and nothing of the environment is removed.
    fs::remove(f.record_path);
    r = f.run({"NEWSARTS=/elsewhere", "ENV=/tmp/x"}, true, installed);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "65534 65534");
    EXPECT_EQ(seen.values["gid"], "65534 65534");
    EXPECT_EQ(seen.values["groups"], "");
    EXPECT_EQ(seen.env_value("ENV"), "/tmp/x");
}

}  // namespace
