// SPDX-License-Identifier: ISC
#include "support/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/news_defaults.h"
#include "testing/allocator.h"
#include "testing/run.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using testing_support::run_in_child;
using testing_support::run_result;
using testing_support::temp_dir;

// Checks the configuration, its path builders and the string helpers by running small bodies in
// child processes and comparing what they print. The configuration is read once per process and
// kept in static variables, so a fresh child is what lets one case differ from the next.
// with_config sets up the child's environment, the hook prints a line for an override, and the
// tests compare the whole text, hook lines included. The memory and lifetime tests depend on the
// build: one is skipped under the address sanitizer, the other sees more there.
const char *program_name;

// Every call is written to standard output, so that the tests see how often
// and with which name the hook ran.
void on_config_override(const char *variable) {
    printf("hook %s\n", variable);
}

namespace {

// Runs body in a fresh process whose environment holds exactly the given
// configuration variables ("NAME=value").
run_result with_config(std::vector<std::string> settings, const std::function<void()> &body) {
    return run_in_child([&] {
        // The variables are cleared first, so that settings in the environment of whoever runs the
        // tests cannot leak into a case.
        for (const news_variable &variable : news_variables) {
            unsetenv(variable.name);
        }
        for (const std::string &entry : settings) {
            // The split is at the first '=': "NEWSARTS=/a" gives the name "NEWSARTS" and the value
            // "/a". "NEWSARTS=" sets an empty value, which is not the same as leaving the variable
            // unset. An entry must contain an '='.
            size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        body();
    });
}

void print_all() {
    // A null name makes the builders return the bare directory. The config file's name is not
    // printed, so an override of NEWSCONFIG shows only through the hook line.
    printf("arts %s\n", article_path(nullptr));
    printf("bin %s\n", program_path(nullptr));
    printf("ctl %s\n", control_path(nullptr));
    printf("path %s\n", news_search_path());
    printf("umask %d\n", int(news_umask()));
    printf("master %s\n", news_master());
}

std::string all_values(const std::string &arts, const std::string &bin, const std::string &ctl,
                       const std::string &path, int umask, const std::string &master) {
    // The lines and their order must match print_all, and the mask is in decimal in both.
    return "arts " + arts + "\nbin " + bin + "\nctl " + ctl + "\npath " + path + "\numask " +
           std::to_string(umask) + "\nmaster " + master + "\n";
}

const std::string defaults =
    all_values(NEWS_DEFAULT_ARTS_DIR, NEWS_DEFAULT_BIN_DIR, NEWS_DEFAULT_CTL_DIR,
               NEWS_DEFAULT_SEARCH_PATH, NEWS_DEFAULT_UMASK, NEWS_DEFAULT_MASTER);

TEST(Config, DefaultsWithoutAnyVariable) {
    // The comparison is exact, so a stray hook line would fail the test as well as a wrong value.
    run_result r = with_config({}, [] {
        printf("lock %s\n", control_path("LOCK"));
        print_all();
    });
    EXPECT_EQ(r.out, std::string("lock ") + NEWS_DEFAULT_CTL_DIR + "/LOCK\n" + defaults);
}

TEST(Config, VariableEqualToItsDefaultIsNoOverride) {
    // The mask is written in decimal but read as octal, which gives the same number only while the
    // default is below 8. A default of 16 would be read back as 14 and count as an override.
    const std::string settings[] = {
        std::string("NEWSARTS=") + NEWS_DEFAULT_ARTS_DIR,
        std::string("NEWSCTL=") + NEWS_DEFAULT_CTL_DIR,
        std::string("NEWSPATH=") + NEWS_DEFAULT_SEARCH_PATH,
        std::string("NEWSBIN=") + NEWS_DEFAULT_BIN_DIR,
        "NEWSUMASK=" + std::to_string(NEWS_DEFAULT_UMASK),  // the same number, read as octal
        std::string("NEWSMASTER=") + NEWS_DEFAULT_MASTER,
        std::string("NEWSCONFIG=") + NEWS_DEFAULT_CONFIG,
    };
    for (const std::string &setting : settings) {
        run_result r = with_config({setting}, print_all);
        EXPECT_EQ(r.out, defaults) << setting;
    }
    // The variables are also set together, where one wrong comparison would still print a hook
    // line.
    run_result all = with_config({std::begin(settings), std::end(settings)}, print_all);
    EXPECT_EQ(all.out, defaults);
}

TEST(Config, EachVariableReplacesItsValue) {
    const struct {
        std::string setting;
        std::string values;
    } cases[] = {
        {"NEWSARTS=/a",
         all_values("/a", NEWS_DEFAULT_BIN_DIR, NEWS_DEFAULT_CTL_DIR, NEWS_DEFAULT_SEARCH_PATH,
                    NEWS_DEFAULT_UMASK, NEWS_DEFAULT_MASTER)},
        {"NEWSCTL=/c",
         all_values(NEWS_DEFAULT_ARTS_DIR, NEWS_DEFAULT_BIN_DIR, "/c", NEWS_DEFAULT_SEARCH_PATH,
                    NEWS_DEFAULT_UMASK, NEWS_DEFAULT_MASTER)},
        {"NEWSPATH=/p",
         all_values(NEWS_DEFAULT_ARTS_DIR, NEWS_DEFAULT_BIN_DIR, NEWS_DEFAULT_CTL_DIR, "/p",
                    NEWS_DEFAULT_UMASK, NEWS_DEFAULT_MASTER)},
        {"NEWSBIN=/b",
         all_values(NEWS_DEFAULT_ARTS_DIR, "/b", NEWS_DEFAULT_CTL_DIR, NEWS_DEFAULT_SEARCH_PATH,
                    NEWS_DEFAULT_UMASK, NEWS_DEFAULT_MASTER)},
        {"NEWSMASTER=usenet",
         all_values(NEWS_DEFAULT_ARTS_DIR, NEWS_DEFAULT_BIN_DIR, NEWS_DEFAULT_CTL_DIR,
                    NEWS_DEFAULT_SEARCH_PATH, NEWS_DEFAULT_UMASK, "usenet")},
        {"NEWSCONFIG=/elsewhere", defaults},
    };
    // One variable is set per child, so the hook must name that variable, and the values of the
    // others must stay at their defaults.
    for (const auto &c : cases) {
        run_result r = with_config({c.setting}, print_all);
        std::string name = c.setting.substr(0, c.setting.find('='));
        EXPECT_EQ(r.out, "hook " + name + "\n" + c.values) << c.setting;
    }
}

// Whichever accessor a program calls first reads the environment: none
// hands out a compiled-in default before the variables were read.
TEST(Config, EveryAccessorReadsTheEnvironment) {
    // The mask 077 is 7 * 8 + 7 = 63, the decimal text expected below.
    const std::vector<std::string> settings = {"NEWSARTS=/a", "NEWSCTL=/c",    "NEWSPATH=/p",
                                               "NEWSBIN=/b",  "NEWSUMASK=077", "NEWSMASTER=usenet"};
    const struct {
        const char *name;
        std::function<std::string()> value;
        const char *expected;
    } accessors[] = {
        {"loaded_news_config", [] { return std::string(loaded_news_config().ctl_dir); }, "/c"},
        {"article_path", [] { return std::string(article_path("x")); }, "/a/x"},
        {"absolute_article_path", [] { return std::string(absolute_article_path("x")); }, "/a/x"},
        {"control_path", [] { return std::string(control_path("x")); }, "/c/x"},
        {"program_path", [] { return std::string(program_path("x")); }, "/b/x"},
        {"news_search_path", [] { return std::string(news_search_path()); }, "/p"},
        {"news_umask", [] { return std::to_string(news_umask()); }, "63"},
        {"news_master", [] { return std::string(news_master()); }, "usenet"},
    };
    for (const auto &c : accessors) {
        // The accessor is the first use of the configuration in its child. Its value is computed
        // before printf writes, so the hook's line comes out first. The hook names NEWSARTS
        // whichever accessor runs, because loading reads the whole table and that entry leads it.
        run_result r = with_config(settings, [&] { printf("%s\n", c.value().c_str()); });
        EXPECT_EQ(r.out, std::string("hook NEWSARTS\n") + c.expected + "\n") << c.name;
    }
}

// Each builder keeps one result, its last: calls without end take no more
// memory than one.
TEST(Config, BuildersKeepOnlyTheirLastResult) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not counted; it finds leaks itself";
#endif
    temp_dir arts;
    // A real directory is needed because enter_directory must succeed in it. The same text goes
    // into NEWSARTS, so that after entering it article_path takes the branch that returns a copy
    // of the name alone.
    const std::string dir = arts.path();
    const struct {
        const char *name;
        std::function<void()> call;
    } builders[] = {
        {"article_path", [] { article_path("comp/os/17"); }},
        {"article_path in the articles directory",
         [&] {
             enter_directory(dir.c_str());
             article_path("comp/os/17");
         }},
        {"absolute_article_path", [] { absolute_article_path("comp/os/17"); }},
        {"control_path", [] { control_path("LOCK"); }},
        {"program_path", [] { program_path("relay/ingestor"); }},
        {"enter_directory", [&] { enter_directory(dir.c_str()); }},
    };
    for (const auto &c : builders) {
        run_result r = with_config({"NEWSARTS=" + dir}, [&] {
            // The first call also loads the configuration and runs the hook, so what these
            // allocate is already in the baseline. The ten calls after it may then only replace a
            // result, and the difference must be 0.
            c.call();
            long after_one = testing_support::live_allocations();
            for (int i = 0; i < 10; ++i) {
                c.call();
            }
            printf("kept %ld more\n", testing_support::live_allocations() - after_one);
        });
        // Only the end is compared, since the hook's line for NEWSARTS comes before it.
        EXPECT_TRUE(r.out.ends_with("kept 0 more\n")) << c.name << ": " << r.out;
    }
}

// The hook runs once, with the first differing variable in reading order.
TEST(Config, HookOnceWithFirstVariableInReadingOrder) {
    // The order in which a case sets its variables has no effect: NEWSBIN wins over NEWSMASTER
    // both ways round. In the last case NEWSARTS equals its default and is passed over, so
    // NEWSPATH is the first to differ.
    const struct {
        std::vector<std::string> settings;
        const char *first;
    } cases[] = {
        {{"NEWSBIN=/b", "NEWSMASTER=usenet"}, "NEWSBIN"},
        {{"NEWSMASTER=usenet", "NEWSBIN=/b"}, "NEWSBIN"},
        {{"NEWSCONFIG=/x", "NEWSUMASK=022"}, "NEWSUMASK"},
        {{"NEWSUMASK=0", "NEWSBIN=/b"}, "NEWSBIN"},
        {{"NEWSCTL=/c", "NEWSARTS=/a", "NEWSCONFIG=/x"}, "NEWSARTS"},
        {{"NEWSARTS=" NEWS_DEFAULT_ARTS_DIR, "NEWSPATH=/p", "NEWSBIN=/b"}, "NEWSPATH"},
    };
    for (const auto &c : cases) {
        run_result r = with_config(c.settings, [] {
            // Three accessors are called so that a second load would show up as a second hook
            // line.
            news_master();
            control_path("x");
            news_umask();
        });
        EXPECT_EQ(r.out, std::string("hook ") + c.first + "\n") << c.settings[0];
    }
}

TEST(Config, UmaskIsStrictOctal) {
    // Expected values are decimal: "022" is 2 * 8 + 2 = 18 and "0400" is 4 * 64 = 256. Refused
    // texts leave the default of 2 and print no hook line, and so do "2" and "0000002", which are
    // valid but equal to it. "1000" has reached 64 after three digits, so its fourth is refused,
    // while the zeros of "00000777" add nothing.
    const struct {
        const char *value;
        int expected;
        bool override;
    } cases[] = {
        {"022", 18, true},  {"0777", 511, true}, {"0000002", 2, false}, {"2", 2, false},
        {"0", 0, true},     {"", 0, true},       {"1000", 2, false},    {"8", 2, false},
        {"02a", 2, false},  {" 2", 2, false},    {"-2", 2, false},      {"00000777", 511, true},
        {"7777", 2, false}, {"0400", 256, true},
    };
    for (const auto &c : cases) {
        run_result r = with_config({std::string("NEWSUMASK=") + c.value},
                                   [] { printf("%d\n", int(news_umask())); });
        EXPECT_EQ(r.out, std::string(c.override ? "hook NEWSUMASK\n" : "") +
                             std::to_string(c.expected) + "\n")
            << "NEWSUMASK=\"" << c.value << '"';
    }
}

TEST(Config, EnvironmentIsReadOnce) {
    run_result r = with_config({}, [] {
        printf("%s\n", control_path("LOCK"));
        // The first call has already loaded the configuration, so this change must not show in the
        // second path.
        setenv("NEWSCTL", "/later", 1);
        printf("%s\n", control_path("LOCK"));
    });
    std::string lock = std::string(NEWS_DEFAULT_CTL_DIR) + "/LOCK\n";
    EXPECT_EQ(r.out, lock + lock);
}

TEST(Config, EmptyArticlesDirectory) {
    // A variable that is set but empty still replaces the default. Joining "", "/" and the name
    // then gives a path from the root.
    run_result r = with_config({"NEWSARTS="}, [] { printf("%s\n", article_path("comp/os/17")); });
    EXPECT_EQ(r.out, "hook NEWSARTS\n/comp/os/17\n");
}

TEST(Config, ArticlePathsRelativeToEnteredDirectory) {
    temp_dir arts;
    run_result r = with_config({"NEWSARTS=" + arts.path()}, [&] {
        // Nothing has been entered yet, so the full path is expected even if the child happens to
        // stand in that directory.
        printf("%s\n", article_path("comp/os/17"));
        enter_directory(arts.path().c_str());
        printf("%s\n", article_path("comp/os/17"));
        // The full path comes back although the directory was entered. The next call must be
        // relative again, which shows that the remembered directory was put back.
        printf("%s\n", absolute_article_path("comp/os/17"));
        printf("%s\n", article_path("comp/os/18"));
        // The text must match: a trailing slash is another directory.
        enter_directory((arts.path() + "/").c_str());
        printf("%s\n", article_path("comp/os/19"));
    });
    const std::string &a = arts.path();
    EXPECT_EQ(r.out, "hook NEWSARTS\n" + a + "/comp/os/17\ncomp/os/17\n" + a +
                         "/comp/os/17\ncomp/os/18\n" + a + "/comp/os/19\n");
}

TEST(Config, EnterMissingDirectoryFails) {
    temp_dir dir;
    std::string missing = dir / "missing";
    run_result r = with_config({}, [&] { enter_directory(missing.c_str()); });
    // The process ends inside enter_directory with status 1, and the message carries the system's
    // text for chdir's error.
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.err, "cannot chdir(" + missing + ") (No such file or directory)\n");
}

