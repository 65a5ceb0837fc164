#!/bin/bash
# SPDX-License-Identifier: ISC
# relaygate, installed setuid root, started by an unprivileged user in a
# container of podman's with its default profile (its system-call filter,
# capabilities and mounts): the stand-in relay program's record must show
# the news identity and its state.  A probe runs the stand-in alone first;
# where podman cannot run a container on this machine, it says why and the
# run is skipped.
#
# usage: testing/container_run.sh BUILD   (as root)
set -euo pipefail
build=$(realpath "$1")
if [ "$(id -u)" != 0 ]; then
    echo "   skipped: podman's containers need root here"
    exit 0
fi
if ! command -v podman >/dev/null; then
    echo "   skipped: podman is not installed"
    exit 0
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/container-root.XXXXXX")
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"
mkdir -p "$root/usr/bin" "$root/usr/lib/newsbin/relay" "$root/etc" "$root/out" "$root/tmp" \
    "$root/dev" "$root/proc"
chmod 1777 "$root/out" "$root/tmp"
install -m 4755 "$build/relaygate/relaygate" "$root/usr/bin/relaygate"
install -m 755 "$build/relaygate/relay_probe" "$root/usr/lib/newsbin/relay/ingestor"
# The libraries both need, at the paths the dynamic linker looks for them.
for program in "$root/usr/bin/relaygate" "$root/usr/lib/newsbin/relay/ingestor"; do
    for library in $(ldd "$program" | grep -o '/[^ ]*'); do
        mkdir -p "$root$(dirname "$library")"
        cp -L "$library" "$root$library"
    done
done
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' \
    'news:x:4001:4002:news:/var/spool/news:/usr/sbin/nologin' \
    'nobody:x:65534:65534:nobody:/:/usr/sbin/nologin' >"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'news:x:4003:' 'nogroup:x:65534:' >"$root/etc/group"

run() {
    podman run --rm --rootfs "$root" --network none --user 65534:65534 "$@"
}
# The probe: the stand-in alone, as nobody.
if ! output=$(run /usr/lib/newsbin/relay/ingestor "--record=/out/probe" 2>&1); then
    echo "   skipped: podman cannot run a container here: $(head -1 <<<"$output")"
    exit 0
fi
run /usr/bin/relaygate --record=/out/record -x batch1
record=$root/out/record
expect() {
    grep -qx "$1" "$record" || { echo "the relay program's record lacks $1:"; cat "$record"; exit 1; }
}
for line in "uid=4001 4001" "gid=4003 4003" "groups=4003" "sigblk=0000000000000000" "nice=0" \
            "timerslack=50000" "umask=002" "regain_root=no" "arg=-x" "arg=batch1"; do
    expect "$line"
done
grep -E '^(uid|gid|groups|sigign|sigblk|nice|policy|timerslack|personality|mempolicy|session_keyring|umask)=' \
    "$record" | sed 's/^/   /'
echo "   relaygate ran the relay program as news in podman's default container"
