// SPDX-License-Identifier: ISC
#include "support/lines.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/allocator.h"
#include "testing/emulator_faults.h"
#include "testing/run.h"
#include "testing/streams.h"

using testing_support::run_in_child;
using testing_support::run_result;
using testing_support::stream_of;
using testing_support::take_line;

const char *program_name = "linestest";
void on_config_override(const char *) {}

namespace {

std::string shared(FILE *stream, int32_t limit = -1) {
    int32_t length = -1;
    char *line = read_line_shared(stream, limit, &length);
    if (line == nullptr) {
        return "(null)";
    }
    EXPECT_EQ(size_t(length), strlen(line));
    return line;
}

// The stream's record, found in the reader's table as the reader finds it.
uint32_t size_of(FILE *stream) {
    span value = table_get(line_states,
                           span{reinterpret_cast<const char *>(&stream), int32_t(sizeof stream)});
    return reinterpret_cast<const line_state *>(value.bytes)->size;
}

TEST(ReadLine, FirstGrowth) {
    std::string fits(88, 'a'), grows(89, 'b');
    FILE *one = stream_of(fits + "\n");
    EXPECT_EQ(shared(one), fits + "\n");
    EXPECT_EQ(size_of(one), 90u);
    FILE *two = stream_of(grows + "\n");
    EXPECT_EQ(shared(two), grows + "\n");
    EXPECT_EQ(size_of(two), 290u);
    EXPECT_EQ(shared(two), "(null)");
}

TEST(ReadLine, LastLineWithoutNewline) {
    for (size_t length : {1, 88, 89, 90, 289, 290, 5000}) {
        std::string last(length, 'z');
        FILE *stream = stream_of("first\n" + last);
        EXPECT_EQ(shared(stream), "first\n");
        EXPECT_EQ(shared(stream), last) << length;
        EXPECT_EQ(shared(stream), "(null)");
    }
}

TEST(ReadLine, EveryLengthComesBackWhole) {
    std::string input;
    std::vector<std::string> lines;
    for (size_t length = 0; length < 700; ++length) {
        lines.push_back(std::string(length, char('a' + length % 26)) + "\n");
    }
    for (size_t length : {2046, 2047, 2048, 2049, 10000, 1 << 20}) {
        lines.push_back(std::string(length - 1, 'L') + "\n");
        lines.push_back("short\n");
    }
    for (const std::string &line : lines) {
        input += line;
    }
    FILE *stream = stream_of(input);
    for (const std::string &line : lines) {
        ASSERT_EQ(take_line(read_line(stream)), line);
    }
    EXPECT_EQ(take_line(read_line(stream)), "(null)");
}

TEST(ReadLine, ShrinksAfterLongLine) {
    FILE *stream = stream_of(std::string(3000, 'x') + "\n" + "123456789\n" + "abc\n" +
                             std::string(2047, 'y') + "\n" + "123456789\n");
    shared(stream);
    uint32_t long_size = size_of(stream);
    EXPECT_GE(long_size, 3002u);
    EXPECT_EQ(shared(stream), "123456789\n");
    EXPECT_EQ(size_of(stream), 211u);
    EXPECT_EQ(shared(stream), "abc\n");
    EXPECT_EQ(size_of(stream), 211u);  // only once after a long line
    EXPECT_EQ(shared(stream), std::string(2047, 'y') + "\n");
    uint32_t size = size_of(stream);
    EXPECT_EQ(shared(stream), "123456789\n");
    EXPECT_EQ(size_of(stream), size);  // 2048 bytes is not a long line
}

// A line is long past 2048 bytes, its newline counted; the next line gives
// memory back when it is 2047 bytes or shorter.  Both bounds, and one past.
TEST(ReadLine, ShrinksAtTheBounds) {
    const struct {
        size_t first, second;  // lengths, newline included
        bool shrinks;
    } cases[] = {
        {2049, 10, true},    {2048, 10, false},  {3000, 2047, true},
        {3000, 2048, false}, {3000, 2046, true}, {3000, 2049, false},
    };
    for (const auto &c : cases) {
        FILE *stream =
            stream_of(std::string(c.first - 1, 'x') + "\n" + std::string(c.second - 1, 'y') + "\n");
        shared(stream);
        uint32_t size = size_of(stream);
        EXPECT_EQ(shared(stream), std::string(c.second - 1, 'y') + "\n");
        EXPECT_EQ(size_of(stream), c.shrinks ? line_growth_step + 1 + c.second : size)
            << c.first << " then " << c.second;
    }
}

TEST(ReadLine, LimitLeavesTheRestInTheStream) {
    std::string line(100, 'q');
    for (size_t i = 0; i < line.size(); ++i) {
        line[i] = char('0' + i % 10);
    }
    FILE *stream = stream_of(line + "\n");
    EXPECT_EQ(shared(stream, 50), line.substr(0, 49));
    EXPECT_EQ(shared(stream), line.substr(49) + "\n");

    // Past the buffer's size a limit bounds growth, not the line.
    std::string longer(1000, 'w');
    FILE *other = stream_of(longer + "\n");
    std::string first = shared(other, 300);
    EXPECT_GE(first.size(), 299u);
    EXPECT_LT(first.size(), 299u + line_growth_step);
    EXPECT_EQ(first + shared(other), longer + "\n");
}

TEST(ReadLine, LimitBelowTwoReadsNothing) {
    FILE *stream = stream_of("ab\n");
    EXPECT_EQ(shared(stream, 0), "(null)");
    EXPECT_EQ(shared(stream, 1), "(null)");
    EXPECT_EQ(shared(stream, 2), "a");
    EXPECT_EQ(shared(stream), "b\n");
}

TEST(ReadLine, LengthCountsTheNewline) {
    FILE *stream = stream_of("a\n");
    int32_t length = 0;
    ASSERT_NE(read_line_shared(stream, -1, &length), nullptr);
    EXPECT_EQ(length, 2);
}

TEST(ReadLine, StreamsKeepTheirOwnBuffers) {
    FILE *a = stream_of("a1\n" + std::string(500, 'A') + "\n");
    FILE *b = stream_of("b1\n" + std::string(700, 'B') + "\n");
    char *line_a = read_line_shared(a, -1, nullptr);
    char *line_b = read_line_shared(b, -1, nullptr);
    EXPECT_STREQ(line_a, "a1\n");
    EXPECT_STREQ(line_b, "b1\n");
    EXPECT_NE(line_a, line_b);
    EXPECT_EQ(shared(b), std::string(700, 'B') + "\n");
    EXPECT_STREQ(line_a, "a1\n");
    EXPECT_EQ(shared(a), std::string(500, 'A') + "\n");
}

// A line holding a NUL byte gives the bytes before the NUL and its newline:
// the rest of that physical line is dropped, wherever the NUL falls, and the
// number of lines stays what it was.
TEST(ReadLine, NulByteCutsTheLineButKeepsItsEnd) {
    for (size_t at : {0, 2, 87, 88, 89, 200, 288, 289, 500, 599}) {
        for (bool last_without_newline : {false, true}) {
            std::string line(600, 'n');
            line[at] = '\0';
            std::string input = "first\n" + line + (last_without_newline ? "" : "\nnext\n");
            FILE *stream = stream_of(input);
            EXPECT_EQ(shared(stream), "first\n");
            EXPECT_EQ(shared(stream), line.substr(0, at) + (last_without_newline ? "" : "\n"))
                << at;
            if (!last_without_newline) {
                EXPECT_EQ(shared(stream), "next\n") << at;
            }
            EXPECT_EQ(shared(stream), "(null)") << at;
        }
    }
    // A NUL just before the newline, and a line of NULs.
    FILE *stream = stream_of(std::string("ab\0\n\0\0\0\nc\n", 10));
    EXPECT_EQ(shared(stream), "ab\n");
    EXPECT_EQ(shared(stream), "\n");
    EXPECT_EQ(shared(stream), "c\n");
}

// Memory that runs out while a line grows gives null, not a part of the
// line; the reader starts over at the next call.
TEST(ReadLine, MemoryRunsOutWhileALineGrows) {
    SKIP_ON_EMULATOR_FAULT("memory-limits");
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not work with the address sanitizer";
#else
    run_result r = run_in_child([] {
        FILE *stream = stream_of(std::string(64 << 20, 'x') + "\nnext\n");
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) {
            exit(3);
        }
        fclose(statm);
        struct rlimit tight = {rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (16 << 20),
                               limit.rlim_max};
        setrlimit(RLIMIT_AS, &tight);
        errno = 0;
        char *line = read_line_shared(stream, -1, nullptr);
        int out_of_memory = errno == ENOMEM;
        setrlimit(RLIMIT_AS, &limit);
        printf("%d %d|", line == nullptr, out_of_memory);
        std::string rest = shared(stream);
        printf("%d|%s", rest.size() < (64u << 20) && rest.back() == '\n', shared(stream).c_str());
    });
    EXPECT_EQ(r.out, "1 1|1|next\n");
#endif
}

