// SPDX-License-Identifier: ISC
#include "support/diag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "testing/failing_close.h"
#include "testing/run.h"

using testing_support::run_in_child;
using testing_support::run_result;

// Checks the diagnostic writers and the two closing helpers by running them in child processes and
// comparing output, exit status and descriptor state. The children set program_name, CMDNAME and
// errno themselves, since these decide what a line looks like. For the closing helpers, the
// FAIL_CLOSE variable selects how a close fails, and the child reports on standard error because
// descriptor 1 is the one being closed.
const char *program_name;

namespace {

struct line_case {
    const char *cmdname;  // null: unset
    const char *name;     // program_name
    int error;            // errno on entry
    const char *line;     // what complain writes
};

// "No such file or directory" is ENOENT's text on the platforms this runs on.
const line_case line_cases[] = {
    {nullptr, nullptr, 0, "cannot do statfs(/spool/x)\n"},
    {nullptr, nullptr, ENOENT, "cannot do statfs(/spool/x) (No such file or directory)\n"},
    {nullptr, "tool", 0, "tool: cannot do statfs(/spool/x)\n"},
    {nullptr, "tool", ENOENT, "tool: cannot do statfs(/spool/x) (No such file or directory)\n"},
    {"", nullptr, 0, "cannot do statfs(/spool/x)\n"},
    {"", "tool", ENOENT, "tool: cannot do statfs(/spool/x) (No such file or directory)\n"},
    {"batch", nullptr, 0, "batch:cannot do statfs(/spool/x)\n"},
    {"batch", nullptr, ENOENT, "batch:cannot do statfs(/spool/x) (No such file or directory)\n"},
    {"batch", "tool", 0, "batch:tool: cannot do statfs(/spool/x)\n"},
    {"batch", "tool", ENOENT,
     "batch:tool: cannot do statfs(/spool/x) (No such file or directory)\n"},
    {"b", "tool", 0, "b:tool: cannot do statfs(/spool/x)\n"},  // one character is a name
};

void set_cmdname(const char *value) {
    if (value == nullptr) {
        // A null removes the variable, which is a different case from an empty value, though
        // complain leaves the prefix out for both.
        unsetenv("CMDNAME");
    } else {
        setenv("CMDNAME", value, 1);
    }
}

TEST(Complain, LineFormat) {
    for (const line_case &c : line_cases) {
        run_result r = run_in_child([&] {
            set_cmdname(c.cmdname);
            program_name = c.name;
            // errno is set last, right before the call, so that the setup above cannot change the
            // value complain sees.
            errno = c.error;
            complain("cannot do statfs(%s)", "/spool/x");
            printf("errno after: %d\n", errno);
        });
        // The trace names the inputs of the failing row, since the rows share the same checks.
        SCOPED_TRACE(std::string("CMDNAME=") + (c.cmdname ? c.cmdname : "(unset)") +
                     " program_name=" + (c.name ? c.name : "(null)") +
                     " errno=" + std::to_string(c.error));
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "errno after: 0\n");
        EXPECT_EQ(r.exit_code(), 0);
    }
}

TEST(Complain, SecondCallCarriesNoErrorText) {
    run_result r = run_in_child([] {
        program_name = "tool";
        // errno is set only once. The first call reports it and leaves 0, so the second line must
        // end without an error text.
        errno = EACCES;
        complain("first", "");
        complain("second %s", "x");
    });
    EXPECT_EQ(r.err, "tool: first (Permission denied)\ntool: second x\n");
}

TEST(Complain, CmdnameIsLookedUpOnEveryCall) {
    run_result r = run_in_child([] {
        program_name = "tool";
        // The value changes between two calls in one process, so a prefix remembered from the
        // first call would show in the second line.
        setenv("CMDNAME", "one", 1);
        complain("a", "");
        setenv("CMDNAME", "two", 1);
        complain("b", "");
    });
    EXPECT_EQ(r.err, "one:tool: a\ntwo:tool: b\n");
}

TEST(Complain, BufferedOutputComesFirstInOneFile) {
    run_result r = run_in_child([] {
        dup2(1, 2);  // both streams into one file
        program_name = "tool";
        // With full buffering the text stays in memory until a flush. If complain did not flush
        // standard output first, "buffered" would land after the diagnostic in the shared file.
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        fputs("buffered\n", stdout);
        complain("trouble", "");
        fputs("after\n", stdout);
    });
    EXPECT_EQ(r.out, "buffered\ntool: trouble\nafter\n");
}

