#!/bin/bash
# The demo that scripts/run.sh runs when it is given no arguments: a POP3
# server of its own with a sample mailbox, a scanner (clamd with the
# project's signatures where clamd is installed, else dodarar's built-in
# one), dodarar in front of the server, and one fetch of the mailbox with
# mpop through dodarar, reported message by message. Then dodarar keeps
# running for a mail client of yours until Ctrl-C, which stops everything
# the demo started and removes its folder.
#
# Everything lives in one fresh folder under the system's temporary folder.
# Settings (environment):
#   VEDA_DEMO_BIN   folder with dodarar and the module (build/native/bin)
#   VEDA_DEMO_PORT  loopback port for the mail client; 0 picks a free one (1110)
#   VEDA_DEMO_SCANNER=builtin  dodarar's built-in scanner even where clamd is
#   VEDA_DEMO_TLS=1 dodarar speaks TLS with dovecot (POP3S, with a CA the
#                   demo makes); the mail client still speaks plain POP3
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${VEDA_DEMO_BIN:-$root/build/native/bin}
listen_port=${VEDA_DEMO_PORT:-1110}
dovecot_fixture=$root/tests/system/dovecot/dovecot-fixture.sh
clamd_fixture=$root/tests/system/clamd/clamd-fixture.sh

# A closed output (a pipe whose reader went away) must not cut the cleanup short.
say() { printf 'demo: %s\n' "$*" 2>/dev/null || true; }

demo=""
dodarar_pid=""
mpop_pid=""
follow_pid=""
dovecot_started=""
clamd_started=""
cleaned=""

# Ends a child of this shell: TERM, then KILL if it is still there after
# the given number of tenths of a second.
stop_child() {
    local pid=$1 tenths=$2
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 "$tenths"); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        say "process $pid did not stop; killing it"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

# Stops what was started, newest first, and removes the folder. Runs once,
# from the signal traps or at exit; a second Ctrl-C does not cut it short.
cleanup() {
    [ -z "$cleaned" ] || return 0
    cleaned=1
    trap '' HUP INT TERM PIPE
    stop_child "$follow_pid" 10
    stop_child "$mpop_pid" 50
    if [ -n "$dodarar_pid" ]; then
        stop_child "$dodarar_pid" 300
        say "dodarar stopped"
        # Its totals, said on the way out after the follower has gone.
        summary_line=$(grep 'dodarar: stopped after ' "$demo/dodarar.log" 2>/dev/null | tail -n 1)
        if [ -n "$summary_line" ]; then
            printf '%s\n' "$summary_line" 2>/dev/null || true
        else
            say "dodarar left no summary line"
        fi
    fi
    if [ -n "$clamd_started" ]; then
        bash "$clamd_fixture" stop "$demo/clamd" >>"$demo/clamd-fixture.log" 2>&1 || say "clamd: stopping failed"
        say "clamd stopped"
    fi
    if [ -n "$dovecot_started" ]; then
        bash "$dovecot_fixture" stop "$demo/dovecot" >>"$demo/dovecot-fixture.log" 2>&1 || say "dovecot: stopping failed"
        say "dovecot stopped"
    fi
    if [ -n "$demo" ] && [ -d "$demo" ]; then
        rm -rf "$demo"
        say "removed $demo"
    fi
}

on_signal() {
    # Before any output: a write to a closed pipe would come back here.
    trap '' HUP INT TERM PIPE
    echo 2>/dev/null || true
    cleanup
    exit 0
}

# Ctrl-C, a closed terminal or output: stop everything and exit 0.
trap on_signal HUP INT TERM PIPE
trap cleanup EXIT

fail() {
    say "$*" >&2
    exit 1
}

# Prints a file to standard error, indented, when something went wrong.
show() {
    [ -f "$1" ] && sed 's/^/    /' "$1" >&2
    return 0
}

[ -x "$bin/dodarar" ] || fail "no dodarar in $bin (build it: scripts/run.sh builds it first)"
command -v mpop >/dev/null || fail "mpop is not installed (scripts/install-deps.sh installs it)"

demo=$(mktemp -d -t veda-demo.XXXXXX)
# The servers' own users (dovecot's, clamd's) must reach their files below.
chmod 711 "$demo"
export TMPDIR=$demo
say "folder $demo"
# Dovecot run by root reads the mailbox and its users as users of its own.
parent=$(dirname "$demo")
while [ "$(id -u)" -eq 0 ] && [ "$parent" != / ]; do
    case $(stat -c %A "$parent") in
    *[xt]) ;;
    *) say "warning: other users cannot pass through $parent, so dovecot cannot read its files; set TMPDIR to another folder" ;;
    esac
    parent=$(dirname "$parent")