// Memory that runs out at each allocation in turn, from the first on: every
// line a reader gives before then is the right one, whole; then it gives
// null with errno ENOMEM, or (where it copies the line for the caller) the
// program stops with "out of memory" and status 1.  The input grows the
// buffer, shrinks it back, and (for the joined reader) joins continuations;
// with enough allocations every line comes.
TEST(ReadLine, MemoryRunsOutAtEachAllocation) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool counts_allocations = false;  // the sanitizer's allocator is not counted
#else
    constexpr bool counts_allocations = true;
#endif
    const std::string long_line = std::string(5000, 'x') + "\n";
    const std::string input = "first\n" + long_line + "join\\\n  ed\nlast\n";
    const struct {
        const char *name;
        char *(*reader)(FILE *);
        std::vector<std::string> lines;
    } readers[] = {
        {"read_line", read_line, {"first\n", long_line, "join\\\n", "  ed\n", "last\n"}},
        {"read_joined_strip", read_joined_strip, {"first\n", long_line, "joined\n", "last\n"}},
    };
    for (const auto &c : readers) {
        SCOPED_TRACE(c.name);
        bool all_came = false;
        std::set<std::string> endings;
        long kept_without_failure = -1;
        std::vector<std::pair<long, long>> kept_after_failures;
        for (long allowed = 0; allowed < 200 && !all_came; ++allowed) {
            run_result r = run_in_child([&] {
                FILE *stream = stream_of(input);
                long before = testing_support::live_allocations();
                testing_support::fail_allocations_after(allowed);
                size_t got = 0;
                char *line;
                // One letter a line as it comes: right, or wrong.
                while ((line = c.reader(stream)) != nullptr) {
                    bool right = got < c.lines.size() && line == c.lines[got];
                    free(line);
                    ++got;
                    fputc(right ? 'r' : 'w', stdout);
                    fflush(stdout);
                }
                int out_of_memory = errno == ENOMEM;
                testing_support::fail_allocations(false);
                printf(" %s", got == c.lines.size() ? "all" : out_of_memory ? "ENOMEM" : "null");
                // Then the rest, with memory enough: what the reader keeps
                // for the stream is then what it keeps after a run without
                // a failure, whatever ran out before.
                while ((line = c.reader(stream)) != nullptr) {
                    free(line);
                }
                printf(" %ld", testing_support::live_allocations() - before);
            });
            std::string letters = r.out.substr(0, r.out.find(' '));
            std::istringstream rest(r.out.substr(letters.size()));
            std::string ending;
            long kept = -1;
            rest >> ending >> kept;
            EXPECT_EQ(letters, std::string(letters.size(), 'r')) << allowed;
            if (ending.empty()) {
                ending = r.exit_code() == 1 &&
                                 r.err == "linestest: out of memory (Cannot allocate memory)\n"
                             ? "stopped"
                             : "other: " + r.err;
            }
            if (ending == "all") {
                kept_without_failure = kept;
            } else if (ending != "stopped" && counts_allocations) {
                kept_after_failures.push_back({allowed, kept});
            }
            all_came = ending == "all";
            endings.insert(ending);
            EXPECT_TRUE(ending == "all" || ending == "ENOMEM" || ending == "stopped")
                << allowed << ": " << ending;
        }
        EXPECT_TRUE(all_came);
        EXPECT_GT(endings.count("ENOMEM"), 0u);  // the reader's own memory ran out
        for (const auto &[allowed, kept] : kept_after_failures) {
            EXPECT_EQ(kept, kept_without_failure) << "after " << allowed << " allocations";
        }
    }
}

