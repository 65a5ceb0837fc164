// SPDX-License-Identifier: ISC
// The news configuration: where the news system keeps its articles, control
// files and programs, with compiled-in defaults that environment variables
// replace for the current process; and the string helpers that build paths.
#ifndef SUPPORT_CONFIG_H
#define SUPPORT_CONFIG_H

#include <cstddef>
#include <cstdint>

// The seven values.  The strings are borrowed (compiled-in text or the
// environment's own strings) and never freed.
struct news_config {
    const char *arts_dir;     // NEWSARTS
    const char *bin_dir;      // NEWSBIN
    const char *ctl_dir;      // NEWSCTL
    const char *search_path;  // NEWSPATH
    int32_t file_umask;       // NEWSUMASK
    const char *master_name;  // NEWSMASTER
    const char *config_file;  // NEWSCONFIG
};

// One variable of the configuration: its name, and the field of news_config
// it sets, a text (or, for the mask, none).
struct news_variable {
    const char *name;
    const char *news_config::*text;
};

// The environment variables of the configuration, in the order they are
// read: the first that replaces a value is the one the hook is told about.
inline constexpr news_variable news_variables[] = {
    {"NEWSARTS", &news_config::arts_dir},
    {"NEWSCTL", &news_config::ctl_dir},
    {"NEWSPATH", &news_config::search_path},
    {"NEWSBIN", &news_config::bin_dir},
    {"NEWSUMASK", nullptr},
    {"NEWSMASTER", &news_config::master_name},
    {"NEWSCONFIG", &news_config::config_file},
};
inline constexpr int news_variable_count = sizeof news_variables / sizeof news_variables[0];

// The value of variable in values, as it would stand in the environment:
// a text as it is, the mask as three octal digits, written into mask_text.
const char *news_variable_value(const news_variable &variable, const news_config &values,
                                char (&mask_text)[8]);

// Defined by each program: called at most once per process, with the name of
// the first environment variable that replaced a compiled-in value.
void on_config_override(const char *variable);

// Reads the environment the first time; later calls do nothing.
void load_news_config();

// The values in use, read from the environment if that has not happened yet.
const news_config &loaded_news_config();

// The path builders.  Each owns its last result, which stays valid until the
// same builder is called again; a null name gives the directory itself.
// article_path is relative when the process stands in the articles directory.
const char *article_path(const char *name);
const char *absolute_article_path(const char *name);
const char *control_path(const char *name);
const char *program_path(const char *name);

// Changes the working directory to dir and remembers it; fails through
// die_unlocking.
void enter_directory(const char *dir);

const char *news_search_path();
int32_t news_umask();
const char *news_master();

// Never returns null: running out of memory ends the process through
// die_unlocking.  The caller frees the result with free().
void *alloc_or_die(size_t size);
// A new copy of text, which must not be null.
char *dup_string(const char *text);
// first, second and third joined into a new text; a null counts as "".
char *join3(const char *first, const char *second, const char *third);

#endif
