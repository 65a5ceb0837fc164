// Differential test of the history conversion against a simple model: names
// split at blanks and newlines, every slash of a name a dot but the last.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dotfold/fold.h"

namespace {

struct check_failed {};

// The model: nothing when the conversion must stop.
bool model(std::string &field) {
    bool slash_seen = false;
    size_t start = 0;
    for (;;) {
        size_t end = field.find_first_of(" \n", start);
        size_t stop = end == std::string::npos ? field.size() : end;
        size_t last = field.rfind('/', stop == 0 ? std::string::npos : stop - 1);
        bool has_slash = last != std::string::npos && last >= start && stop > start;
        if (has_slash) {
            for (size_t i = start; i < stop; ++i) {
                if (field[i] == '/' && i != last) {
                    field[i] = '.';
                }
            }
            slash_seen = true;
        } else if (!slash_seen) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace

void failed_check(const char *, unsigned, const char *) {
    throw check_failed{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // History-like bytes: mostly name characters, slashes, blanks and tabs.
    std::string field;
    for (size_t i = 0; i < size; ++i) {
        const char alphabet[] = "ab1/// \t\n.";
        field += data[i] < 200 ? alphabet[data[i] % (sizeof alphabet - 1)] : char(data[i] - 100);
    }
    field = field.substr(0, field.find('\0'));

    std::string expected = field;
    bool converts = model(expected);
    std::string got = field;
    bool stopped = false;
    try {
        convert_third_field(got.data(), got.data() + got.size());
    } catch (const check_failed &) {
        stopped = true;
    }
    if (stopped == converts || (converts && got != expected)) {
        abort();
    }
    return 0;
}