// A stream whose reads give text up to fail_at, then fail once with EIO,
// then give the rest: a terminal that hangs up, or a disk that fails.
struct failing_source {
    std::string text;
    size_t fail_at;
    size_t pos = 0;
    bool failed = false;
};

ssize_t read_failing(void *cookie, char *buffer, size_t size) {
    failing_source *source = static_cast<failing_source *>(cookie);
    if (!source->failed && source->pos == source->fail_at) {
        source->failed = true;
        errno = EIO;
        return -1;
    }
    size_t end = source->failed ? source->text.size() : source->fail_at;
    size_t n = std::min(size, end - source->pos);
    memcpy(buffer, source->text.data() + source->pos, n);
    source->pos += n;
    return ssize_t(n);
}

FILE *failing_stream(failing_source &source) {
    cookie_io_functions_t functions = {read_failing, nullptr, nullptr, nullptr};
    return fopencookie(&source, "r", functions);
}

// A read error in the middle of a line, after a line that grew the buffer:
// null with the error indicator set and nothing of the partial line, for
// every reader; once the error is cleared the stream goes on where it was.
TEST(ReadLine, ReadErrorInTheMiddleOfALine) {
    const size_t earlier_lengths[] = {10, 89, 290, 3000};
    const size_t fail_after[] = {1, 87, 88, 89, 200, 280, 289, 290, 2100};
    for (size_t earlier : earlier_lengths) {
        for (size_t after : fail_after) {
            std::string first = std::string(earlier - 1, 'e') + "\n";
            std::string failing = std::string(after, 'f') + std::string(400, 'g') + "\n";
            failing_source source{first + failing + "next\n", first.size() + after};
            for (int reader = 0; reader < 3; ++reader) {
                source.pos = 0;
                source.failed = false;
                FILE *stream = failing_stream(source);
                ASSERT_NE(stream, nullptr);
                std::string what = std::to_string(earlier) + " then " + std::to_string(after) +
                                   ", reader " + std::to_string(reader);
                std::string got;
                if (reader == 0) {
                    EXPECT_EQ(shared(stream), first) << what;
                    got = shared(stream);
                } else if (reader == 1) {
                    EXPECT_EQ(take_line(read_line(stream)), first) << what;
                    got = take_line(read_line(stream));
                } else {
                    EXPECT_EQ(take_line(read_joined(stream, -1, 0)), first) << what;
                    got = take_line(read_joined(stream, -1, 0));
                }
                EXPECT_EQ(got, "(null)") << what;
                EXPECT_TRUE(ferror(stream)) << what;
                clearerr(stream);
                EXPECT_EQ(shared(stream), failing.substr(after)) << what;
                EXPECT_EQ(shared(stream), "next\n") << what;
                EXPECT_EQ(shared(stream), "(null)") << what;
                EXPECT_FALSE(ferror(stream)) << what;
                fclose(stream);
            }
        }
    }
}

