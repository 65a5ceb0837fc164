// Test-only control of the string helpers.  The programs never include this
// header.
#ifndef SUPPORT_CONFIG_TESTING_H
#define SUPPORT_CONFIG_TESTING_H

// While on, alloc_or_die behaves as if the allocator had no memory left.
void fail_allocations_for_testing(bool on);

#endif
