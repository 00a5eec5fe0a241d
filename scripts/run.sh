#!/bin/sh
# Installs what is missing, builds the Linux port and runs the host program
# in front of a POP3 server. Arguments after -- go to dodarar, e.g.
#   scripts/run.sh -- --listen 127.0.0.1:1110 --server mail.example.net:110
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake --preset native -S "$root" >/dev/null
cmake --build "$root/build/native" --target dodarar VedaDiz3 RiZizOru
[ "${1:-}" = "--" ] && shift
exec "$root/build/native/bin/dodarar" "$@"
