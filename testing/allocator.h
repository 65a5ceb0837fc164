// SPDX-License-Identifier: ISC
// Out of memory on demand.  A test binary that uses this replaces the C
// library's malloc with one that fails while told to.
#ifndef TESTING_ALLOCATOR_H
#define TESTING_ALLOCATOR_H

namespace testing_support {

// While on, malloc gives null, as when memory runs out; errno is left as
// it was.  It ends when the process begins to exit.
void fail_allocations(bool on);

}  // namespace testing_support

#endif