// A continuation that fails to come gives null, not the joined part.
TEST(ReadJoined, ReadErrorInAContinuation) {
    std::string text = "abc\\\ndef\n";
    failing_source source{text, 6};
    FILE *stream = failing_stream(source);
    EXPECT_EQ(take_line(read_joined(stream, -1, 0)), "(null)");
    EXPECT_TRUE(ferror(stream));
    fclose(stream);
}

TEST(ReadJoined, CommentsAndContinuations) {
    const struct {
        std::string input;
        int strip;
        std::vector<std::string> lines;
    } cases[] = {
        {"#c\na \\\n  b\n", 0, {"a   b\n"}},
        {"#c\na \\\n  b\n", 1, {"a b\n"}},
        {"a\\\n\t b\\\n c\n", 1, {"abc\n"}},
        {"a\\\n#b\n", 0, {"a#b\n"}},  // a continuation is joined, never skipped
        {"\n#x\n\n", 0, {"\n", "\n"}},
        {"a\\\n", 0, {"a"}},
        {"a\\\\\n b\n", 0, {"a\\ b\n"}},
        {"# only\n# comments\n", 0, {}},
        {"x\\\ny", 0, {"xy"}},
        {"\\\nb\n", 0, {"b\n"}},  // a line of a backslash alone continues too
    };
    for (const auto &c : cases) {
        FILE *stream = stream_of(c.input);
        for (const std::string &expected : c.lines) {
            EXPECT_EQ(take_line(read_joined(stream, -1, c.strip)), expected) << c.input;
        }
        EXPECT_EQ(take_line(read_joined(stream, -1, c.strip)), "(null)") << c.input;
    }
    FILE *stream = stream_of("#c\na \\\n  b\n");
    EXPECT_EQ(take_line(read_joined_strip(stream)), "a b\n");
}

