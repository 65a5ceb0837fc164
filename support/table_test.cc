// SPDX-License-Identifier: ISC
#include "support/table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "testing/allocator.h"
#include "testing/run.h"

namespace {

// Checks the keyed table through its return values and through the order in which table_each
// visits entries, which shows the chain a key went to and its place there. The text() helpers make
// spans that borrow their argument's bytes, so the strings must outlive the table's use of them;
// as_string() and walk() turn results into comparable values. The spare pool and maker_calls last
// for the whole process, so tests that count them first bring them to a known state or measure a
// difference. Tests that count or fail allocations run through run_in_child and hand their
// findings back as printed text.
span text(const std::string &s) {
    return span{s.data(), int32_t(s.size())};
}

// strlen stops at the first NUL, so a key that contains one has to go through the std::string
// overload.
span text(const char *literal) {
    return span{literal, int32_t(strlen(literal))};
}

// An absent value is a null span of length 0.
std::string as_string(span s) {
    // A null pointer with a nonzero length is spelled differently, so a malformed empty span
    // cannot pass for "(null)".
    if (s.bytes == nullptr) {
        return s.length == 0 ? "(null)" : "(null of length " + std::to_string(s.length) + ")";
    }
    return std::string(s.bytes, size_t(s.length));
}

// Holds the key's address besides its text, so a test can tell which of two equal keys the table
// kept.
struct visit {
    const char *key;
    std::string key_text;
    std::string value_text;
};

std::vector<visit> walk(keyed_table *table) {
    std::vector<visit> seen;
    // table_visitor is a plain function pointer, so the lambda can capture nothing and reaches
    // seen through the user argument.
    table_each(
        table,
        [](const char *key, int32_t key_length, const char *value, int32_t value_length,
           void *user) {
            static_cast<std::vector<visit> *>(user)->push_back(
                {key, std::string(key, size_t(key_length)),
                 value ? std::string(value, size_t(value_length)) : "(null)"});
        },
        &seen);
    return seen;
}

std::vector<std::string> walk_keys(keyed_table *table) {
    std::vector<std::string> keys;
    for (const visit &v : walk(table)) {
        keys.push_back(v.key_text);
    }
    return keys;
}

TEST(SumHash, SignedBytes) {
    // 97 + 98 + 99 = 294. Byte 0xff reads as -1, which wraps to 4294967295, and two bytes of 0x80
    // add -128 each. With length 0 the pointer is not read, so null is allowed.
    EXPECT_EQ(sum_hash("abc", 3), 294u);
    EXPECT_EQ(sum_hash("\xff", 1), 4294967295u);
    EXPECT_EQ(sum_hash("", 0), 0u);
    EXPECT_EQ(sum_hash(nullptr, 0), 0u);
    EXPECT_EQ(sum_hash("\x80\x80", 2), uint32_t(-256));
}

TEST(Table, ZeroChainsIsOneChain) {
    keyed_table *table = table_create(0, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->bucket_count, 1u);
    EXPECT_EQ(reinterpret_cast<char *>(table->buckets), reinterpret_cast<char *>(table + 1));
    std::string keys[] = {"z", "abc", "", "q"};
    // Iterating by reference matters: the table keeps the pointers, and a copy of each string
    // would be gone after its turn.
    for (const std::string &k : keys) {
        ASSERT_EQ(table_put(table, text(k), text(k)), 1);
    }
    // One chain: the walk is the order of storing.
    EXPECT_EQ(walk_keys(table), (std::vector<std::string>{"z", "abc", "", "q"}));
    table_destroy(table);
}

// With the default hash and 30 chains the walk goes by chain index, so the
// order shows where each key went.
TEST(Table, ChainIndexFromDefaultHash) {
    keyed_table *table = table_create(30, nullptr);
    std::string abc = "abc";        // 294 % 30 = 24
    std::string ff = "\xff";        // 4294967295 % 30 = 15
    std::string same_as_abc = "6";  // 54 % 30 = 24
    std::string last(1, char(29));  // chain 29
    std::string empty;              // chain 0
    // Stored in an order unlike the expected walk, so only the chain index can bring "" to the
    // front and last to the end. Within chain 24, abc stays ahead of same_as_abc because it was
    // stored first.
    for (const std::string *k : {&last, &abc, &same_as_abc, &ff, &empty}) {
        table_put(table, text(*k), text("v"));
    }
    EXPECT_EQ(walk_keys(table), (std::vector<std::string>{"", ff, abc, same_as_abc, last}));
    table_destroy(table);
}

TEST(Table, KeysAreLengthAndBytes) {
    keyed_table *table = table_create(30, nullptr);
    std::string ab = "ab";
    // The explicit length keeps the trailing NUL in the string. Both keys sum to 97 + 98 = 195 and
    // share chain 15, so only their lengths tell them apart.
    std::string ab0("ab\0", 3);
    std::string empty1, empty2;
    const char *other_empty = "elsewhere";
    ASSERT_EQ(table_put(table, text(ab), text("two")), 1);
    ASSERT_EQ(table_put(table, text(ab0), text("three")), 1);
    EXPECT_EQ(as_string(table_get(table, text(ab))), "two");
    EXPECT_EQ(as_string(table_get(table, text(ab0))), "three");
    EXPECT_EQ(as_string(table_get(table, text("AB"))), "(null)");

    // Every empty key is the same key, wherever its pointer points.
    table_put(table, span{nullptr, 0}, text("empty"));
    EXPECT_EQ(as_string(table_get(table, span{other_empty, 0})), "empty");
    table_put(table, text(empty1), text("again"));
    EXPECT_EQ(as_string(table_get(table, text(empty2))), "again");
    // Two keys with bytes and one empty key: the second empty put replaced the value instead of
    // adding an entry.
    EXPECT_EQ(walk(table).size(), 3u);
    table_destroy(table);
}

TEST(Table, ReplacingKeepsTheFirstKeySpan) {
    keyed_table *table = table_create(30, nullptr);
    // Two live strings with equal text have different addresses, so the pointer comparison below
    // shows whose span stayed in the entry.
    std::string first = "key", second = "key";
    table_put(table, text(first), text("old"));
    table_put(table, text(second), text("new"));
    std::vector<visit> seen = walk(table);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, first.data());
    EXPECT_EQ(seen[0].value_text, "new");
    table_destroy(table);
}

