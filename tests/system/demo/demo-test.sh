#!/bin/bash
# scripts/run.sh with no arguments, as a user runs it, against this build:
# waits for the demo's report of the fetch, checks the outcome of every
# message and that the proxy still answers, then ends the demo with SIGINT
# and checks that it exits 0 and leaves no process and no file behind.
#
#   demo-test.sh SOURCE_DIR BIN_DIR
#
# The cases: SIGINT to the script alone (kill), and to its whole process
# group, as Ctrl-C in a terminal sends it; the built-in scanner asked for
# where clamd is there; and, when the test runs as root, the demo run by a
# user without privileges (nobody); and TLS between dodarar and the demo's
# Dovecot (VEDA_DEMO_TLS=1). Exits 77 (skip)
# where the demo cannot run: no Dovecot or no mpop.
set -u

src=$1
bin=$2
ready_timeout=240
exit_timeout=120

if ! command -v mpop >/dev/null; then
    echo "mpop is not installed: skipped"
    exit 77
fi
if ! command -v dovecot >/dev/null && [ ! -x /usr/sbin/dovecot ]; then
    echo "dovecot is not installed: skipped"
    exit 77
fi

# clamd is used where everything it needs is there.
clamd_expected=""
if { command -v clamd >/dev/null || [ -x /usr/sbin/clamd ]; } &&
    [ -f "$src/tests/system/clamd/clamd-fixture.sh" ] &&
    "$bin/dodarar" --help 2>&1 | grep -q -- '--clamd'; then
    clamd_expected=1
fi

failures=0
fail() {
    echo "FAIL ($case_name): $*"
    failures=$((failures + 1))
}

# The ids of processes that run in, hold a file in, or name the folder (in
# two programs, not one per process: machines can be busy).
processes_in() {
    local dir=$1
    {
        find /proc/[0-9]*/cwd /proc/[0-9]*/fd/ -maxdepth 1 \( -lname "$dir" -o -lname "$dir/*" \) 2>/dev/null
        grep -lsF -- "$dir" /proc/[0-9]*/cmdline
    } | sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -u | grep -vx "$$"
}

# True once the child has exited (a zombie until it is waited for).
ended() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
    case "$state" in Z*) return 0 ;; esac
    return 1
}

# Jobs in process groups of their own, so that the group can be signalled
# and SIGINT reaches the script (a background job would ignore it).
set -m

cases="script group script-tls"
[ -z "$clamd_expected" ] || cases="$cases script-builtin"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ "$(id -u)" -eq 0 ]; then
    if "${nobody[@]}" test -r "$src/scripts/demo.sh" -a -x "$bin/dodarar" 2>/dev/null; then
        cases="$cases script-as-nobody"
    else
        echo "nobody cannot read $src or run $bin/dodarar: the demo is not run without privileges"
    fi
fi

