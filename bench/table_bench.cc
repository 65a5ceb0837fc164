// SPDX-License-Identifier: ISC
// Keyed table operations with the spare pool warm.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/table.h"

namespace {

// Times puts, removes and lookups of 256 distinct keys (comp.os.linux.0, comp.os.linux.7919 and so
// on) in a table created with 30 or 1024 as its first argument. Keys are built and the table
// created before the timed loop, and each key also serves as its own value.
std::vector<std::string> make_keys(size_t count) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        keys.push_back("comp.os.linux." + std::to_string(i * 7919));
    }
    return keys;
}

// Borrows the string's bytes, so the string must outlive the span and stay unchanged meanwhile.
span text(const std::string &s) {
    return span{s.data(), int32_t(s.size())};
}

// Puts and removes 256 keys in turn: after the first round every node comes
// from the pool.
void BM_put_remove(benchmark::State &state) {
    std::vector<std::string> keys = make_keys(256);
    keyed_table *table = table_create(uint32_t(state.range(0)), nullptr);
    for (auto _ : state) {
        for (const std::string &k : keys) {
            table_put(table, text(k), text(k));
        }
        for (const std::string &k : keys) {
            table_remove(table, text(k));
        }
    }
    // One iteration is 256 puts and 256 removes, 512 items.
    state.SetItemsProcessed(int64_t(state.iterations() * keys.size() * 2));
    table_destroy(table);
}

void BM_get(benchmark::State &state) {
    std::vector<std::string> keys = make_keys(256);
    keyed_table *table = table_create(uint32_t(state.range(0)), nullptr);
    // Filled before timing, so that the loop only looks up keys already put.
    for (const std::string &k : keys) {
        table_put(table, text(k), text(k));
    }
    for (auto _ : state) {
        for (const std::string &k : keys) {
            benchmark::DoNotOptimize(table_get(table, text(k)));
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * keys.size()));
    table_destroy(table);
}

}  // namespace

BENCHMARK(BM_put_remove)->Arg(30)->Arg(1024);
BENCHMARK(BM_get)->Arg(30)->Arg(1024);
