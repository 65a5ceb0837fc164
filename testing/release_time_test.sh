#!/bin/sh
# SPDX-License-Identifier: ISC
# packaging/release-time holds the time of the newest entry of NEWS, in
# seconds since the epoch, for builds without git or SOURCE_DATE_EPOCH.
# usage: release_time_test.sh SOURCE_DIR
set -eu
newest=0
for trailer in $(sed -n 's/^ -- .*  \([A-Z][a-z][a-z], .*\)$/\1/p' "$1/NEWS" | tr ' ' '_'); do
    time=$(date -u -d "$(echo "$trailer" | tr '_' ' ')" +%s)
    [ "$time" -le "$newest" ] || newest=$time
done
kept=$(cat "$1/packaging/release-time")
[ "$kept" = "$newest" ] || {
    echo "packaging/release-time holds $kept; the newest entry of NEWS is of $newest"
    exit 1
}
