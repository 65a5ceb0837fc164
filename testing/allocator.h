// SPDX-License-Identifier: ISC
// Out of memory on demand, and a count of the blocks in use.  A test binary
// that uses this replaces the C library's malloc with one that fails while
// told to, and its calloc, realloc and free with ones that count.
#ifndef TESTING_ALLOCATOR_H
#define TESTING_ALLOCATOR_H

namespace testing_support {

// While on, malloc gives null, as when memory runs out; errno is left as
// it was.  It ends when the process begins to exit.
void fail_allocations(bool on);

// The blocks malloc, calloc and realloc handed out that free has not taken
// back: what a piece of code leaves allocated is the difference it makes.
long live_allocations();

}  // namespace testing_support

#endif
