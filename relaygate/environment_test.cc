// SPDX-License-Identifier: ISC
#include "relaygate/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

// Runs the two environment builders on hand-made caller vectors and compares the results with
// expected string lists, entry by entry and in order. The helper switched() makes a
// null-terminated vector, calls switched_environment(), copies the result and frees it;
// fixed_and() builds the matching expectation. Both rest on one news_config and one set of default
// home and login values, so changing either changes what the tables must say.
const char *program_name = "environment_test";
void on_config_override(const char *) {}

namespace {

// The values a launcher used: the defaults of a build, as far as the filter
// is concerned.
const news_config in_use = {
    "/var/spool/news",         "/usr/lib/newsbin", "/var/lib/news", "/bin:/usr/bin", 02, "news",
    "/var/lib/news/bin/config"};

std::vector<std::string> switched(std::vector<std::string> caller, const char *home = "/news",
                                  const char *login = "news") {
    // These pointers lead into the strings of caller, a by-value copy that is not changed again,
    // so they stay valid until the return.
    std::vector<char *> vector;
    for (std::string &entry : caller) {
        vector.push_back(entry.data());
    }
    vector.push_back(nullptr);
    std::vector<std::string> result;
    char **env = switched_environment(vector.data(), home, login, in_use);
    for (char **e = env; *e != nullptr; ++e) {
        // Copied first, because the entry itself may be freed below.
        result.push_back(*e);
        // Entries built by the filter are the only new strings.
        if (std::find(vector.begin(), vector.end(), *e) == vector.end() && *e != fixed_path_entry &&
            *e != fixed_ifs_entry && *e != fixed_perms_entry) {
            // The test is by address, not text: a passed TERM is the caller's own pointer, inside
            // a std::string, and must not be freed, while a configuration variable is a new string
            // even when its text equals the caller's.
            free(*e);
        }
    }
    free(env);
    return result;
}

// In the order switched_environment() writes them; the last three follow from the default home and
// login of switched().
const std::vector<std::string> fixed = {
    "PATH=/bin:/usr/bin", "IFS= \t\n", "NEWSPERMS=", "HOME=/news", "LOGNAME=news", "USER=news"};

std::vector<std::string> fixed_and(std::vector<std::string> passed) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), passed.begin(), passed.end());
    return all;
}

