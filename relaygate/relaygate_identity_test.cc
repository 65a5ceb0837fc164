// SPDX-License-Identifier: ISC
// relaygate taking on the news identity: run as root, and installed setuid
// root and started by an unprivileged user who tries what a hostile local
// user would.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

#include "relaygate/relaygate_fixture.h"
#include "relaygate/sched_attributes.h"
#include "support/news_defaults.h"
#include "testing/examples.h"

using namespace relaygate_testing;

// The callers below are written with designated initializers, which leave
// the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The identity cases need root and the compiled-in programs directory.  They
// run in a mount namespace of their own in which an overlay puts the stand-in
// relay program at the compiled-in path, and the test's own user and group
// files stand at /etc/passwd and /etc/group.  Nothing outside is touched.
// Who starts the program under test, and how.
struct caller {
    std::vector<std::string> env;  // added to the clean environment
    bool only_these = false;       // env is the whole environment
    bool unprivileged = false;     // user uid and group gid, no groups
    uid_t uid = 65534;
    gid_t gid = 65534;
    std::string program = relaygate;
    // Runs in the child, still as root, before it becomes the caller.
    std::function<void()> state;
    std::vector<std::string> extra_args;  // after the record and "--batch"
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
    std::string install_setuid(const std::string &program = relaygate) const {
        std::string installed = dir / "relaygate";
        fs::copy_file(program, installed, fs::copy_options::overwrite_existing);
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
        s.argv.insert(s.argv.end(), c.extra_args.begin(), c.extra_args.end());
        s.before_exec = [this, &c] {
            enter_namespace();
            if (c.state) {
                c.state();
            }
            if (c.unprivileged &&
                (setgroups(0, nullptr) != 0 || setresgid(c.gid, c.gid, c.gid) != 0 ||
                 setresuid(c.uid, c.uid, c.uid) != 0)) {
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
    // Root of a user namespace (unshare -r) cannot really take other ids:
    // news's and 65534 are tried in a child.
    s.before_exec = [&probe_namespace] {
        probe_namespace.enter_namespace();
        for (id_t id : {id_t(4001), id_t(65534)}) {
            pid_t pid = fork();
            if (pid == 0) {
                _exit(setgroups(0, nullptr) == 0 && setresgid(id, id, id) == 0 &&
                              setresuid(id, id, id) == 0
                          ? 0
                          : 1);
            }
            int status;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0) {
                _exit(97);
            }
        }
    };
    int probed = run_program("/bin/true", s).exit_code();
    if (probed == 97) {
        why = "the ids cannot really change here (as root of a user namespace)";
        return true;
    }
    if (probed != 0) {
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

// In the child, still as root: every process setting a process of the news
// identity starts with, whatever the test's own parent left (a nice value,
// ionice, a real-time policy), so that a test that needs a setting at news's
// value has it.
void settle_news_settings() {
    struct sched_param normal = {};
    if (setpriority(PRIO_PROCESS, 0, 0) != 0 || sched_setscheduler(0, SCHED_OTHER, &normal) != 0 ||
        syscall(SYS_ioprio_set, 1, 0, 0) != 0 || prctl(PR_SET_TIMERSLACK, 50000ul, 0, 0, 0) != 0) {
        _exit(91);
    }
}

// Who the relay program runs as, by what the user and group databases hold.
// The group "news" is taken only with the user "news".
TEST(RelaygateIdentity, FromTheUserAndGroupDatabases) {
    REQUIRE_IDENTITY_SETUP();
    const struct {
        const char *what;
        std::string passwd, group;
        const char *uid, *gid, *groups;  // groups: null where the caller's stay
        bool switched;
    } cases[] = {
        {"the user and group news", news_user, news_group, "4001 4001", "4003 4003", "4003", true},
        {"a user without a group: the user's group", news_user, "", "4001 4001", "4002 4002",
         "4002", true},
        {"a group without a user: root stops", "", news_group, nullptr, nullptr, nullptr, false},
        {"neither: root stops", "", "", nullptr, nullptr, nullptr, false},
    };
    for (const auto &c : cases) {
        identity_fixture f(c.passwd, c.group);
        run_result r = f.run(
            {.env = {"HOME=/root", "ENV=/tmp/x", "BASH_ENV=/tmp/y", "KEEP=1", "CMDNAME=batch"},
             .only_these = true});
        if (c.uid == nullptr) {
            // Root would run the relay program as itself.
            EXPECT_EQ(r.exit_code(), 1) << c.what;
            EXPECT_EQ(r.err, "batch:" + relaygate +
                                 ": no user news: the relay program does not run as root\n")
                << c.what;
            EXPECT_FALSE(exists(f.record_path)) << c.what;
            continue;
        }
        ASSERT_EQ(r.exit_code(), 0) << c.what << r.err;
        record seen = f.seen();
        EXPECT_EQ(seen.values["uid"], c.uid) << c.what;
        EXPECT_EQ(seen.values["gid"], c.gid) << c.what;
        if (c.groups != nullptr) {
            EXPECT_EQ(seen.values["groups"], c.groups) << c.what;
        }
        EXPECT_EQ(seen.values["umask"], "002") << c.what;
        EXPECT_EQ(seen.values["regain_root"], c.switched ? "no" : "root") << c.what;
        for (const char *name : {"ENV", "BASH_ENV", "KEEP"}) {
            EXPECT_EQ(seen.env_value(name) == "(unset)", c.switched) << c.what << " " << name;
        }
        EXPECT_EQ(seen.env_value("HOME"), c.switched ? "/var/spool/news" : "/root") << c.what;
        EXPECT_EQ(seen.env_value("CMDNAME"), "batch") << c.what;
        EXPECT_EQ(seen.args, args_with_record(f, relaygate)) << c.what;
    }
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

// A caller without privilege, where relaygate could not become set-user-ID
// root: a copy without the bit, a file system mounted nosuid, no_new_privs
// set (as a service manager's NoNewPrivileges does).  It says which, at any
// nice value the caller has (a reset of it would fail first otherwise).
TEST(RelaygateIdentity, UnprivilegedCallerCannotSwitch) {
    REQUIRE_IDENTITY_SETUP();
    const struct {
        const char *what;
        const char *cause;
    } cases[] = {
        {"no set-user-ID bit", "relaygate is not set-user-ID root"},
#ifdef NEWS_HAVE_PRCTL
        {"no_new_privs", "no_new_privs is set, which a set-user-ID program does not overcome"},
#else
        // A build without prctl cannot see it.
        {"no_new_privs", "relaygate is not set-user-ID root"},
#endif
        // Last: an emulator that cannot show it skips the rest.
        {"nosuid", "relaygate lies on a file system mounted nosuid"},
    };
    for (const auto &c : cases) {
        for (int nice_value : {0, 10}) {
            SCOPED_TRACE(std::string(c.what) + ", nice " + std::to_string(nice_value));
            std::string what = c.what;
            if (what == "nosuid") {
                SKIP_ON_EMULATOR_FAULT("own-program-file");  // for this row alone
            }
            identity_fixture f(news_user, news_group);
            std::string program =
                what == "no set-user-ID bit" ? f.dir / "copy" : f.install_setuid();
            if (what == "no set-user-ID bit") {
                fs::copy_file(relaygate, program);
            }
            std::string dir = f.dir.path();
            run_result r = f.run(
                {.unprivileged = true, .program = program, .state = [what, dir, nice_value] {
                     settle_news_settings();
                     if (setpriority(PRIO_PROCESS, 0, nice_value) != 0 ||
                         (what == "nosuid" &&
                          (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                           mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID,
                                 nullptr) != 0)) ||
                         (what == "no_new_privs" && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)) {
                         _exit(94);
                     }
                 }});
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.err, program + ": can't switch to the news identity: " + c.cause + "\n");
            EXPECT_FALSE(exists(f.record_path));
        }
    }
}

// Installed setuid root and started by an unprivileged user, who tries what a
// hostile local user would to make the relay program act for them as news.
TEST(RelaygateSetuid, TakesOnNewsForAnyUser) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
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

// A caller that has news's user id but another group is switched as well:
// the group and the environment become news's own.
TEST(RelaygateSetuid, NewsUserWithAnotherGroupIsSwitched) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    run_result r = f.run(
        {.env = {"ENV=/tmp/x"}, .unprivileged = true, .uid = 4001, .program = f.install_setuid()});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "4001 4001");
    EXPECT_EQ(seen.values["gid"], "4003 4003");
    EXPECT_EQ(seen.values["groups"], "4003");
    EXPECT_EQ(seen.env_value("ENV"), "(unset)");
    EXPECT_EQ(seen.env_value("HOME"), "/var/spool/news");
}

// Without a user "news" a caller other than root keeps its own identity,
// installed setuid root or not.
TEST(RelaygateSetuid, NoUserNewsKeepsAnUnprivilegedCaller) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    for (const std::string &group : {std::string(), news_group}) {
        identity_fixture f("", group);
        run_result r = f.run({.unprivileged = true, .program = f.install_setuid()});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(f.seen().values["uid"], "65534 65534");
        EXPECT_EQ(f.seen().values["gid"], "65534 65534");
    }
}

// The whole environment the relay program gets, from a caller's that holds
// one of each kind: passed, dropped, passed only when safe, and given twice.
TEST(RelaygateSetuid, EnvironmentFromTheAllowList) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    std::string bin = std::string("NEWSBIN=") + NEWS_DEFAULT_BIN_DIR;
    const struct {
        const char *what;
        std::vector<std::string> caller, passed;
    } cases[] = {
        {"passed: the configuration as used, a plain CMDNAME and TERM",
         {bin, "NEWSUMASK=9", "CMDNAME=nightly", "TERM=xterm"},
         {bin, "NEWSUMASK=002", "CMDNAME=nightly", "TERM=xterm"}},
        {"unusable masks pass as the mask applied",
         {"NEWSUMASK=1000", "NEWSUMASK=0"},
         {"NEWSUMASK=002"}},
        {"a mask with a blank", {"NEWSUMASK= 000"}, {"NEWSUMASK=002"}},
        {"a symbolic mask", {"NEWSUMASK=a=rwx"}, {"NEWSUMASK=002"}},
        {"dropped: the locale, the time zone, and what shells and libraries read",
         {"TZ=/tmp/zone", "TZ=UTC", "LANG=C.UTF-8", "LC_CTYPE=C", "LC_TIME=C", "LC_ALL=C",
          "HOME=/root", "USER=root", "PATH=/tmp", "IFS=x", "NEWSPERMS=forged", "SHELLOPTS=xtrace",
          "PS4=$(id)", "PERL5OPT=-Mx", "PYTHONPATH=/tmp", "BASH_FUNC_cat%%=() { id; }",
          "LD_PRELOAD=/tmp/x.so", "PROBE_OUT=/tmp/out"},
         {}},
        {"passed only when plain", {"CMDNAME=a\n\x1b[2Jb", "TERM=../t"}, {}},
        {"given twice: the first entry",
         {"TERM=vt100", "TERM=xterm", bin, "NEWSBIN=/tmp"},
         {"TERM=vt100", bin}},
    };
    for (const auto &c : cases) {
        identity_fixture f(news_user, news_group);
        run_result r = f.run({.env = c.caller,
                              .only_these = true,
                              .unprivileged = true,
                              .program = f.install_setuid()});
        ASSERT_EQ(r.exit_code(), 0) << c.what << r.err;
        record seen = f.seen();
        std::vector<std::string> got = seen.env;
        std::sort(got.begin(), got.end());
        std::vector<std::string> expected = {"PATH=/bin:/usr/bin",   "IFS= \t\n",    "NEWSPERMS=",
                                             "HOME=/var/spool/news", "LOGNAME=news", "USER=news"};
        expected.insert(expected.end(), c.passed.begin(), c.passed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected) << c.what;
        EXPECT_EQ(seen.values["umask"], "002") << c.what;
    }
}

