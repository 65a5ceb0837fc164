#include "relaygate/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

const char *program_name = "environment_test";
void on_config_override(const char *) {}

namespace {

std::vector<std::string> switched(std::vector<std::string> caller, const char *home = "/news",
                                  const char *login = "news") {
    std::vector<char *> vector;
    for (std::string &entry : caller) {
        vector.push_back(entry.data());
    }
    vector.push_back(nullptr);
    std::vector<std::string> result;
    char **env = switched_environment(vector.data(), home, login);
    for (char **e = env; *e != nullptr; ++e) {
        result.push_back(*e);
        // The entries built for the news owner are the only new strings.
        if (std::find(vector.begin(), vector.end(), *e) == vector.end() && *e != fixed_path_entry &&
            *e != fixed_ifs_entry && *e != fixed_perms_entry) {
            free(*e);
        }
    }
    free(env);
    return result;
}

const std::vector<std::string> fixed = {
    "PATH=/bin:/usr/bin", "IFS= \t\n", "NEWSPERMS=", "HOME=/news", "LOGNAME=news", "USER=news"};

std::vector<std::string> fixed_and(std::vector<std::string> passed) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), passed.begin(), passed.end());
    return all;
}

TEST(SwitchedEnvironment, AllowList) {
    const struct {
        const char *what;
        std::vector<std::string> caller;
        std::vector<std::string> passed;
    } cases[] = {
        {"the configuration variables and the caller's terminal and locale",
         {"NEWSARTS=/a", "NEWSBIN=/b", "NEWSCTL=/c", "NEWSPATH=/p", "NEWSUMASK=9",
          "NEWSMASTER=news", "NEWSCONFIG=/f", "CMDNAME=nightly", "TERM=xterm", "TZ=Europe/Paris",
          "LANG=de_DE.UTF-8", "LC_ALL=C", "LC_TIME=en_GB", "LC_=x"},
         {"NEWSARTS=/a", "NEWSBIN=/b", "NEWSCTL=/c", "NEWSPATH=/p", "NEWSUMASK=9",
          "NEWSMASTER=news", "NEWSCONFIG=/f", "CMDNAME=nightly", "TERM=xterm", "TZ=Europe/Paris",
          "LANG=de_DE.UTF-8", "LC_ALL=C", "LC_TIME=en_GB", "LC_=x"}},
        {"code and search paths of shells and interpreters",
         {"BASH_FUNC_cat%%=() { id -u; }", "ENV=/tmp/x", "BASH_ENV=/tmp/y", "SHELLOPTS=xtrace",
          "PS4=$(id)", "PERL5OPT=-Mevil", "PYTHONPATH=/tmp", "LD_PRELOAD=/tmp/x.so",
          "PROBE_OUT=/tmp/r", "TERMINFO=/tmp/t", "LANGUAGE=de", "XLC_ALL=C", "NEWSBINX=1", "tz=UTC",
          "NOEQUALS"},
         {}},
        {"the caller's own home and names never pass",
         {"HOME=/root", "LOGNAME=root", "USER=root", "PATH=/tmp", "IFS=x", "NEWSPERMS=forged"},
         {}},
        {"locale names that are paths",
         {"LANG=../../tmp/x", "LC_CTYPE=/tmp/locale", "LC_ALL=C.UTF-8"},
         {"LC_ALL=C.UTF-8"}},
        {"time zones that are paths", {"TZ=/tmp/zone"}, {}},
        {"time zones that are paths, with a colon", {"TZ=:/tmp/zone"}, {}},
        {"time zones that climb", {"TZ=Europe/../../../tmp/zone"}, {}},
        {"a time zone rule and a colon name", {"TZ=:Europe/Berlin"}, {"TZ=:Europe/Berlin"}},
        {"a name given twice: the first entry, the one the configuration read",
         {"NEWSBIN=/usr/lib/newsbin", "TERM=vt100", "NEWSBIN=/tmp/evil", "TERM=xterm"},
         {"NEWSBIN=/usr/lib/newsbin", "TERM=vt100"}},
        {"an unsafe first entry is not replaced by a later safe one",
         {"LANG=/tmp/x", "LANG=C", "LC_TIME=C", "LC_TIME=/tmp/y"},
         {"LC_TIME=C"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(switched(c.caller), fixed_and(c.passed)) << c.what;
    }
}

TEST(SwitchedEnvironment, WithoutUserEntry) {
    EXPECT_EQ(
        switched({"HOME=/root", "TERM=dumb"}, nullptr, nullptr),
        (std::vector<std::string>{"PATH=/bin:/usr/bin", "IFS= \t\n", "NEWSPERMS=", "TERM=dumb"}));
}

}  // namespace
