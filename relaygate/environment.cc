// SPDX-License-Identifier: ISC
#include "relaygate/environment.h"

#include <cstring>

const char fixed_path_entry[] = "PATH=/bin:/usr/bin";
const char fixed_ifs_entry[] = "IFS= \t\n";
const char fixed_perms_entry[] = "NEWSPERMS=";

namespace {

enum class pass_rule {
    printable,      // 1 to 64 bytes from space to tilde: no control bytes
    terminal_name,  // 1 to 64 letters, digits and "+-._"
};

struct allowed_variable {
    const char *name;
    pass_rule rule;
};

constexpr size_t longest_value = 64;

// Everything of the caller's that may reach the news identity: the
// configuration variables, and these.  The configuration variables pass
// because a switch happens only when each holds its default or a mask that
// was ignored; CMDNAME and TERM say how to talk to the caller.  The locale
// and time zone are the host's: a caller's would change what the news
// programs match and the times they log.
constexpr allowed_variable other_allowed_variables[] = {
    {"CMDNAME", pass_rule::printable},
    {"TERM", pass_rule::terminal_name},
};
constexpr size_t other_allowed_count =
    sizeof other_allowed_variables / sizeof other_allowed_variables[0];
// Rows: the configuration's variables first, in their order, then the others.
constexpr size_t allowed_count = size_t(news_variable_count) + other_allowed_count;

bool byte_allowed(pass_rule rule, unsigned char c) {
    if (rule == pass_rule::printable) {
        return c >= ' ' && c <= '~';
    }
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
}

// Whether a CMDNAME or TERM value is short and made of allowed bytes only.
bool plain_value(pass_rule rule, const char *value) {
    size_t length = 0;
    for (; value[length] != '\0'; ++length) {
        if (length == longest_value || !byte_allowed(rule, (unsigned char)value[length])) {
            return false;
        }
    }
    return length > 0;
}

bool is_named(const char *entry, size_t name_length, const char *name) {
    return strlen(name) == name_length && memcmp(entry, name, name_length) == 0;
}

// The row of the entry's name, or -1.  The table is small and fixed, so this
// costs the same for every entry.
int find_allowed(const char *entry, size_t name_length) {
    for (int i = 0; i < news_variable_count; ++i) {
        if (is_named(entry, name_length, news_variables[i].name)) {
            return i;
        }
    }
    for (size_t i = 0; i < other_allowed_count; ++i) {
        if (is_named(entry, name_length, other_allowed_variables[i].name)) {
            return news_variable_count + int(i);
        }
    }
    return -1;
}

// The configuration variable of row i with the value in use.
char *configuration_entry(size_t i, const news_config &in_use) {
    char mask_text[8];
    return join3(news_variables[i].name, "=",
                 news_variable_value(news_variables[i], in_use, mask_text));
}

}  // namespace

static size_t entry_count(char *const *caller) {
    size_t count = 0;
    while (caller[count] != nullptr) {
        ++count;
    }
    return count;
}

static bool has_name(const char *entry, const char *name) {
    size_t length = strlen(name);
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

char **kept_environment(char *const *caller) {
    size_t count = entry_count(caller);
    constexpr size_t fixed_entries = 3;
    char **env = static_cast<char **>(alloc_or_die((count + fixed_entries + 1) * sizeof *env));
    size_t n = 0;
    for (char *const *e = caller; *e != nullptr; ++e) {
        if (!has_name(*e, "PATH") && !has_name(*e, "IFS") && !has_name(*e, "NEWSPERMS")) {
            env[n++] = *e;
        }
    }
    env[n++] = const_cast<char *>(fixed_path_entry);
    env[n++] = const_cast<char *>(fixed_ifs_entry);
    env[n++] = const_cast<char *>(fixed_perms_entry);
    env[n] = nullptr;
    return env;
}

char **switched_environment(char *const *caller, const char *home, const char *login,
                            const news_config &in_use) {
    size_t count = entry_count(caller);
    constexpr size_t fixed_entries = 6;
    char **env = static_cast<char **>(alloc_or_die((count + fixed_entries + 1) * sizeof *env));
    size_t n = 0;
    env[n++] = const_cast<char *>(fixed_path_entry);
    env[n++] = const_cast<char *>(fixed_ifs_entry);
    env[n++] = const_cast<char *>(fixed_perms_entry);
    if (home != nullptr && login != nullptr) {
        env[n++] = join3("HOME", "=", home);
        env[n++] = join3("LOGNAME", "=", login);
        env[n++] = join3("USER", "=", login);
    }
    // Only the first entry of a name counts: it is the one the configuration
    // and the libraries read.  A later one is dropped even when the first
    // was refused.
    bool seen[allowed_count] = {};
    for (char *const *e = caller; *e != nullptr; ++e) {
        const char *equals = strchr(*e, '=');
        if (equals == nullptr) {
            continue;
        }
        int row = find_allowed(*e, size_t(equals - *e));
        if (row < 0 || seen[row]) {
            continue;
        }
        seen[row] = true;
        if (row < news_variable_count) {
            env[n++] = configuration_entry(size_t(row), in_use);
        } else if (pass_rule rule = other_allowed_variables[row - news_variable_count].rule;
                   plain_value(rule, equals + 1)) {
            env[n++] = *e;
        }
    }
    env[n] = nullptr;
    return env;
}
