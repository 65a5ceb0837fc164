#include "dotfold/fold.h"

#include <cstddef>

#define check(condition) ((condition) ? (void)0 : failed_check(__FILE_NAME__, __LINE__, #condition))

// The names of the field are separated by blanks; a newline, or the end of the
// text on a last line without one, ends the last name.  last is kept across
// names, so a later name without a slash passes unchanged.
void convert_third_field(char *field) {
    char *last = nullptr;
    for (char *p = field;; ++p) {
        char c = *p;
        if (c == '/') {
            *p = '.';
            last = p;
        } else if (c == ' ' || c == '\n' || c == '\0') {
            check(last != NULL);
            *last = '/';
            if (c == '\0') {
                return;
            }
        }
    }
}
