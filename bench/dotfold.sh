#!/bin/bash
# Times dotfold against the same conversion written for mawk, GNU sed and
# perl, a plain C program (getline_fold.c) and cat, side by side with
# hyperfine, on a synthetic history file and on one with long lines, and
# reports MB/s, ratios and peak memory.  Not part of the test run.
#
#   bench/dotfold.sh            (SIZE_MB=500 SEED=1 RUNS=5 SLOW_RUNS=2 DATA=/tmp/dotfold-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench}
data=${DATA:-/tmp/dotfold-bench}
size_mb=${SIZE_MB:-500}
seed=${SEED:-1}
runs=${RUNS:-5}
slow_runs=${SLOW_RUNS:-2}

for tool in hyperfine mawk perl sed python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install hyperfine mawk time)"; exit 1; }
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
python3 - "$history" "$long" "$data" "$(peak "$dotfold")" "$(peak "$reference")" <<'PY'
import json, os, sys
history, long, data, dotfold_kb, reference_kb = sys.argv[1:]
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
PY