TEST(SwitchedEnvironment, AllowList) {
    // The longest value accepted, in a letter both rules allow, so that adding one "x" makes
    // length alone the reason for refusal.
    const std::string long_name(64, 'n');
    const struct {
        const char *what;
        std::vector<std::string> caller;
        // Only what follows the six fixed entries; empty when nothing of the caller's passes. For
        // NEWSUMASK=1000 then NEWSUMASK=0, the first marks the name as seen and comes out with the
        // mask in use, 02, as 002; the second is dropped.
        std::vector<std::string> passed;
    } cases[] = {
        {"the configuration variables, with the values in use",
         {"NEWSARTS=/var/spool/news", "NEWSBIN=/usr/lib/newsbin", "NEWSCTL=/var/lib/news",
          "NEWSPATH=/bin:/usr/bin", "NEWSMASTER=news", "NEWSCONFIG=/var/lib/news/bin/config"},
         {"NEWSARTS=/var/spool/news", "NEWSBIN=/usr/lib/newsbin", "NEWSCTL=/var/lib/news",
          "NEWSPATH=/bin:/usr/bin", "NEWSMASTER=news", "NEWSCONFIG=/var/lib/news/bin/config"}},
        {"a mask that was ignored passes as the one applied",
         {"NEWSUMASK=1000", "NEWSUMASK=0"},
         {"NEWSUMASK=002"}},
        {"other masks the launcher ignored", {"NEWSUMASK= 000"}, {"NEWSUMASK=002"}},
        {"a symbolic mask", {"NEWSUMASK=a=rwx"}, {"NEWSUMASK=002"}},
        {"plain CMDNAME and TERM",
         {"CMDNAME=nightly batch #2", "TERM=xterm-256color"},
         {"CMDNAME=nightly batch #2", "TERM=xterm-256color"}},
        {"64 bytes pass",
         {"CMDNAME=" + long_name, "TERM=" + long_name},
         {"CMDNAME=" + long_name, "TERM=" + long_name}},
        {"65 bytes do not", {"CMDNAME=" + long_name + "x", "TERM=" + long_name + "x"}, {}},
        {"control bytes and escapes in CMDNAME", {"CMDNAME=a\nb", "CMDNAME=late"}, {}},
        {"a terminal escape", {"CMDNAME=\x1b[2Jx"}, {}},
        {"bytes above ASCII", {"CMDNAME=caf\xc3\xa9"}, {}},
        {"empty values", {"CMDNAME=", "TERM="}, {}},
        {"one byte is a value", {"CMDNAME=b", "TERM=x"}, {"CMDNAME=b", "TERM=x"}},
        {"a terminal name that is a path", {"TERM=../../tmp/t"}, {}},
        {"a terminal name with a blank", {"TERM=vt100 x"}, {}},
        {"the host's locale and time zone, not the caller's",
         {"LANG=C.UTF-8", "LC_ALL=C", "LC_TIME=en_GB", "LC_FOO=x", "LC_=x", "TZ=UTC",
          "LANGUAGE=de"},
         {}},
        {"code and search paths of shells and interpreters",
         {"BASH_FUNC_cat%%=() { id -u; }", "ENV=/tmp/x", "BASH_ENV=/tmp/y", "SHELLOPTS=xtrace",
          "PS4=$(id)", "PERL5OPT=-Mevil", "PYTHONPATH=/tmp", "LD_PRELOAD=/tmp/x.so",
          "PROBE_OUT=/tmp/r", "TERMINFO=/tmp/t", "NEWSBINX=1", "term=x", "NOEQUALS"},
         {}},
        {"the caller's own home and names never pass",
         {"HOME=/root", "LOGNAME=root", "USER=root", "PATH=/tmp", "IFS=x", "NEWSPERMS=forged"},
         {}},
        {"a name given twice: the first entry, the one the configuration read",
         {"NEWSBIN=/usr/lib/newsbin", "TERM=vt100", "NEWSBIN=/tmp/evil", "TERM=xterm"},
         {"NEWSBIN=/usr/lib/newsbin", "TERM=vt100"}},
        {"an unsafe first entry is not replaced by a later safe one",
         {"TERM=a b", "TERM=vt100", "CMDNAME=\t", "CMDNAME=ok"},
         {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(switched(c.caller), fixed_and(c.passed)) << c.what;
    }
}

// Every byte, one row each, in a terminal name and in a command name: a
// terminal name passes with letters, digits and "+-._" only, a command name
// with the printable ASCII bytes.
TEST(SwitchedEnvironment, AlphabetsByteByByte) {
    const std::string terminal_bytes =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-._";
    // Starts at 1, since a zero byte would end the value early.
    for (int c = 1; c < 256; ++c) {
        // Four bytes with the tested one inside, so length never decides. For "=", the entry
        // TERM=vt=1 is still split at its first "=", and the value vt=1 is refused for TERM but
        // passes for CMDNAME.
        std::string value = std::string("vt") + char(c) + "1";
        bool terminal = terminal_bytes.find(char(c)) != std::string::npos;
        bool printable = c >= ' ' && c <= '~';
        std::vector<std::string> got = switched({"TERM=" + value, "CMDNAME=" + value});
        // Filled in the order of the caller's entries, TERM before CMDNAME, because the filter
        // keeps that order.
        std::vector<std::string> passed;
        if (terminal) {
            passed.push_back("TERM=" + value);
        }
        if (printable) {
            passed.push_back("CMDNAME=" + value);
        }
        EXPECT_EQ(got, fixed_and(passed)) << "byte " << c;
    }
}

// With a null home and login no HOME, LOGNAME or USER is added, and the caller's HOME is still
// dropped rather than used instead.
TEST(SwitchedEnvironment, WithoutUserEntry) {
    EXPECT_EQ(
        switched({"HOME=/root", "TERM=dumb"}, nullptr, nullptr),
        (std::vector<std::string>{"PATH=/bin:/usr/bin", "IFS= \t\n", "NEWSPERMS=", "TERM=dumb"}));
}

// A caller with an empty environment gets the fixed entries alone, and
// nothing past the end of its environment is read (the address sanitizer
// sees a read past the one-entry vector).
TEST(Environments, EmptyCaller) {
    EXPECT_EQ(switched({}), fixed);
    std::vector<char *> empty = {nullptr};
    // Asks for a capacity of just the null pointer, so that reading a second one would leave the
    // allocation.
    empty.shrink_to_fit();
    char **env = kept_environment(empty.data());
    std::vector<std::string> kept;
    for (char **e = env; *e != nullptr; ++e) {
        kept.push_back(*e);
    }
    // Only the vector is freed: its three strings are the static fixed entries.
    free(env);
    EXPECT_EQ(kept, (std::vector<std::string>{"PATH=/bin:/usr/bin", "IFS= \t\n", "NEWSPERMS="}));
}

}  // namespace
