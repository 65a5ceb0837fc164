// SPDX-License-Identifier: ISC
// The streaming converter against the line-at-a-time model, with every
// kernel this machine runs and blocks of many sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dotfold/fold_model.h"
#include "testing/allocator.h"
#include "testing/run.h"

const char *program_name = "fold_test";
void on_config_override(const char *) {}

namespace {

std::string printable(const std::string &text) {
    std::string shown;
    for (char c : text) {
        shown += c == '\0'   ? std::string("\\0")
                 : c == '\n' ? std::string("\\n")
                             : std::string(1, c);
    }
    return shown;
}

// Runs in through every kernel, with fixed block sizes and a hold small
// enough that long lines go out in parts, and compares with the model.
void expect_as_model(const std::string &in) {
    fold_outcome expected = fold_by_lines(in);
    for (fold_kernel kernel : usable_fold_kernels()) {
        for (size_t block : {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(1000),
                             in.size() + 1}) {
            for (size_t hold : {size_t(16), size_t(1) << 20}) {
                fold_sizes sizes = {block, hold, SIZE_MAX / 4};
                fold_outcome got = fold_by_blocks(in, kernel, sizes, [block] { return block; });
                EXPECT_EQ(got.out, expected.out)
                    << fold_kernel_name(kernel) << " block " << block << " hold " << hold << " on "
                    << printable(in.substr(0, 200));
                EXPECT_EQ(got.stop, expected.stop) << fold_kernel_name(kernel) << " " << block;
                EXPECT_EQ(got.bad_line, expected.bad_line) << fold_kernel_name(kernel);
            }
        }
    }
}

TEST(FoldStream, AsTheModel) {
    const std::string inputs[] = {
        "<m@x>\t1700000000~-\ta/b/c/12 d/e/34\n",
        "i\td\ta/b/1 c\n",
        "i\td\ta/b/1\tz/2\n",
        "x/y/z\tp/q\tc/o/7\n",
        "i\td\ta/b/\n",
        "i\td\ta/b/1  c/2\n",
        "i\td\ta/b/1\nj\te\ta/b/12",
        "j\te\ta/b/12 c/d/3",
        "",
        "i\td\t//////////////// ///\n",
        "i\td\tcomp/os/linux/1\tz/2/3 x/y/4\n",
        // Stops, after a good line.
        "i\td\ta/b/1\none\ttab\nj\te\tc/d/2\n",
        "i\td\ta/b/1\nno tabs\n",
        "i\td\ta/b/1\n\n",
        "i\td\ta/b/1\nlast\tline",
        "i\td\ta/b/1\ni\td\t\nj\te\tc/d/2\n",
        "i\td\ta/b/1\ni\td\tnoslash a/b/1\n",
        "i\td\ta/b/1\ni\td\t a/1\n",
        "i\td\ta/b/1\ni\td\t",
        "i\td\ta/b/1\ni\td\tnoslash",
        // NUL bytes: the rest of the line goes, its newline stays.
        std::string("a\tb\tx/y/1\0junk/z\nc\td\tp/q/2\n", 27),
        std::string("a\tb\tx/y\0/1/2 q\nc\td\tp/q/2", 24),
        std::string("a\0\tb\tc/d\nnext\n", 14),
        std::string("a\tb\0\tc/d", 8),
        std::string("a\tb\t\0x/y\n", 9),
        std::string("a\tb\tx/y/1\0", 10),
        std::string("\0\0\0\n", 4),
        // Long fields and lines around the vector width.
        "i\td\t" + std::string(59, 'a') + "/b/c " + std::string(70, 'z') + "/1/2\n",
        "i\t" + std::string(200, '/') + "\t" + std::string(130, 'q') + "/" + "\n",
        "<id>\t17~-\tcomp/" + std::string(5000, 'x') + "/12 y/z/" + std::string(3000, 'w') + "\n",
        std::string(3000, 'n') + "\n",
    };
    for (const std::string &in : inputs) {
        expect_as_model(in);
    }
}

// Inputs made of the bytes that matter, in many mixes.
TEST(FoldStream, RandomInputsAsTheModel) {
    uint64_t state = 1;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 33;
    };
    const char alphabet[] = "ab1///  \t\t\n\n";
    for (int round = 0; round < 300; ++round) {
        std::string in;
        size_t length = next() % 400;
        for (size_t i = 0; i < length; ++i) {
            in += next() % 97 == 0 ? '\0' : alphabet[next() % (sizeof alphabet - 1)];
        }
        // Mostly lines that pass, so that the runs go on.
        if (next() % 2 == 0) {
            std::string good;
            for (char c : in) {
                good += c;
                if (c == '\n') {
                    good += "i\td\tx/";
                }
            }
            in = "i\td\tx/" + good;
        }
        expect_as_model(in);
    }
}

}  // namespace

