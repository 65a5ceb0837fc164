#include "relaygate/environment.h"

#include <cstring>

#include "support/config.h"

const char fixed_path_entry[] = "PATH=/bin:/usr/bin";
const char fixed_ifs_entry[] = "IFS= \t\n";
const char fixed_perms_entry[] = "NEWSPERMS=";

namespace {

enum class pass_rule {
    always,
    no_slash,    // a locale name: with a slash it names a file of the caller's
    not_a_path,  // a time zone: a path or ".." names a file of the caller's
};

struct allowed_variable {
    const char *name;
    bool prefix;  // every name that begins with name
    pass_rule rule;
};

// Everything the caller may hand to the news identity.  The configuration
// variables pass because a switch happens only when each holds its default
// (or an unusable mask that was ignored); the rest say how to talk to the
// caller.  Every other variable, and every later entry of a name already
// seen, is dropped: the first entry is the one the configuration read.
const allowed_variable allowed_variables[] = {
    {"NEWSARTS", false, pass_rule::always},   {"NEWSBIN", false, pass_rule::always},
    {"NEWSCTL", false, pass_rule::always},    {"NEWSPATH", false, pass_rule::always},
    {"NEWSUMASK", false, pass_rule::always},  {"NEWSMASTER", false, pass_rule::always},
    {"NEWSCONFIG", false, pass_rule::always}, {"CMDNAME", false, pass_rule::always},
    {"TERM", false, pass_rule::always},       {"TZ", false, pass_rule::not_a_path},
    {"LANG", false, pass_rule::no_slash},     {"LC_", true, pass_rule::no_slash},
};

bool value_passes(pass_rule rule, const char *value) {
    switch (rule) {
    case pass_rule::always:
        return true;
    case pass_rule::no_slash:
        return strchr(value, '/') == nullptr;
    case pass_rule::not_a_path:
        return value[0] != '/' && strncmp(value, ":/", 2) != 0 && strstr(value, "..") == nullptr;
    }
    return false;
}

const allowed_variable *find_allowed(const char *entry, size_t name_length) {
    for (const allowed_variable &v : allowed_variables) {
        size_t length = strlen(v.name);
        if (v.prefix ? name_length >= length && strncmp(entry, v.name, length) == 0
                     : name_length == length && strncmp(entry, v.name, length) == 0) {
            return &v;
        }
    }
    return nullptr;
}

// Whether an earlier entry of caller, before position end, has the same name.
bool seen_before(char *const *caller, char *const *end, const char *entry, size_t name_length) {
    for (char *const *e = caller; e != end; ++e) {
        if (strncmp(*e, entry, name_length + 1) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

char **switched_environment(char *const *caller, const char *home, const char *login) {
    size_t count = 0;
    while (caller[count] != nullptr) {
        ++count;
    }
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
    for (char *const *e = caller; *e != nullptr; ++e) {
        const char *equals = strchr(*e, '=');
        if (equals == nullptr) {
            continue;
        }
        size_t name_length = size_t(equals - *e);
        const allowed_variable *allowed = find_allowed(*e, name_length);
        if (allowed != nullptr && !seen_before(caller, e, *e, name_length) &&
            value_passes(allowed->rule, equals + 1)) {
            env[n++] = *e;
        }
    }
    env[n] = nullptr;
    return env;
}
