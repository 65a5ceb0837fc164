// SPDX-License-Identifier: ISC
// Writes a synthetic news history file to standard output, the same for the
// same seed.  Usage: make_history SEED MEGABYTES [long|40|2k|30m]
//   normal lines: a message id of 20 to 60 bytes, a date field such as
//   1700000000~-~1699990000, and 1 to 5 cross-posted names of 2 to 6
//   components with article numbers of up to 7 digits;
//   "long": lines of about 1 MB, then one line of about 100 MB;
//   "40", "2k", "30m": lines of about 40 bytes, 2 KB or 30 MB.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

uint64_t state;

uint64_t next() {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

uint64_t between(uint64_t low, uint64_t high) {
    return low + next() % (high - low + 1);
}

const char *const words[] = {"comp", "os",    "linux",   "misc",  "rec",   "arts",     "sci",
                             "news", "admin", "soc",     "talk",  "alt",   "binaries", "lang",
                             "c",    "unix",  "sys",     "sun",   "hp",    "announce", "answers",
                             "test", "jobs",  "offered", "games", "video", "music",    "db"};
constexpr size_t word_count = sizeof words / sizeof words[0];

void append_name(std::string &line) {
    size_t components = between(2, 6);
    for (size_t i = 0; i < components; ++i) {
        line += words[next() % word_count];
        line += '/';
    }
    line += std::to_string(between(1, 9999999));
}

std::string history_line() {
    std::string line = "<";
    size_t id_length = between(20, 60) - 2;
    for (size_t i = 0; i < id_length; ++i) {
        line += i == id_length / 2 ? '@' : char('a' + next() % 26);
    }
    line += ">\t";
    uint64_t arrived = between(1690000000, 1700000000);
    line += std::to_string(arrived) + "~-~" + std::to_string(arrived - between(0, 20000));
    line += '\t';
    size_t names = between(1, 5);
    for (size_t i = 0; i < names; ++i) {
        if (i > 0) {
            line += ' ';
        }
        append_name(line);
    }
    line += '\n';
    return line;
}

std::string long_line(size_t bytes) {
    std::string line = "<long@line>\t1700000000~-~1699990000\t";
    while (line.size() < bytes) {
        append_name(line);
        line += ' ';
    }
    append_name(line);
    line += '\n';
    return line;
}

// About 40 bytes: a short id, the date and one short name.
std::string short_line() {
    std::string line = "<";
    line += std::to_string(between(10000000, 99999999));
    line += "@host>\t";
    line += std::to_string(between(1690000000, 1700000000));
    line += '\t';
    line += words[next() % word_count];
    line += '/';
    line += words[next() % word_count];
    line += '/';
    line += std::to_string(between(1, 999));
    line += '\n';
    return line;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: make_history seed megabytes [long]\n");
        return 2;
    }
    state = strtoull(argv[1], nullptr, 10);
    uint64_t limit = strtoull(argv[2], nullptr, 10) << 20;
    std::string shape = argc > 3 ? argv[3] : "";
    uint64_t written = 0;
    if (shape == "40" || shape == "2k" || shape == "30m") {
        while (written < limit) {
            std::string line = shape == "40"   ? short_line()
                               : shape == "2k" ? long_line(2000)
                                               : long_line(30 << 20);
            fwrite(line.data(), 1, line.size(), stdout);
            written += line.size();
        }
    } else if (shape == "long") {
        std::string big = long_line(100 << 20);
        while (written + big.size() < limit) {
            std::string line = long_line(1 << 20);
            fwrite(line.data(), 1, line.size(), stdout);
            written += line.size();
        }
        fwrite(big.data(), 1, big.size(), stdout);
        written += big.size();
    } else {
        while (written < limit) {
            std::string line = history_line();
            fwrite(line.data(), 1, line.size(), stdout);
            written += line.size();
        }
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
