// SPDX-License-Identifier: ISC
// Diagnostics: one line format on standard error and one way to fail.
#ifndef SUPPORT_DIAG_H
#define SUPPORT_DIAG_H

// A diagnostic format.  It must be a literal of the calling code with at most
// one conversion, "%s"; the constructor runs at compile time, so a format that
// breaks the rule, or text from outside the program, does not compile.  The one
// argument of the writers is always a text ("" when the format has none).
// Never defined: a call of it in the constant evaluation below fails the
// compilation.
void a_diagnostic_format_holds_at_most_one_conversion_and_only_percent_s();

class diag_format {
  public:
    consteval diag_format(const char *text) : text_(text) {
        int conversions = 0;
        for (const char *p = text; *p != '\0'; ++p) {
            if (*p != '%') {
                continue;
            }
            ++p;
            if (*p == '%') {
                continue;
            }
            if (*p != 's' || ++conversions > 1) {
                a_diagnostic_format_holds_at_most_one_conversion_and_only_percent_s();
            }
        }
    }
    constexpr const char *text() const {
        return text_;
    }

  private:
    const char *text_;
};

// The text that prefixes diagnostics, or null to leave the prefix out.  Each
// program defines it; the library only reads it.
extern const char *program_name;

// Writes one diagnostic line: the CMDNAME value and ":" when CMDNAME is set and
// not empty, program_name and ": " when set, the message, the system's text for
// errno when errno was not 0, and a newline.  Flushes standard output first and
// standard error last, and leaves errno 0.
void complain(diag_format format, const char *argument);

// complain(), then exit with status 1.
[[noreturn]] void die(diag_format format, const char *argument);

// program_name, ": ", the message and a newline; no CMDNAME, no error text, no
// flushing, errno untouched.  program_name must be set.
void complain_plain(diag_format format, const char *argument);

// Closes fd, which this process wrote to, and says whether the system took
// what was written (some file systems report a failed write only at the
// close); false with errno set otherwise.  An interrupted close counts as
// taken: on Linux the descriptor is closed and the data handed over before
// the interruption is reported; where POSIX leaves it open, the close is
// made again, a few times at most: one that stays interrupted is false with
// EINTR.  A descriptor that was not open is false with EBADF.
bool close_written(int fd);

// Closes fd, which must not stay open (a caller's descriptor, or one that
// was moved): a close that fails may have left it open, as POSIX allows, so
// it is made again until it finds no descriptor, a few times at most.
// Returns whether fd is closed (or never was open); false, with errno set,
// for a descriptor that stays open, which the caller must treat as a
// failure.
bool close_surely(int fd);

#endif
