#!/bin/bash
# SPDX-License-Identifier: ISC
# Times dotfold against the same conversion written for mawk, GNU sed and
# perl, a plain C program (getline_fold.c) and cat, side by side with
# hyperfine, on a synthetic history file and on one with long lines; counts
# instructions per input byte (perf stat where the machine has counters,
# else callgrind) on a 50 MB sample; shows the sizes of the reads and writes
# (strace); feeds dotfold one line longer than 2^31 bytes; and prints the
# table of targets.  Not part of the test run.
#
#   bench/dotfold.sh   (SIZE_MB=500 SEED=1 RUNS=5 SLOW_RUNS=2 HUGE_LINE=1 DATA=/tmp/dotfold-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench}
data=${DATA:-/tmp/dotfold-bench}
size_mb=${SIZE_MB:-500}
seed=${SEED:-1}
runs=${RUNS:-5}
slow_runs=${SLOW_RUNS:-2}
huge_line=${HUGE_LINE:-1}

for tool in hyperfine mawk perl sed python3 /usr/bin/time strace valgrind; do
    command -v "$tool" >/dev/null ||
        { echo "missing: $tool (apt-get install hyperfine mawk time strace valgrind)"; exit 1; }
done
if [ ! -x "$build/dotfold/dotfold" ] || [ ! -x "$build/bench/make_history" ]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench
fi
dotfold=$build/dotfold/dotfold
reference=$build/bench/getline_fold

mkdir -p "$data"
history=$data/history-$seed-$size_mb
long=$data/long-$seed
[ -s "$history" ] || "$build/bench/make_history" "$seed" "$size_mb" >"$history"
[ -s "$long" ] || "$build/bench/make_history" "$seed" 200 long >"$long"