TEST(Table, EmptyValueLooksAbsent) {
    keyed_table *table = table_create(30, nullptr);
    std::string key = "k";
    table_put(table, text(key), span{nullptr, 0});
    // The result alone cannot tell a stored empty span from a missing key; the walk below can.
    span got = table_get(table, text(key));
    EXPECT_EQ(got.bytes, nullptr);
    EXPECT_EQ(got.length, 0);
    EXPECT_EQ(walk(table).size(), 1u);  // it is stored all the same
    table_destroy(table);
}

int maker_calls;
span make_value(const char *, int32_t length) {
    ++maker_calls;
    // An empty key gets an empty value, which lets a test check that such a value is also stored
    // and not made again.
    return length == 0 ? span{nullptr, 0} : span{"made", 4};
}

TEST(Table, GetOrMakeCallsMakerOnlyForAbsentKeys) {
    keyed_table *table = table_create(30, nullptr);
    std::string present = "present", absent = "absent";
    table_put(table, text(present), text("stored"));
    // The counter outlives a single test, so it starts from zero here to make the counts below
    // exact.
    maker_calls = 0;
    EXPECT_EQ(as_string(table_get_or_make(table, text(present), make_value)), "stored");
    EXPECT_EQ(maker_calls, 0);
    EXPECT_EQ(as_string(table_get_or_make(table, text(absent), make_value)), "made");
    EXPECT_EQ(maker_calls, 1);
    EXPECT_EQ(as_string(table_get(table, text(absent))), "made");
    EXPECT_EQ(as_string(table_get_or_make(table, text(absent), make_value)), "made");
    EXPECT_EQ(maker_calls, 1);

    // The maker's empty span is stored too.
    EXPECT_EQ(table_get_or_make(table, span{nullptr, 0}, make_value).bytes, nullptr);
    EXPECT_EQ(maker_calls, 2);
    EXPECT_EQ(walk(table).size(), 3u);
    // The entry's presence decides, not its value: the stored span is empty, yet the maker is not
    // called again and the count stays at 2.
    table_get_or_make(table, span{nullptr, 0}, make_value);
    EXPECT_EQ(maker_calls, 2);
    table_destroy(table);
}

