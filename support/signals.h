// SPDX-License-Identifier: ISC
// The two signal steps the programs take again and again.
#ifndef SUPPORT_SIGNALS_H
#define SUPPORT_SIGNALS_H

#include <signal.h>

// Gives sig its default action.  Returns 0, or -1 with errno set.  Safe in a
// signal handler.
int set_default_action(int sig);

// Blocks every signal that can be blocked and stores the mask it replaced in
// previous, for sigprocmask(SIG_SETMASK, previous, nullptr) to bring back.
// Safe in a signal handler.
void block_all_signals(sigset_t *previous);

#endif
