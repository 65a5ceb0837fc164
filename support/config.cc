// SPDX-License-Identifier: ISC
#include "support/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/lock.h"
#include "support/news_defaults.h"

// Holds the process's one copy of the configuration, which starts as the compiled-in defaults, and
// builds article, control and program paths from it. The accessors first go through
// load_news_config, which reads the environment once and then leaves config alone. Article paths
// also depend on the directory that enter_directory remembers. Built paths live in static slots
// that a later call frees, so callers must not free them.
static news_config config = {
    NEWS_DEFAULT_ARTS_DIR, NEWS_DEFAULT_BIN_DIR, NEWS_DEFAULT_CTL_DIR, NEWS_DEFAULT_SEARCH_PATH,
    NEWS_DEFAULT_UMASK,    NEWS_DEFAULT_MASTER,  NEWS_DEFAULT_CONFIG,
};
static int config_loaded;

static char *entered_dir;
static char *last_article_path;
static char *last_control_path;
static char *last_program_path;

// Compares the first bytes before calling the full comparison.
static bool same_text(const char *a, const char *b) {
    return a[0] == b[0] && strcmp(a, b) == 0;
}

// The octal reading of NEWSUMASK: 0 to 0777 with any number of leading zeros;
// anything else leaves current.
static int32_t parse_umask(const char *text, int32_t current) {
    int32_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        // The limit is tested before the digit is added: 64 is octal 100, so a fourth significant
        // digit is refused. "0777" goes 0, 7, 63, 511, while "1000" stops at 64.
        if (*p < '0' || *p > '7' || value >= 64) {
            return current;
        }
        value = value * 8 + (*p - '0');
    }
    return value;
}

void load_news_config() {
    if (config_loaded) {
        return;
    }
    bool reported = false;
    auto report = [&reported](const char *variable) {
        if (!reported) {
            on_config_override(variable);
            reported = true;
        }
    };
    auto take = [&report](const char *variable, const char *&field) {
        const char *value = getenv(variable);
        if (value != nullptr && !same_text(value, field)) {
            field = value;
            report(variable);
        }
    };

    for (const news_variable &variable : news_variables) {
        if (variable.text != nullptr) {
            take(variable.name, config.*variable.text);
        } else if (const char *value = getenv(variable.name); value != nullptr) {
            int32_t mask = parse_umask(value, config.file_umask);
            // A refused text comes back as the current mask, so it changes nothing and does not
            // reach the hook.
            if (mask != config.file_umask) {
                config.file_umask = mask;
                report(variable.name);
            }
        }
    }
    config_loaded = 1;
}

const news_config &loaded_news_config() {
    load_news_config();
    return config;
}

const char *article_path(const char *name) {
    load_news_config();
    // A null name returns before the free below, so the last built path stays valid.
    if (name == nullptr) {
        return config.arts_dir;
    }
    // name must not point into the previous result, which is freed before name is read.
    free(last_article_path);
    if (entered_dir != nullptr && same_text(entered_dir, config.arts_dir)) {
        last_article_path = dup_string(name);
    } else {
        last_article_path = join3(config.arts_dir, "/", name);
    }
    return last_article_path;
}

const char *absolute_article_path(const char *name) {
    char *saved = entered_dir;
    // With no remembered directory, article_path takes its joining branch. The result sits in
    // article_path's slot, so a call of either function ends the other's last result.
    entered_dir = nullptr;
    const char *path = article_path(name);
    entered_dir = saved;
    return path;
}

// control_path and program_path: the directory, "/" and name, in the slot.
static const char *build_path(const char *dir, char *&slot, const char *name) {
    // Unlike in article_path, a null name also releases the last result. The slot is then cleared
    // so that the next call does not free it again.
    free(slot);
    slot = nullptr;
    if (name == nullptr) {
        return dir;
    }
    slot = join3(dir, "/", name);
    return slot;
}

const char *control_path(const char *name) {
    load_news_config();
    return build_path(config.ctl_dir, last_control_path, name);
}

const char *program_path(const char *name) {
    load_news_config();
    return build_path(config.bin_dir, last_program_path, name);
}

void enter_directory(const char *dir) {
    free(entered_dir);
    entered_dir = nullptr;
    if (chdir(dir) != 0) {
        die_unlocking("cannot chdir(%s)", dir);
    }
    entered_dir = dup_string(dir);
}

const char *news_search_path() {
    load_news_config();
    return config.search_path;
}

int32_t news_umask() {
    load_news_config();
    return config.file_umask;
}

const char *news_master() {
    load_news_config();
    return config.master_name;
}

const char *news_variable_value(const news_variable &variable, const news_config &values,
                                char (&mask_text)[8]) {
    if (variable.text != nullptr) {
        return values.*variable.text;
    }
    // The mask keeps at most three octal digits, which fit mask_text with their terminator: 2
    // becomes "002".
    snprintf(mask_text, sizeof mask_text, "%03o", unsigned(values.file_umask) & 0777u);
    return mask_text;
}

void *alloc_or_die(size_t size) {
    void *memory = malloc(size);
    if (memory == nullptr) {
        die_unlocking("out of memory", "");
    }
    return memory;
}

char *dup_string(const char *text) {
    size_t length = strlen(text);
    // The extra byte keeps the request above 0, for which malloc may return null and so end the
    // process.
    char *copy = static_cast<char *>(alloc_or_die(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

char *join3(const char *first, const char *second, const char *third) {
    if (first == nullptr) {
        first = "";
    }
    if (second == nullptr) {
        second = "";
    }
    if (third == nullptr) {
        third = "";
    }
    size_t a = strlen(first), b = strlen(second), c = strlen(third);
    char *joined = static_cast<char *>(alloc_or_die(a + b + c + 1));
    memcpy(joined, first, a);
    memcpy(joined + a, second, b);
    // The last copy takes the terminating null along.
    memcpy(joined + a + b, third, c + 1);
    return joined;
}
