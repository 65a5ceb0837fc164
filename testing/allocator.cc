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
#define NEXT(call) __interceptor_##call
#else
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *memory, size_t size);
void __libc_free(void *memory);
#define NEXT(call) __libc_##call
#endif
}

namespace {

bool failing;
// Allocations that succeed before failing begins, or -1 for none pending.
long until_failing = -1;
long live;

// Whether this allocation fails: failing is on, or the count of the ones
// that may still succeed has run out (which turns failing on).  Not
// instrumented, as malloc below.
__attribute__((no_sanitize("address", "undefined"))) bool this_one_fails() {
    if (!failing && until_failing >= 0 && until_failing-- == 0) {
        failing = true;
    }
    return failing;
}

}  // namespace

// Not instrumented: the sanitizer calls it while it starts, before the
// memory its checks read exists.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void *malloc(size_t size) {
    if (this_one_fails()) {
        errno = ENOMEM;  // as the C library's says that memory ran out
        return nullptr;
    }
    // A successful allocation leaves errno as it was, as the diagnostics
    // expect; the first call of the C library's may set it while it starts.
    int saved_errno = errno;
    void *memory = NEXT(malloc)(size);
    if (memory != nullptr) {
        errno = saved_errno;
        ++live;
    }
    return memory;
}

// Counted only without the address sanitizer, which finds leaks itself and
// keeps the other calls for its own start.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((no_sanitize("address", "undefined"))) void *calloc(size_t count,
                                                                             size_t size) {
    void *memory = NEXT(calloc)(count, size);
    if (memory != nullptr) {
        ++live;
    }
    return memory;
}

extern "C" __attribute__((no_sanitize("address", "undefined"))) void *realloc(void *memory,
                                                                              size_t size) {
    if (this_one_fails()) {
        errno = ENOMEM;
        return nullptr;  // the block stays as it was
    }
    void *moved = NEXT(realloc)(memory, size);
    if (memory == nullptr && moved != nullptr) {
        ++live;
    }
    return moved;
}

extern "C" __attribute__((no_sanitize("address", "undefined"))) void free(void *memory) {
    if (memory != nullptr) {
        --live;
    }
    NEXT(free)(memory);
}
#endif

namespace testing_support {

long live_allocations() {
    return live;
}

void fail_allocations(bool on) {
    // Memory comes back once the process starts to exit: what runs then
    // (the coverage build's writer of its counters) is not under test.
    static bool registered;
    if (on && !registered) {
        registered = true;
        atexit([] { failing = false; });
    }
    failing = on;
    until_failing = -1;
}

void fail_allocations_after(long count) {
    fail_allocations(false);
    fail_allocations(true);  // registers the end at exit
    failing = false;
    until_failing = count;
}

}  // namespace testing_support
