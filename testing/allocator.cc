// SPDX-License-Identifier: ISC
#include "testing/allocator.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

// The allocator this one stands in front of, by the name under which it
// exports its malloc besides "malloc" itself: the address sanitizer's, or
// the C library's.
extern "C" {
#if defined(__SANITIZE_ADDRESS__)
void *__interceptor_malloc(size_t size);
#define NEXT_MALLOC __interceptor_malloc
#else
void *__libc_malloc(size_t size);
#define NEXT_MALLOC __libc_malloc
#endif
}

namespace {

bool failing;

}  // namespace

// Not instrumented: the sanitizer calls it while it starts, before the
// memory its checks read exists.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void *malloc(size_t size) {
    if (failing) {
        return nullptr;
    }
    // A successful allocation leaves errno as it was, as the diagnostics
    // expect; the first call of the C library's may set it while it starts.
    int saved_errno = errno;
    void *memory = NEXT_MALLOC(size);
    if (memory != nullptr) {
        errno = saved_errno;
    }
    return memory;
}

namespace testing_support {

void fail_allocations(bool on) {
    // Memory comes back once the process starts to exit: what runs then
    // (the coverage build's writer of its counters) is not under test.
    static bool registered;
    if (on && !registered) {
        registered = true;
        atexit([] { failing = false; });
    }
    failing = on;
}

}  // namespace testing_support
