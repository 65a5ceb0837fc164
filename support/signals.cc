// SPDX-License-Identifier: ISC
#include "support/signals.h"

// Wraps sigaction and sigprocmask; the zeroed struct gives SIG_DFL no flags and an empty set of
// blocked signals.
int set_default_action(int sig) {
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    return sigaction(sig, &default_action, nullptr);
}

void block_all_signals(sigset_t *previous) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, previous);
}