for case_name in $cases; do
    signal_to=$case_name
    as=()
    scanner=""
    tls=""
    work=$(mktemp -d /tmp/veda-demo-test.XXXXXX)
    mkdir "$work/tmp"
    # Dovecot's own users read the demo's files: they must get through.
    chmod 711 "$work" "$work/tmp"
    if [ "$case_name" = script-as-nobody ]; then
        signal_to=script
        as=("${nobody[@]}")
        chown 65534:65534 "$work/tmp"
    elif [ "$case_name" = script-builtin ]; then
        signal_to=script
        scanner=builtin
    elif [ "$case_name" = script-tls ]; then
        signal_to=script
        tls=1
    fi
    out=$work/out
    "${as[@]}" env TMPDIR="$work/tmp" VEDA_RUN_NO_BUILD=1 VEDA_DEMO_BIN="$bin" VEDA_DEMO_PORT=0 VEDA_DEMO_SCANNER="$scanner" VEDA_DEMO_TLS="$tls" \
        "$src/scripts/run.sh" >"$out" 2>&1 </dev/null &
    pid=$!

    deadline=$((SECONDS + ready_timeout))
    until grep -q '^demo: ready$' "$out" || ended "$pid" || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
    if ! grep -q '^demo: ready$' "$out"; then
        fail "the demo did not get ready"
        sed 's/^/    /' "$out"
        kill -TERM "$pid" 2>/dev/null
        wait "$pid"
        rm -rf "$work"
        continue
    fi

    folder=$(sed -n 's/^demo: folder //p' "$out")
    case "$folder" in "$work/tmp/"*) ;; *) fail "the demo's folder '$folder' is not in the system's temporary folder" ;; esac
    [ -d "$folder" ] || fail "no folder $folder while the demo runs"
    dodarar_pid=$(sed -n 's/^demo: dodarar listens on .* (pid \([0-9]*\))$/\1/p' "$out")
    dovecot_pid=$(sed -n 's/^demo: dovecot serves .* (pid \([0-9]*\))$/\1/p' "$out")
    clamd_pid=$(sed -n 's/^demo: scanner: clamd .* (pid \([0-9]*\))$/\1/p' "$out")
    [ -n "$dodarar_pid" ] && kill -0 "$dodarar_pid" 2>/dev/null || fail "no running dodarar named"
    [ -n "$dovecot_pid" ] && kill -0 "$dovecot_pid" 2>/dev/null || fail "no running dovecot named"
    running=$(processes_in "$work" | wc -l)
    [ "$running" -ge 2 ] || fail "only $running process(es) of the demo found while it runs"

    if [ -n "$tls" ]; then
        grep -q '^demo: TLS between dodarar and dovecot: POP3S on 127.0.0.1:' "$out" || fail "the demo does not say it runs TLS"
        grep -q '^demo: dodarar listens on .* and speaks TLS with dovecot (pid ' "$out" || fail "dodarar is not said to speak TLS"
        grep -q "^\([^ ]* \)\{0,1\}dodarar: connection 1 from .*: TLS with 127.0.0.1:[0-9]* (TLSv1\.[23] .*), certificate valid for localhost$" \
            "$folder/dodarar.log" || fail "dodarar did not fetch over TLS: $(cat "$folder/dodarar.log")"
    else
        grep -q 'TLS' "$out" && fail "TLS mentioned without VEDA_DEMO_TLS"
    fi
    if [ -n "$clamd_expected" ] && [ -z "$scanner" ]; then
        grep -q '^demo: scanner: clamd ' "$out" || fail "clamd is there but the demo did not use it"
    else
        grep -q "^demo: scanner: dodarar's built-in one" "$out" || fail "the demo names no scanner"
    fi
    with_clamd=""
    if grep -q '^demo: scanner: clamd ' "$out"; then
        with_clamd=1
        [ -n "$clamd_pid" ] && kill -0 "$clamd_pid" 2>/dev/null || fail "no running clamd named"
    fi

    # Every message once, in order, with the outcome its content calls for.
    lines=$(grep '^demo: message [0-9]* of [0-9]*, ' "$out")
    total=$(printf '%s\n' "$lines" | sed -n '1s/^demo: message [0-9]* of \([0-9]*\),.*/\1/p')
    [ "${total:-0}" -ge 5 ] || fail "fewer than 5 messages reported"
    [ "$(printf '%s\n' "$lines" | wc -l)" -eq "${total:-0}" ] || fail "not one line per message"
    seen_clean=0 seen_attachment=0 seen_plain=0
    n=0
    while IFS= read -r line; do
        n=$((n + 1))
        case "$line" in "demo: message $n of $total, "*) ;; *) fail "message $n is not listed in its place: $line" ;; esac
        carries=$(printf '%s\n' "$line" | sed 's/^[^"]*"[^"]*" (\([^)]*\)): .*/\1/')
        outcome=${line##*): }
        case "$carries" in
        clean*)
            expected="delivered unchanged"
            seen_clean=$((seen_clean + 1))
            ;;
        "test string as plain text")
            expected="replaced by the removal notice"
            seen_plain=$((seen_plain + 1))
            ;;
        "test string in a base64 attachment")
            if [ -n "$with_clamd" ]; then
                expected="replaced by the removal notice"
            else
                expected="delivered unchanged, the test string still inside: the built-in scanner does not decode attachments"
            fi
            seen_attachment=$((seen_attachment + 1))
            ;;
        *) expected="(a known content)" ;;
        esac
        # A notice names its reason behind the outcome.
        [ "$outcome" = "$expected" ] || [ "${outcome%% (reason: *)}" = "$expected" ] || fail "message $n ($carries): '$outcome', expected '$expected'"
    done <<<"$lines"
    [ $seen_clean -ge 2 ] && [ $seen_plain -eq 1 ] && [ $seen_attachment -eq 1 ] ||
        fail "the mailbox should hold clean messages and the test string once raw and once in an attachment"

    # The proxy keeps running for a mail client: it relays the greeting.
    port=$(sed -n 's/^demo:   POP3 server 127\.0\.0\.1, port \([0-9]*\),.*/\1/p' "$out")
    greeting=""
    if [ -n "$port" ] && exec 3<>"/dev/tcp/127.0.0.1/$port"; then
        IFS= read -r -t 30 greeting <&3
        printf 'QUIT\r\n' >&3
        exec 3<&- 3>&-
    fi
    case "$greeting" in "+OK"*) ;; *) fail "no greeting through the proxy on port '$port': '$greeting'" ;; esac

    if [ "$signal_to" = group ]; then
        kill -INT -- "-$pid"
    else
        kill -INT "$pid"
    fi
    deadline=$((SECONDS + exit_timeout))
    until ended "$pid" || [ $SECONDS -ge $deadline ]; do sleep 0.2; done
    if ended "$pid"; then
        wait "$pid"
        code=$?
        [ "$code" -eq 0 ] || fail "the demo exited with $code after SIGINT"
    else
        fail "the demo still runs ${exit_timeout}s after SIGINT"
        kill -KILL -- "-$pid" 2>/dev/null
        wait "$pid"
    fi

    for p in $dodarar_pid $dovecot_pid $clamd_pid; do
        if kill -0 "$p" 2>/dev/null; then fail "process $p still runs: $(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")"; fi
    done
    left=$(processes_in "$work")
    for p in $left; do
        fail "process $p of the demo still runs: $(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")"
        kill -KILL "$p" 2>/dev/null
    done
    [ ! -e "$folder" ] || fail "the folder $folder is still there"
    [ -z "$(ls -A "$work/tmp")" ] || fail "left in the temporary folder: $(ls -A "$work/tmp")"
    grep -q '^demo: removed ' "$out" || fail "the demo did not say it removed its folder"
    # dodarar's totals, behind the time it said them, after it stopped.
    sed -n '/^demo: dodarar stopped$/,$p' "$out" |
        grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2} dodarar: stopped after [0-9]+ connection\(s\)' ||
        fail "the demo did not show dodarar's summary line after stopping it"

    echo "---- the demo's output ($case_name)"
    cat "$out"
    rm -rf "$work"
done

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "passed"
