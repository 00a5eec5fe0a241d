#!/bin/bash
# Five clients through a dodarar of its own to the tests' Dovecot: shows that
# pop3_load runs, not how fast. Exit 77 (skipped) without Dovecot.
#   bench/load/smoke.sh BIN_DIR SERVER_FILE
set -eu
bin=${1:?usage: $0 BIN_DIR SERVER_FILE}
info=${2:?usage: $0 BIN_DIR SERVER_FILE}
if grep -q '^unavailable=' "$info" 2>/dev/null; then
    cat "$info"
    exit 77
fi
port=$(sed -n 's/^port=//p' "$info")
log=$(mktemp "${TMPDIR:-/tmp}/pop3_load-smoke.XXXXXX")
"$bin/dodarar" --listen 127.0.0.1:0 --server "127.0.0.1:$port" >"$log" 2>&1 &
pid=$!
stop() {
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$log"
}
trap stop EXIT
listen=""
for _ in $(seq 1 100); do
    listen=$(sed -n 's/^.*dodarar: listening on [^ ]*:\([0-9]*\), relaying.*/\1/p' "$log" | head -n 1)
    [ -n "$listen" ] && break
    sleep 0.1
done
[ -n "$listen" ] || { cat "$log"; exit 1; }
"$bin/pop3_load" load --server-info "$info" --proxy "127.0.0.1:$listen" --pid "$pid" --clients 5 --messages 1,2,3,4 \
    | tee "$log.out"
grep -q '^row .* errors=0 .* exact=20/20 .* direct_exact=20/20 ' "$log.out"
rm -f "$log.out"