// The bound on what is held back, with a hold of 16 and a bound of 32 bytes:
// an undecided line start or a held name tail past it stops the run, with
// nothing written but a prefix of the conversion; lines that can go out as
// they are decided pass at any length.
TEST(FoldStream, HeldPartsWithinTheBound) {
    const std::string good = "i\td\ta/b/1\n";
    std::string names;
    for (int i = 0; i < 250; ++i) {
        names += "a/b ";
    }
    const struct {
        const char *what;
        std::string in;
        fold_stop stop;
    } cases[] = {
        // The bound of 32 counts the undecided start up to the first slash
        // of the third field, or to the newline of a bad line.
        {"a first field at the bound", good + std::string(28, 'f') + "\td\ta/1\n", fold_stop::none},
        {"a first field one past the bound", good + std::string(29, 'f') + "\td\ta/1\n",
         fold_stop::too_long},
        {"a first slash at the bound", good + "i\td\t" + std::string(28, 'x') + "/1\n",
         fold_stop::none},
        {"a first slash one past the bound", good + "i\td\t" + std::string(29, 'x') + "/1\n",
         fold_stop::too_long},
        {"a bad line at the bound", good + std::string(31, 'n') + "\n", fold_stop::bad_fields},
        {"a bad line one past the bound", good + std::string(32, 'n') + "\n", fold_stop::too_long},
        // Without its newline the whole start is undecided.
        {"an unended bad line at the bound", good + std::string(32, 'n'), fold_stop::bad_fields},
        {"an unended bad line one past the bound", good + std::string(33, 'n'),
         fold_stop::too_long},
        {"a failing line past the bound", good + "i\td\t" + std::string(40, 'x') + " a/1\n",
         fold_stop::too_long},
        {"a long tail in a long line", good + "i\td\t" + names + "c/" + std::string(40, 'x') + "\n",
         fold_stop::too_long},
        {"a tail at the bound in a long line",
         good + "i\td\t" + names + "c/" + std::string(31, 'x') + "\n", fold_stop::none},
        {"a tail one past the bound in a long line",
         good + "i\td\t" + names + "c/" + std::string(32, 'x') + "\n", fold_stop::too_long},
        {"a long tail in a short line", good + "i\td\tc/" + std::string(10, 'x') + "\n",
         fold_stop::none},
        {"a long line of short names", good + "i\td\t" + names + "\n", fold_stop::none},
        {"a long name of many slashes", good + "i\td\t" + std::string(1001, '/') + "\n",
         fold_stop::none},
    };
    for (const auto &c : cases) {
        fold_outcome model = fold_by_lines(c.in);
        for (fold_kernel kernel : usable_fold_kernels()) {
            for (size_t read : {size_t(1), size_t(7), size_t(64), size_t(1000)}) {
                fold_outcome got =
                    fold_by_blocks(c.in, kernel, {read, 16, 32}, [read] { return read; });
                std::string where = std::string(c.what) + ", " + fold_kernel_name(kernel) +
                                    ", reads of " + std::to_string(read);
                EXPECT_EQ(got.stop, c.stop) << where;
                if (c.stop == fold_stop::none) {
                    EXPECT_EQ(got.out, model.out) << where;
                } else {
                    EXPECT_EQ(model.out.compare(0, got.out.size(), got.out), 0) << where;
                    EXPECT_GE(got.out.size(), good.size()) << where;
                }
            }
        }
    }
}

namespace {

// What fold_output gives after each block, and the stop, for blocks fed one
// after another to a stream of the given hold and bound.
struct fed {
    std::vector<std::string> outputs;
    fold_stop stop = fold_stop::none;
};

fed feed(const std::vector<std::string> &blocks, size_t hold, size_t bound) {
    fed result;
    fold_stream *stream = fold_open(fold_kernel::portable, {1000, hold, bound});
    for (const std::string &block : blocks) {
        std::string output;
        size_t at = 0;
        do {  // a block larger than a read goes in reads of the most
            size_t room;
            char *space = fold_space(stream, &room);
            size_t n = std::min(room, block.size() - at);
            memcpy(space, block.data() + at, n);
            at += n;
            result.stop = fold_take(stream, n);
            size_t length;
            const char *out = fold_output(stream, &length);
            output.append(out, length);
        } while (at < block.size() && result.stop == fold_stop::none);
        result.outputs.push_back(output);
        if (result.stop != fold_stop::none) {
            break;
        }
    }
    fold_close(stream);
    return result;
}

}  // namespace

// A line of exactly the hold, its newline not counted, is held until it
// ends; one byte longer goes out as it is decided, up to its last slash.
// After a line that went out, the line start is where the count begins.
TEST(FoldStream, TheHoldsExactBound) {
    const std::string before = "x\ty\tz/1\n";  // 8 bytes of an earlier line
    const struct {
        std::string line;  // without its newline: 16 or 17 bytes
        std::string first_output, converted;
    } cases[] = {
        {"i\td\ta/b/c/d/e/f/", before, "i\td\ta.b.c.d.e.f/\n"},
        {"i\td\ta/b/c/d/e/f/g", before + "i\td\ta.b.c.d.e.f", "i\td\ta.b.c.d.e.f/g\n"},
    };
    for (const auto &c : cases) {
        fed got = feed({before + c.line, "\n", ""}, 16, 8);
        ASSERT_EQ(got.outputs.size(), 3u) << c.line;
        EXPECT_EQ(got.outputs[0], c.first_output) << c.line;
        EXPECT_EQ(got.outputs[0] + got.outputs[1], before + c.converted) << c.line;
        EXPECT_EQ(got.stop, fold_stop::none);
    }
}

