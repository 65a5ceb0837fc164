// SPDX-License-Identifier: ISC
// A chained hash table with byte-string keys and values held by pointer.  The
// table never copies or frees the caller's bytes; it owns its header, chain
// heads and nodes only.  Failures are told by the result alone.
#ifndef SUPPORT_TABLE_H
#define SUPPORT_TABLE_H

#include <cstdint>

// A byte pointer and a length; the bytes need not end in NUL and may hold NUL.
// The empty span is {nullptr, 0}.
struct span {
    const char *bytes;
    int32_t length;
};

typedef uint32_t (*table_hash)(const char *bytes, int32_t length);
typedef span (*table_maker)(const char *bytes, int32_t length);
typedef void (*table_visitor)(const char *key, int32_t key_length, const char *value,
                              int32_t value_length, void *user);

struct table_node {
    table_node *next;
    span key;  // exactly as the caller gave it when the entry was made
    span value;
};

// One allocation: this header, then bucket_count chain heads.
struct keyed_table {
    table_node **buckets;
    uint32_t bucket_count;
    unsigned char mark;  // table_live_mark while the table is live
    table_hash hash;
};

constexpr unsigned char table_live_mark = 0xAF;
// Given-up nodes kept for reuse by any table.
constexpr int spare_node_limit = 300;
// How many nodes the spare pool holds now; only the table changes it.
extern int spare_node_count;

// The default hash: the sum of the bytes, each read as a signed 8-bit value.
uint32_t sum_hash(const char *bytes, int32_t length);

// A table with count chains (0 counts as 1); a null hash selects sum_hash.
// Null when memory is short.
keyed_table *table_create(uint32_t count, table_hash hash);
// Gives every node back and frees the table; a null table, or a record that
// is not a live table, is ignored.  A destroyed table is freed memory: using
// it again is the caller's error, which this cannot detect.
void table_destroy(keyed_table *table);
// Stores value under key, replacing a present key's value (the entry keeps
// its first key span).  1 when stored, 0 when not.
int table_put(keyed_table *table, span key, span value);
// The stored value, or the empty span.
span table_get(keyed_table *table, span key);
// The stored value; for an absent key, maker's value, which is stored (the
// maker must not change the table).  The empty span when no node can be had.
span table_get_or_make(keyed_table *table, span key, table_maker maker);
// 1 when an entry was removed, 0 when not.
int table_remove(keyed_table *table, span key);
// Calls visitor for every entry, chain by chain, each in first-stored order.
// The visitor must not change the table.
void table_each(keyed_table *table, table_visitor visitor, void *user);

#endif