// A bash script as the relay program, and a caller who exports a function
// named like a command the script runs.
TEST(RelaygateSetuid, ImportedShellFunctionsDoNotRun) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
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

// The caller's limits and timers would let it stop the relay program in the
// middle of its work, and a core file would show it the news program's
// memory: each limit gets at least its floor, and no core file is written.
// The caller's ignored signals, working directory and high descriptors are
// its own business and pass.
TEST(RelaygateSetuid, CallersLimitsAndTimersStayBehind) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    bool hard_raisable = root_raises_hard_limits();
    const rlim_t unlimited = RLIM_INFINITY;
    const rlim_t stack = rlim_t(8) << 20;
    const struct {
        int resource;
        const char *name, *kernel_name;
        rlim_t lowered;
        // The soft limit after a lowered soft one (0: the hard limit), and
        // both after a lowered soft and hard one.
        rlim_t soft_after_soft, soft_after_both, hard_after_both;
    } rows[] = {
        {RLIMIT_FSIZE, "file-size", "Max file size", 4096, unlimited, unlimited, unlimited},
        {RLIMIT_CPU, "CPU-time", "Max cpu time", 100, unlimited, unlimited, unlimited},
        {RLIMIT_AS, "address-space", "Max address space", rlim_t(1) << 30, unlimited, unlimited,
         unlimited},
        {RLIMIT_DATA, "data-size", "Max data size", rlim_t(1) << 30, unlimited, unlimited,
         unlimited},
        {RLIMIT_RSS, "resident-set", "Max resident set", rlim_t(1) << 20, unlimited, unlimited,
         unlimited},
        {RLIMIT_NPROC, "process", "Max processes", 100, 0, 1024, 1024},
        {RLIMIT_NOFILE, "open-file", "Max open files", 5, 1024, 1024, 1024},
        {RLIMIT_STACK, "stack", "Max stack size", rlim_t(1) << 20, stack, stack, stack},
        {RLIMIT_MEMLOCK, "locked-memory", "Max locked memory", 0, 65536, 65536, 65536},
        {RLIMIT_MSGQUEUE, "message-queue", "Max msgqueue size", 0, 819200, 819200, 819200},
        {RLIMIT_SIGPENDING, "pending-signal", "Max pending signals", 0, 1024, 1024, 1024},
        {RLIMIT_LOCKS, "file-lock", "Max file locks", 1, unlimited, unlimited, unlimited},
        {RLIMIT_RTTIME, "real-time", "Max realtime timeout", 1000, unlimited, unlimited, unlimited},
    };
    auto text = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
    };
    for (const auto &row : rows) {
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer cannot start within a lowered address space
        // or data limit: its shadow memory counts against both.
        if (row.resource == RLIMIT_AS || row.resource == RLIMIT_DATA) {
            continue;
        }
#endif
        struct rlimit own;
        ASSERT_EQ(getrlimit(row.resource, &own), 0);
        for (bool hard_too : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (hard_too ? ", soft and hard" : ", soft"));
            identity_fixture f(news_user, news_group);
            std::string dir = f.dir.path();
            rlim_t hard = hard_too ? row.lowered : own.rlim_max;
            rlim_t lowered = row.lowered;
            int resource = row.resource;
            run_result r = f.run(
                {.unprivileged = true,
                 .program = f.install_setuid(),
                 .state = [resource, lowered, hard, dir] {
                     struct rlimit small = {lowered, hard};
                     struct rlimit core = {RLIM_INFINITY, RLIM_INFINITY};
                     struct itimerval timer = {{0, 0}, {500, 0}};
                     // Under five descriptors the loader needs one free:
                     // none that a build tool left open may take it.
                     for (int fd = 3; fd < 300; ++fd) {
                         close(fd);
                     }
                     dup2(2, 300);  // before the open-file limit
                     if (setrlimit(RLIMIT_CORE, &core) != 0 || setrlimit(resource, &small) != 0 ||
                         setitimer(ITIMER_VIRTUAL, &timer, nullptr) != 0 ||
                         setitimer(ITIMER_PROF, &timer, nullptr) != 0 || chdir(dir.c_str()) != 0) {
                         _exit(97);
                     }
                     signal(SIGHUP, SIG_IGN);
                 }});
            rlim_t hard_wanted = hard_too ? row.hard_after_both : own.rlim_max;
            rlim_t soft_wanted = hard_too ? row.soft_after_both : row.soft_after_soft;
            if (soft_wanted == 0) {
                soft_wanted = own.rlim_max;
            }
            if (hard_wanted > hard && !hard_raisable) {
                // Root here cannot raise the caller's hard limit: nothing runs.
                EXPECT_EQ(r.exit_code(), 1);
                EXPECT_EQ(r.err, f.dir / "relaygate" + ": can't raise the " + row.name +
                                     " limit (Operation not permitted)\n");
                EXPECT_FALSE(exists(f.record_path));
                continue;
            }
            ASSERT_EQ(r.exit_code(), 0) << r.err;
            record seen = f.seen();
            EXPECT_EQ(seen.values[std::string("limit ") + row.kernel_name],
                      text(soft_wanted) + " " + text(hard_wanted));
            EXPECT_EQ(seen.values["limit Max core file size"], "0 0");
            EXPECT_EQ(seen.values["itimer_virtual"], "0");
            EXPECT_EQ(seen.values["itimer_prof"], "0");
            EXPECT_EQ(std::stoul(seen.values["sigign"], nullptr, 16) & (1ul << (SIGHUP - 1)),
                      1ul << (SIGHUP - 1));
            EXPECT_EQ(seen.values["cwd"], dir);
            EXPECT_EQ(seen.values["fds"], "0 1 2 300");
        }
    }
}

// A signal the caller left blocked and pending reaches the launcher while it
// still acts for the caller; the relay program starts with nothing blocked
// and nothing pending, and with the caller's ignored signals still ignored.
TEST(RelaygateSetuid, SignalsTheCallerLeftPending) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    auto block_and_raise = [](int raised, int for_the_process) {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2}) {
            sigaddset(&set, sig);
        }
        sigprocmask(SIG_BLOCK, &set, nullptr);
        raise(raised);
        kill(getpid(), for_the_process);
    };
    {
        identity_fixture f(news_user, news_group);
        run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [&] {
                                  block_and_raise(SIGTERM, SIGTERM);
                              }});
        EXPECT_EQ(r.signal(), SIGTERM) << r.status;
        EXPECT_FALSE(exists(f.record_path));
    }
    identity_fixture f(news_user, news_group);
    run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [&] {
                              signal(SIGHUP, SIG_IGN);
                              signal(SIGUSR2, SIG_IGN);
                              block_and_raise(SIGHUP, SIGUSR2);
                          }});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    record seen = f.seen();
    EXPECT_EQ(std::stoull(seen.values["sigblk"], nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(seen.values["sigpnd"], nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(seen.values["shdpnd"], nullptr, 16), 0u);
    EXPECT_NE(std::stoull(seen.values["sigign"], nullptr, 16) & (1ull << (SIGHUP - 1)), 0u);
}

// Ignored signals start at their default action under the news identity,
// but for the three that nohup and a shell's background jobs ignore; with
// an override they pass as the caller left them.
TEST(RelaygateSetuid, IgnoredSignalsStartAtTheirDefault) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    // The highest signal too, the loop's last.
    const std::vector<int> ignored = {SIGHUP,  SIGINT,  SIGQUIT, SIGCHLD,      SIGTERM,
                                      SIGPIPE, SIGUSR1, SIGALRM, SIGRTMIN + 3, SIGRTMAX};
    auto mask_of = [](const std::vector<int> &signals) {
        unsigned long long mask = 0;
        for (int sig : signals) {
            mask |= 1ull << (sig - 1);
        }
        return mask;
    };
    for (bool overridden : {false, true}) {
        identity_fixture f(news_user, news_group);
        std::vector<std::string> env;
        if (overridden) {
            env.push_back("NEWSARTS=/elsewhere");
        }
        run_result r = f.run(
            {.env = env, .unprivileged = true, .program = f.install_setuid(), .state = [&] {
                 for (int sig : ignored) {
                     signal(sig, SIG_IGN);
                 }
                 // Those the C library refuses to touch, by the kernel's
                 // call: a record whose handler, its first member on
                 // every platform here, is SIG_IGN.
                 for (int sig = 32; sig < SIGRTMIN; ++sig) {
                     unsigned long record[8] = {(unsigned long)SIG_IGN};
                     if (syscall(SYS_rt_sigaction, sig, record, nullptr, (NSIG - 1) / 8) != 0) {
                         _exit(94);
                     }
                 }
             }});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        unsigned long long seen = std::stoull(f.seen().values["sigign"], nullptr, 16);
        std::vector<int> kept;
        for (int sig = 32; sig < SIGRTMIN; ++sig) {
            kept.push_back(sig);
        }
        EXPECT_EQ(seen & mask_of(ignored),
                  overridden ? mask_of(ignored) : mask_of({SIGHUP, SIGINT, SIGQUIT}))
            << overridden;
#ifdef NEWS_HAVE_RT_SIGACTION
        EXPECT_EQ(seen & mask_of(kept), overridden ? mask_of(kept) : 0) << overridden;
#else
        // A build without the kernel's call leaves them to the C library.
        EXPECT_EQ(seen & mask_of(kept), mask_of(kept)) << overridden;
#endif
    }
}

