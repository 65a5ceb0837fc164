// SPDX-License-Identifier: ISC
// The launcher's environment filter on a caller's environment of many
// distinct entries, the kind that made an earlier filter quadratic.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "relaygate/environment.h"

const char *program_name = "environment_bench";
void on_config_override(const char *) {}

namespace {

const news_config in_use = {
    "/var/spool/news",         "/usr/lib/newsbin", "/var/lib/news", "/bin:/usr/bin", 02, "news",
    "/var/lib/news/bin/config"};

void filter(benchmark::State &state) {
    std::vector<std::string> entries;
    for (int64_t i = 0; i < state.range(0); ++i) {
        entries.push_back("LC_" + std::to_string(i) + "=x");
    }
    entries.push_back("TERM=xterm");
    entries.push_back("NEWSUMASK=1000");
    std::vector<char *> caller;
    for (std::string &e : entries) {
        caller.push_back(e.data());
    }
    caller.push_back(nullptr);
    for (auto _ : state) {
        char **env = switched_environment(caller.data(), "/var/spool/news", "news", in_use);
        benchmark::DoNotOptimize(env);
        // New: the array, HOME, LOGNAME, USER and the mask after TERM.
        for (int i : {3, 4, 5, 7}) {
            free(env[i]);
        }
        free(env);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(filter)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The caller's environment of many entries, distinct names or PATH again
// and again (range 1), as the launcher builds it for both identities.
std::vector<std::string> many_entries(int64_t count, bool duplicates) {
    std::vector<std::string> entries;
    for (int64_t i = 0; i < count; ++i) {
        std::string number = std::to_string(i);
        entries.push_back(duplicates ? std::string("PATH=/tmp/").append(number)
                                     : std::string("V").append(number).append("=x"));
    }
    return entries;
}

void both_identities(benchmark::State &state) {
    std::vector<std::string> entries = many_entries(state.range(0), state.range(1) != 0);
    std::vector<char *> caller;
    for (std::string &e : entries) {
        caller.push_back(e.data());
    }
    caller.push_back(nullptr);
    for (auto _ : state) {
        char **kept = kept_environment(caller.data());
        benchmark::DoNotOptimize(kept);
        free(kept);
        char **switched = switched_environment(caller.data(), nullptr, nullptr, in_use);
        benchmark::DoNotOptimize(switched);
        free(switched);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(both_identities)
    ->ArgNames({"entries", "duplicate_path"})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