TEST(Table, WalkKeepsFirstStoredOrderAfterRemovals) {
    keyed_table *table = table_create(1, nullptr);
    std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
    for (const std::string &k : keys) {
        table_put(table, text(k), text(k));
    }
    // Takes entries out of the middle of the single chain, leaving a, c, e; the neighbours must
    // stay linked.
    EXPECT_EQ(table_remove(table, text("b")), 1);
    EXPECT_EQ(table_remove(table, text("d")), 1);
    EXPECT_EQ(table_remove(table, text("d")), 0);
    EXPECT_EQ(table_remove(table, text("zz")), 0);
    std::string again = "b";
    // The removed key returns as a new entry and so goes to the end of the chain, after e.
    table_put(table, text(again), text("b2"));
    table_put(table, text("a"), text("a2"));  // replacing does not move an entry
    EXPECT_EQ(walk_keys(table), (std::vector<std::string>{"a", "c", "e", "b"}));
    table_destroy(table);
}

TEST(Table, SparePoolHoldsAtMost300) {
    // Fill and empty a table to drain the pool first, then count.
    std::vector<std::string> keys;
    for (int i = 0; i < 700; ++i) {
        keys.push_back("key" + std::to_string(i));
    }
    keyed_table *table = table_create(7, nullptr);
    for (const std::string &k : keys) {
        ASSERT_EQ(table_put(table, text(k), text(k)), 1);
    }
    // The pool holds at most 300 nodes, so 700 puts use up whatever earlier tests left in it.
    ASSERT_EQ(spare_node_count, 0);
    // The first 300 removals fill the pool; the 301st finds it full and its node is freed.
    for (int i = 0; i < 301; ++i) {
        ASSERT_EQ(table_remove(table, text(keys[i])), 1);
    }
    EXPECT_EQ(spare_node_count, spare_node_limit);
    // New entries come from the pool.
    for (int i = 0; i < 10; ++i) {
        table_put(table, text(keys[i]), text(keys[i]));
    }
    EXPECT_EQ(spare_node_count, spare_node_limit - 10);
    // The table holds 700 - 301 + 10 = 409 nodes here. Ten of them refill the pool from 290 to 300
    // and the other 399 are freed.
    table_destroy(table);
    EXPECT_EQ(spare_node_count, spare_node_limit);
}

// A destroyed table gives its nodes to the spare pool, up to its limit, and
// every other block back: what stays is what the pool gained.
TEST(Table, DestroyKeepsOnlyTheSparePool) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not counted; it finds leaks itself";
#endif
    testing_support::run_result r = testing_support::run_in_child([] {
        std::vector<std::string> keys;
        for (int i = 0; i < 400; ++i) {
            keys.push_back("key" + std::to_string(i));
        }
        // Read after the keys are built, so that their own allocations are not part of the
        // difference.
        long before = testing_support::live_allocations();
        int pooled_before = spare_node_count;
        keyed_table *table = table_create(7, nullptr);
        for (const std::string &k : keys) {
            table_put(table, text(k), text(k));
        }
        table_destroy(table);
        // If the pool held p nodes before, the puts allocate 400 - p and the destroy frees 100, so
        // both differences come to 300 - p. From an empty pool each is 300; from a full one each
        // is 0.
        printf("%ld %d %d\n", testing_support::live_allocations() - before,
               spare_node_count - pooled_before, spare_node_count);
    });
    long kept = -1;
    int gained = -1, pooled = -1;
    ASSERT_EQ(sscanf(r.out.c_str(), "%ld %d %d", &kept, &gained, &pooled), 3) << r.out;
    // A header left behind, or a node neither pooled nor freed, would make kept the larger of the
    // two.
    EXPECT_EQ(kept, gained);
    EXPECT_EQ(pooled, spare_node_limit);  // 400 nodes fill it, whatever it held
}