done

# ---- The POP3 server with the sample mailbox

# The fixture hands the generator the test string (VEDA_TEST_SIGNATURE).
tls=""
[ "${VEDA_DEMO_TLS:-}" != 1 ] || tls=1
dovecot_started=1
if ! VEDA_FIXTURE_GENERATOR=$root/scripts/demo-messages.awk VEDA_FIXTURE_TLS=$tls \
    bash "$dovecot_fixture" start "$demo/dovecot" >"$demo/dovecot-fixture.log" 2>&1; then
    show "$demo/dovecot-fixture.log"
    fail "the POP3 server (dovecot) could not be started"
fi
server_value() { sed -n "s/^$1=//p" "$demo/dovecot/server.txt"; }
unavailable=$(server_value unavailable)
[ -z "$unavailable" ] || fail "no POP3 server for the demo: $unavailable"
pop_port=$(server_value port)
pop_user=$(server_value user)
pop_password=$(server_value password)
messages=$(server_value messages)
say "dovecot serves the sample mailbox on 127.0.0.1:$pop_port (pid $(cat "$(cat "$demo/dovecot/run-dir")/base/master.pid"))"
server_args=(--server "127.0.0.1:$pop_port")
if [ -n "$tls" ]; then
    tls_port=$(server_value tls_port)
    [ -n "$tls_port" ] || fail "dovecot runs without TLS"
    server_args=(--server "127.0.0.1:$tls_port" --server-tls --server-ca "$(server_value ca)"
        --server-name "$(server_value tls_name)")
    say "TLS between dodarar and dovecot: POP3S on 127.0.0.1:$tls_port, its certificate for $(server_value tls_name) from a CA the demo made ($(server_value ca))"
fi

# ---- The scanner

scanner_args=()
clamd_program=$(command -v clamd 2>/dev/null || true)
[ -n "$clamd_program" ] || [ ! -x /usr/sbin/clamd ] || clamd_program=/usr/sbin/clamd
why_builtin=""
if [ "${VEDA_DEMO_SCANNER:-}" = builtin ]; then
    why_builtin="VEDA_DEMO_SCANNER=builtin asks for it"
elif [ -z "$clamd_program" ]; then
    why_builtin="clamd is not installed"
elif [ ! -f "$clamd_fixture" ]; then
    why_builtin="this checkout has no clamd fixture ($clamd_fixture)"
elif ! "$bin/dodarar" --help 2>&1 | grep -q -- '--clamd'; then
    why_builtin="this dodarar has no --clamd option"
else
    clamd_started=1
    clamd_socket=""
    if bash "$clamd_fixture" start "$demo/clamd" >"$demo/clamd-fixture.log" 2>&1; then
        clamd_socket=$(sed -n 's/^socket=//p' "$demo/clamd/clamd.txt")
    fi
    if [ -n "$clamd_socket" ] && [ -S "$clamd_socket" ]; then
        scanner_args=(--clamd "unix:$clamd_socket")
    else
        why_builtin=$(sed -n 's/^unavailable=//p' "$demo/clamd/clamd.txt" 2>/dev/null || true)
        if [ -z "$why_builtin" ]; then
            show "$demo/clamd-fixture.log"
            why_builtin="clamd could not be started (above)"
        fi
    fi
