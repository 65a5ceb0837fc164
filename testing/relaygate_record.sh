#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs relaygate as root, as a caller would, in a private mount namespace
# whose user database has a user news (uid 4001, group 4002) and a group
# news (4003) that differ, with the stand-in relay program as the relay
# program, and prints what the stand-in recorded: ids, groups, umask,
# descriptors, mask, dispositions, limits and environment.
# usage: testing/relaygate_record.sh RELAYGATE STAND-IN [EMULATOR ARG...]
# Needs root, unshare(1) and python3.  The programs directory is the default one.
set -eu
relaygate=$(realpath "$1") standin=$(realpath "$2")
shift 2
bin_dir=${NEWS_BIN_DIR:-/usr/lib/newsbin}
work=$(mktemp -d "${TMPDIR:-/tmp}/relaygate-record.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'root:x:0:0:root:/root:/bin/sh\nnews:x:4001:4002:news:/var/lib/news:/bin/sh\n' >"$work/passwd"
printf 'root:x:0:\nnewsfiles:x:4002:\nnews:x:4003:news\n' >"$work/group"
mkdir "$work/upper" "$work/work"
# The stand-in writes its record as news.
chmod 0755 "$work"
: >"$work/record"
chmod 0666 "$work/record"
base=$(dirname "$bin_dir")
while [ ! -d "$base" ]; do base=$(dirname "$base"); done
unshare -m sh -eu -c '
    mount --make-rprivate /
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$1"
    mount --bind "$2/passwd" /etc/passwd
    mount --bind "$2/group" /etc/group
    mkdir -p "$3/relay"
    cp "$4" "$3/relay/ingestor"
    shift 4
    # A clean, fixed starting state, so that two runs can be compared: no
    # signal ignored or blocked (a shell cannot undo what it was started
    # with, as under nohup), a fixed mask, directory and environment.
    cd /
    umask 027
    exec python3 -c "
import os, signal, sys
for number in range(1, signal.NSIG):
    try:
        signal.signal(number, signal.SIG_DFL)
    except (OSError, ValueError):
        pass
signal.pthread_sigmask(signal.SIG_SETMASK, [])
os.execve(\"/usr/bin/env\", [\"env\", \"-i\", \"PATH=/usr/bin:/bin\", \"HOME=/root\", \"TZ=UTC\"] + sys.argv[1:], {})
" "$@" </dev/null
' sh "$base" "$work" "$bin_dir" "$standin" "$@" "$relaygate" "--record=$work/record" -x batch1 \
    >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
# What differs from run to run (the paths of this run, the number of the new
# session keyring, the relay program's process id) is put in words.
sed -e "s|$work|WORK|g" -e "s|$relaygate|RELAYGATE|g" \
    -e 's/^session_keyring=[1-9][0-9]*$/session_keyring=(a new one)/' \
    -e 's/^pid=[1-9][0-9]*$/pid=(its own)/' "$work/record"
