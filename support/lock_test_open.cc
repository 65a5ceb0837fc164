// SPDX-License-Identifier: ISC
// For the lock test: open(2) of a lock temporary is watched.  While
// plant_link_to is set, the next open of a temporary finds a symbolic link
// to that path already at its name, planted just before the open; while
// every_temporary_name_taken is set, each open finds its name taken
// (EEXIST), and so do the next next_temporary_names_taken opens.  The flags and the name of every
// open of a temporary are kept.
//
// The C library's headers rename open() for large files and define it inline
// when fortified; this file defines it itself, so it is compiled without
// either.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

const char *plant_link_to;
std::vector<int> temporary_open_flags;
std::vector<std::string> temporary_names;
bool every_temporary_name_taken;
int next_temporary_names_taken;

extern "C" int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = (flags & O_CREAT) != 0 ? mode_t(va_arg(arguments, int)) : 0;
    va_end(arguments);
    if (strstr(path, "/LOCKTM") != nullptr) {
        temporary_open_flags.push_back(flags);
        temporary_names.push_back(strrchr(path, '/') + 1);
        if (every_temporary_name_taken || next_temporary_names_taken > 0) {
            --next_temporary_names_taken;
            errno = EEXIST;
            return -1;
        }
        if (plant_link_to != nullptr) {
            (void)!symlink(std::exchange(plant_link_to, nullptr), path);
        }
    }
    return int(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// The name the large-file headers give open.
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));
