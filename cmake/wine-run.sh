#!/bin/sh
# CTest emulator for the Windows build: runs one .exe under Wine.
# The prefix lives in the build folder; one wineserver is kept alive with a
# linger so that each test does not pay for starting Wine afresh.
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
# Starting the server while one runs is harmless: it exits at once.
"$server" -p30 2>/dev/null || true
exec "$loader" "$exe" "$@"
