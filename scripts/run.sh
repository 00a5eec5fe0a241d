#!/bin/sh
# Installs what is missing, builds the Linux port and runs the host program
# in front of a POP3 server. Arguments after -- go to dodarar, e.g.
#   scripts/run.sh -- --listen 127.0.0.1:1110 --server mail.example.net:110
# Without arguments it runs the demo (scripts/demo.sh): a POP3 server of its
# own, dodarar in front of it and one fetch with a real client.
# VEDA_RUN_NO_BUILD=1 skips installing and building for the demo (its tests
# run it from a build; VEDA_DEMO_BIN names that build's bin folder).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
    if [ -z "${VEDA_RUN_NO_BUILD:-}" ]; then
        "$root/scripts/install-deps.sh"
        cmake --preset native -S "$root" >/dev/null
        cmake --build "$root/build/native" --target dodarar VedaDiz3 RiZizOru
    fi
    exec bash "$root/scripts/demo.sh"
fi
"$root/scripts/install-deps.sh"
cmake --preset native -S "$root" >/dev/null
cmake --build "$root/build/native" --target dodarar VedaDiz3 RiZizOru
[ "${1:-}" = "--" ] && shift
exec "$root/build/native/bin/dodarar" "$@"
