// SPDX-License-Identifier: ISC
// Differential test of dotfold's streaming converter against the conversion
// of one line at a time (the model): every kernel, blocks of random sizes
// from 1 byte to 1 MiB, NULs, tabs in the third field, double blanks,
// failing lines and a missing last newline.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dotfold/fold_model.h"

const char *program_name = "fuzz_dotfold";
void on_config_override(const char *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) {
        return 0;
    }
    // The first bytes choose the hold and the block sizes.
    size_t hold = data[0] % 2 == 0 ? size_t(16) : size_t(1) << 20;
    uint32_t seed = uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 |
                    uint32_t(data[4]) << 24 | 1;
    // History-like bytes: mostly name characters, slashes, blanks and tabs;
    // a long run of one byte where the input asks for it.
    std::string in;
    for (size_t i = 5; i < size; ++i) {
        const char alphabet[] = "ab1/// \t\n.";
        if (data[i] >= 250) {
            in.append(size_t(data[i] - 249) * 97, "x/ \t\n"[data[i] % 5]);
        } else if (data[i] >= 200) {
            in += char(data[i] - 200);  // NUL and other control bytes
        } else {
            in += alphabet[data[i] % (sizeof alphabet - 1)];
        }
    }
    fold_outcome expected = fold_by_lines(in);
    for (fold_kernel kernel : usable_fold_kernels()) {
        uint32_t state = seed;
        auto next_block = [&state] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // 1 byte to 1 MiB, small sizes as likely as large ones.
            unsigned bits = state % 21;
            return size_t(1) + (state >> 5) % (size_t(1) << bits);
        };
        fold_sizes sizes = {size_t(1) << 20, hold, SIZE_MAX / 4};
        if (!(fold_by_blocks(in, kernel, sizes, next_block) == expected)) {
            abort();
        }
    }
    return 0;
}