TEST(Table, DeadRecordsAreRefused) {
    keyed_table *table = table_create(3, nullptr);
    std::string key = "k";
    table_put(table, text(key), text("v"));
    // Saved so that the table can be brought back to life afterwards and its memory given back by
    // the last table_destroy.
    unsigned char mark = table->mark;
    table->mark = 0;  // a record that is not a live table
    EXPECT_EQ(table_put(table, text(key), text("w")), 0);
    EXPECT_EQ(as_string(table_get(table, text(key))), "(null)");
    EXPECT_EQ(as_string(table_get_or_make(table, text("new"), make_value)), "(null)");
    EXPECT_EQ(table_remove(table, text(key)), 0);
    EXPECT_TRUE(walk(table).empty());
    table_destroy(table);  // does nothing to a dead table
    table->mark = mark;
    // The value is still there, which shows that none of the refused calls, table_destroy
    // included, touched the entries.
    EXPECT_EQ(as_string(table_get(table, text(key))), "v");
    table_destroy(table);
    table_destroy(nullptr);
}

// Sends every key to one chain: with 5 chains, 7 % 5 = 2.
uint32_t constant_hash(const char *, int32_t) {
    return 7;
}

TEST(Table, CustomHash) {
    keyed_table *table = table_create(5, constant_hash);
    std::string a = "a", b = "b";
    table_put(table, text(b), text("1"));
    table_put(table, text(a), text("2"));
    // The order shows that the custom hash is used. sum_hash would put "a" in chain 97 % 5 = 2 and
    // "b" in chain 98 % 5 = 3, so the walk would give a before b.
    EXPECT_EQ(walk_keys(table), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(as_string(table_get(table, text(a))), "2");
    table_destroy(table);
}

}  // namespace

// When memory runs out each call says so, and the table keeps what it held.
TEST(TableOutOfMemory, EachCallSaysSo) {
    testing_support::run_result r = testing_support::run_in_child([] {
        testing_support::fail_allocations(true);
        bool no_table = table_create(8, sum_hash) == nullptr;
        testing_support::fail_allocations(false);
        keyed_table *table = table_create(8, sum_hash);
        // Stored while memory can still be had, because the replacing put and the second lookup
        // below need an entry that is present.
        bool kept = table_put(table, text("old"), text("1")) == 1;
        testing_support::fail_allocations(true);
        bool put_refused = table_put(table, text("new"), text("2")) == 0;
        bool replaced = table_put(table, text("old"), text("3")) == 1;  // needs no memory
        // Static, so that both lambdas can count in it without a capture and still convert to
        // table_maker.
        static int made = 0;
        // The node is asked for before the maker runs, so a failed allocation leaves made at 0.
        span none = table_get_or_make(table, text("other"), [](const char *, int32_t) {
            ++made;
            return span{"x", 1};
        });
        span found = table_get_or_make(table, text("old"), [](const char *, int32_t) {
            ++made;
            return span{"y", 1};
        });
        // Allocation has to work again before the results are printed, since as_string builds
        // strings that may need memory.
        testing_support::fail_allocations(false);
        printf("%d %d %d %d %s %s %d %s %s\n", no_table, kept, put_refused, replaced,
               as_string(none).c_str(), as_string(found).c_str(), made,
               as_string(table_get(table, text("new"))).c_str(),
               as_string(table_get(table, text("other"))).c_str());
        table_destroy(table);
    });
    // The four ones are no table, old kept, new refused and old replaced. Then come the empty span
    // for other, the replaced value 3, no maker calls, and two keys that were not stored.
    EXPECT_EQ(r.out, "1 1 1 1 (null) 3 0 (null) (null)\n");
    EXPECT_EQ(r.exit_code(), 0);
}

// A count of buckets whose size does not fit a size_t makes no table.
TEST(TableOutOfMemory, CountTooLargeForTheAddressSpace) {
    // A 64-bit size_t holds the product, so the call would go on to ask malloc for about 32 GiB.
    if (sizeof(size_t) > 4) {
        GTEST_SKIP() << "only a 32-bit size_t can overflow: the i386 build runs this";
    }
    EXPECT_EQ(table_create(UINT32_MAX, sum_hash), nullptr);
    // The smallest count whose chain heads alone overflow: with 4-byte pointers it is 1073741824,
    // and 4 times that is 2^32, one more than a 32-bit size_t holds.
    EXPECT_EQ(table_create(UINT32_MAX / sizeof(void *) + 1, sum_hash), nullptr);
}