// A name's tail from its last slash longer than the bound stops the run only
// where the line is past the hold: held whole, the line needs no part of it
// held apart.
TEST(FoldStream, LongTailsAtTheHold) {
    const std::string before = "x\ty\tz/1\n";
    const struct {
        std::string line;  // without its newline
        fold_stop stop;
    } cases[] = {
        {"i\td\ta/bbbbbbbbbb", fold_stop::none},       // 16 bytes, a tail of 11
        {"i\td\ta/bbbbbbbbbbb", fold_stop::too_long},  // 17 bytes
    };
    for (const auto &c : cases) {
        fed got = feed({before + c.line, "\n", ""}, 16, 8);
        EXPECT_EQ(got.stop, c.stop) << c.line;
        if (c.stop == fold_stop::none) {
            EXPECT_EQ(got.outputs[0] + got.outputs[1], before + "i\td\ta/bbbbbbbbbb\n");
        }
    }
}

// A stream closed gives back all it took, its grown buffer too.
TEST(FoldStream, CloseGivesEverythingBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator is not counted; it finds leaks itself";
#endif
    std::string names;
    while (names.size() < 5000) {
        names += "a/";
    }
    const std::vector<std::string> blocks = {"i\td\t" + names, "\n", ""};
    long before = testing_support::live_allocations();
    fed got = feed(blocks, 1 << 20, 1 << 20);  // the output buffer grows
    EXPECT_EQ(got.stop, fold_stop::none);
    got = fed();
    EXPECT_EQ(testing_support::live_allocations(), before);
}

// The room a hold has below SIZE_MAX besides the slack the output buffer
// takes: a read, the 64-byte chunk a kernel reads past a block, and the NUL
// after a quoted line.
size_t largest_hold_room(size_t read) {
    return read + 64 + 1;
}

// The largest hold that leaves room for the slack opens a stream, which
// asks only for the first buffers.
TEST(FoldStream, LargestHoldOpens) {
    fold_stream *stream =
        fold_open(fold_kernel::portable, {1000, SIZE_MAX - largest_hold_room(1000), 32});
    ASSERT_NE(stream, nullptr);
    size_t room = 0;
    fold_space(stream, &room);
    EXPECT_EQ(room, 1000u);
    fold_close(stream);
}

// Sizes whose buffers no address space holds, and memory that runs out as
// the output buffer grows: the run stops with "out of memory" and status 1.
TEST(FoldStream, OutOfMemory) {
    struct row {
        const char *what;
        std::function<void()> body;
    };
    std::vector<row> cases = {
        {"a read past a quarter of the address space",
         [] {
             fold_open(fold_kernel::portable, {SIZE_MAX / 4 + 1, 16, 32});
         }},
        {"a hold that leaves no room for the slack",
         [] {
             fold_open(fold_kernel::portable, {1000, SIZE_MAX - 1000, 32});
         }},
        {"a hold one byte past the room the slack leaves",
         [] {
             fold_open(fold_kernel::portable, {1000, SIZE_MAX - largest_hold_room(1000) + 1, 32});
         }},
    };
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's realloc cannot be made to fail.
    cases.push_back(
        {"the output buffer cannot grow", [] {
             std::string names;
             while (names.size() < 5000) {
                 names += "a/";
             }
             fold_stream *stream = fold_open(fold_kernel::portable, {1000, 1 << 20, 1 << 20});
             testing_support::fail_allocations(true);
             for (size_t at = 0; at < names.size(); at += 1000) {
                 size_t room;
                 char *space = fold_space(stream, &room);
                 memcpy(space, names.data() + at, 1000);
                 fold_take(stream, 1000);
             }
         }});
#endif
    for (const auto &c : cases) {
        testing_support::run_result r = testing_support::run_in_child(c.body);
        EXPECT_EQ(r.exit_code(), 1) << c.what;
        EXPECT_EQ(r.err.substr(0, std::min(r.err.size(), size_t(24))), "fold_test: out of memory")
            << c.what << ": " << r.err;
    }
}

// After a stop every further take gives the same stop, and converts nothing.
TEST(FoldStream, AStopStays) {
    fed got = feed({"no tabs\n", "i\td\ta/b/1\n", ""}, 16, 32);
    EXPECT_EQ(got.stop, fold_stop::bad_fields);
    fold_stream *stream = fold_open(fold_kernel::portable, {1000, 16, 32});
    size_t room;
    char *space = fold_space(stream, &room);
    memcpy(space, "x\n", 2);
    ASSERT_EQ(fold_take(stream, 2), fold_stop::bad_fields);
    space = fold_space(stream, &room);
    memcpy(space, "i\td\ta/b/1\n", 10);
    EXPECT_EQ(fold_take(stream, 10), fold_stop::bad_fields);
    EXPECT_EQ(fold_take(stream, 0), fold_stop::bad_fields);
    size_t length;
    fold_output(stream, &length);
    EXPECT_EQ(length, 0u);
    fold_close(stream);
}