TEST(Complain, ArgumentIsNeverAFormat) {
    run_result r = run_in_child([] {
        program_name = "tool";
        // The percent signs are in the argument, so they must be printed as they stand; only the
        // format's own "%s" is converted.
        complain("bad %s", "%s%n%d");
    });
    EXPECT_EQ(r.err, "tool: bad %s%n%d\n");
}

TEST(ComplainPlain, NoCmdnameNoErrorTextErrnoKept) {
    run_result r = run_in_child([] {
        setenv("CMDNAME", "batch", 1);
        program_name = "dotfold";
        // A nonzero errno and a set CMDNAME would both show in a line from complain. Here neither
        // may appear, and errno must still be ENOENT afterwards.
        errno = ENOENT;
        complain_plain("bad number of fields in `%s'", "a\tb\n");
        printf("errno after: %d\n", errno);
    });
    EXPECT_EQ(r.err, "dotfold: bad number of fields in `a\tb\n'\n");
    EXPECT_EQ(r.out, "errno after: " + std::to_string(ENOENT) + "\n");
}

TEST(Die, FlushesAndExitsOne) {
    run_result r = run_in_child([] {
        program_name = "tool";
        setvbuf(stdout, nullptr, _IOFBF, 4096);
        fputs("pending\n", stdout);
        // errno is cleared after the stream calls, so that the expected line has no error text.
        errno = 0;
        die("giving up on %s", "x");
    });
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_EQ(r.out, "pending\n");
    EXPECT_EQ(r.err, "tool: giving up on x\n");
}

}  // namespace

// A descriptor closed surely is closed afterwards, whichever way the close
// fails: closed with an error reported, or interrupted and left open; one
// that every close leaves open is reported so, not tried without end.
// Whether what was written to a descriptor is safe once it is closed: an
// interrupted close that closed it lost nothing; a close that finds no
// descriptor at all, or reports an error, did not succeed.
TEST(CloseWritten, SaysWhetherTheCloseSucceeded) {
    const struct {
        const char *what;
        const char *fail;  // FAIL_CLOSE, or null
        bool open;         // descriptor 1 open before the close
        bool succeeded;
    } cases[] = {
        {"an open descriptor", nullptr, true, true},
        {"no descriptor", nullptr, false, false},
        {"an error", "EIO", true, false},
        {"interrupted, and closed", "EINTR", true, true},
        {"interrupted, and left open", "EINTR-OPEN", true, true},
        // A close made a few times at most, not without end.
        {"interrupted every time", "EINTR-ALWAYS", true, false},
        {"an error every time, left open", "EIO-ALWAYS", true, false},
    };
    for (const auto &c : cases) {
        run_result r = testing_support::run_in_child([&c] {
            int p[2];
            if (pipe(p) != 0 || dup2(p[1], 1) != 1) {
                _exit(3);
            }
            if (!c.open) {
                close(1);
            }
            if (c.fail != nullptr) {
                setenv("FAIL_CLOSE", c.fail, 1);
            }
            bool succeeded = close_written(1);
            bool closed = fcntl(1, F_GETFD) == -1 && errno == EBADF;
            unsetenv("FAIL_CLOSE");
            dprintf(2, "%d %d", int(succeeded), int(closed));
        });
        bool stays_open = c.fail != nullptr && strstr(c.fail, "ALWAYS") != nullptr;
        EXPECT_EQ(r.err, std::string(c.succeeded ? "1" : "0") + (stays_open ? " 0" : " 1"))
            << c.what;
    }
}

TEST(CloseSurely, NothingIsLeftOpen) {
    for (const auto &failure : testing_support::close_failures) {
        run_result r = testing_support::run_in_child([&failure] {
            int p[2];
            if (pipe(p) != 0 || dup2(p[1], 1) != 1) {
                _exit(3);
            }
            setenv("FAIL_CLOSE", failure.fail, 1);
            bool said_closed = close_surely(1);
            bool closed = fcntl(1, F_GETFD) == -1 && errno == EBADF;
            unsetenv("FAIL_CLOSE");
            dprintf(2, "%d %d", int(said_closed), int(closed));
        });
        // One that stays open is said so, after a few closes at most.
        EXPECT_EQ(r.err, failure.stays_open ? "0 0" : "1 1") << failure.fail;
    }
}
