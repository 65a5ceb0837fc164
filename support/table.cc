// SPDX-License-Identifier: ISC
#include "support/table.h"

#include <cstdlib>
#include <cstring>

// Keeps entries in singly linked chains under hashed heads and recycles their nodes through one
// spare list. The lookups, table_put and table_remove all go through find_link, which returns the
// address of a link, so one result serves to read, append or unlink. Nodes given up by
// table_remove and table_destroy go to give_node, and take_node draws on them before it asks
// malloc. The spare list belongs to the whole process and has no lock, so calls on different
// tables still share state.
static table_node *spare_nodes;
int spare_node_count;

uint32_t sum_hash(const char *bytes, int32_t length) {
    // Unsigned arithmetic wraps exactly like 32-bit two's complement.
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; ++i) {
        // Going through signed char gives the same sum whether plain char is signed or not: byte
        // 0xff adds 4294967295, which takes one away.
        sum += uint32_t(int32_t(static_cast<signed char>(bytes[i])));
    }
    return sum;
}

// Calls malloc only when the pool is empty. Such a node has no field set, so callers assign the
// whole node before linking it.
static table_node *take_node() {
    if (spare_nodes == nullptr) {
        return static_cast<table_node *>(malloc(sizeof(table_node)));
    }
    table_node *node = spare_nodes;
    spare_nodes = node->next;
    node->next = nullptr;
    --spare_node_count;
    return node;
}

static void give_node(table_node *node) {
    if (spare_node_count >= spare_node_limit) {
        free(node);
        return;
    }
    node->next = spare_nodes;
    spare_nodes = node;
    ++spare_node_count;
}

static bool same_key(const span &a, const span &b) {
    if (a.length != b.length) {
        return false;
    }
    // An empty key may have a null pointer, which must not reach bytes[0] or memcmp.
    if (a.length == 0) {
        return true;
    }
    return a.bytes[0] == b.bytes[0] && memcmp(a.bytes, b.bytes, size_t(a.length)) == 0;
}

// The link that holds key's node, or the null link at the end of its chain
// where a new node for it belongs; null when the table is not live.
static table_node **find_link(keyed_table *table, span key) {
    if (table->mark != table_live_mark) {
        return nullptr;
    }
    uint32_t count = table->bucket_count != 0 ? table->bucket_count : 1;
    // With 30 chains and sum_hash, "abc" gives 97 + 98 + 99 = 294 and falls in chain 24.
    table_node **link = &table->buckets[table->hash(key.bytes, key.length) % count];
    while (*link != nullptr && !same_key((*link)->key, key)) {
        link = &(*link)->next;
    }
    return link;
}

keyed_table *table_create(uint32_t count, table_hash hash) {
    if (count == 0) {
        count = 1;
    }
    size_t heads, total;
    // Only a 32-bit size_t can overflow here (the i386 build tests it); a
    // 64-bit one holds any count.
    // GCOVR_EXCL_BR_START
    if (__builtin_mul_overflow(size_t(count), sizeof(table_node *), &heads) ||
        __builtin_add_overflow(heads, sizeof(keyed_table), &total)) {
        return nullptr;  // GCOVR_EXCL_LINE
    }
    // GCOVR_EXCL_BR_STOP
    void *memory = malloc(total);
    if (memory == nullptr) {
        return nullptr;
    }
    keyed_table *table = static_cast<keyed_table *>(memory);
    table->buckets = reinterpret_cast<table_node **>(table + 1);
    table->bucket_count = count;
    table->mark = table_live_mark;
    table->hash = hash != nullptr ? hash : sum_hash;
    // malloc leaves the heads unset, and find_link needs a null link to end each chain.
    for (uint32_t i = 0; i < count; ++i) {
        table->buckets[i] = nullptr;
    }
    return table;
}

void table_destroy(keyed_table *table) {
    if (table == nullptr || table->mark != table_live_mark) {
        return;
    }
    for (uint32_t i = 0; i < table->bucket_count; ++i) {
        table_node *node = table->buckets[i];
        while (node != nullptr) {
            // Read before give_node, which frees the node or points its next into the spare list.
            table_node *next = node->next;
            node->next = nullptr;
            give_node(node);
            node = next;
        }
        table->buckets[i] = nullptr;
    }
    table->mark = 0;
    table->buckets = nullptr;
    free(table);
}

int table_put(keyed_table *table, span key, span value) {
    table_node **link = find_link(table, key);
    if (link == nullptr) {
        return 0;
    }
    if (*link != nullptr) {
        (*link)->value = value;
        return 1;
    }
    table_node *node = take_node();
    if (node == nullptr) {
        return 0;
    }
    *node = table_node{nullptr, key, value};
    *link = node;
    return 1;
}

span table_get(keyed_table *table, span key) {
    table_node **link = find_link(table, key);
    if (link == nullptr || *link == nullptr) {
        return span{nullptr, 0};
    }
    return (*link)->value;
}

span table_get_or_make(keyed_table *table, span key, table_maker maker) {
    table_node **link = find_link(table, key);
    if (link == nullptr) {
        return span{nullptr, 0};
    }
    if (*link != nullptr) {
        return (*link)->value;
    }
    // Taken before maker runs, so that maker is not called for a value that could not be stored.
    table_node *node = take_node();
    if (node == nullptr) {
        return span{nullptr, 0};
    }
    // link is held across this call; if maker removed the node it lies in, the store below would
    // write into a given-up node.
    span value = maker(key.bytes, key.length);
    *node = table_node{nullptr, key, value};
    *link = node;
    return value;
}

// Overwriting the link that led to the node works alike for the head and the middle of a chain.
int table_remove(keyed_table *table, span key) {
    table_node **link = find_link(table, key);
    if (link == nullptr || *link == nullptr) {
        return 0;
    }
    table_node *node = *link;
    *link = node->next;
    node->next = nullptr;
    node->key.bytes = nullptr;
    node->value.bytes = nullptr;
    give_node(node);
    return 1;
}

void table_each(keyed_table *table, table_visitor visitor, void *user) {
    if (table->mark != table_live_mark) {
        return;
    }
    for (uint32_t i = 0; i < table->bucket_count; ++i) {
        for (table_node *node = table->buckets[i]; node != nullptr; node = node->next) {
            visitor(node->key.bytes, node->key.length, node->value.bytes, node->value.length, user);
        }
    }
}