TEST(ReadJoined, Limits) {
    // The first line alone reaches the limit.
    FILE *stream = stream_of("abcdefghij\n");
    EXPECT_EQ(take_line(read_joined(stream, 5, 0)), "abcd");
    // The budget runs out with a continuation still pending.
    stream = stream_of("abc\\\ndefghij\\\nk\n");
    EXPECT_EQ(take_line(read_joined(stream, 8, 0)), "abcde");
    EXPECT_EQ(take_line(read_joined(stream, -1, 0)), "fghijk\n");
    // A remaining budget of 1 gives no room: the logical line ends there and
    // nothing is lost.
    stream = stream_of("abcdefg\\\nrest\n");
    EXPECT_EQ(take_line(read_joined(stream, 10, 0)), "abcdefg");
    EXPECT_EQ(take_line(read_joined(stream, -1, 0)), "rest\n");
    // A budget left after a continuation goes on to the next one.
    stream = stream_of("a\\\nb\\\nc\n");
    EXPECT_EQ(take_line(read_joined(stream, 100, 0)), "abc\n");
    // The budget goes down by each continuation read: after two, one byte
    // is left for the third.
    stream = stream_of("a\\\nb\\\ncdef\n");
    EXPECT_EQ(take_line(read_joined(stream, 8, 0)), "abc");
    EXPECT_EQ(take_line(read_joined(stream, -1, 0)), "def\n");
    // The exact budget of a whole logical line, and one short of it.
    stream = stream_of("ab\\\ncd\n");
    EXPECT_EQ(take_line(read_joined(stream, 8, 0)), "abcd\n");
    stream = stream_of("ab\\\ncd\n");
    EXPECT_EQ(take_line(read_joined(stream, 7, 0)), "abcd");
}

