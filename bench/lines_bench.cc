// SPDX-License-Identifier: ISC
// The line reader against a plain getline loop over the same input.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/lines.h"

// Times three ways of reading the same generated file line by line: read_line, whose result is
// freed after each line, read_line_shared, whose result is not freed here, and getline with one
// buffer kept between calls. Each benchmark hands its reader as a lambda to run, which builds the
// file before timing starts and reads it from start to end once per iteration.
const char *program_name = "lines_bench";
void on_config_override(const char *) {}

namespace {

// A file of lines of line_length bytes (newline included), about 64 MB in all.
FILE *input_of(size_t line_length, size_t *total) {
    FILE *file = tmpfile();
    std::string line(line_length - 1, 'x');
    for (size_t i = 0; i < line.size(); i += 7) {
        line[i] = '/';
    }
    line += '\n';
    // For 80 bytes this gives 67108864 / 80 = 838860 lines, 67108800 bytes in all; the floor of 1
    // keeps the file from being empty when a line is longer than 64 MB.
    size_t lines = std::max<size_t>(1, (64u << 20) / line_length);
    for (size_t i = 0; i < lines; ++i) {
        fwrite(line.data(), 1, line.size(), file);
    }
    fflush(file);
    *total = lines * line_length;
    return file;
}

template <typename Read>
void run(benchmark::State &state, Read read) {
    size_t total;
    FILE *file = input_of(size_t(state.range(0)), &total);
    size_t lines = 0;
    for (auto _ : state) {
        rewind(file);
        // Reset on each pass, so that the product with the iterations below counts every line
        // once.
        lines = 0;
        while (read(file)) {
            ++lines;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
    state.SetItemsProcessed(int64_t(state.iterations() * lines));
    fclose(file);
}

void BM_read_line(benchmark::State &state) {
    run(state, [](FILE *f) {
        char *line = read_line(f);
        if (line == nullptr) {
            return false;
        }
        benchmark::DoNotOptimize(line[0]);
        free(line);
        return true;
    });
}

void BM_read_line_shared(benchmark::State &state) {
    run(state, [](FILE *f) {
        char *line = read_line_shared(f, -1, nullptr);
        benchmark::DoNotOptimize(line);
        return line != nullptr;
    });
}

void BM_getline(benchmark::State &state) {
    // Static, so that the lambda can use them without a capture.
    static char *buffer;
    static size_t capacity;
    run(state, [](FILE *f) {
        ssize_t n = getline(&buffer, &capacity, f);
        benchmark::DoNotOptimize(buffer);
        return n > 0;
    });
}

}  // namespace

BENCHMARK(BM_read_line)->Arg(80)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_line_shared)->Arg(80)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline)->Arg(80)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