// A system-call filter as container profiles have it: the call nr refused
// with error, every call of it or only those whose first argument is arg.
void refuse_call(int nr, int error, std::optional<unsigned> arg = std::nullopt) {
    // The low half of the 64-bit argument, whatever the byte order.
    const unsigned low_half =
        offsetof(struct seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    const unsigned refuse = SECCOMP_RET_ERRNO | (unsigned(error) & SECCOMP_RET_DATA);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        // Another call: allowed.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(nr), 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half),
        // Another first argument: allowed when only arg is refused.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arg.value_or(0), 1, __u8(arg ? 0 : 1)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, refuse),
    };
    struct sock_fprog program = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(95);
    }
}

// One rule of a system-call filter: call nr refused with error, for every
// first argument, only for those listed in refused_args, or for all but
// those listed in allowed_args.
struct refusal {
    int nr;
    int error;
    std::vector<unsigned> refused_args = {};
    std::vector<unsigned> allowed_args = {};
};

// A filter of several rules, as a container profile has them.
void refuse_calls(const std::vector<refusal> &rules) {
    const unsigned low_half =
        offsetof(struct seccomp_data, args[0]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
    std::vector<struct sock_filter> code;
    for (const refusal &rule : rules) {
        const unsigned refuse = SECCOMP_RET_ERRNO | (unsigned(rule.error) & SECCOMP_RET_DATA);
        std::vector<struct sock_filter> block;
        if (!rule.allowed_args.empty()) {
            block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half));
            size_t n = rule.allowed_args.size();
            for (size_t i = 0; i < n; ++i) {
                // A listed argument jumps over the refusal.
                block.push_back(
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule.allowed_args[i], __u8(n - i), 0));
            }
        } else if (!rule.refused_args.empty()) {
            block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_half));
            size_t n = rule.refused_args.size();
            for (size_t i = 0; i < n; ++i) {
                bool last = i + 1 == n;
                // A listed argument jumps to the refusal; past the last, over it.
                block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, rule.refused_args[i],
                                         __u8(n - 1 - i), __u8(last ? 1 : 0)));
            }
        }
        block.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
        code.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(rule.nr), 0, __u8(block.size())));
        code.insert(code.end(), block.begin(), block.end());
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog program = {(unsigned short)code.size(), code.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(95);
    }
}

// A filter that lets the action of signal sig be read but not set: the
// changes of it fail with error.
void refuse_setting_action(int sig, int error) {
    const bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    const unsigned first_low = offsetof(struct seccomp_data, args[0]) + (big ? 4 : 0);
    const unsigned second_low = offsetof(struct seccomp_data, args[1]) + (big ? 4 : 0);
    const unsigned second_high = offsetof(struct seccomp_data, args[1]) + (big ? 0 : 4);
    const unsigned refuse = SECCOMP_RET_ERRNO | (unsigned(error) & SECCOMP_RET_DATA);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(__NR_rt_sigaction), 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(sig), 0, 4),
        // A new action given (the second argument not null): refused.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, second_low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, second_high),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, refuse),
    };
    struct sock_fprog program = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(95);
    }
}

// A time slice of the scheduler's fair class (Linux's sched_setattr).
int set_time_slice(uint64_t nanoseconds) {
    sched_attributes attr = {sizeof attr, SCHED_OTHER, 0, 0, 0, nanoseconds, 0, 0};
    return int(syscall(SYS_sched_setattr, 0, &attr, 0));
}
constexpr uint64_t caller_slice = 5000000;

#ifdef NEWS_HAVE_SCHED_ATTR
// The time slice a process of the fair class has when it asks for none.
std::string default_time_slice() {
    testing_support::run_result r = testing_support::run_in_child([] {
        sched_attributes attr = {};
        if (set_time_slice(0) != 0 || syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) {
            _exit(1);
        }
        printf("%lld", static_cast<long long>(attr.runtime));
        fflush(stdout);
        _exit(0);
    });
    return r.exit_code() == 0 ? r.out : "unknown";
}
#endif
constexpr int mpol_interleave = 3;

// The process settings a caller could choose for the news program: the
// nice value, the idle scheduling policy and I/O class, timer slack, an old
// kernel's personality, no huge pages, a time slice, a memory policy and the
// caller's session keyring.
// Under the news identity each starts as news's own; with an override they
// pass.
TEST(RelaygateSetuid, ProcessSettingsOfTheNewsIdentity) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    const struct {
        const char *what;
        bool overridden;
        int nice;
        bool no_attributes_call;  // sched_setattr unknown, as on older kernels
    } cases[] = {
        {"the news identity", false, 19, false},
        {"overridden", true, 19, false},
        // The nice value and the policy are then reset by calls of their
        // own; -1 is also the nice value's error return.
        {"without sched_setattr, nice -1", false, -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool overridden = c.overridden;
        identity_fixture f(news_user, news_group);
        std::string keyring_file = f.dir / "caller_keyring";
        std::vector<std::string> env;
        if (overridden) {
            env.push_back("NEWSARTS=/elsewhere");
        }
        run_result r =
            f.run({.env = env, .unprivileged = true, .program = f.install_setuid(), .state = [&] {
                       struct sched_param none = {};
                       long keyring = syscall(SYS_keyctl, 1, "caller");  // join a new one
                       unsigned long node0 = 1;
                       if (set_time_slice(caller_slice) != 0 ||
                           syscall(SYS_set_mempolicy, mpol_interleave, &node0, 64) != 0 ||
                           setpriority(PRIO_PROCESS, 0, c.nice) != 0 ||
                           sched_setscheduler(0, SCHED_IDLE, &none) != 0 ||
                           syscall(SYS_ioprio_set, 1, 0, 3 << 13) != 0 ||  // the idle class
                           prctl(PR_SET_TIMERSLACK, 1000000000ul, 0, 0, 0) != 0 ||
                           personality(unsigned(PER_LINUX) | unsigned(UNAME26)) == -1 ||
                           prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0 || keyring < 0) {
                           _exit(97);
                       }
                       write_file(keyring_file, std::to_string(keyring));
                       if (c.no_attributes_call) {
                           refuse_call(__NR_sched_setattr, ENOSYS);
                       }
                   }});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        record seen = f.seen();
        std::string caller_keyring = read_file(keyring_file);
        if (overridden) {
            EXPECT_EQ(seen.values["nice"], std::to_string(c.nice));
            EXPECT_EQ(seen.values["policy"], std::to_string(SCHED_IDLE));
            EXPECT_EQ(seen.values["ioprio"], std::to_string(3 << 13));
            EXPECT_EQ(seen.values["timerslack"], "1000000000");
            EXPECT_EQ(seen.values["session_keyring"], caller_keyring);
            EXPECT_EQ(seen.values["slice"], std::to_string(caller_slice));
            EXPECT_EQ(seen.values["mempolicy"], std::to_string(mpol_interleave));
            continue;
        }
        EXPECT_EQ(seen.values["nice"], "0");
        EXPECT_EQ(seen.values["policy"], std::to_string(SCHED_OTHER));
        // The rest are Linux's own, reset only by a build with its extras.
#ifdef NEWS_HAVE_IOPRIO
        EXPECT_EQ(seen.values["ioprio"], "0");  // no class: it follows the nice value
#endif
#ifdef NEWS_HAVE_PRCTL
        EXPECT_EQ(seen.values["timerslack"], "50000");
        EXPECT_EQ(seen.values["thp_disable"], "0");
#endif
#ifdef NEWS_HAVE_PERSONALITY
        EXPECT_EQ(seen.values["personality"], "0");
#endif
#ifdef NEWS_HAVE_SCHED_ATTR
        if (!c.no_attributes_call) {
            EXPECT_EQ(seen.values["slice"], default_time_slice());
        }
#endif
#ifdef NEWS_HAVE_MEMPOLICY
        EXPECT_EQ(seen.values["mempolicy"], "0");
#endif
#ifdef NEWS_HAVE_KEYCTL
        EXPECT_NE(seen.values["session_keyring"], caller_keyring);
        EXPECT_NE(seen.values["session_keyring"].substr(0, 1), "-");
#endif
    }
}

// Where root cannot raise a hard limit (no CAP_SYS_RESOURCE, as in some
// containers), nothing runs as news.
TEST(RelaygateSetuid, LimitThatCannotBeRaisedStops) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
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
    SKIP_ON_EMULATOR_FAULT("set-user-id");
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

// A standard descriptor on /dev/null or /dev/full stays as the caller gave
// it where it has the access its role needs (reading for 0, writing for 1
// and 2), and is put on /dev/null for both where it lacks it.
TEST(RelaygateSetuid, StandInsWithoutTheirAccessAreReplaced) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    const struct {
        const char *device;
        int flags;
        const char *target[3];  // what each descriptor is at the relay program
        const char *access[3];
    } cases[] = {
        {"/dev/null", O_RDONLY, {"/dev/null", "/dev/null", "/dev/null"}, {"r", "rw", "rw"}},
        {"/dev/null", O_WRONLY, {"/dev/null", "/dev/null", "/dev/null"}, {"rw", "w", "w"}},
        {"/dev/full", O_WRONLY, {"/dev/null", "/dev/full", "/dev/full"}, {"rw", "w", "w"}},
        {"/dev/full", O_RDONLY, {"/dev/full", "/dev/null", "/dev/null"}, {"r", "rw", "rw"}},
        // Another device is the caller's own choice, whatever its access.
        {"/dev/zero", O_WRONLY, {"/dev/zero", "/dev/zero", "/dev/zero"}, {"w", "w", "w"}},
        {"/dev/zero", O_RDONLY, {"/dev/zero", "/dev/zero", "/dev/zero"}, {"r", "r", "r"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.device) + (c.flags == O_RDONLY ? " read-only" : " write-only"));
        identity_fixture f(news_user, news_group);
        run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [&c] {
                                  for (int fd = 0; fd <= 2; ++fd) {
                                      int opened = open(c.device, c.flags);
                                      if (opened < 0 || dup2(opened, fd) != fd) {
                                          _exit(93);
                                      }
                                      if (opened > 2) {
                                          close(opened);
                                      }
                                  }
                              }});
        ASSERT_EQ(r.exit_code(), 0);
        record seen = f.seen();
        for (int fd = 0; fd <= 2; ++fd) {
            std::string name = "fd" + std::to_string(fd);
            EXPECT_EQ(seen.values[name], c.target[fd]) << name;
            EXPECT_EQ(seen.values[name + "_access"], c.access[fd]) << name;
        }
    }
}

// With an override the caller stays the caller: root's effective id is
// given up, and the environment and process state pass as the caller set
// them, but for PATH, IFS and NEWSPERMS.
TEST(RelaygateSetuid, OverrideKeepsTheCallersEnvironmentAndState) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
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

// A terminal of the test's own, as the caller's shell would have it: the
// caller leads the session and the relay program runs in its foreground
// process group.  Input is not line-buffered, so that whatever reached the
// terminal's input can be read back at once.
struct test_terminal {
    int master = -1;
    std::string slave;

