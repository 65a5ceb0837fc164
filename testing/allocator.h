// SPDX-License-Identifier: ISC
// Out of memory on demand, and a count of the blocks in use.  A test binary
// that uses this replaces the C library's malloc with one that fails while
// told to, and its calloc, realloc and free with ones that count.
#ifndef TESTING_ALLOCATOR_H
#define TESTING_ALLOCATOR_H

namespace testing_support {

// While on, malloc (and without the address sanitizer realloc) gives null,
// with errno ENOMEM, as when memory runs out.  It ends when the process begins to exit.
void fail_allocations(bool on);

// The next count allocations (malloc, and without the address sanitizer
// realloc) succeed, and the ones after fail as fail_allocations(true) makes
// them, until fail_allocations(false).
void fail_allocations_after(long count);

// The blocks malloc, calloc and realloc handed out that free has not taken
// back: what a piece of code leaves allocated is the difference it makes.
long live_allocations();

}  // namespace testing_support

#endif
