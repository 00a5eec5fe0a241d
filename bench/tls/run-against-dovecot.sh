#!/bin/bash
# Starts a Dovecot of its own with TLS on and a 10 MiB message, runs
# tls_bridge_bench against it, and stops Dovecot.
#   bench/tls/run-against-dovecot.sh BUILD_DIR [ROUNDS]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: $0 BUILD_DIR [ROUNDS]}
rounds=${2:-5}
build=$(cd "$build" && pwd)
fixture=$build/bench/tls/dovecot
trap 'bash "$root/tests/system/dovecot/dovecot-fixture.sh" stop "$fixture"' EXIT
VEDA_FIXTURE_TLS=1 VEDA_FIXTURE_BIG_MB="10" bash "$root/tests/system/dovecot/dovecot-fixture.sh" start "$fixture"
"$build/bin/tls_bridge_bench" "$fixture/server.txt" "$rounds"