fi
if [ ${#scanner_args[@]} -gt 0 ]; then
    say "scanner: clamd with the project's signatures only, on $clamd_socket (pid $(cat "$demo/clamd/clamd.pid"))"
else
    say "scanner: dodarar's built-in one, because $why_builtin; it finds the test string only where it stands in the message as sent, not inside an encoded attachment"
fi

# ---- dodarar in front of the server

mkdir -m 0700 "$demo/held"
"$bin/dodarar" --listen "127.0.0.1:$listen_port" "${server_args[@]}" --temp-dir "$demo/held" \
    "${scanner_args[@]}" >"$demo/dodarar.log" 2>&1 &
dodarar_pid=$!
proxy_port=""
for _ in $(seq 1 300); do
    line=$(grep -m1 'listening on 127.0.0.1:[0-9]*,' "$demo/dodarar.log" || true)
    if [ -n "$line" ]; then
        proxy_port=$(printf '%s\n' "$line" | sed 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/')
        break
    fi
    kill -0 "$dodarar_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$proxy_port" ]; then
    show "$demo/dodarar.log"
    fail "dodarar did not start (VEDA_DEMO_PORT=0 lets it take any free port)"
fi
say "dodarar listens on 127.0.0.1:$proxy_port${tls:+ and speaks TLS with dovecot} (pid $dodarar_pid)"

# ---- One fetch with a real client

maildir=$demo/fetched
mkdir -p "$maildir/cur" "$maildir/new" "$maildir/tmp"
rc=$demo/mpoprc
(
    umask 077
    cat >"$rc" <<EOF
defaults
timeout 60
account demo
host 127.0.0.1
port $proxy_port
tls off
auth user
user $pop_user
password $pop_password
delivery maildir $maildir
uidls_file $demo/mpop-uidls
keep on
only_new off
received_header off
EOF
)
say "fetching the mailbox through dodarar with mpop"
mpop -q -C "$rc" demo >"$demo/mpop.log" 2>&1 &
mpop_pid=$!
mpop_exit=0
wait "$mpop_pid" || mpop_exit=$?
mpop_pid=""
if [ "$mpop_exit" -ne 0 ]; then
    show "$demo/mpop.log"
    say "mpop ended with exit code $mpop_exit"
fi

# ---- What arrived, message by message

header_value() { sed -n "/^\$/q; s/^$1: *//p" "$2" | head -n 1; }

# The delivered files in delivery order (mpop numbers them "...Q<n>.").
delivered=()
while IFS= read -r file; do
    delivered+=("$file")
done < <(for file in "$maildir"/new/* "$maildir"/cur/*; do
    [ -f "$file" ] || continue
    n=$(basename "$file" | sed -n 's/.*Q\([0-9][0-9]*\)\..*/\1/p')
    printf '%s %s\n' "${n:-0}" "$file"
done | sort -n | cut -d' ' -f2-)

originals=("$messages"/*.eml)
total=${#originals[@]}
unchanged=0
still_inside=0
replaced=0
other=0
for i in "${!originals[@]}"; do
    original=${originals[$i]}
    subject=$(header_value Subject "$original")
    carries=$(header_value X-Demo-Content "$original")
    outcome="not delivered"
    if [ "$i" -lt ${#delivered[@]} ]; then
        # Keep-alive lines the client received while the message was held.
        awk 'body || $0 != "Comments:  " { body = 1; print }' "${delivered[$i]}" >"$demo/received.eml"
        if cmp -s "$demo/received.eml" "$original"; then
            outcome="delivered unchanged"
            case "$carries" in
            *"test string"*)
                still_inside=$((still_inside + 1))
                if [ ${#scanner_args[@]} -eq 0 ] && [[ $carries == *attachment* ]]; then
                    outcome="$outcome, the test string still inside: the built-in scanner does not decode attachments"
                else
                    outcome="$outcome, the test string still inside: the scanner did not find it"
                fi
                ;;
            esac
        else
            case $(header_value Subject "$demo/received.eml") in
            "[removed]"*)
                outcome="replaced by the removal notice"
                reason=$(sed -n 's/^Reason: *//p' "$demo/received.eml" | head -n 1)
                [ -z "$reason" ] || outcome="$outcome (reason: $reason)"
                ;;
            *) outcome="delivered, but changed on the way" ;;
            esac
        fi
    fi
    case "$outcome" in
    "delivered unchanged"*) unchanged=$((unchanged + 1)) ;;
    "replaced"*) replaced=$((replaced + 1)) ;;
    *) other=$((other + 1)) ;;
    esac
    say "message $((i + 1)) of $total, \"$subject\" ($carries): $outcome"
done
rm -f "$demo/received.eml"
summary="$unchanged delivered unchanged"
[ "$still_inside" -eq 0 ] || summary="$summary ($still_inside of them with the test string)"
say "fetched: $summary, $replaced replaced by the removal notice, $other otherwise"
scans=$(grep -c 'dodarar: scan ' "$demo/dodarar.log" || true)
say "dodarar scanned $scans message(s); its log: $demo/dodarar.log"

# ---- The proxy stays up for a mail client of yours

say "the proxy keeps running; point a mail client at it:"
say "  POP3 server 127.0.0.1, port $proxy_port, no encryption, user $pop_user, password $pop_password"
[ -z "$tls" ] || say "  (dodarar speaks TLS with dovecot; between your client and dodarar it stays plain)"
say "  (the mailbox stays as it is: fetch it as often as you like)"
if [ ${#scanner_args[@]} -gt 0 ]; then
    say "Ctrl-C stops dodarar, dovecot and clamd and removes $demo"
else
    say "Ctrl-C stops dodarar and dovecot and removes $demo"
fi
say "ready"
# dodarar's lines from here on, as clients come.
tail -n 0 -f "$demo/dodarar.log" &
follow_pid=$!
dodarar_exit=0
wait "$dodarar_pid" || dodarar_exit=$?
dodarar_pid=""
fail "dodarar ended by itself (exit code $dodarar_exit)"