    test_terminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        slave = ptsname(master);
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        struct termios t;
        tcgetattr(fd, &t);
        t.c_lflag &= ~tcflag_t(ICANON | ECHO);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
        close(fd);
    }
    ~test_terminal() {
        close(master);
    }

    // In the child: a session of its own with this terminal as its
    // controlling one, on descriptor 0.
    void take() const {
        int fd;
        if (setsid() < 0 || (fd = open(slave.c_str(), O_RDWR)) < 0 || dup2(fd, 0) != 0) {
            _exit(96);
        }
    }

    // What is waiting in the terminal's input, as the caller's shell would
    // read it once the relay program has ended.
    std::string pending_input() const {
        int fd = open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, size_t(n));
        }
        close(fd);
        return text;
    }
};

// In the child: forks, and goes on as the child of a process that stands for
// the caller's shell, which runs meanwhile with the child's id, then waits
// for it, writes its wait status into status_file and ends.
void become_child_of_a_shell(const std::string &status_file,
                             const std::function<void(pid_t)> &meanwhile) {
    pid_t pid = fork();
    if (pid == 0) {
        return;
    }
    meanwhile(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    write_file(status_file, std::to_string(status));
    _exit(0);
}

// In the child: the caller's terminal as the controlling terminal of a
// session of its own, on each descriptor of fds; the standard descriptors
// not named there stay as they were.
void place_terminal(const test_terminal &terminal, const std::vector<int> &fds) {
    int fd;
    if (setsid() < 0 || (fd = open(terminal.slave.c_str(), O_RDWR)) < 0) {
        _exit(96);
    }
    for (int target : fds) {
        if (dup2(fd, target) != target) {
            _exit(96);
        }
    }
    if (std::find(fds.begin(), fds.end(), fd) == fds.end()) {
        close(fd);
    }
}

struct terminal_state {
    struct termios modes;
    int exclusive;
};

terminal_state state_of(const test_terminal &terminal) {
    terminal_state state = {};
    int fd = open(terminal.slave.c_str(), O_RDWR | O_NOCTTY);
    tcgetattr(fd, &state.modes);
    ioctl(fd, TIOCGEXCL, &state.exclusive);
    close(fd);
    return state;
}

bool same_modes(const struct termios &a, const struct termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cflag == b.c_cflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// The relay program reads what other hosts send: under the news identity it
// must find nothing of the caller's terminal, which the caller's shell (root's,
// say) reads once relaygate has ended.  With a terminal among descriptors 0
// to 2 it gets one of its own, in a session of its own, relayed by a process
// with the caller's ids; with the terminal elsewhere (here on 300 only), it
// gets no descriptor of it and no controlling terminal.  Tried from both
// sides of the setuid line, with relaygate leading its session and not: it
// pushes input into its terminal (TIOCSTI), changes its modes, makes it
// exclusive, signals and joins its parent's process group, has another news
// process copy its descriptor 0 (pidfd_getfd), and leaves a reader behind that
// takes the terminal back in a session of its own and reads what the caller
// types after relaygate has ended.
TEST(RelaygateSetuid, NewsFindsNothingOfTheCallersTerminal) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    const struct {
        const char *what;
        std::vector<int> fds;
    } placements[] = {
        {"on 0, 1 and 2", {0, 1, 2}}, {"on 0", {0}}, {"on 1", {1}}, {"on 2", {2}},
        {"on 300 only", {300}},
    };
    for (bool unprivileged : {false, true}) {
        for (bool leader : {false, true}) {
            for (const auto &placement : placements) {
                SCOPED_TRACE(std::string(unprivileged ? "a user" : "root") +
                             (leader ? ", relaygate leads the session, " : ", shell leads, ") +
                             placement.what);
                identity_fixture f(news_user, news_group);
                test_terminal terminal;
                terminal_state before = state_of(terminal);
                std::string status_file = f.dir / "relay_status";
                std::string reader = f.out + "/reader";
                std::string shell_pid = f.dir / "shell_pid";
                const std::vector<int> &fds = placement.fds;
                run_result r = f.run(
                    {.unprivileged = unprivileged,
                     .program = unprivileged ? f.install_setuid() : relaygate,
                     .state =
                         [&terminal, &fds, leader, status_file, shell_pid] {
                             place_terminal(terminal, fds);
                             if (!leader) {
                                 become_child_of_a_shell(status_file, [](pid_t) {});
                             }
                             // The caller's shell: relaygate's parent, or
                             // relaygate itself where it leads the session.
                             write_file(shell_pid, std::to_string(leader ? getpid() : getppid()));
                         },
                     .extra_args = {"--push=id >/tmp/x\n", "--attack",
                                    "--shell-pid-in=" + shell_pid, "--keep-reader=" + reader}});
                ASSERT_EQ(r.exit_code(), 0) << r.err;
                if (!leader) {
                    ASSERT_EQ(read_file(status_file), "0");
                }
                // What the caller types once relaygate has ended stays the
                // caller's shell's.
                ASSERT_EQ(write(terminal.master, "typed later\n", 12), 12);
                EXPECT_TRUE(wait_for_file(reader + ".done", 10000));
                EXPECT_EQ(terminal.pending_input(), "typed later\n");
                EXPECT_EQ(read_file(reader).find("typed later"), std::string::npos)
                    << read_file(reader);
                terminal_state after = state_of(terminal);
                EXPECT_TRUE(same_modes(before.modes, after.modes));
                EXPECT_EQ(after.exclusive, 0);

                record seen = f.seen();
                EXPECT_EQ(seen.values["uid"], "4001 4001");
                for (const char *fd : {"fd0", "fd1", "fd2", "devtty_is", "stolen_fd0"}) {
                    EXPECT_NE(seen.values[fd], terminal.slave) << fd;
                }
                EXPECT_EQ(seen.values["fds"], "0 1 2");
                if (fds == std::vector<int>{300}) {
                    EXPECT_EQ(seen.values["devtty"], "No such device or address");
                    continue;
                }
                // A terminal of its own, in a session of its own that a
                // process with the caller's ids leads, under a monitor that
                // news cannot signal.
                EXPECT_EQ(seen.values["devtty"], "open");
                EXPECT_EQ(seen.values["session"], "its parent's");
                EXPECT_EQ(seen.values["sigcont_shell"], "Operation not permitted");
                EXPECT_EQ(seen.values["join_shell_group"], "Operation not permitted");
                if (unprivileged) {
                    EXPECT_EQ(seen.values["parent_ids"],
                              "65534 65534 65534 65534|65534 65534 65534 65534|");
                } else {
                    EXPECT_EQ(seen.values["parent_ids"].substr(0, 16), "0 0 0 0|0 0 0 0|");
                }
            }
        }
    }
}

// The size of the terminal whose master side is master.
void size_terminal_of(int master, unsigned short rows, unsigned short cols) {
    struct winsize size = {};
    size.ws_row = rows;
    size.ws_col = cols;
    ioctl(master, TIOCSWINSZ, &size);
}
void size_terminal(const test_terminal &terminal, unsigned short rows, unsigned short cols) {
    size_terminal_of(terminal.master, rows, cols);
}

// Through its own terminal the relay program's output and status arrive as
// they would without one, and it starts with the caller's terminal's size;
// the launcher's process relays (the relay program has another process id).
// With no terminal at all (a batch job) there is no such process: relaygate
// becomes the relay program.
TEST(RelaygateSetuid, RelayedTerminalCarriesOutputStatusAndSize) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    for (bool at_terminal : {true, false}) {
        SCOPED_TRACE(at_terminal ? "at a terminal" : "a batch job");
        identity_fixture f(news_user, news_group);
        test_terminal terminal;
        size_terminal(terminal, 33, 101);
        std::string status_file = f.dir / "relay_status";
        std::string pid_file = f.dir / "relaygate_pid";
        run_result r = f.run({.unprivileged = true,
                              .program = f.install_setuid(),
                              .state =
                                  [&terminal, at_terminal, status_file, pid_file] {
                                      if (at_terminal) {
                                          place_terminal(terminal, {0, 1, 2});
                                      }
                                      become_child_of_a_shell(status_file, [&pid_file](pid_t pid) {
                                          write_file(pid_file, std::to_string(pid));
                                      });
                                  },
                              .extra_args = {"--say-hello", "--exit=3"}});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        int status = std::stoi(read_file(status_file));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        record seen = f.seen();
        EXPECT_EQ(seen.values["uid"], "4001 4001");
        if (!at_terminal) {
            EXPECT_EQ(r.out, "hello\n");
            EXPECT_EQ(seen.values["pid"], read_file(pid_file));
            EXPECT_EQ(seen.values["session"], "inherited");
            continue;
        }
        std::string output;
        EXPECT_TRUE(read_until_seen(terminal.master, output, "hello\r\n", 5000)) << output;
        EXPECT_EQ(output, "hello\r\n");
        EXPECT_EQ(seen.values["winsize"], "33x101");
        EXPECT_NE(seen.values["pid"], read_file(pid_file));
    }
}

// In the child, as the caller's shell: runs relaygate as a job of its own
// and, once the relay program says it is ready, does what meanwhile says
// with the job's process id.
void run_job_at_terminal(const test_terminal &terminal, const std::string &status_file,
                         const std::string &record_path,
                         const std::function<void(pid_t)> &meanwhile) {
    place_terminal(terminal, {0, 1, 2});
    become_child_of_a_shell(status_file, [&](pid_t pid) {
        if (!wait_for_file(record_path + ".ready", 10000)) {
            kill(pid, SIGKILL);
            return;
        }
        meanwhile(pid);
    });
}

