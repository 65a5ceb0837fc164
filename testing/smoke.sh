#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs the four programs of a build on fixed inputs and prints what each
# wrote and its status, so that two builds (another architecture, say) can
# be compared byte for byte.
# usage: testing/smoke.sh BUILD-DIR [EMULATOR ARG...]
set -u
build=$1
shift
emulator="$*"
work=$(mktemp -d "${TMPDIR:-/tmp}/smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a program of the build (through the emulator, if any) and prints
# what it wrote and its status, with the paths of this run put in words.
show() {
    program=$1
    shift
    # shellcheck disable=SC2086
    $emulator "$build/$program" "$@" >"$work/out" 2>"$work/err" </dev/null
    status=$?
    printf '$ %s\n' "$program $*" | sed "s|$work|WORK|g"
    sed -e "s|$build|BUILD|g; s|$work|WORK|g" -e 's/LOCKTM....../LOCKTMxxxxxx/g' \
        "$work/out" "$work/err"
    echo "[$status]"
}


for input in 'i\td\ta/b/1\n' 'x\ty\tcomp/os/linux/42 comp/os/bsd/7\n' 'no tabs here\n' \
    'i\td\t\n' 'a\tb\tc/d\te/f\n' 'unterminated\tx\ty/z' 'i\td\ta/b/1\n\n\nj\te\tq/r/s/t\n'; do
    printf '%b' "$input" >"$work/in"
    # shellcheck disable=SC2086
    $emulator "$build/dotfold/dotfold" <"$work/in" >"$work/out" 2>"$work/err"
    status=$?
    printf '$ dotfold <<< %s\n' "$input"
    cat "$work/out" "$work/err"
    echo "[$status]"
done
show dotfold/dotfold -x

for args in "3e9 /dev 0 0" "1 /dev 0 0" "0 /dev 0 0" "4096 /dev 100 100" "1e18 /dev 0 0" \
    "9e18 /dev 0 0" "1e999 /dev 0 0" "-e 1 1e12 /dev 0 0" "-e 0 100 /dev 0 0" \
    "-- 2048 /dev -9223372036854775807 0" "-- -1 /dev 1e3 12.7" "-d 3e9 /dev 0 0" \
    "1 /no/such/dir 0 0" "1 /dev 0"; do
    # shellcheck disable=SC2086
    show fitcount/fitcount $args
done

mkdir "$work/ctl"
for shell in /bin/true /bin/false; do
    NEWSCTL=$work/ctl SHELL=$shell show holdshell/holdshell -v
done
NEWSCTL=$work/ctl SHELL=relative show holdshell/holdshell
NEWSCTL=$work/no-such-dir SHELL=/bin/true show holdshell/holdshell
show holdshell/holdshell -x

show relaygate/relaygate
NEWSCONFIG=$work/no-such-config show relaygate/relaygate -x batch1
