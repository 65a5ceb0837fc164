// dotfold: rewrites the third field of news history lines, turning every slash
// of each name but the last into a dot (a/b/c/12 becomes a.b.c/12).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dotfold/fold.h"
#include "support/diag.h"
#include "support/lines.h"

const char *program_name = "dotfold";

void on_config_override(const char *) {}

// Big stream buffers save system calls on history files of any size.  They
// are the program's own: the C library takes the size of a buffer it makes
// itself from the file, not from setvbuf.  A terminal keeps the library's
// line buffering, so that each converted line shows as it is made.
constexpr size_t stream_buffer_size = 1 << 18;
static char input_buffer[stream_buffer_size];
static char output_buffer[stream_buffer_size];

// Unlike assert() this lets every converted line reach standard output and
// leaves no core file behind.
void failed_check(const char *file, unsigned line, const char *condition) {
    fflush(stdout);
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, condition);
    exit(1);
}

int main() {
    setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
    if (!isatty(STDOUT_FILENO)) {
        setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    }

    // The line is converted where the reader keeps it, and written with the
    // length the reader found.
    int32_t length;
    for (;;) {
        errno = 0;
        char *line = read_line_shared(stdin, -1, &length);
        if (line == nullptr) {
            break;
        }
        char *end = line + length;
        char *first_tab = static_cast<char *>(memchr(line, '\t', size_t(length)));
        char *second_tab =
            first_tab != nullptr
                ? static_cast<char *>(memchr(first_tab + 1, '\t', size_t(end - first_tab - 1)))
                : nullptr;
        if (second_tab == nullptr) {
            complain_plain("bad number of fields in `%s'", line);
            exit(1);
        }
        convert_third_field(second_tab + 1, end);
        if (fwrite_unlocked(line, 1, size_t(length), stdout) != size_t(length)) {
            die("fputs failed", "");
        }
    }
    if (errno == EOVERFLOW) {
        errno = 0;
        die("input line too long", "");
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
