#include "testing/allocator.h"

#include <dlfcn.h>

#include <cstddef>

namespace {

bool failing;

using malloc_function = void *(*)(size_t);

// The allocator this one stands in front of: the C library's, or a
// sanitizer's.
malloc_function next_malloc() {
    static malloc_function next = reinterpret_cast<malloc_function>(dlsym(RTLD_NEXT, "malloc"));
    return next;
}

}  // namespace

extern "C" void *malloc(size_t size) {
    if (failing) {
        return nullptr;
    }
    return next_malloc()(size);
}

namespace testing_support {

void fail_allocations(bool on) {
    // Resolved before the first failure, when the lookup itself may allocate.
    next_malloc();
    failing = on;
}

}  // namespace testing_support
