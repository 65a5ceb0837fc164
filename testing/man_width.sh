#!/bin/bash
# SPDX-License-Identifier: ISC
# A man page as man shows it at 80 columns: no warning of the formatter, and
# no line wider than the terminal.
#
#   testing/man_width.sh page
set -euo pipefail
page=$1
# man fails where the builder's locale is not installed: C.UTF-8 always is.
export LC_ALL=C.UTF-8
# Whole outputs first: the filters below read all of them anyway.
warnings=$(MANWIDTH=80 man --warnings -E ascii -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    echo "$page: the formatter warns:"
    echo "$warnings"
    exit 1
fi
shown=$(MANWIDTH=80 man -E ascii -l "$page" 2>/dev/null | col -bx)
[ -n "$shown" ] || { echo "$page: nothing shown"; exit 1; }
wide=$(awk 'length($0) > 80 { print NR ": " $0 }' <<<"$shown")
if [ -n "$wide" ]; then
    echo "$page: lines wider than 80 columns:"
    echo "$wide"
    exit 1
fi
