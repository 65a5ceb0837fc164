// SPDX-License-Identifier: ISC
// The scheduler attributes of Linux's sched_getattr and sched_setattr, as
// far as the first version of the record goes (the C library may not define
// the record).
#ifndef RELAYGATE_SCHED_ATTRIBUTES_H
#define RELAYGATE_SCHED_ATTRIBUTES_H

#include <cstdint>

struct sched_attributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    // For the fair policies: the time slice in nanoseconds, 0 for the
    // default.
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};

#endif
