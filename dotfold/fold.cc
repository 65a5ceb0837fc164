#include "dotfold/fold.h"

#include <string.h>

#define check(condition) ((condition) ? (void)0 : failed_check(__FILE_NAME__, __LINE__, #condition))

// The names of the field are separated by blanks; a newline, or the end of the
// text on a last line without one, ends the last name.  last, the most recent
// slash of the field, is kept across names, so a later name without a slash
// passes unchanged; but no name may end before any slash was seen.
//
// Slashes come too often and too irregularly for a branch on each byte to
// pay, so each name is found, and its last slash, with the string routines,
// which look at many bytes at a time; the slashes before the last one are then
// rewritten without a branch.
void convert_third_field(char *field, char *text_end) {
    char *last = nullptr;
    char *newline = static_cast<char *>(memchr(field, '\n', size_t(text_end - field)));
    char *name = field;
    for (;;) {
        char *line_end = newline != nullptr ? newline : text_end;
        char *name_end = static_cast<char *>(memchr(name, ' ', size_t(line_end - name)));
        if (name_end == nullptr) {
            name_end = line_end;
        }
        char *slash = static_cast<char *>(memrchr(name, '/', size_t(name_end - name)));
        if (slash != nullptr) {
            for (char *p = name; p < slash; ++p) {
                *p = *p == '/' ? '.' : *p;
            }
            last = slash;
        }
        check(last != NULL);
        if (name_end == text_end) {
            return;
        }
        if (name_end == newline) {
            newline =
                static_cast<char *>(memchr(name_end + 1, '\n', size_t(text_end - name_end - 1)));
        }
        name = name_end + 1;
    }
}
