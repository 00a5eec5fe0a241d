#!/bin/sh
# CPU of idle sessions: runs idle_sessions (natively, or the .exe under Wine
# with a prefix of its own) and samples, over the idle stretch, the CPU time
# of its process and, under Wine, of the wineserver that serves it.
#
#   bench/pop3/idle-cpu.sh build/native/bin  [SESSIONS=1000] [SECONDS=10]
#   bench/pop3/idle-cpu.sh build/windows/bin [SESSIONS=1000] [SECONDS=10]
#
# Prints the cores used (CPU seconds per second) by each.
set -eu
bin=$(cd "$1" && pwd)
sessions=${2:-1000}
seconds=${3:-10}
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

ticks() { # utime + stime of a process, in clock ticks
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

if [ -x "$bin/idle_sessions.exe" ] || [ -f "$bin/idle_sessions.exe" ]; then
    WINEPREFIX=$(dirname "$bin")/bench-wineprefix
    export WINEPREFIX
    "$here/cmake/wine-run.sh" "$bin/idle_sessions.exe" "$sessions" $((seconds + 10)) >"$out" 2>&1 &
else
    "$bin/idle_sessions" "$sessions" $((seconds + 10)) >"$out" 2>&1 &
fi
pid=$!

waited=0
until grep -q '^ready' "$out"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -gt 600 ]; then
        cat "$out" >&2
        exit 1
    fi
    sleep 1
    waited=$((waited + 1))
done
grep '^ready' "$out"

server=
if [ -n "${WINEPREFIX:-}" ]; then
    for p in $(pgrep -x wineserver64 2>/dev/null; pgrep -x wineserver 2>/dev/null); do
        if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
            server=$p
        fi
    done
fi

sleep 1 # the last greetings settle
p0=$(ticks "$pid")
s0=0
[ -n "$server" ] && s0=$(ticks "$server")
sleep "$seconds"
p1=$(ticks "$pid")
s1=0
[ -n "$server" ] && s1=$(ticks "$server")
hz=$(getconf CLK_TCK)
awk -v d=$((p1 - p0)) -v hz="$hz" -v s="$seconds" -v n="$sessions" \
    'BEGIN { printf "process:    %.3f cores for %d idle sessions over %d s\n", d / hz / s, n, s }'
if [ -n "$server" ]; then
    awk -v d=$((s1 - s0)) -v hz="$hz" -v s="$seconds" \
        'BEGIN { printf "wineserver: %.3f cores\n", d / hz / s }'
fi
wait "$pid" || true
grep 'disconnect-all' "$out" || cat "$out"
