#!/bin/bash
# SPDX-License-Identifier: ISC
# Times dotfold against the plain C filter (getline_fold.c) and cat in one
# rotating run: every round runs every command once, in turn, and the
# figures are the medians of the rounds.  On a synthetic history file it
# writes to /dev/null, to a file and through a pipe to cat, and reads it
# through a pipe from cat (sink "inpipe"); on lines of about
# 40 bytes, 2 KB and 30 MB to /dev/null.  It also measures the peak memory of
# dotfold reading 30 MB lines from a pipe, counts instructions with callgrind
# on 10 MB of history, and prints the table of targets.  Not part of the
# test run.
#
#   bench/dotfold.sh   (SIZE_MB=500 SHAPE_MB=200 ROUNDS=5 SEED=1 DATA=a new temporary directory)
#
# Needs the bench build (made when missing), valgrind and GNU time
# (apt-get install valgrind time).  It writes about SIZE_MB + 3 * SHAPE_MB
# of data and one output file of that size into DATA, and removes DATA when
# it ends, unless DATA was given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench}
size_mb=${SIZE_MB:-500}
shape_mb=${SHAPE_MB:-200}
rounds=${ROUNDS:-5}
seed=${SEED:-1}
if [ -n "${DATA:-}" ]; then
    data=$DATA
    mkdir -p "$data"
else
    data=$(mktemp -d "${TMPDIR:-/tmp}/dotfold-bench.XXXXXX")
    trap 'rm -rf "$data"' EXIT
fi

for tool in valgrind callgrind_annotate /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install valgrind time)"; exit 1; }
done
if [ ! -x "$build/dotfold/dotfold" ] || [ ! -x "$build/bench/make_history" ]; then
    cmake --preset bench >/dev/null
    cmake --build --preset bench
fi
dotfold=$build/dotfold/dotfold
filter=$build/bench/getline_fold

history=$data/history
"$build/bench/make_history" "$seed" "$size_mb" >"$history"
for shape in 40 2k 30m; do
    "$build/bench/make_history" "$seed" "$shape_mb" "$shape" >"$data/lines-$shape"
done

# The same conversion, or the figures mean nothing.
head -c 20000000 "$history" | sed '$d' >"$data/sample"
"$dotfold" <"$data/sample" >"$data/sample.dotfold"
"$filter" <"$data/sample" >"$data/sample.filter"
cmp -s "$data/sample.dotfold" "$data/sample.filter" || { echo "not the same conversion"; exit 1; }
rm -f "$data/sample" "$data/sample.dotfold" "$data/sample.filter"

# name|command: one of each is run per round, in this order.
cases=()
for program in dotfold filter cat; do
    case $program in
    dotfold) run=$dotfold ;;
    filter) run=$filter ;;
    cat) run=cat ;;
    esac
    cases+=("$program null|$run <$history >/dev/null")
    cases+=("$program file|$run <$history >$data/out")
    cases+=("$program pipe|$run <$history | cat >/dev/null")
    cases+=("$program inpipe|cat $history | $run >/dev/null")
    if [ "$program" != cat ]; then
        for shape in 40 2k 30m; do
            cases+=("$program $shape|$run <$data/lines-$shape >/dev/null")
        done
    fi
done

times=$data/times
: >"$times"
for ((round = 1; round <= rounds; round++)); do
    for c in "${cases[@]}"; do
        name=${c%%|*}
        start=$(date +%s%N)
        sh -c "${c#*|}"
        end=$(date +%s%N)
        echo "$name $(((end - start) / 1000))" >>"$times"
    done
    echo "round $round of $rounds done" >&2
done
rm -f "$data/out"

median() {  # name: the median of its times, in seconds
    awk -v n="$1" '{ k = $1 " " $2 } k == n { print $3 }' "$times" | sort -n |
        awk '{ t[NR] = $1 } END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2;
                                  printf "%.4f", m / 1e6 }'
}

# Peak memory of dotfold on 30 MB lines read from a pipe, in KB.
peak=$(cat "$data/lines-30m" | /usr/bin/time -f %M "$dotfold" 2>&1 >/dev/null | tail -1)

# Instructions on the first 10 MB of whole lines.
head -c 10000000 "$history" | sed '$d' >"$data/sample10"
count() {
    valgrind --tool=callgrind --callgrind-out-file="$data/callgrind.$2" "$1" <"$data/sample10" \
        >/dev/null 2>"$data/callgrind.log"
    sed -n 's/.*Collected : //p' "$data/callgrind.log"
}
dotfold_ins=$(count "$dotfold" dotfold)
filter_ins=$(count "$filter" filter)
kernel_under_valgrind=$(callgrind_annotate "$data/callgrind.dotfold" 2>/dev/null |
    grep -o 'convert_\(avx2\|sse2\|portable\)' | head -1 | sed 's/convert_//')
kernel_here=sse2
grep -qw avx2 /proc/cpuinfo && kernel_here=avx2
[ "$(uname -m)" = x86_64 ] || kernel_here=portable

mb() {  # size of a file in MB
    awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1e6 }'
}
history_mb=$(mb "$history")
echo
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "dotfold kernel: $kernel_here (callgrind: ${kernel_under_valgrind:-unknown}); $rounds rounds, medians"
echo
printf "%-10s %-8s %9s %9s %9s %9s\n" input sink dotfold filter cat "MB/s"
for sink in null file pipe inpipe; do
    d=$(median "dotfold $sink")
    printf "%-10s %-8s %9s %9s %9s %9.0f\n" "$history_mb MB" "$sink" "$d" "$(median "filter $sink")" \
        "$(median "cat $sink")" "$(awk -v m="$history_mb" -v t="$d" 'BEGIN { print m / t }')"
done
for shape in 40 2k 30m; do
    d=$(median "dotfold $shape")
    printf "%-10s %-8s %9s %9s %9s %9.0f\n" "$shape lines" null "$d" "$(median "filter $shape")" "-" \
        "$(awk -v m="$(mb "$data/lines-$shape")" -v t="$d" 'BEGIN { print m / t }')"
done
echo "(seconds; MB/s is dotfold's)"
echo

ratio() {  # slower / faster
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}
echo "| target | measured | wanted | met |"
echo "|---|---|---|---|"
target() {  # what, measured, wanted, met (1 or 0)
    echo "| $1 | $2 | $3 | $([ "$4" = 1 ] && echo yes || echo NO) |"
}
at_least() {
    awk -v a="$1" -v b="$2" 'BEGIN { print (a >= b) ? 1 : 0 }'
}
for sink in null file pipe inpipe; do
    r=$(ratio "$(median "filter $sink")" "$(median "dotfold $sink")")
    target "dotfold / C filter, $sink" "${r}x" ">= 2.5x" "$(at_least "$r" 2.5)"
done
r=$(ratio "$(median "cat null")" "$(median "dotfold null")")
target "dotfold / cat, null" "$r" ">= 0.3" "$(at_least "$r" 0.3)"
for shape in 40 2k 30m; do
    r=$(ratio "$(median "filter $shape")" "$(median "dotfold $shape")")
    target "dotfold / C filter, $shape lines" "${r}x" ">= 2x" "$(at_least "$r" 2)"
done
target "peak memory, 30m lines from a pipe" "$((peak / 1024)) MB" "<= 16 MB" \
    "$([ "$peak" -le 16384 ] && echo 1 || echo 0)"
r=$(ratio "$dotfold_ins" "$filter_ins")
target "instructions, dotfold / C filter (10 MB)" "$r ($dotfold_ins / $filter_ins)" "<= 0.5" \
    "$(at_least 0.5 "$r")"
