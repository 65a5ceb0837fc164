// The news-system lock: a file "LOCK" in the control directory, made as a
// second hard link to a temporary that holds the holder's process id.
#ifndef SUPPORT_LOCK_H
#define SUPPORT_LOCK_H

#include "support/diag.h"

// The pause between two tries while another process holds the lock.
constexpr unsigned lock_retry_seconds = 25;

// Returns once this process holds the lock, waiting without limit while
// another process holds it.  Fails through die when the lock temporary cannot
// be made or the link fails for another reason than an existing "LOCK".
void lock_system();

// Removes "LOCK" if and only if this process holds the lock.
void unlock_system();

// While on, lock_system says once on standard output that it is waiting.
void set_lock_verbose(int on);

// Forgets the lock without removing "LOCK".
void disown_lock();

// complain(), then unlock_system(), then exit with status 1.
[[noreturn]] void die_unlocking(diag_format format, const char *argument);

#endif
