// SPDX-License-Identifier: ISC
// For a test build of relaygate: the identity calls do what they are asked
// but report otherwise, as LYING_IDENTITY says when the program starts (the
// launcher replaces its environment before it switches):
//   "setgroups", "setgid", "setuid"  the call works, then says it failed (EAGAIN);
//   "getresuid", "getresgid"         the call reports the ids, then says it
//                                    failed (EFAULT);
//   "ruid", "euid", "suid", "rgid", "egid", "sgid"
//                                    that id is reported as 0 (root);
//   "groups-error", "groups-none", "groups-two", "groups-other"
//                                    getgroups fails (EINVAL), or reports no
//                                    group, two, or one other than the one set;
//   "regain-root"                    setuid(0) says it worked, and does nothing.
//
// The C library's headers define getgroups() inline when fortified; this file
// defines it itself, so it is compiled without that.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static const char *lie = "";

__attribute__((constructor)) static void read_the_lie() {
    if (const char *which = getenv("LYING_IDENTITY")) {
        lie = strdup(which);
    }
}

static bool lying(const char *what) {
    return lie != nullptr && strcmp(lie, what) == 0;
}

template <typename Function>
static Function next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

static int works_then_fails(int result) {
    if (result != 0) {
        return result;
    }
    errno = EAGAIN;
    return -1;
}

extern "C" int setgroups(size_t count, const gid_t *list) {
    int result = next<int (*)(size_t, const gid_t *)>("setgroups")(count, list);
    return lying("setgroups") ? works_then_fails(result) : result;
}

extern "C" int setgid(gid_t gid) {
    int result = next<int (*)(gid_t)>("setgid")(gid);
    return lying("setgid") ? works_then_fails(result) : result;
}

extern "C" int setuid(uid_t uid) {
    if (uid == 0 && lying("regain-root")) {
        return 0;
    }
    int result = next<int (*)(uid_t)>("setuid")(uid);
    return lying("setuid") ? works_then_fails(result) : result;
}

template <typename Id>
static int report_ids(const char *name, const char *real, const char *effective, const char *saved,
                      Id *r, Id *e, Id *s) {
    int result = next<int (*)(Id *, Id *, Id *)>(name)(r, e, s);
    if (result == 0 && lying(name)) {
        errno = EFAULT;
        return -1;
    }
    if (result == 0) {
        *r = lying(real) ? 0 : *r;
        *e = lying(effective) ? 0 : *e;
        *s = lying(saved) ? 0 : *s;
    }
    return result;
}

extern "C" int getresuid(uid_t *r, uid_t *e, uid_t *s) {
    return report_ids("getresuid", "ruid", "euid", "suid", r, e, s);
}

extern "C" int getresgid(gid_t *r, gid_t *e, gid_t *s) {
    return report_ids("getresgid", "rgid", "egid", "sgid", r, e, s);
}

extern "C" int getgroups(int size, gid_t list[]) {
    int count = next<int (*)(int, gid_t *)>("getgroups")(size, list);
    if (lying("groups-error")) {
        errno = EINVAL;
        return -1;
    }
    if (count < 1 || size < 2) {
        return count;
    }
    if (lying("groups-none")) {
        return 0;
    }
    if (lying("groups-two")) {
        list[1] = list[0] + 1;
        return 2;
    }
    if (lying("groups-other")) {
        list[0] += 1;
        return 1;
    }
    return count;
}
