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
exec "$loader" "$exe" "$@"
