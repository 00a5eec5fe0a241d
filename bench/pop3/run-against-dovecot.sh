#!/bin/bash
# Runs pop3_bench against the scripted server and against a Dovecot of its
# own whose mailbox holds messages of 1, 10 and 50 MB, then stops Dovecot.
#   bench/pop3/run-against-dovecot.sh BUILD_DIR [benchmark options...]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: $0 BUILD_DIR [benchmark options...]}
shift
build=$(cd "$build" && pwd)
fixture=$build/bench/pop3/dovecot
trap 'bash "$root/tests/system/dovecot/dovecot-fixture.sh" stop "$fixture"' EXIT
VEDA_FIXTURE_BIG_MB="1 10 50" bash "$root/tests/system/dovecot/dovecot-fixture.sh" start "$fixture"
cd "$build/bin"
VEDA_BENCH_DOVECOT=$fixture/server.txt ./pop3_bench "$@"