// Output far larger than a terminal holds arrives whole while the caller
// reads it slowly and changes the window's size again and again: a write of
// the relay that a signal interrupts goes on where it stopped.
TEST(RelaygateSetuid, LargeOutputArrivesWholeWhileTheWindowChanges) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    test_terminal terminal;
    std::string status_file = f.dir / "relay_status";
    std::string seen_file = f.dir / "seen";
    int master = terminal.master;
    constexpr size_t total = 1 << 20;
    run_result r = f.run(
        {.unprivileged = true,
         .program = f.install_setuid(),
         .state =
             [&terminal, status_file, seen_file, master] {
                 place_terminal(terminal, {0, 1, 2});
                 become_child_of_a_shell(status_file, [&](pid_t) {
                     signal(SIGWINCH, SIG_IGN);
                     size_t seen = 0, other = 0;
                     char buffer[512];
                     for (int round = 0; seen + other < total && round < 200000; ++round) {
                         struct pollfd p = {master, POLLIN, 0};
                         if (poll(&p, 1, 5000) <= 0) {
                             break;
                         }
                         ssize_t n = read(master, buffer, sizeof buffer);
                         if (n <= 0) {
                             break;
                         }
                         for (ssize_t i = 0; i < n; ++i) {
                             (buffer[i] == 'x' ? seen : other) += 1;
                         }
                         size_terminal_of(master, (unsigned short)(20 + round % 30), 80);
                     }
                     write_file(seen_file, std::to_string(seen) + " " + std::to_string(other));
                 });
             },
         .extra_args = {"--say-lots=" + std::to_string(total)}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(read_file(status_file), "0");
    EXPECT_EQ(read_file(seen_file), std::to_string(total) + " 0");
}

// Where the relay program's side cannot be set up (a filter refuses the
// calls it needs: a session of its own, the pipe that holds it until its
// terminal is its own), nothing runs under the news identity, and
// relaygate ends with status 1 and says why.
TEST(RelaygateSetuid, RelayProgramsTerminalThatCannotBeSetUp) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    struct row_type {
        const char *what;
        std::vector<refusal> rules;
        const char *message;  // the one that must be there
    };
    std::vector<row_type> rows = {
        {"setsid", {{__NR_setsid, EPERM}}, "can't make a terminal for the relay program"},
    };
    // The monitor's pipe is refused too: it stops, and the other side with it.
    std::vector<refusal> pipes = {{__NR_pipe2, EPERM}};
#ifdef __NR_pipe
    pipes.push_back({__NR_pipe, EPERM});
#endif
    rows.push_back({"pipe", pipes, "can't relay the terminal"});
    for (const auto &[what, rules, message] : rows) {
        SCOPED_TRACE(what);
        identity_fixture f(news_user, news_group);
        test_terminal terminal;
        const std::vector<refusal> &refused = rules;
        run_result r = f.run(
            {.unprivileged = true, .program = f.install_setuid(), .state = [&terminal, &refused] {
                 place_terminal(terminal, {0});
                 refuse_calls(refused);
             }});
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_NE(r.err.find(std::string(": ") + message + " (" + strerror(EPERM) + ")\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(f.record_path));
    }
}

// What the caller types reaches the relay program through its terminal: an
// interrupt character ends it by SIGINT, which ends relaygate the same way,
// and a change of the caller's window size reaches it as SIGWINCH.
TEST(RelaygateSetuid, TypedInterruptAndWindowSizeReachTheRelayProgram) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    test_terminal terminal;
    std::string status_file = f.dir / "relay_status";
    std::string record_path = f.record_path;
    int master = terminal.master;
    run_result r =
        f.run({.unprivileged = true,
               .program = f.install_setuid(),
               .state =
                   [&terminal, status_file, record_path, master] {
                       run_job_at_terminal(terminal, status_file, record_path, [master](pid_t) {
                           signal(SIGINT, SIG_IGN);
                           signal(SIGWINCH, SIG_IGN);
                           size_terminal_of(master, 40, 120);
                           usleep(200000);
                           // The interrupt character.
                           if (write(master, "\003", 1) != 1) {
                               _exit(93);
                           }
                       });
                   },
               .extra_args = {"--await-winch", "--await-signal"}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    int status = std::stoi(read_file(status_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(f.seen().values["winch"], "yes 40x120");
    EXPECT_EQ(f.seen().values["session"], "its parent's");
}

// A suspend typed at the terminal stops the relay program, and relaygate
// with it, so that the caller's shell has the terminal back; continued, both
// go on, and an interrupt typed then still ends them.
TEST(RelaygateSetuid, TypedSuspendStopsTheJobAndContinueResumesIt) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    test_terminal terminal;
    std::string status_file = f.dir / "relay_status";
    std::string stop_file = f.dir / "stopped";
    std::string record_path = f.record_path;
    int master = terminal.master;
    run_result r = f.run(
        {.unprivileged = true,
         .program = f.install_setuid(),
         .state =
             [&terminal, status_file, record_path, stop_file, master] {
                 run_job_at_terminal(terminal, status_file, record_path, [&](pid_t pid) {
                     signal(SIGTTOU, SIG_IGN);
                     int status = 0;
                     // The suspend character, as typed.
                     if (write(master, "\032", 1) != 1 || waitpid(pid, &status, WUNTRACED) != pid) {
                         _exit(93);
                     }
                     write_file(stop_file,
                                WIFSTOPPED(status) ? strsignal(WSTOPSIG(status)) : "not stopped");
                     // As a shell does: the terminal back, then fg, then an
                     // interrupt typed.
                     tcsetpgrp(0, getpgrp());
                     tcsetpgrp(0, pid);
                     kill(-pid, SIGCONT);
                     usleep(200000);
                     if (write(master, "\003", 1) != 1) {
                         _exit(93);
                     }
                 });
                 // A job of its own in the foreground, as a shell with job
                 // control starts it.
                 signal(SIGTTOU, SIG_IGN);
                 if (setpgid(0, 0) != 0 || tcsetpgrp(0, getpgrp()) != 0) {
                     _exit(92);
                 }
                 signal(SIGTTOU, SIG_DFL);
             },
         .extra_args = {"--await-signal"}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(read_file(stop_file), strsignal(SIGTSTP));
    int status = std::stoi(read_file(status_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// When the caller's terminal hangs up, the relay program's terminal does:
// the relay program gets a hang-up signal, and relaygate ends.
TEST(RelaygateSetuid, HangUpOfTheCallersTerminalReachesTheRelayProgram) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    test_terminal terminal;
    std::string status_file = f.dir / "relay_status";
    std::string record_path = f.record_path;
    run_result r =
        f.run({.unprivileged = true,
               .program = f.install_setuid(),
               .state =
                   [&terminal, status_file, record_path] {
                       run_job_at_terminal(terminal, status_file, record_path, [](pid_t) {
                           signal(SIGHUP, SIG_IGN);
                           if (ioctl(0, TIOCVHANGUP) != 0) {
                               _exit(93);
                           }
                       });
                   },
               .extra_args = {"--note-hangup", "--await-signal"}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    int status = std::stoi(read_file(status_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    EXPECT_TRUE(wait_for_file(record_path + ".hangup", 5000));
}

// An interrupt or quit sent to relaygate itself (by a script, say) passes to
// the relay program, which ends by it, and relaygate the same way.
TEST(RelaygateSetuid, InterruptSentToRelaygatePassesOn) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    for (int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        identity_fixture f(news_user, news_group);
        test_terminal terminal;
        std::string status_file = f.dir / "relay_status";
        std::string record_path = f.record_path;
        run_result r = f.run({.unprivileged = true,
                              .program = f.install_setuid(),
                              .state =
                                  [&terminal, status_file, record_path, sig] {
                                      run_job_at_terminal(terminal, status_file, record_path,
                                                          [sig](pid_t pid) { kill(pid, sig); });
                                  },
                              .extra_args = {"--await-signal"}});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        int status = std::stoi(read_file(status_file));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
}

// The caller's terminal is in raw mode while the relay program runs, and its
// modes come back however relaygate ends: here by SIGTERM, which ends it the
// same way.
TEST(RelaygateSetuid, CallersTerminalModesComeBackAfterATerminatingSignal) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    test_terminal terminal;
    terminal_state before = state_of(terminal);
    std::string status_file = f.dir / "relay_status";
    std::string raw_file = f.dir / "raw";
    std::string record_path = f.record_path;
    run_result r =
        f.run({.unprivileged = true,
               .program = f.install_setuid(),
               .state =
                   [&terminal, status_file, record_path, raw_file] {
                       run_job_at_terminal(
                           terminal, status_file, record_path, [&terminal, raw_file](pid_t pid) {
                               usleep(100000);
                               struct termios now = state_of(terminal).modes;
                               write_file(raw_file, (now.c_lflag & ISIG) == 0 ? "raw" : "cooked");
                               kill(pid, SIGTERM);
                           });
                   },
               .extra_args = {"--await-signal"}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    int status = std::stoi(read_file(status_file));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(read_file(raw_file), "raw");
    EXPECT_TRUE(same_modes(before.modes, state_of(terminal).modes));
}

// A relaygate in the background of the caller's shell does not read the
// caller's terminal: what the caller types goes to the shell, and a relay
// program that reads waits.
TEST(RelaygateSetuid, BackgroundRelayLeavesTheCallersInput) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    test_terminal terminal;
    std::string status_file = f.dir / "relay_status";
    std::string record_path = f.record_path;
    int master = terminal.master;
    run_result r =
        f.run({.unprivileged = true,
               .program = f.install_setuid(),
               .state =
                   [&terminal, status_file, record_path, master] {
                       run_job_at_terminal(terminal, status_file, record_path, [master](pid_t) {
                           if (write(master, "ls\n", 3) != 3) {
                               _exit(93);
                           }
                       });
                       // The job's own process group, not the
                       // terminal's foreground one.
                       setpgid(0, 0);
                   },
               .extra_args = {"--read-input"}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(read_file(status_file), "0");
    EXPECT_EQ(f.seen().values["input"], "");
    EXPECT_EQ(f.seen().values["input_ended"], "time");
    EXPECT_EQ(terminal.pending_input(), "ls\n");
}

// Status 0: the relay program ran as news without a session keyring.
// Status 1: the launcher stopped, for want of one, with error.
void expect_keyring_outcome(const identity_fixture &f, const run_result &r, int status, int error) {
    ASSERT_EQ(r.exit_code(), status) << r.err;
    if (status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(f.seen().values["uid"], "4001 4001");
        EXPECT_EQ(f.seen().values["session_keyring"], "-1");
        return;
    }
    EXPECT_EQ(r.err,
              f.dir / "relaygate" + ": can't make a session keyring (" + strerror(error) + ")\n");
    EXPECT_FALSE(exists(f.record_path));
}

// Where the filter refuses the key calls, the relay program starts without a
// keyring of its own, since it cannot reach the caller's either; where only
// the making of one is refused, the caller's would stay reachable, and
// nothing runs.
TEST(RelaygateSetuid, KeyCallsRefusedByAFilter) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
#ifndef NEWS_HAVE_KEYCTL
    GTEST_SKIP() << "this build makes no keyring of its own (no keyctl)";
#endif
    const struct {
        const char *what;
        int error;
        bool only_join;
        int status;
    } cases[] = {
        {"every key call refused (EPERM)", EPERM, false, 0},
        {"every key call unknown (ENOSYS)", ENOSYS, false, 0},
        {"only the new keyring refused", EPERM, true, 1},
        {"only the new keyring unknown", ENOSYS, true, 1},
        {"every key call refused otherwise (EACCES)", EACCES, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        identity_fixture f(news_user, news_group);
        int error = c.error;
        bool only_join = c.only_join;
        run_result r = f.run(
            {.unprivileged = true, .program = f.install_setuid(), .state = [error, only_join] {
                 constexpr unsigned join_session_keyring = 1;
                 if (only_join) {
                     refuse_call(__NR_keyctl, error, join_session_keyring);
                 } else {
                     refuse_calls(
                         {{__NR_keyctl, error}, {__NR_add_key, error}, {__NR_request_key, error}});
                 }
             }});
        expect_keyring_outcome(f, r, c.status, error);
    }
}

// Where keyctl cannot make a keyring, the relay program goes without one
// only when none of the three key calls can reach the caller's keyring:
// keyctl, add_key and request_key each refused, with EPERM or ENOSYS.  Every
// subset of the three, refused each way.
TEST(RelaygateSetuid, KeyringFallbackNeedsEveryKeyCallRefused) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
#ifndef NEWS_HAVE_KEYCTL
    GTEST_SKIP() << "this build makes no keyring of its own (no keyctl)";
#endif
    const int calls[] = {__NR_keyctl, __NR_add_key, __NR_request_key};
    for (int error : {EPERM, ENOSYS}) {
        for (unsigned subset = 1; subset < 8; ++subset) {
            std::vector<refusal> rules;
            std::string names;
            for (unsigned i = 0; i < 3; ++i) {
                if ((subset & (1u << i)) != 0) {
                    rules.push_back({calls[i], error});
                    names += std::string(names.empty() ? "" : ", ") + (i == 0   ? "keyctl"
                                                                       : i == 1 ? "add_key"
                                                                                : "request_key");
                }
            }
            SCOPED_TRACE(names + " refused with " + strerror(error));
            identity_fixture f(news_user, news_group);
            run_result r =
                f.run({.unprivileged = true, .program = f.install_setuid(), .state = [&rules] {
                           refuse_calls(rules);
                       }});
            bool keyctl_refused = (subset & 1) != 0;
            if (!keyctl_refused) {
                // A keyring of its own.
                ASSERT_EQ(r.exit_code(), 0) << r.err;
                EXPECT_NE(f.seen().values["session_keyring"].substr(0, 1), "-");
                continue;
            }
            expect_keyring_outcome(f, r, subset == 7 ? 0 : 1, error);
        }
    }
}

// A filter that refuses (EPERM) joining a new session keyring and those
// look-ups of a keyring's id whose argument number arg is value (when equal)
// or is not (otherwise); every other key call is allowed.
void refuse_join_and_lookups(unsigned arg, unsigned value, bool equal) {
    const bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    const unsigned command = offsetof(struct seccomp_data, args[0]) + (big ? 4 : 0);
    const unsigned argument =
        unsigned(offsetof(struct seccomp_data, args)) + arg * 8 + (big ? 4 : 0);
    constexpr unsigned get_keyring_id = 0, join_session_keyring = 1;
    const unsigned refuse = SECCOMP_RET_ERRNO | EPERM;
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(__NR_keyctl), 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, command),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, join_session_keyring, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, get_keyring_id, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, __u8(equal ? 1 : 0), __u8(equal ? 0 : 1)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, refuse),
    };
    struct sock_fprog program = {sizeof code / sizeof code[0], code};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(95);
    }
}

// Where no new keyring can be made, what decides is whether the caller's
// own session keyring can be reached, looked up without being made: the
// user's keyring, or a look-up that would make one, does not count.
TEST(RelaygateSetuid, KeyringFilterDecidedByTheCallersSessionKeyring) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
#ifndef NEWS_HAVE_KEYCTL
    GTEST_SKIP() << "this build makes no keyring of its own (no keyctl)";
#endif
    constexpr unsigned session_keyring = unsigned(-3);
    const struct {
        const char *what;
        unsigned arg;
        unsigned value;
        bool equal;
        int status;
    } cases[] = {
        {"the session keyring's id refused, the user keyring's not", 1, session_keyring, true, 0},
        {"only look-ups that would make a keyring refused", 2, 0, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        identity_fixture f(news_user, news_group);
        unsigned arg = c.arg, value = c.value;
        bool equal = c.equal;
        run_result r = f.run(
            {.unprivileged = true, .program = f.install_setuid(), .state = [arg, value, equal] {
                 refuse_join_and_lookups(arg, value, equal);
                 // The other two key calls cannot reach it either.
                 refuse_calls({{__NR_add_key, EPERM}, {__NR_request_key, EPERM}});
             }});
        expect_keyring_outcome(f, r, c.status, EPERM);
    }
}

// Each identity call whose result says the switch did not take place as
// asked stops the launcher before the relay program starts, even where the
// ids came out right: a build whose identity calls report otherwise than
// they did.
TEST(RelaygateSetuid, IdentityCallsThatReportAFailure) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    struct row {
        const char *lie;
        const char *reason;  // in the diagnostic's parentheses
    };
    std::vector<row> cases = {
        {"setgid", "Resource temporarily unavailable"},
        {"setuid", "Resource temporarily unavailable"},
        {"groups-error", "Invalid argument"},
        {"regain-root", nullptr},
    };
#ifdef NEWS_HAVE_SETGROUPS
    // Without setgroups the caller's groups stay, and are only checked: the
    // caller here has none, a sound answer there.
    cases.insert(cases.end(), {{"setgroups", "Resource temporarily unavailable"},
                               {"groups-none", nullptr},
                               {"groups-two", nullptr},
                               {"groups-other", nullptr}});
#endif
#ifdef NEWS_HAVE_GETRESUID
    // Without getresuid and getresgid the saved ids are not asked for.
    cases.insert(cases.end(), {{"getresuid", "Bad address"},
                               {"getresgid", "Bad address"},
                               {"ruid", nullptr},
                               {"euid", nullptr},
                               {"suid", nullptr},
                               {"rgid", nullptr},
                               {"egid", nullptr},
                               {"sgid", nullptr}});
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lie);
        identity_fixture f(news_user, news_group);
        run_result r = f.run({.env = {std::string("LYING_IDENTITY=") + c.lie},
                              .unprivileged = true,
                              .program = f.install_setuid(RELAYGATE_LYING_IDENTITY_PATH)});
        EXPECT_EQ(r.exit_code(), 1);
        std::string reason = c.reason != nullptr ? std::string(" (") + c.reason + ")" : "";
        EXPECT_EQ(r.err, f.dir / "relaygate" + ": set[ug]id failed" + reason + "\n");
        EXPECT_FALSE(exists(f.record_path));
    }
    // Told nothing, the same build switches.
    identity_fixture f(news_user, news_group);
    run_result r =
        f.run({.unprivileged = true, .program = f.install_setuid(RELAYGATE_LYING_IDENTITY_PATH)});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(f.seen().values["uid"], "4001 4001");
}

// Either relaygate ran the relay program as news, or, where stops says so,
// it stopped with message and the reason EPERM before the relay program
// started.
void expect_reset_outcome(const identity_fixture &f, const run_result &r, bool stops,
                          const char *message) {
    if (!stops) {
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(f.seen().values["uid"], "4001 4001");
        return;
    }
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, f.dir / "relaygate" + ": " + message + " (Operation not permitted)\n");
    EXPECT_FALSE(exists(f.record_path));
}

// A standard descriptor that must be put on /dev/null where /dev/null
// cannot be opened (a socket stands at its name): the launcher stops with
// status 1 before anything runs, having no standard error to say why on.
TEST(RelaygateIdentity, NoNullDeviceForAStandardDescriptor) {
    REQUIRE_IDENTITY_SETUP();
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "descriptor 0 closed" : "descriptor 0 write-only on /dev/full");
        identity_fixture f(news_user, news_group);
        std::string socket_path = f.dir / "socket";
        run_result r = f.run(
            {.env = {"NEWSARTS=/elsewhere"}, .state = [&socket_path, closed] {
                 int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                 struct sockaddr_un address = {};
                 address.sun_family = AF_UNIX;
                 strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
                 if (fd < 0 ||
                     bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
                     mount(socket_path.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
                     _exit(94);
                 }
                 close(fd);
                 if (closed) {
                     close(0);
                 } else if (dup2(open("/dev/full", O_WRONLY), 0) != 0) {
                     _exit(94);
                 }
             }});
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(exists(f.record_path));
    }
}

// An ignored signal whose action cannot be set back to the default: nothing
// runs under the news identity.
TEST(RelaygateSetuid, IgnoredSignalThatCannotBeReset) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [] {
                              signal(SIGUSR2, SIG_IGN);
                              refuse_setting_action(SIGUSR2, EPERM);
                          }});
    expect_reset_outcome(f, r, true, "can't reset the signal dispositions");
}

// Where /proc cannot list the open descriptors (not mounted, as in a bare
// chroot), every number up to the open-file limit is looked at: a terminal
// at the highest number the limit allows is closed all the same, and one on
// descriptor 300 too, and the relay program starts.
TEST(RelaygateSetuid, TerminalDescriptorsClosedWithoutProc) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's leak check needs the /proc this test hides";
#endif
    identity_fixture f(news_user, news_group);
    test_terminal terminal;
    // The launcher raises a lower hard limit to 1024, its floor.
    constexpr int highest = 1023;
    run_result r = f.run({.unprivileged = true,
                          .program = f.install_setuid(),
                          .state =
                              [&terminal] {
                                  struct rlimit files = {highest + 1, highest + 1};
                                  int fd = open(terminal.slave.c_str(), O_RDWR | O_NOCTTY);
                                  if (fd < 0 || setrlimit(RLIMIT_NOFILE, &files) != 0 ||
                                      dup2(fd, highest) != highest || dup2(fd, 300) != 300 ||
                                      mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
                                      _exit(94);
                                  }
                                  close(fd);
                              },
                          .extra_args = {"--descriptor=300", "--descriptor=1023"}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    record seen = f.seen();
    EXPECT_EQ(seen.values["uid"], "4001 4001");
    EXPECT_EQ(seen.values["fds"], "(no /proc)");
    EXPECT_EQ(seen.values["fd300_state"], "closed");
    EXPECT_EQ(seen.values["fd1023_state"], "closed");
}

// A caller that ignores hang-ups (nohup) has them ignored by relaygate as a
// whole: when its terminal hangs up, the monitor finds the terminal gone and
// hangs up the relay program's, and the relay program, which ignores the
// hang-up too, goes on to its end (its reads find the end of its input);
// relaygate ends as it did.
TEST(RelaygateSetuid, HangUpUnderNohupEndsAsTheRelayProgramDid) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    identity_fixture f(news_user, news_group);
    test_terminal terminal;
    std::string status_file = f.dir / "relay_status";
    std::string record_path = f.record_path;
    run_result r =
        f.run({.unprivileged = true,
               .program = f.install_setuid(),
               .state =
                   [&terminal, status_file, record_path] {
                       run_job_at_terminal(terminal, status_file, record_path, [](pid_t) {
                           signal(SIGHUP, SIG_IGN);
                           if (ioctl(0, TIOCVHANGUP) != 0) {
                               _exit(93);
                           }
                       });
                       signal(SIGHUP, SIG_IGN);
                   },
               .extra_args = {"--read-input", "--exit=4"}});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    int status = std::stoi(read_file(status_file));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    EXPECT_EQ(f.seen().values["input"], "");
    EXPECT_EQ(f.seen().values["input_ended"], "end");
}

// A descriptor of the caller's that no close lets go (a filter refuses its
// close, every time): the relay program would inherit it, so nothing runs,
// after a few closes, not endlessly.  Below 256 by any close; above, a
// terminal, which is closed under another identity as well.
TEST(RelaygateSetuid, DescriptorThatCannotBeClosedStops) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    for (int fd : {5, 255, 300}) {
        for (int error : {EIO, EINTR}) {
            SCOPED_TRACE("descriptor " + std::to_string(fd) + ", " + strerror(error));
            identity_fixture f(news_user, news_group);
            test_terminal terminal;
            run_result r = f.run({.unprivileged = true,
                                  .program = f.install_setuid(),
                                  .state = [&terminal, fd, error] {
                                      int opened = open(terminal.slave.c_str(), O_RDWR | O_NOCTTY);
                                      if (opened < 0 || dup2(opened, fd) != fd) {
                                          _exit(94);
                                      }
                                      refuse_call(__NR_close, error, unsigned(fd));
                                  }});
            EXPECT_EQ(r.exit_code(), 1);
            EXPECT_EQ(r.err, f.dir / "relaygate" + ": can't close the caller's descriptors (" +
                                 strerror(error) + ")\n");
            EXPECT_FALSE(exists(f.record_path));
        }
    }
}

