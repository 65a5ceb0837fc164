// Test-only access to the lock.  The programs never include this header.
#ifndef SUPPORT_LOCK_TESTING_H
#define SUPPORT_LOCK_TESTING_H

// Shortens the pause between two tries of lock_system (milliseconds).
void set_lock_retry_ms_for_testing(unsigned milliseconds);

// Whether this process believes it holds the lock.
bool lock_held_for_testing();

#endif