mawk_fold='mawk -F"\t" -v OFS="\t" '\''{ n = split($3, names, " "); s = ""; for (i = 1; i <= n; i++) { name = names[i]; k = match(name, /\/[^\/]*$/); if (k > 1) { head = substr(name, 1, k - 1); gsub(/\//, ".", head); name = head substr(name, k) } s = s (i > 1 ? " " : "") name } $3 = s; print }'\'
sed_fold='sed -E '\''h;s/^[^\t]*\t[^\t]*\t//;:a;s#/([^ /]*/)#.\1#g;ta;x;s/^([^\t]*\t[^\t]*\t).*/\1/;G;s/\n//'\'
perl_fold='perl -pe '\''s{^([^\t]*\t[^\t]*\t)(.*)}{$1 . join(" ", map { my $k = rindex($_, "/"); $k > 0 ? (substr($_, 0, $k) =~ tr{/}{.}r) . substr($_, $k) : $_ } split(/ /, $2, -1))}e'\'

# The alternatives must do the same conversion.
head -50000 "$history" >"$data/sample"
"$dotfold" <"$data/sample" >"$data/sample.expected"
for alternative in "$reference" "$mawk_fold" "$sed_fold" "$perl_fold"; do
    sh -c "$alternative" <"$data/sample" | cmp -s - "$data/sample.expected" ||
        { echo "not the same conversion: $alternative"; exit 1; }
done

hyperfine --warmup 1 --runs "$runs" --export-json "$data/fast.json" \
    -n dotfold "$dotfold < $history > /dev/null" \
    -n getline_fold "$reference < $history > /dev/null" \
    -n cat "cat < $history > /dev/null"
hyperfine --runs "$slow_runs" --export-json "$data/slow.json" \
    -n mawk "$mawk_fold < $history > /dev/null" \
    -n sed "$sed_fold < $history > /dev/null" \
    -n perl "$perl_fold < $history > /dev/null"
hyperfine --warmup 1 --runs "$runs" --export-json "$data/long.json" \
    -n dotfold "$dotfold < $long > /dev/null" \
    -n getline_fold "$reference < $long > /dev/null" \
    -n cat "cat < $long > /dev/null"

peak() {  # peak resident memory in KB
    /usr/bin/time -f %M sh -c "$1 < $long > /dev/null" 2>&1 | tail -1
}

# Instructions per input byte, on the first 50 MB.
head -c 50000000 "$history" | sed '$d' >"$data/sample50"
instructions() {
    local n
    if perf stat -e instructions -x, true 2>&1 | grep -q '^[0-9]'; then
        n=$(perf stat -e instructions -x, "$1" <"$data/sample50" 2>&1 >/dev/null | cut -d, -f1)
    else
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" <"$data/sample50" \
            >/dev/null 2>"$data/callgrind.log"
        n=$(sed -n 's/.*Collected : //p' "$data/callgrind.log")
    fi
    echo "$n"
}
dotfold_instructions=$(instructions "$dotfold")
reference_instructions=$(instructions "$reference")

# The system calls dotfold makes on the sample, file to /dev/null.
strace -e trace=read,write -o "$data/strace.log" "$dotfold" <"$data/sample50" >/dev/null
syscalls=$(awk '/^(read|write)\(/ { split($0, a, "= "); n = a[2] + 0; op = substr($0, 1, index($0, "(") - 1);
             count[op]++; if (n > largest[op]) largest[op] = n; total[op] += n }
           END { for (op in count) printf "%s: %d calls, largest %d bytes, mean %d bytes; ",
                 op, count[op], largest[op], total[op] / count[op] }' "$data/strace.log")

# One line longer than 2^31 bytes: dotfold must stop with its diagnostic.
huge="skipped (HUGE_LINE=0)"
if [ "$huge_line" != 0 ]; then
    start=$(date +%s.%N)
    set +e
    head -c 2200000000 /dev/zero | tr '\0' a | /usr/bin/time -f %M -o "$data/huge.mem" \
        "$dotfold" >/dev/null 2>"$data/huge.err"
    status=$?
    set -e
    end=$(date +%s.%N)
    huge="status $status, $(head -1 "$data/huge.err"), $(python3 -c "print(f'{$end - $start:.1f}')") s, \
peak $(($(tail -1 "$data/huge.mem") / 1024)) MB"
fi

python3 - "$history" "$long" "$data" "$(peak "$dotfold")" "$(peak "$reference")" \
    "$dotfold_instructions" "$reference_instructions" "$syscalls" "$huge" <<'PY'
import json, os, sys
(history, long, data, dotfold_kb, reference_kb, dotfold_ins, reference_ins, syscalls,
 huge) = sys.argv[1:]
def load(name):
    return {r["command"]: r for r in json.load(open(os.path.join(data, name)))["results"]}
short = {**load("fast.json"), **load("slow.json")}
longs = load("long.json")
mb = os.path.getsize(history) / 1e6
base = short["dotfold"]["mean"]
print(f"\n{mb:.0f} MB history file, file to /dev/null")
print(f"{'':14} {'seconds':>9} {'MB/s':>8} {'vs dotfold':>11}")
for name in ["cat", "dotfold", "getline_fold", "mawk", "perl", "sed"]:
    t = short[name]["mean"]
    print(f"{name:14} {t:9.3f} {mb / t:8.0f} {t / base:10.2f}x")
fastest = min(short[n]["mean"] for n in ["mawk", "perl", "sed"])
print(f"dotfold is {fastest / base:.1f} times faster than the fastest of mawk, perl and sed")
print(f"dotfold / getline_fold time: {base / short['getline_fold']['mean']:.2f}")
lmb = os.path.getsize(long) / 1e6
print(f"\n{lmb:.0f} MB of long lines (1 MB each, and one of 100 MB)")
for name in ["cat", "dotfold", "getline_fold"]:
    t = longs[name]["mean"]
    print(f"{name:14} {t:9.3f} {lmb / t:8.0f} MB/s")
per_byte_short = base / mb
per_byte_long = longs["dotfold"]["mean"] / lmb
print(f"dotfold time per byte, long over short lines: {per_byte_long / per_byte_short:.2f}")
longest = 100 * 2**20 / 1024
print(f"peak memory on long lines: dotfold {int(dotfold_kb) / 1024:.0f} MB, "
      f"getline_fold {int(reference_kb) / 1024:.0f} MB "
      f"(bound: 3 x longest line + 4 MB = {(3 * longest + 4096) / 1024:.0f} MB)")
sample = os.path.getsize(os.path.join(data, "sample50"))
dotfold_ipb = int(dotfold_ins) / sample
reference_ipb = int(reference_ins) / sample
print(f"\ninstructions per input byte (50 MB): dotfold {dotfold_ipb:.2f}, "
      f"getline_fold {reference_ipb:.2f}")
print(f"system calls of dotfold on 50 MB: {syscalls}")
print(f"one line of 2.2 GB: {huge}")

vs_reference = short["getline_fold"]["mean"] / base
vs_tools = fastest / base
ratio_long = per_byte_long / per_byte_short
bound = 3 * longest + 4096
rows = [
    ("dotfold / getline_fold speed", f"{vs_reference:.2f}x", ">= 1.25x", vs_reference >= 1.25),
    ("dotfold / fastest of mawk, perl, sed", f"{vs_tools:.1f}x", ">= 8x", vs_tools >= 8),
    ("instructions per byte, dotfold / reference", f"{dotfold_ipb:.2f} / {reference_ipb:.2f}",
     "fewer", dotfold_ipb < reference_ipb),
    ("time per byte, long / short lines", f"{ratio_long:.2f}", "<= 2", ratio_long <= 2),
    ("peak memory on long lines", f"{int(dotfold_kb) / 1024:.0f} MB",
     f"<= {bound / 1024:.0f} MB", int(dotfold_kb) <= bound),
]
print(f"\n| target | measured | wanted | met |\n|---|---|---|---|")
for name, measured, wanted, met in rows:
    print(f"| {name} | {measured} | {wanted} | {'yes' if met else 'NO'} |")
PY