// A signal the C library keeps for itself whose reset the kernel refuses (a
// filter): nothing runs under the news identity.
TEST(RelaygateSetuid, KeptSignalThatCannotBeReset) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
#ifndef NEWS_HAVE_RT_SIGACTION
    GTEST_SKIP() << "this build leaves the kept signals to the C library";
#endif
    identity_fixture f(news_user, news_group);
    run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [] {
                              refuse_call(__NR_rt_sigaction, EPERM, 32);
                          }});
    expect_reset_outcome(f, r, true, "can't reset the signal dispositions");
}

// A controlling terminal that none of descriptors 0 to 2 holds and that
// cannot be given up: the call refused by a filter, or the terminal refusing
// to open (EIO, a pseudo-terminal that its master's holder locked, which may
// open for news later).  Nothing runs under the news identity.
TEST(RelaygateSetuid, TerminalThatCannotBeGivenUp) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "refused");
        identity_fixture f(news_user, news_group);
        test_terminal terminal;
        int master = terminal.master;
        run_result r = f.run({.unprivileged = true,
                              .program = f.install_setuid(),
                              .state = [&terminal, locked, master] {
                                  place_terminal(terminal, {300});
                                  int lock = 1;
                                  if (locked) {
                                      ioctl(master, TIOCSPTLCK, &lock);
                                  } else {
                                      // The launcher opens the terminal on
                                      // descriptor 3, the first above the
                                      // standard ones.
                                      refuse_call(__NR_ioctl, EPERM, 3);
                                  }
                              }});
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, f.dir / "relaygate" + ": can't give up the controlling terminal (" +
                             strerror(locked ? EIO : EPERM) + ")\n");
        EXPECT_FALSE(exists(f.record_path));
    }
}

