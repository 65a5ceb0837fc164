// relaygate: starts the relay program in a known state: file-creation mask,
// no pending alarm, fixed PATH and IFS, only the standard descriptors open,
// and the news owner's identity unless the environment replaced a value of
// the news configuration.  Meant to be installed setuid root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/config.h"
#include "support/diag.h"

const char *program_name;

// Set when an environment variable replaced a compiled-in value: the caller
// then chose where the relay program comes from, so it runs as the caller.
static int config_overridden;

void on_config_override(const char *) {
    config_overridden = 1;
}

constexpr int highest_closed_descriptor = 255;
constexpr gid_t max_groups = 64;

// Puts entry into the environment as the only one of its name: a caller may
// pass a name twice, and putenv alone would replace only the first, leaving
// the other for the relay program to find.
static bool set_only_entry(const char *name, const char *entry) {
    unsetenv(name);
    return putenv(const_cast<char *>(entry)) == 0;
}

static void close_descriptors(int keep_standard) {
    for (int fd = keep_standard ? 3 : 0; fd <= highest_closed_descriptor; ++fd) {
        close(fd);
    }
}

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed.
static void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) == 0 || errno != EBADF) {
            continue;
        }
        if (open("/dev/null", O_RDWR) != fd) {
            exit(1);
        }
    }
}

[[noreturn]] static void identity_failed() {
    die("set[ug]id failed", "");
}

// With privilege, another identity gets the chosen group as its only
// supplementary group, so that none of the caller's groups (root's group 0
// among them) reach the relay program.
static void set_only_group(gid_t gid) {
    if (setgroups(1, &gid) < 0) {
        identity_failed();
    }
    gid_t groups[max_groups];
    int count = getgroups(int(max_groups), groups);
    if (count != 1 || groups[0] != gid) {
        identity_failed();
    }
}

// The ids of "news" unless the configuration was overridden (or there is no
// such entry), else the caller's real ids.
static void switch_identity(uid_t caller_uid, gid_t caller_gid) {
    uid_t uid = caller_uid;
    gid_t gid = caller_gid;
    control_path(nullptr);
    if (!config_overridden) {
        if (struct passwd *user = getpwnam("news")) {
            uid = user->pw_uid;
            gid = user->pw_gid;
        }
        endpwent();
        if (struct group *group = getgrnam("news")) {
            gid = group->gr_gid;
        }
        endgrent();
    }

    // The diagnostic below carries the error of the failing call, not one
    // left over from the descriptor checks or the database lookups.
    errno = 0;
    if (geteuid() == 0 && (uid != caller_uid || gid != caller_gid)) {
        set_only_group(gid);
    }
    if (setgid(gid) < 0 || setuid(uid) < 0 || getgid() != gid || getuid() != uid) {
        identity_failed();
    }
}

int main(int, char **argv) {
    program_name = argv[0];
    umask(mode_t(news_umask()));
    alarm(0);
    if (!set_only_entry("PATH", "PATH=/bin:/usr/bin") || !set_only_entry("IFS", "IFS= \t\n")) {
        exit(1);
    }
    close_descriptors(1);
    ensure_standard_descriptors();

    uid_t caller_uid = getuid();
    gid_t caller_gid = getgid();
    switch_identity(caller_uid, caller_gid);
    // Variables that make a shell run the caller's code before its first
    // command must not cross into another identity.
    if (getuid() != caller_uid || getgid() != caller_gid) {
        unsetenv("ENV");
        unsetenv("BASH_ENV");
    }
    if (!set_only_entry("NEWSPERMS", "NEWSPERMS=")) {
        exit(1);
    }

    execv(program_path("relay/ingestor"), argv);
    int exec_error = errno;
    const char *relay = program_path("relay/ingestor");
    errno = exec_error;
    die("can't exec %s", relay);
}