bool released(const char *p) {
#if defined(__SANITIZE_ADDRESS__)
    // Only the address is looked up; the memory behind p is not read, so a freed pointer may be
    // passed.
    return __asan_address_is_poisoned(p);
#else
    (void)p;
    return true;  // only a sanitizer build can tell
#endif
}

// Each builder keeps its own last result alive until its own next call.  Under
// the address sanitizer a released result is also seen to be released.
TEST(Config, BuilderSlotLifetimes) {
    // The three results are held at the same time, which works because the builders use separate
    // slots.
    run_result r = with_config({}, [] {
        const char *c = control_path("a");
        const char *p = program_path("b");
        const char *a = article_path("c");
        article_path(nullptr);
        // Another builder's call, or article_path with a null name, leaves a
        // result alone.
        printf("%s %s %s\n", strrchr(c, '/'), strrchr(p, '/'), strrchr(a, '/'));
        // A null name releases the last result of control_path, and a new name does so for
        // program_path. absolute_article_path shares article_path's slot, so its call releases the
        // result held in a.
        control_path(nullptr);
        program_path("d");
        absolute_article_path("e");
        printf("%d %d %d\n", released(c), released(p), released(a));
    });
    EXPECT_EQ(r.out, "/a /b /c\n1 1 1\n");
}

TEST(Strings, Join3AndDupString) {
    run_result r = with_config({}, [] {
        char *empty = join3(nullptr, nullptr, nullptr);
        char *ends = join3("first", nullptr, "third");
        // The texts are joined as they are, with no separator added between them.
        char *all = join3("PS1", "=: newslocked; ", "$ ");
        char *lead = join3(nullptr, "b", "");
        const char *text = "";
        char *copy = dup_string(text);
        // The last number compares pointers: even an empty text must come back as new memory,
        // because the caller frees it.
        printf("[%s] [%s] [%s] [%s] [%s] %d\n", empty, ends, all, lead, copy, copy != text);
        free(empty);
        free(ends);
        free(all);
        free(lead);
        free(copy);
    });
    EXPECT_EQ(r.out, "[] [firstthird] [PS1=: newslocked; $ ] [b] [] 1\n");
}

}  // namespace