// With a budget above the buffer's first size the reads grow the buffer by
// whole steps and can pass the budget: a first line that reaches the budget
// is returned as it is, continued or not, and a continuation that spends the
// budget ends the logical line at once; exactly at the budget and one past.
TEST(ReadJoined, BudgetAboveTheBufferSize) {
    static_assert(line_start_size < 150 && 150 < line_start_size + line_growth_step);
    const std::string first(148, 'a');  // with "\\\n", 150 bytes
    const std::string continued = first + "\\\n";
    const struct {
        const char *what;
        std::string input;
        int32_t limit;
        std::string joined, rest;
    } cases[] = {
        {"a first line past the budget", continued + "next\n", 140, continued, "next\n"},
        {"a first line at the budget", continued + "next\n", 150, continued, "next\n"},
        {"a first line one short of it", continued + "next\n", 151, first, "next\n"},
        {"a continuation past the budget", "ab\\\n" + continued + "next\n", 140, "ab" + continued,
         "next\n"},
        {"a continuation that spends it exactly", "ab\\\n" + continued + "next\n", 154,
         "ab" + continued, "next\n"},
        {"a continuation one short of it", "ab\\\n" + continued + "next\n", 155, "ab" + first,
         "next\n"},
    };
    for (const auto &c : cases) {
        FILE *stream = stream_of(c.input);
        EXPECT_EQ(take_line(read_joined(stream, c.limit, 0)), c.joined) << c.what;
        EXPECT_EQ(take_line(read_joined(stream, -1, 0)), c.rest) << c.what;
    }
}

TEST(ReadLineMode, Dispatch) {
    const std::string input = "#c\na\\\n b\n";
    for (int mode : {0, 3, -1}) {
        FILE *stream = stream_of(input);
        EXPECT_EQ(take_line(read_line_mode(stream, -1, mode)), "#c\n") << mode;
        EXPECT_EQ(take_line(read_line_mode(stream, -1, mode)), "a\\\n") << mode;
        EXPECT_EQ(take_line(read_line_mode(stream, -1, mode)), " b\n") << mode;
        EXPECT_EQ(take_line(read_line_mode(stream, -1, mode)), "(null)") << mode;
    }
    FILE *strip = stream_of(input);
    EXPECT_EQ(take_line(read_line_mode(strip, -1, 1)), "ab\n");
    FILE *keep = stream_of(input);
    EXPECT_EQ(take_line(read_line_mode(keep, -1, 2)), "a b\n");
    FILE *limited = stream_of("abcdef\n");
    EXPECT_EQ(take_line(read_line_mode(limited, 4, 0)), "abc");
}

// A stream that gives text, then fails.
FILE *failing_after(const std::string &text) {
    struct source {
        std::string text;
        size_t given = 0;
    };
    cookie_io_functions_t calls = {};
    calls.read = [](void *cookie, char *buffer, size_t size) -> ssize_t {
        source *s = static_cast<source *>(cookie);
        if (s->given == s->text.size()) {
            errno = EIO;
            return -1;
        }
        size_t n = std::min(size, s->text.size() - s->given);
        memcpy(buffer, s->text.data() + s->given, n);
        s->given += n;
        return ssize_t(n);
    };
    return fopencookie(new source{text}, "r", calls);
}

// A read that fails after a continuation gives null and keeps nothing of
// the line joined so far: the reader is left with what it keeps for any
// stream, as after a line that ends the input.
TEST(ReadJoined, FailedReadAfterAContinuationKeepsNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer finds leaks itself";
#endif
    auto kept_by = [](FILE *stream, bool fails) {
        long before = testing_support::live_allocations();
        char *line = read_joined(stream, -1, 1);
        EXPECT_EQ(line == nullptr, fails);
        free(line);
        return testing_support::live_allocations() - before;
    };
    FILE *ends = stream_of("first \\\n");
    FILE *fails = failing_after("first \\\n");
    long kept_after_the_end = kept_by(ends, false);
    EXPECT_EQ(kept_by(fails, true), kept_after_the_end);
}

}  // namespace
