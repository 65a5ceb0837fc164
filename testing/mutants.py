#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Mutation testing of the shipped code.

Makes mutants of the shipped sources by the usual operators (relational and
arithmetic swaps, changed bounds and constants, negated conditions, swapped
logic, removed calls), builds each in build/mutants, runs the tests of the
program the file belongs to (all of them for the library) with a time limit,
and prints killed, survived and timed-out per file.  Each worker mutates a
copy of the tracked files of its own (build/mutants/N/src), so the work tree
is never changed and several mutants are tried at once.  A mutant that does not
compile is stillborn and not counted.  Survivors that are equivalent (no
test could tell them from the original) are listed in
testing/equivalent-mutants, each with why.

usage: testing/mutants.py [--all | --sample N] [--only FILE[:FIRST-LAST]] [--again REPORT]
                          [--list] [--workers N] [--jobs N]
  --all       every mutant (the default)
  --sample N  N mutants chosen from the shipped sources of the commit, the
              same until they change
  --only      the mutants of one shipped file, or of the lines FIRST to LAST
  --again     the mutants that an earlier run's REPORT (this script's output)
              lists as survived or timed out
  --list      print the mutants and stop
  --workers N mutants tried at once, each with --jobs tests at once
Exits 1 when a mutant survives that the equivalent list does not name.
"""
import argparse
import hashlib
import os
import random
import re
import queue
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "mutants")
EQUIVALENT = os.path.join(ROOT, "testing", "equivalent-mutants")

# The shipped sources, and the tests (ctest name patterns) that judge each.
SHIPPED = {
    "support/diag.cc": None,
    "support/config.cc": None,
    "support/lock.cc": None,
    "support/signals.cc": None,
    "support/table.cc": None,
    "support/lines.cc": None,
    "dotfold/dotfold.cc": "^(Dotfold|DotfoldExamples)\\.",
    "dotfold/fold.cc": "^(Dotfold|DotfoldExamples|FoldStream)\\.",
    "holdshell/holdshell.cc": "^(Holdshell|HoldshellExamples)\\.",
    "relaygate/relaygate.cc": "^(Relaygate|RelaygateSetuid|RelaygateIdentity|RelaygateExamples)\\.",
    "relaygate/environment.cc": "^(Relaygate|RelaygateSetuid|SwitchedEnvironment|KeptEnvironment)\\.",
    "fitcount/fitcount.cc": "^(Fitcount[A-Za-z]*|FitcountExamples)\\.",
    "fitcount/fits.cc": "^(Fitcount[A-Za-z]*|FitsWithin|FilesizeFromText|FiguresFrom)\\.",
}

# Each operator: a name, a pattern, and what a match becomes.  Every match of
# a pattern on a line gives one mutant.
OPERATORS = [
    ("relational", r"(?<![<>=!])<=(?!=)", ">"),
    ("relational", r"(?<![<>=!-])>=(?!=)", "<"),
    ("boundary", r"(?<![<>=!-])<(?![<=])(?=\s)", "<="),
    ("boundary", r"(?<![<>=!-])>(?![>=])(?=\s)", ">="),
    ("boundary", r"(?<![<>=!-])<=(?!=)", "<"),
    ("boundary", r"(?<![<>=!-])>=(?!=)", ">"),
    ("equality", r"==", "!="),
    ("equality", r"!=", "=="),
    ("logic", r"&&", "||"),
    ("logic", r"\|\|", "&&"),
    ("arithmetic", r"(?<=\s)\+(?=\s)", "-"),
    ("arithmetic", r"(?<=\s)-(?=\s)", "+"),
    ("arithmetic", r"(?<=\s)\*(?=\s)", "/"),
    ("constant", r"(?<![\w.])([1-9][0-9]*)(?![\w.])", None),  # N becomes N + 1
    ("constant", r"(?<![\w.])0(?![\w.x])", "1"),
    ("truth", r"\btrue\b", "false"),
    ("truth", r"\bfalse\b", "true"),
    ("negation", r"\bif \((.*)\) \{$", None),  # the condition negated
    ("negation", r"\bwhile \((.*)\) \{$", None),
]

# A statement that is a call alone on its line, which the mutant drops.
CALL = re.compile(r"^(\s*)([A-Za-z_][\w:]*(?:->|\.)?[\w]*)\(.*\);\s*$")
NOT_CALLS = {"return", "if", "while", "for", "switch", "sizeof", "static_assert", "die",
             "die_unlocking", "exit", "_exit"}


def code_lines(text):
    """(number, line) of the lines that hold code: not comments, not the
    preprocessor, not inside a comment block, not excluded from coverage
    (reached only on another platform, each with its reason)."""
    excluded = False
    for number, line in enumerate(text.split("\n"), 1):
        stripped = line.strip()
        # Lines excluded from coverage are never reached here (on other
        # platforms only, or not at all), each with its reason.  Lines whose
        # branches alone are excluded do run, and are mutated.
        if "GCOVR_EXCL_START" in line:
            excluded = True
        elif "GCOVR_EXCL_STOP" in line:
            excluded = False
        if (excluded or not stripped or stripped.startswith("//") or stripped.startswith("#")
                or stripped.startswith("*") or stripped.startswith("/*")
                or "static_assert" in stripped or "GCOVR_EXCL_LINE" in line
                or stripped.startswith("constexpr const char") or '"' in stripped):
            continue
        yield number, line


def mutants_of(path):
    text = open(os.path.join(ROOT, path)).read()
    found = []
    for number, line in code_lines(text):
        code = line.split("//")[0]
        for name, pattern, replacement in OPERATORS:
            for match in re.finditer(pattern, code):
                if name == "constant" and replacement is None:
                    new = str(int(match.group(1)) + 1)
                elif name == "negation":
                    new = match.group(0).replace(match.group(1), "!(" + match.group(1) + ")", 1)
                else:
                    new = replacement
                mutated = line[:match.start()] + new + line[match.end():]
                if mutated != line:
                    found.append((path, number, name, line, mutated))
        call = CALL.match(code)
        if call and call.group(2).split("(")[0] not in NOT_CALLS:
            found.append((path, number, "removed call", line, call.group(1) + ";"))
    return found


def all_mutants():
    mutants = []
    for path in SHIPPED:
        mutants.extend(mutants_of(path))
    return mutants


def equivalents():
    """(path, occurrence, original, mutated) of the listed equivalent mutants."""
    listed = set()
    if not os.path.exists(EQUIVALENT):
        return listed
    entry = None
    for line in open(EQUIVALENT):
        line = line.rstrip("\n")
        if line.startswith("file: "):
            entry = [line[6:], 1]
        elif line.startswith("at:   ") and entry is not None:
            entry[1] = int(line[6:])
        elif line.startswith("from: ") and entry is not None:
            entry.append(line[6:].strip())
        elif line.startswith("to:   ") and entry is not None and len(entry) == 3:
            entry.append(line[6:].strip())
            listed.add(tuple(entry))
            entry = None
    return listed


def occurrence(path, number, line):
    """Which of the lines of the file that read as this one it is, from 1."""
    lines = open(os.path.join(ROOT, path)).read().split("\n")
    return sum(1 for other in lines[:number] if other.strip() == line.strip())


def run(command, cwd=ROOT, timeout=None):
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)


class Worker:
    """A copy of the tracked files and a build of it, where one mutant at a
    time is made."""

    def __init__(self, number):
        self.top = os.path.join(BUILD, str(number))
        self.src = os.path.join(self.top, "src")
        self.build = os.path.join(self.top, "build")

    def prepare(self):
        # A run stopped while a mutant was built here leaves the mark: what
        # is built may then be the mutant's, and every copy gets a new time,
        # so that all of it is built again.
        stopped = os.path.exists(self.mark())
        tracked = run(["git", "ls-files", "-z"]).stdout.decode().split("\0")
        for name in filter(None, tracked):
            origin, copy = os.path.join(ROOT, name), os.path.join(self.src, name)
            if not os.path.isfile(origin):
                continue
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            # Only what differs is copied, so that the build stays current; a
            # copy takes a time of its own, newer than what was built before.
            if not os.path.exists(copy) or open(copy, "rb").read() != open(origin, "rb").read():
                shutil.copyfile(origin, copy)
                shutil.copymode(origin, copy)
            elif stopped:
                os.utime(copy)
        if stopped:
            os.remove(self.mark())
        if not os.path.exists(os.path.join(self.build, "build.ninja")):
            result = run(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja",
                          "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
            if result.returncode != 0:
                sys.exit("configure failed:\n" + result.stdout.decode(errors="replace"))
        result = run(["cmake", "--build", self.build])
        if result.returncode != 0:
            sys.exit("the build without mutants failed:\n" + result.stdout.decode(errors="replace"))

    def tests(self, pattern=None, limit=None):
        command = ["ctest", "--test-dir", self.build, "-j", str(jobs), "-LE", "slow|faults",
                   "--timeout", "120"]
        if limit is not None:
            command.append("--stop-on-failure")
        if pattern:
            command += ["-R", pattern]
        return run(command, timeout=limit)

    def mark(self):
        return os.path.join(self.top, "mutant-built")

    def try_mutant(self, mutant, limit):
        path, number, name, line, mutated = mutant
        source = os.path.join(self.src, path)
        original = open(source).read()
        lines = original.split("\n")
        lines[number - 1] = mutated
        open(self.mark(), "w").close()
        try:
            with open(source, "w") as f:
                f.write("\n".join(lines))
            if run(["cmake", "--build", self.build]).returncode != 0:
                return "stillborn"
            try:
                tested = self.tests(SHIPPED[path], limit)
            except subprocess.TimeoutExpired:
                return "timed out"
            return "survived" if tested.returncode == 0 else "killed"
        finally:
            with open(source, "w") as f:
                f.write(original)
            # The copy's time moves on, so that the next build sees the change back.
            os.utime(source)
            os.remove(self.mark())


def try_all(mutants, workers, limit):
    """The outcome of each mutant, in the order given."""
    free = queue.Queue()
    for worker in workers:
        free.put(worker)
    outcomes = [None] * len(mutants)
    pending = queue.Queue()
    for index in range(len(mutants)):
        pending.put(index)

    def work():
        worker = free.get()
        while True:
            try:
                index = pending.get_nowait()
            except queue.Empty:
                break
            outcomes[index] = worker.try_mutant(mutants[index], limit)
        run(["cmake", "--build", worker.build])  # back to the original programs

    threads = [threading.Thread(target=work) for _ in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcomes


def main():
    global jobs
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--sample", type=int)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=max(2, os.cpu_count() or 2))
    parser.add_argument("--limit", type=int, default=300, help="seconds a mutant's tests may take")
    parser.add_argument("--only", metavar="FILE[:FIRST-LAST]",
                        help="the mutants of one shipped file, or of some of its lines")
    parser.add_argument("--again", metavar="REPORT",
                        help="the mutants an earlier run's report lists as survived or timed out")
    args = parser.parse_args()
    jobs = args.jobs
    mutants = all_mutants()
    if args.only:
        path, _, lines = args.only.partition(":")
        first, _, last = lines.partition("-")
        first = int(first) if first else 1
        last = int(last) if last else (first if lines else sys.maxsize)
        mutants = [m for m in mutants if m[0] == path and first <= m[1] <= last]
    if args.again:
        # By file, line text and change: the line numbers may have moved since.
        reported = set()
        for entry in open(args.again):
            found = re.match(r"\s+(\S+?):\d+: \w[\w ]*: (.*)  ->  (.*) \((survived|timed out)\)$",
                             entry.rstrip("\n"))
            if found:
                reported.add(found.group(1, 2, 3))
        mutants = [m for m in mutants if (m[0], m[3].strip(), m[4].strip()) in reported]
    if args.sample:
        # Chosen from the commit's shipped sources: the same sample until
        # the code under test changes, whatever else the commit changes.
        sources = b"".join(open(os.path.join(ROOT, path), "rb").read() for path in SHIPPED)
        chooser = random.Random(int(hashlib.sha256(sources).hexdigest(), 16))
        mutants = sorted(chooser.sample(mutants, min(args.sample, len(mutants))),
                         key=lambda m: (m[0], m[1]))
    if args.list:
        for path, number, name, line, mutated in mutants:
            print(f"{path}:{number}: {name}: {line.strip()}  ->  {mutated.strip()}")
        print(f"{len(mutants)} mutants")
        return 0
    listed = equivalents()
    workers = [Worker(number) for number in range(max(1, args.workers))]
    for worker in workers:
        worker.prepare()
    clean = workers[0].tests()
    if clean.returncode != 0:
        sys.exit("the tests fail without mutants:\n" + clean.stdout.decode(errors="replace")[-3000:])
    outcomes = {}
    unlisted = []
    start = time.time()
    for mutant, outcome in zip(mutants, try_all(mutants, workers, args.limit)):
        path, number, name, line, mutated = mutant
        key = (path, occurrence(path, number, line), line.strip(), mutated.strip())
        if outcome == "survived" and key in listed:
            outcome = "equivalent"
        outcomes.setdefault(path, {}).setdefault(outcome, 0)
        outcomes[path][outcome] += 1
        if outcome in ("survived", "timed out"):
            unlisted.append(f"{path}:{number}: {name}: {line.strip()}  ->  {mutated.strip()}"
                            f" ({outcome})")
    kinds = ["killed", "survived", "timed out", "equivalent", "stillborn"]
    print(f"{'file':28} {'mutants':>8} " + " ".join(f"{k:>10}" for k in kinds))
    totals = {k: 0 for k in kinds}
    for path in SHIPPED:
        if path not in outcomes:
            continue
        counted = outcomes[path]
        made = sum(v for k, v in counted.items() if k != "stillborn")
        print(f"{path:28} {made:8} " + " ".join(f"{counted.get(k, 0):10}" for k in kinds))
        for k in kinds:
            totals[k] += counted.get(k, 0)
    made = sum(v for k, v in totals.items() if k != "stillborn")
    print(f"{'all':28} {made:8} " + " ".join(f"{totals[k]:10}" for k in kinds))
    judged = made - totals["equivalent"]
    if judged:
        print(f"killed: {100.0 * totals['killed'] / judged:.1f}% of {judged} non-equivalent mutants;"
              f" {time.time() - start:.0f} s")
    for entry in unlisted:
        print("  " + entry)
    return 1 if totals["survived"] else 0


if __name__ == "__main__":
    sys.exit(main())
