// SPDX-License-Identifier: ISC
// The environment the relay program gets when it runs under another identity
// than its caller's: fixed entries, the news owner's own, and those of the
// caller's entries that an allow-list lets through.
#ifndef RELAYGATE_ENVIRONMENT_H
#define RELAYGATE_ENVIRONMENT_H

#include "support/config.h"

// The entries relaygate fixes whatever the caller passed.
extern const char fixed_path_entry[];
extern const char fixed_ifs_entry[];
extern const char fixed_perms_entry[];

// A new null-terminated vector: caller's entries, in order, less every
// PATH, IFS and NEWSPERMS entry, then those three fixed.  One pass, however
// many entries a name has.  Running out of memory ends the process.
char **kept_environment(char *const *caller);

// A new null-terminated vector: PATH, IFS and NEWSPERMS fixed; HOME, LOGNAME
// and USER from the news owner's user entry when home and login are not null;
// then, for the first entry of each allowed name in caller (a null-terminated
// vector), in the caller's order: a configuration variable with the value in
// use (the mask as three octal digits), CMDNAME and TERM when their values
// are short and plain.  Everything else is dropped.  The strings are
// borrowed from caller or built once and never freed.  Running out of memory
// ends the process.
char **switched_environment(char *const *caller, const char *home, const char *login,
                            const news_config &in_use);

#endif
