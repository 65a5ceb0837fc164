// SPDX-License-Identifier: ISC
// The conversion of one history line at a time, as dotfold did it before it
// streamed: the model the streaming converter is checked against.
#ifndef DOTFOLD_FOLD_LINE_H
#define DOTFOLD_FOLD_LINE_H

// Rewrites, in place, the third field of a history line (from the byte after
// the second tab to end, the end of the line): in every name each slash but
// the last becomes a dot.  A name that ends before any slash of the field was
// seen fails the consistency check.
void convert_third_field(char *field, char *end);

// Called when a consistency check fails; defined by the program.
[[noreturn]] void failed_check(const char *file, unsigned line, const char *condition);

#endif
