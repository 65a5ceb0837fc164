#include "support/lock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/config.h"
#include "support/lock_testing.h"

static bool lock_held;
static bool lock_verbose;
static unsigned retry_ms = lock_retry_seconds * 1000;

// How many fresh names lock_system tries when the ones it makes are taken.
constexpr int temporary_name_tries = 100;

// Six characters for the "XXXXXX" of the template, different on every call.
static void make_unique_suffix(char *suffix) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t counter;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = (uint64_t(getpid()) << 32) ^ uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^
                 (++counter * 0x9E3779B97F4A7C15u);
    // splitmix64, so that neighbouring inputs give unrelated names
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    for (int i = 0; i < 6; ++i) {
        suffix[i] = alphabet[x % (sizeof alphabet - 1)];
        x /= sizeof alphabet - 1;
    }
}

// Creates the lock temporary exclusively, never through a symbolic link, with
// read and write permission for everyone less the umask.  path ends in
// "XXXXXX", which is rewritten in place.  Returns the descriptor, or -1 with
// errno set.
static int create_lock_temporary(char *path) {
    char *suffix = path + strlen(path) - 6;
    for (int attempt = 0; attempt < temporary_name_tries; ++attempt) {
        make_unique_suffix(suffix);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

static void pause_before_retry() {
    if (retry_ms % 1000 == 0) {
        sleep(retry_ms / 1000);
    } else {
        usleep(useconds_t(retry_ms) * 1000);
    }
}

void lock_system() {
    char *temporary = dup_string(control_path("LOCKTMXXXXXX"));
    int fd = create_lock_temporary(temporary);
    if (fd < 0) {
        die("can't create lock temporary `%s'", temporary);
    }
    // Written and closed before the link: nothing is written to "LOCK" itself.
    dprintf(fd, "%d\n", int(getpid()));
    close(fd);

    char *lock = dup_string(control_path("LOCK"));
    int waits = 0;
    while (link(temporary, lock) < 0) {
        if (errno != EEXIST) {
            die("can't link `%s' to LOCK", temporary);
        }
        if (lock_verbose && ++waits == 1) {
            printf("%s: sleeping on LOCK\n", program_name);
        }
        pause_before_retry();
    }
    free(lock);
    unlink(temporary);
    free(temporary);
    lock_held = true;
}

void unlock_system() {
    if (!lock_held) {
        return;
    }
    unlink(control_path("LOCK"));
    lock_held = false;
}

void set_lock_verbose(int on) {
    lock_verbose = on != 0;
}

void disown_lock() {
    lock_held = false;
}

void die_unlocking(diag_format format, const char *argument) {
    complain(format, argument);
    unlock_system();
    exit(1);
}

void set_lock_retry_ms_for_testing(unsigned milliseconds) {
    retry_ms = milliseconds;
}

bool lock_held_for_testing() {
    return lock_held;
}
