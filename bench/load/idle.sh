#!/bin/bash
# Idle sessions through dodarar with idle_load: natively under a descriptor
# limit, or dodarar.exe under Wine with a prefix and wineserver of its own
# (whose resident size and descriptors are counted too).
#
#   bench/load/idle.sh native [SESSIONS=9000] [FD_LIMIT=20000]
#   bench/load/idle.sh wine [SESSIONS=5000]
#
# BUILD (build/native) holds idle_load, WINBUILD (build/windows) dodarar.exe;
# the logs land in $BUILD/bench/idle/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${BUILD:-$root/build/native}" && pwd)
out=$build/bench/idle
mkdir -p "$out"
mode=${1:-native}
case $mode in
native)
    sessions=${2:-9000}
    limit=${3:-20000}
    # dodarar raises its soft limit to the hard one: both are set.
    prlimit --nofile="$limit:$limit" "$build/bin/idle_load" --dodarar "$build/bin/dodarar" --sessions "$sessions" \
        --settle-ms 12000 --output "$out/dodarar-native.log"
    ;;
wine)
    sessions=${2:-5000}
    winbuild=$(cd "${WINBUILD:-$root/build/windows}" && pwd)
    export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    loader=/usr/lib/wine/wine64
    server=/usr/lib/wine/wineserver64
    [ -x "$loader" ] || loader=$(command -v wine64)
    [ -x "$server" ] || server=$(command -v wineserver64 || command -v wineserver)
    "$server" -p </dev/null >/dev/null 2>&1
    "$loader" wineboot --init </dev/null >/dev/null 2>&1 || true
    trap '"$server" -k 2>/dev/null || true' EXIT
    # This prefix's wineserver: the one whose environment names it.
    server_pid=
    for p in /proc/[0-9]*; do
        case $(cat "$p/comm" 2>/dev/null) in wineserver*) ;; *) continue ;; esac
        if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
            server_pid=${p#/proc/}
        fi
    done
    [ -n "$server_pid" ] || { echo "no wineserver of $WINEPREFIX" >&2; exit 1; }
    "$build/bin/idle_load" --loader "$loader" --dodarar "$winbuild/bin/dodarar.exe" --also-pid "$server_pid" \
        --sessions "$sessions" --settle-ms 15000 --output "$out/dodarar-wine.log"
    ;;
*)
    echo "usage: $0 native [SESSIONS] [FD_LIMIT] | wine [SESSIONS]" >&2
    exit 2
    ;;
esac
