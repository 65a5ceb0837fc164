// SPDX-License-Identifier: ISC
// Drives the keyed table with a random sequence of operations and checks every
// result against a model: a map of byte strings and the order of first storing
// within each chain.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/table.h"

namespace {

// Reads the fuzzer's bytes as a sequence of small choices.
struct input {
    const uint8_t *data;
    size_t size;
    uint8_t take() {
        if (size == 0) {
            return 0;
        }
        --size;
        return *data++;
    }
};

// The chain of a key under the default hash, computed without the library.
uint32_t model_chain(const std::string &key, uint32_t chains) {
    int32_t sum = 0;
    for (char c : key) {
        sum = int32_t(uint32_t(sum) + uint32_t(int32_t(static_cast<signed char>(c))));
    }
    return uint32_t(sum) % chains;
}

struct entry {
    const char *first_key;  // the key span the entry was made with
    span value;
};

struct model {
    uint32_t chains = 1;
    std::map<std::string, entry> entries;
    std::vector<std::vector<std::string>> order;  // per chain, first-stored order

    void reset(uint32_t count) {
        chains = count == 0 ? 1 : count;
        entries.clear();
        order.assign(chains, {});
    }
    void add(const std::string &key, const char *bytes, span value) {
        entries[key] = entry{bytes, value};
        order[model_chain(key, chains)].push_back(key);
    }
    void erase(const std::string &key) {
        entries.erase(key);
        auto &chain = order[model_chain(key, chains)];
        for (auto it = chain.begin(); it != chain.end(); ++it) {
            if (*it == key) {
                chain.erase(it);
                break;
            }
        }
    }
};

// Keys and values live as long as the run: the table keeps their pointers.
std::deque<std::string> arena;

const char made_value[] = "made";
span maker(const char *, int32_t length) {
    return length % 2 == 0 ? span{made_value, 4} : span{nullptr, 0};
}

bool same(span a, span b) {
    return a.bytes == b.bytes && a.length == b.length;
}

struct seen_entry {
    const char *key;
    std::string key_text;
    span value;
};

void record(const char *key, int32_t key_length, const char *value, int32_t value_length,
            void *user) {
    static_cast<std::vector<seen_entry> *>(user)->push_back(
        {key, std::string(key, size_t(key_length)), span{value, value_length}});
}

void fail() {
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in{data, size};
    arena.clear();
    model m;
    m.reset(in.take() % 8);
    keyed_table *table = table_create(m.chains, nullptr);
    if (table == nullptr) {
        return 0;
    }
    while (in.size > 0) {
        uint8_t op = in.take() % 6;
        // Keys come from a small alphabet that holds NUL, so keys collide.
        size_t length = in.take() % 5;
        std::string key;
        for (size_t i = 0; i < length; ++i) {
            key += "ab\0\xff"[in.take() % 4];
        }
        arena.push_back(key);
        const char *bytes = arena.back().empty() && in.take() % 2 ? nullptr : arena.back().data();
        span key_span{bytes, int32_t(key.size())};
        auto found = m.entries.find(key);

        switch (op) {
        case 0: {  // put
            arena.push_back("v" + std::to_string(arena.size()));
            span value = in.take() % 4 == 0
                             ? span{nullptr, 0}
                             : span{arena.back().data(), int32_t(arena.back().size())};
            if (table_put(table, key_span, value) != 1) {
                fail();
            }
            if (found != m.entries.end()) {
                found->second.value = value;
            } else {
                m.add(key, bytes, value);
            }
            break;
        }
        case 1: {  // get
            span expected = found != m.entries.end() ? found->second.value : span{nullptr, 0};
            if (!same(table_get(table, key_span), expected)) {
                fail();
            }
            break;
        }
        case 2: {  // get or make
            span expected =
                found != m.entries.end() ? found->second.value : maker(bytes, int32_t(key.size()));
            if (!same(table_get_or_make(table, key_span, maker), expected)) {
                fail();
            }
            if (found == m.entries.end()) {
                m.add(key, bytes, expected);
            }
            break;
        }
        case 3:  // remove
            if (table_remove(table, key_span) != (found != m.entries.end() ? 1 : 0)) {
                fail();
            }
            if (found != m.entries.end()) {
                m.erase(key);
            }
            break;
        case 4: {  // each
            std::vector<seen_entry> seen;
            table_each(table, record, &seen);
            size_t i = 0;
            for (const auto &chain : m.order) {
                for (const std::string &k : chain) {
                    const entry &e = m.entries.at(k);
                    if (i >= seen.size() || seen[i].key_text != k || seen[i].key != e.first_key ||
                        !same(seen[i].value, e.value)) {
                        fail();
                    }
                    ++i;
                }
            }
            if (i != seen.size()) {
                fail();
            }
            break;
        }
        case 5:  // destroy and start again
            table_destroy(table);
            m.reset(in.take() % 8);
            table = table_create(m.chains, nullptr);
            if (table == nullptr) {
                return 0;
            }
            break;
        }
    }
    table_destroy(table);
    return 0;
}
