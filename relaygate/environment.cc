// SPDX-License-Identifier: ISC
#include "relaygate/environment.h"

#include <cstdio>
#include <cstring>

const char fixed_path_entry[] = "PATH=/bin:/usr/bin";
const char fixed_ifs_entry[] = "IFS= \t\n";
const char fixed_perms_entry[] = "NEWSPERMS=";

namespace {

enum class pass_rule {
    configuration,  // passed with the value the launcher used
    printable,      // 1 to 64 bytes from space to tilde: no control bytes
    terminal_name,  // 1 to 64 letters, digits and "+-._"
};

struct allowed_variable {
    const char *name;
    pass_rule rule;
};

constexpr size_t longest_value = 64;

// Everything of the caller's that may reach the news identity.  The
// configuration variables pass because a switch happens only when each holds
// its default or a mask that was ignored; CMDNAME and TERM say how to talk
// to the caller.  The locale and time zone are the host's: a caller's would
// change what the news programs match and the times they log.
constexpr allowed_variable allowed_variables[] = {
    {news_variables[0], pass_rule::configuration},
    {news_variables[1], pass_rule::configuration},
    {news_variables[2], pass_rule::configuration},
    {news_variables[3], pass_rule::configuration},
    {news_variables[4], pass_rule::configuration},
    {news_variables[5], pass_rule::configuration},
    {news_variables[6], pass_rule::configuration},
    {"CMDNAME", pass_rule::printable},
    {"TERM", pass_rule::terminal_name},
};
constexpr size_t allowed_count = sizeof allowed_variables / sizeof allowed_variables[0];
static_assert(news_variable_count == 7, "every configuration variable has its row");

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

// The row of the entry's name, or -1.  The table is small and fixed, so this
// costs the same for every entry.
int find_allowed(const char *entry, size_t name_length) {
    for (size_t i = 0; i < allowed_count; ++i) {
        const char *name = allowed_variables[i].name;
        if (strlen(name) == name_length && memcmp(entry, name, name_length) == 0) {
            return int(i);
        }
    }
    return -1;
}

// The configuration variable of row i with the value in use.
char *configuration_entry(size_t i, const news_config &in_use) {
    const char *values[] = {in_use.arts_dir, in_use.ctl_dir,     in_use.search_path, in_use.bin_dir,
                            nullptr,         in_use.master_name, in_use.config_file};
    char mask[8];
    if (values[i] == nullptr) {
        snprintf(mask, sizeof mask, "%03o", unsigned(in_use.file_umask) & 0777u);
        return join3(news_variables[i], "=", mask);
    }
    return join3(news_variables[i], "=", values[i]);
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
        pass_rule rule = allowed_variables[row].rule;
        if (rule == pass_rule::configuration) {
            env[n++] = configuration_entry(size_t(row), in_use);
        } else if (plain_value(rule, equals + 1)) {
            env[n++] = *e;
        }
    }
    env[n] = nullptr;
    return env;
}
