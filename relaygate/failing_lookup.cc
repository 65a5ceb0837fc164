// SPDX-License-Identifier: ISC
// For a test build of relaygate: the lookups of the user and group databases
// fail as FAILING_LOOKUP says, as when the name-service configuration or a
// database cannot be read.  "user" fails the user lookup with EIO; "group"
// finds a user "news" with the caller's own ids and fails the group lookup
// with EIO; "range" makes every lookup ask for a larger buffer until it is
// 64 KiB, then finds nothing; "too-large" makes every lookup ask for a
// larger buffer, whatever its size.  With LOOKUP_SIZES set, each lookup
// appends its database and the size of the buffer it was handed to that
// file, one "user SIZE" or "group SIZE" line each.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void record_size(const char *database, size_t size) {
    if (const char *path = getenv("LOOKUP_SIZES")) {
        if (FILE *f = fopen(path, "a")) {
            fprintf(f, "%s %zu\n", database, size);
            fclose(f);
        }
    }
}

static bool failing(const char *what) {
    const char *which = getenv("FAILING_LOOKUP");
    return which != nullptr && strcmp(which, what) == 0;
}

static int not_found_after_growing(size_t size, void **result) {
    *result = nullptr;
    return size < 65536 ? ERANGE : 0;
}

extern "C" int getpwnam_r(const char *, struct passwd *entry, char *buffer, size_t size,
                          struct passwd **result) {
    record_size("user", size);
    if (failing("too-large")) {
        *result = nullptr;
        return ERANGE;
    }
    if (failing("range")) {
        return not_found_after_growing(size, reinterpret_cast<void **>(result));
    }
    if (failing("user")) {
        *result = nullptr;
        return EIO;
    }
    if (size < 16) {
        return ERANGE;
    }
    strcpy(buffer, "news");
    strcpy(buffer + 5, "/");
    *entry = {};
    entry->pw_name = buffer;
    entry->pw_dir = buffer + 5;
    entry->pw_uid = getuid();
    entry->pw_gid = getgid();
    *result = entry;
    return 0;
}

extern "C" int getgrnam_r(const char *, struct group *, char *, size_t size,
                          struct group **result) {
    record_size("group", size);
    if (failing("range")) {
        return not_found_after_growing(size, reinterpret_cast<void **>(result));
    }
    *result = nullptr;
    return failing("group") ? EIO : 0;
}
