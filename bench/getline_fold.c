/* SPDX-License-Identifier: ISC */
/* The conversion of dotfold as a plain getline and fwrite loop: a reference
 * point for the benchmarks. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    char *line = NULL;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, stdin)) > 0) {
        char *tab = memchr(line, '\t', n);
        tab = tab ? memchr(tab + 1, '\t', line + n - tab - 1) : NULL;
        if (tab == NULL)
            return 1;
        char *last = NULL;
        for (char *p = tab + 1; p < line + n; p++) {
            if (*p == '/') {
                *p = '.';
                last = p;
            } else if (*p == ' ' || *p == '\n') {
                if (last == NULL)
                    return 1;
                *last = '/';
            }
        }
        if (last != NULL && line[n - 1] != '\n')
            *last = '/';
        fwrite(line, 1, n, stdout);
    }
    free(line);
    return fflush(stdout) == 0 ? 0 : 1;
}
