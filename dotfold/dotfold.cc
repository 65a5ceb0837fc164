// dotfold: rewrites the third field of news history lines, turning every slash
// of each name but the last into a dot (a/b/c/12 becomes a.b.c/12).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dotfold/fold.h"
#include "support/diag.h"
#include "support/lines.h"

const char *program_name = "dotfold";

void on_config_override(const char *) {}

// Big stream buffers save system calls on history files of any size.
constexpr size_t stream_buffer_size = 1 << 18;

// Unlike assert() this lets every converted line reach standard output and
// leaves no core file behind.
void failed_check(const char *file, unsigned line, const char *condition) {
    fflush(stdout);
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, condition);
    exit(1);
}

int main() {
    setvbuf(stdin, nullptr, _IOFBF, stream_buffer_size);
    setvbuf(stdout, nullptr, _IOFBF, stream_buffer_size);

    while (char *line = read_line(stdin)) {
        char *first_tab = strchr(line, '\t');
        char *second_tab = first_tab != nullptr ? strchr(first_tab + 1, '\t') : nullptr;
        if (second_tab == nullptr) {
            complain_plain("bad number of fields in `%s'", line);
            exit(1);
        }
        convert_third_field(second_tab + 1);
        if (fputs_unlocked(line, stdout) == EOF) {
            die("fputs failed", "");
        }
        free(line);
    }
    // The reader gives null on a read error or when memory runs out, too.
    if (!feof(stdin)) {
        die("can't read standard input", "");
    }
    // Output that only fails when the last buffer is written fails the run.
    if (fflush(stdout) != 0) {
        die("fputs failed", "");
    }
    return 0;
}
