// SPDX-License-Identifier: ISC
// The news-system lock: a file "LOCK" in the control directory, made as a
// second hard link to a temporary that holds the holder's process id.
#ifndef SUPPORT_LOCK_H
#define SUPPORT_LOCK_H

#include <sys/types.h>

#include <csignal>

#include "support/diag.h"

// The pause between two tries while another process holds the lock.  A test
// build of the library shortens it with NEWS_LOCK_RETRY_MS.
constexpr unsigned lock_retry_seconds = 25;
#ifdef NEWS_LOCK_RETRY_MS
constexpr unsigned lock_retry_ms = NEWS_LOCK_RETRY_MS;
#else
constexpr unsigned lock_retry_ms = lock_retry_seconds * 1000;
#endif

// Whether this process holds the lock: set as the last step of lock_system,
// cleared by unlock_system and disown_lock.  Only the lock changes it.
extern volatile sig_atomic_t lock_held;

// Set when the lock temporary or "LOCK" could not be removed (each such
// failure is reported on standard error as it happens).
extern volatile sig_atomic_t lock_removal_failed;
// Set when "LOCK", at its release, was no longer this process's own file
// (another process replaced it meanwhile), and so was left in place.
extern volatile sig_atomic_t lock_was_replaced;

// Returns once this process holds the lock, waiting without limit while
// another process holds it.  Fails through die when the lock temporary cannot
// be made or the link fails for another reason than an existing "LOCK".
void lock_system();

// While pid is not 0 and this process holds the lock, a signal sent to it that
// would end it goes to pid instead, and the lock stays; a fault of the process
// itself still removes the lock and ends it.  Cleared when the lock is
// released.
void forward_fatal_signals(pid_t pid);

// Removes "LOCK" if and only if this process holds the lock.  A removal that
// fails is reported and sets lock_removal_failed.
void unlock_system();

// While on, lock_system says once on standard output that it is waiting.
void set_lock_verbose(int on);

// Forgets the lock without removing "LOCK".
void disown_lock();

// complain(), then unlock_system(), then exit with status 1.
[[noreturn]] void die_unlocking(diag_format format, const char *argument);

#endif