// Where no standard descriptor is a terminal, a /dev/tty that cannot be
// opened, or that is no terminal, is no terminal to give up: a /dev without
// one (as in minimal containers), a device node on a file system that allows
// none (EACCES), /dev/null bound over it.  The relay program starts.
TEST(RelaygateSetuid, NoTerminalWhateverStandsAtDevTty) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    const struct {
        const char *what;
        const char *devtty;
    } cases[] = {
        {"missing", "No such file or directory"},
        {"on a file system without devices", "Permission denied"},
        {"/dev/null", "open"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        identity_fixture f(news_user, news_group);
        std::string devices = f.dir / "devices";
        fs::create_directories(devices);
        std::string what = c.what;
        run_result r = f.run(
            {.unprivileged = true, .program = f.install_setuid(), .state = [&devices, what] {
                 std::string node = devices + "/tty";
                 bool made =
                     what == "missing" ? mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0
                     : what == "/dev/null"
                         ? mount("/dev/null", "/dev/tty", nullptr, MS_BIND, nullptr) == 0
                         : mount("tmpfs", devices.c_str(), "tmpfs", MS_NODEV, nullptr) == 0 &&
                               mknod(node.c_str(), S_IFCHR | 0666, makedev(5, 0)) == 0 &&
                               mount(node.c_str(), "/dev/tty", nullptr, MS_BIND, nullptr) == 0;
                 if (!made) {
                     _exit(94);
                 }
             }});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(f.seen().values["uid"], "4001 4001");
        EXPECT_EQ(f.seen().values["devtty"], c.devtty);
    }
}

// A relay program with a terminal that cannot get one of its own (no
// pseudo-terminals to be had), or a standard descriptor that a filter keeps
// from being asked whether it is a terminal: nothing runs under the news
// identity.
TEST(RelaygateSetuid, NoTerminalOfItsOwnToBeHad) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "a filter refuses the question" : "no pseudo-terminals");
        identity_fixture f(news_user, news_group);
        test_terminal terminal;
        run_result r = f.run(
            {.unprivileged = true, .program = f.install_setuid(), .state = [&terminal, refused] {
                 place_terminal(terminal, {0});
                 if (refused) {
                     refuse_call(__NR_ioctl, EPERM, 0);
                 } else if (mount("/dev/null", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
                     _exit(94);
                 }
             }});
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_EQ(r.err, refused ? f.dir / "relaygate" +
                                       ": can't tell whether a standard descriptor is a "
                                       "terminal (Operation not permitted)\n"
                                 : f.dir / "relaygate" +
                                       ": can't make a terminal for the relay program (" +
                                       strerror(EINVAL) + ")\n");
        EXPECT_FALSE(exists(f.record_path));
    }
}

// A sandbox or an emulator that refuses a change of a process setting: the
// relay program starts where the caller left the setting at news's
// default, and nothing runs where it would need the refused change.
TEST(RelaygateSetuid, RefusedResetsMatterOnlyWhereNeeded) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    struct row_type {
        const char *what;
        int nr;
        std::optional<unsigned> arg;
        std::function<int()> change;
        const char *message;
    };
    // The settings this build resets.
    std::vector<row_type> rows = {
        {"nice value", __NR_setpriority, std::nullopt,
         [] { return setpriority(PRIO_PROCESS, 0, 5); }, "can't reset the nice value"},
        {"scheduling policy", __NR_sched_setscheduler, std::nullopt,
         [] {
             struct sched_param none = {};
             return sched_setscheduler(0, SCHED_BATCH, &none);
         },
         "can't reset the scheduling policy"},
    };
#ifdef NEWS_HAVE_IOPRIO
    rows.push_back({"I/O class", __NR_ioprio_set, std::nullopt,
                    [] { return int(syscall(SYS_ioprio_set, 1, 0, 3 << 13)); },
                    "can't reset the I/O class"});
#endif
#ifdef NEWS_HAVE_PRCTL
    rows.push_back({"timer slack", __NR_prctl, PR_SET_TIMERSLACK,
                    [] { return prctl(PR_SET_TIMERSLACK, 1000000ul, 0, 0, 0); },
                    "can't reset the timer slack"});
    rows.push_back({"huge pages", __NR_prctl, PR_SET_THP_DISABLE,
                    [] { return prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0); },
                    "can't reset the huge-page flag"});
#endif
#ifdef NEWS_HAVE_PERSONALITY
    rows.push_back(
        {"personality", __NR_personality, PER_LINUX,
         [] { return personality(unsigned(PER_LINUX) | unsigned(UNAME26)) == -1 ? -1 : 0; },
         "can't reset the personality"});
#endif
#ifdef NEWS_HAVE_MEMPOLICY
    rows.push_back({"memory policy", __NR_set_mempolicy, std::nullopt,
                    [] {
                        unsigned long node0 = 1;
                        return int(syscall(SYS_set_mempolicy, mpol_interleave, &node0, 64));
                    },
                    "can't reset the memory policy"});
#endif
    for (const auto &row : rows) {
        for (bool changed : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (changed ? ", changed" : ", at its default"));
            identity_fixture f(news_user, news_group);
            run_result r = f.run(
                {.unprivileged = true, .program = f.install_setuid(), .state = [&row, changed] {
                     settle_news_settings();
                     if (changed && row.change() != 0) {
                         _exit(94);
                     }
                     refuse_call(row.nr, EPERM, row.arg);
                 }});
            expect_reset_outcome(f, r, changed, row.message);
        }
    }
}

// The timer slack is read at the kernel's full width: a caller's slack at
// every edge of the 32-bit and 64-bit values (2^31, 2^32, a multiple of 2^32
// plus news's own 50000 ns) is set back to 50 microseconds, and so is 0, the
// slack of a process forked by a real-time one.
TEST(RelaygateSetuid, TimerSlackAtEveryWidth) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
#ifndef NEWS_HAVE_PRCTL
    GTEST_SKIP() << "this build leaves the timer slack as it is (no prctl)";
#endif
    std::vector<unsigned long> slacks = {1, 49999, 50001, 0x7fffffff, 0x80000000ul, 0xfffffffful};
    if (sizeof(unsigned long) == 8) {
        for (unsigned long long wide : {0x100000000ull + 50000, 0x100000000ull * 100 + 50000,
                                        0x7fffffffffffffffull, 0xfffffffffffff000ull}) {
            slacks.push_back((unsigned long)wide);
        }
    }
    for (unsigned long slack : slacks) {
        SCOPED_TRACE("a caller's slack of " + std::to_string(slack) + " ns");
        identity_fixture f(news_user, news_group);
        run_result r =
            f.run({.unprivileged = true, .program = f.install_setuid(), .state = [slack] {
                       if (prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0) != 0) {
                           _exit(94);
                       }
                   }});
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        if (r.exit_code() == 0) {
            EXPECT_EQ(f.seen().values["timerslack"], "50000");
        }
    }
    SCOPED_TRACE("forked by a real-time process");
    identity_fixture f(news_user, news_group);
    std::string status_file = f.dir / "relay_status";
    std::string slack_file = f.dir / "caller_slack";
    run_result r = f.run(
        {.unprivileged = true, .program = f.install_setuid(), .state = [status_file, slack_file] {
             struct sched_param fifo = {};
             fifo.sched_priority = 1;
             if (sched_setscheduler(0, SCHED_FIFO, &fifo) != 0) {
                 _exit(94);
             }
             become_child_of_a_shell(status_file, [](pid_t) {});
             struct sched_param normal = {};
             sched_setscheduler(0, SCHED_OTHER, &normal);
             write_file(slack_file, read_file("/proc/self/timerslack_ns"));
         }});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(read_file(status_file), "0");
    EXPECT_EQ(f.seen().values["timerslack"], "50000") << "the caller had " << read_file(slack_file);
}

