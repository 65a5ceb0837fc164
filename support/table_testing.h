// Test-only access to the keyed table.  The programs never include this header.
#ifndef SUPPORT_TABLE_TESTING_H
#define SUPPORT_TABLE_TESTING_H

// The number of nodes in the spare pool.
int spare_node_count_for_testing();

#endif
