#!/bin/sh
# CTest emulator for the Windows build: runs one .exe under Wine.
# The prefix lives in the build folder. One wineserver is kept alive with a
# linger so that each test does not pay for starting Wine afresh, and Wine's
# background processes are started quietly first: started by a test, they
# would inherit its output pipe and keep CTest waiting until they exit.
set -e
exe=$1
shift
build_dir=$(cd "$(dirname "$exe")/.." && pwd)
: "${WINEPREFIX:=$build_dir/wineprefix}"
export WINEPREFIX
: "${WINEDEBUG:=-all}"
export WINEDEBUG
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
loader=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)
[ -x "$server" ] || server=$(command -v wineserver64 || command -v wineserver)
# -o: nothing Wine leaves running may hold the lock.
flock -o "$WINEPREFIX/.boot.lock" sh -c '
    "$1" -k0 2>/dev/null && exit 0
    "$1" -p60 </dev/null >/dev/null 2>&1
    "$2" wineboot --init </dev/null >/dev/null 2>&1 || true
' boot "$server" "$loader"
# Under load Wine now and then gives up before the program runs: it exits
# at once, failed, having printed nothing. A test program always prints, so
# that run is started again, once, and said so; any other result stands.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
pid=
trap 'kill "$pid" 2>/dev/null; cat "$out"; rm -f "$out"; exit 143' TERM INT HUP
for attempt in 1 2; do
    : >"$out"
    "$loader" "$exe" "$@" >"$out" 2>&1 &
    pid=$!
    status=0
    wait "$pid" || status=$?
    [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ "$attempt" -eq 1 ] || break
    echo "wine-run: $exe ended with $status before printing anything; starting it again" >&2
done
cat "$out"
rm -f "$out"
exit "$status"