// A persona with its top bit set reads as a negative number, below every
// error number: it is the caller's persona, set back to plain Linux, not a
// refusal.
TEST(RelaygateSetuid, PersonaWithItsTopBitSet) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
#ifndef NEWS_HAVE_PERSONALITY
    GTEST_SKIP() << "this build leaves the personality as it is";
#endif
    for (unsigned persona : {0x80000000u, 0xfffff000u}) {
        SCOPED_TRACE(persona);
        identity_fixture f(news_user, news_group);
        run_result r = f.run(
            {.unprivileged = true, .program = f.install_setuid(), .state = [persona] {
                 if (personality(persona) == -1 || unsigned(personality(0xffffffff)) != persona) {
                     _exit(94);
                 }
             }});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(f.seen().values["personality"], "0");
    }
}

// Under a filter that refuses both the reading and the change of a setting
// with EPERM, as Docker's default profile refuses the memory-policy calls to
// a process without CAP_SYS_NICE, the caller cannot have changed it either:
// relaygate goes on, the setting as it is.  Where the change alone is
// refused, it stops only where the setting differs (above).
TEST(RelaygateSetuid, SettingsWhoseReadingAndChangeAreRefused) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    struct row_type {
        const char *what;
        std::vector<refusal> rules;
    };
    std::vector<row_type> rows = {
        {"nice value", {{__NR_getpriority, EPERM}, {__NR_setpriority, EPERM}}},
        {"scheduling policy", {{__NR_sched_getscheduler, EPERM}, {__NR_sched_setscheduler, EPERM}}},
    };
#ifdef NEWS_HAVE_SCHED_ATTR
    rows.push_back({"time slice", {{__NR_sched_setattr, EPERM}}});
#endif
#ifdef NEWS_HAVE_IOPRIO
    rows.push_back({"I/O class", {{__NR_ioprio_get, EPERM}, {__NR_ioprio_set, EPERM}}});
#endif
#ifdef NEWS_HAVE_PRCTL
    rows.push_back({"timer slack", {{__NR_prctl, EPERM, {PR_GET_TIMERSLACK, PR_SET_TIMERSLACK}}}});
    rows.push_back({"huge pages", {{__NR_prctl, EPERM, {PR_GET_THP_DISABLE, PR_SET_THP_DISABLE}}}});
#endif
#ifdef NEWS_HAVE_PERSONALITY
    rows.push_back({"personality", {{__NR_personality, EPERM}}});
#endif
#ifdef NEWS_HAVE_MEMPOLICY
    rows.push_back({"memory policy", {{__NR_get_mempolicy, EPERM}, {__NR_set_mempolicy, EPERM}}});
#endif
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        identity_fixture f(news_user, news_group);
        run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [&row] {
                                  settle_news_settings();
                                  refuse_calls(row.rules);
                              }});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(f.seen().values["uid"], "4001 4001");
    }
}

// The filters of the two common container engines' default profiles, as far
// as relaygate's calls go: Docker's refuses the memory-policy calls (without
// CAP_SYS_NICE, which it does not grant) and the three key calls with
// EPERM, and allows personality only for its query and a few personas;
// podman's refuses add_key and request_key with ENOSYS.  Under each the
// relay program starts as news, in news's state.
TEST(RelaygateSetuid, StartsUnderContainerProfiles) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    const struct {
        const char *what;
        std::vector<refusal> rules;
        bool own_keyring;
    } profiles[] = {
        {"Docker",
         {{__NR_get_mempolicy, EPERM},
          {__NR_set_mempolicy, EPERM},
          {__NR_mbind, EPERM},
          {__NR_add_key, EPERM},
          {__NR_keyctl, EPERM},
          {__NR_request_key, EPERM},
          {__NR_personality, EPERM, {}, {0, 8, 0x20000, 0x20008, 0xffffffff}}},
         false},
        {"podman", {{__NR_add_key, ENOSYS}, {__NR_request_key, ENOSYS}}, true},
    };
    for (const auto &profile : profiles) {
        SCOPED_TRACE(profile.what);
        identity_fixture f(news_user, news_group);
        const std::vector<refusal> &rules = profile.rules;
        run_result r =
            f.run({.unprivileged = true, .program = f.install_setuid(), .state = [&rules] {
                       settle_news_settings();
                       signal(SIGUSR1, SIG_IGN);
                       refuse_calls(rules);
                   }});
        ASSERT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_EQ(r.err, "");
        record seen = f.seen();
        EXPECT_EQ(seen.values["uid"], "4001 4001");
        EXPECT_EQ(seen.values["gid"], "4003 4003");
        EXPECT_EQ(seen.values["groups"], "4003");
        EXPECT_EQ(seen.values["sigign"], "0000000000000000");
        EXPECT_EQ(seen.values["sigblk"], "0000000000000000");
        EXPECT_EQ(seen.values["nice"], "0");
        EXPECT_EQ(seen.values["timerslack"], "50000");
        EXPECT_EQ(seen.values["personality"], "0");
        EXPECT_EQ(seen.values["umask"], "002");
        if (profile.own_keyring) {
            EXPECT_NE(seen.values["session_keyring"].substr(0, 1), "-");
        } else {
            EXPECT_EQ(seen.values["session_keyring"], "-1");
        }
    }
}

// A setting whose read the platform lacks (ENOSYS, or EINVAL for an option
// the kernel does not know) cannot differ from the news identity's default:
// relaygate goes on.  A read refused for another reason is followed by the
// change, which makes the setting news's whatever it was: relaygate goes on
// as well, with the setting at news's value.
TEST(RelaygateSetuid, SettingsThatCannotBeRead) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    struct read_row {
        const char *what;
        int nr;
        std::optional<unsigned> arg;
        const char *message;
    };
    std::vector<read_row> rows;
#ifdef NEWS_HAVE_IOPRIO
    rows.push_back({"I/O class", __NR_ioprio_get, std::nullopt, "can't reset the I/O class"});
#endif
#ifdef NEWS_HAVE_PRCTL
    rows.push_back({"timer slack", __NR_prctl, PR_GET_TIMERSLACK, "can't reset the timer slack"});
    rows.push_back(
        {"huge pages", __NR_prctl, PR_GET_THP_DISABLE, "can't reset the huge-page flag"});
#endif
#ifdef NEWS_HAVE_PERSONALITY
    rows.push_back({"personality", __NR_personality, 0xffffffffu, "can't reset the personality"});
#endif
#ifdef NEWS_HAVE_MEMPOLICY
    rows.push_back(
        {"memory policy", __NR_get_mempolicy, std::nullopt, "can't reset the memory policy"});
#endif
    for (const auto &row : rows) {
        for (int error : {ENOSYS, EINVAL, EPERM}) {
            SCOPED_TRACE(std::string(row.what) + ", read refused with " + strerror(error));
            identity_fixture f(news_user, news_group);
            run_result r =
                f.run({.unprivileged = true, .program = f.install_setuid(), .state = [&row, error] {
                           settle_news_settings();
                           refuse_call(row.nr, error, row.arg);
                       }});
            expect_reset_outcome(f, r, false, row.message);
        }
    }
    // The nice value and the policy exist everywhere: a refused read is
    // followed by the change.
    const read_row everywhere[] = {
        {"nice value", __NR_getpriority, std::nullopt, "can't reset the nice value"},
        {"scheduling policy", __NR_sched_getscheduler, std::nullopt,
         "can't reset the scheduling policy"},
    };
    for (const auto &row : everywhere) {
        SCOPED_TRACE(std::string(row.what) + ", read refused");
        identity_fixture f(news_user, news_group);
        run_result r = f.run({.unprivileged = true, .program = f.install_setuid(), .state = [&row] {
                                  if (setpriority(PRIO_PROCESS, 0, 7) != 0) {
                                      _exit(94);
                                  }
                                  refuse_call(row.nr, EPERM, row.arg);
                              }});
        expect_reset_outcome(f, r, false, row.message);
        EXPECT_EQ(f.seen().values["stat_nice"], "0");
    }
}

// The examples of README.md and relaygate.8, run as printed by an
// unprivileged user with relaygate installed setuid root: nothing shows, and
// the relay program runs with the arguments given, as news, from the
// programs directory (as README's comment says, where it has one).
TEST(RelaygateExamples, AsPrinted) {
    SKIP_ON_EMULATOR_FAULT("set-user-id");
    REQUIRE_IDENTITY_SETUP();
    std::vector<std::string> examples = document_examples(
        NEWS_SOURCE_DIR, "relaygate", relaygate.substr(0, relaygate.rfind('/')) + "/relaygate.8");
    ASSERT_EQ(examples.size(), 2u);
    for (const std::string &example : examples) {
        // "$ relaygate ARGS", and "   # runs PATH ARGS as USER" in README.
        std::smatch said;
        std::string first = example.substr(0, example.find('\n'));
        ASSERT_TRUE(std::regex_match(
            first, said, std::regex(R"(\$ relaygate ([^#]*[^ #])( +# runs (.*) as (.*))?)")))
            << first;
        std::string ran = std::string(NEWS_DEFAULT_BIN_DIR) + "/relay/ingestor " + said[1].str();
        std::string user = "news";
        if (said[2].matched) {
            if (said[3].str().rfind(std::string(NEWS_DEFAULT_BIN_DIR) + "/", 0) != 0) {
                GTEST_SKIP() << "README's example names the default programs directory, not "
                             << NEWS_DEFAULT_BIN_DIR;
            }
            ran = said[3].str();
            user = said[4].str();
        }
        identity_fixture f(news_user, news_group);
        f.relay = f.dir / "relay.sh";
        write_file(f.relay,
                   "#!/bin/sh\n"
                   "echo \"$0 $*\" >" +
                       f.out +
                       "/ran\n"
                       "id -un >>" +
                       f.out + "/ran\n",
                   0755);
        f.install_setuid();
        std::string screen = run_transcript(example, example_environment(f.dir.path()), [&f] {
            f.enter_namespace();
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0) {
                _exit(98);
            }
        });
        EXPECT_EQ(screen, example);
        EXPECT_EQ(read_file(f.out + "/ran"), ran + "\n" + user + "\n");
    }
}

}  // namespace
