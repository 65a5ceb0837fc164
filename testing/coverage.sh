#!/bin/bash
# SPDX-License-Identifier: ISC
# The coverage of the shipped code: the coverage build (gcc's --coverage),
# the whole suite run on it (the slow tests and the fault injection too),
# then a table of lines and branches per shipped file from gcovr.  The goal
# is 100% of the lines and 95% of the branches of each shipped file; until a
# file is there, testing/coverage-floors holds its figures as measured, and
# the run fails when a file falls below its floor (or below the goal, for a
# file the floors do not name).  A line or branch that cannot be reached on
# purpose is excluded in the source with a marker and its reason beside it:
# "GCOVR_EXCL_LINE", "GCOVR_EXCL_BR_LINE", or "GCOVR_EXCL_START" to
# "GCOVR_EXCL_STOP".
#
# usage: testing/coverage.sh   (from the source tree; the fault injection's
# relaygate runs need root)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/coverage
shipped=(support/diag.cc support/config.cc support/lock.cc support/signals.cc support/table.cc
         support/lines.cc dotfold/dotfold.cc dotfold/fold.cc holdshell/holdshell.cc
         relaygate/relaygate.cc relaygate/terminal.cc relaygate/environment.cc fitcount/fitcount.cc fitcount/fits.cc)
lines_wanted=${COVERAGE_LINES:-100}
branches_wanted=${COVERAGE_BRANCHES:-95}

cmake --preset coverage >/dev/null
cmake --build --preset coverage >/dev/null
# Counters start at 0.  The programs also run as news and as nobody, and a
# counter file they cannot write would be lost with a message on standard
# error: each exists before the runs, empty, for everyone to write.
find "$build" -name '*.gcda' -delete
find "$build" -type d -exec chmod a+rwx {} +
find "$build" -name '*.gcno' | sed 's/\.gcno$/.gcda/' | while read -r counters; do
    install -m 0666 /dev/null "$counters"
done
# What the counters' writer says goes to a file of its own, not into the
# outputs the tests compare.  Test programs that share an object can disagree
# on its inline functions ("merge mismatch"); the shipped code cannot.
export GCOV_ERROR_FILE=$PWD/$build/gcov-errors.log
rm -f "$GCOV_ERROR_FILE"
ctest --preset coverage >"$build/coverage-tests.log" 2>&1 ||
    { tail -40 "$build/coverage-tests.log"; exit 1; }
grep -E '^[0-9]+% tests passed' "$build/coverage-tests.log"

filters=()
for f in "${shipped[@]}"; do
    filters+=(--filter "$PWD/$f")
done
# Branches that no source can steer are left out: those the compiler adds
# for exceptions, and those it proves unreachable.
gcovr --root . --object-directory "$build" "${filters[@]}" --exclude-throw-branches \
    --exclude-unreachable-branches --json-summary "$build/coverage.json" \
    --txt "$build/coverage.txt" >/dev/null
python3 - "$build/coverage.json" "$lines_wanted" "$branches_wanted" testing/coverage-floors \
    "${shipped[@]}" <<'PY'
import json, sys
summary = json.load(open(sys.argv[1]))
lines_goal, branches_goal = float(sys.argv[2]), float(sys.argv[3])
floors = {}
for line in open(sys.argv[4]):
    if line.strip() and not line.startswith("#"):
        name, lines, branches = line.split()
        floors[name] = (float(lines), float(branches))
shipped = sys.argv[5:]
files = {f["filename"]: f for f in summary["files"]}
print(f"{'file':28} {'lines':>13} {'%':>6} {'branches':>13} {'%':>6}")
short = []
for name in shipped:
    f = files.get(name)
    if f is None:
        print(f"{name:28} never run")
        short.append(name)
        continue
    lines = f"{f['line_covered']}/{f['line_total']}"
    branches = f"{f['branch_covered']}/{f['branch_total']}"
    line_percent = 100.0 * f["line_covered"] / f["line_total"] if f["line_total"] else 100.0
    branch_percent = 100.0 * f["branch_covered"] / f["branch_total"] if f["branch_total"] else 100.0
    lines_wanted, branches_wanted = floors.get(name, (lines_goal, branches_goal))
    mark = ""
    if line_percent < lines_wanted or branch_percent < branches_wanted:
        mark = f"  below its floor of {lines_wanted:g}% and {branches_wanted:g}%"
        short.append(name)
    elif line_percent < lines_goal or branch_percent < branches_goal:
        mark = "  short of the goal"
    print(f"{name:28} {lines:>13} {line_percent:6.1f} {branches:>13} {branch_percent:6.1f}{mark}")
t = summary
print(f"{'all':28} {str(t['line_covered']) + '/' + str(t['line_total']):>13} "
      f"{100.0 * t['line_covered'] / t['line_total']:6.1f} "
      f"{str(t['branch_covered']) + '/' + str(t['branch_total']):>13} "
      f"{100.0 * t['branch_covered'] / t['branch_total']:6.1f}")
print(f"the goal: {lines_goal:g}% of the lines and {branches_goal:g}% of the branches of each file")
if short:
    print("below their floors: " + " ".join(short))
    sys.exit(1)
PY
