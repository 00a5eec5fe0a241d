#!/bin/bash
# Runs the pop3_load cases against a Dovecot of its own, each case with a
# dodarar of its own (fresh, so that its peak figures are the case's), and
# prints the tables. Stops Dovecot and every dodarar it started on the way out.
#
#   bench/load/run.sh [CASE...|all]
#
# Cases (default: all but the -fd1024 and wine ones):
#   burst50 burst500 burst2000     N clients connecting in one burst
#   spread50 spread500 spread2000  the same, starts spread over SPREAD_MS (10000)
#   burst2000-fd1024               burst2000 with dodarar under 'ulimit -n 1024'
#   big20                          20 clients RETR a 5 MiB message at once, five times each
#   floor                          RETR of 1, 10, 50 MiB against the floor, also with curl
#   floor-clamd                    the same retrievals scanned by clamd instead of the built-in scanner
#   held50                         50 clients RETR an 8 MiB message held at once (slow scan)
#   held600-fd1024                 600 clients spread over 6 s, each message held 20 s,
#                                  dodarar under 'ulimit -n 1024'
#   wine1000                       1,000 clients in one burst, dodarar.exe under Wine
#   wine1000-spread                the same, starts spread over SPREAD_MS
#   many100-1m many1000-1m         100 / 1,000 clients RETR the 1 MiB message once, all at once
#   many1000-5m                    1,000 clients RETR the 5 MiB message once, all at once
#                                  (each many* case also runs through socat and haproxy in TCP
#                                  mode, where installed: a plain relay's figures beside dodarar's)
#   relays                         not a case: installs socat and haproxy (apt-get) if missing
# Environment: BUILD (build/native), WINE_BUILD (build/windows), MESSAGES
# (the load cases' messages, 1,2,3,4,5,8), SPREAD_MS, REPEAT (floor, 5),
# GREET_MS (how long a client waits for the greeting, 30000).
# Everything goes to BUILD/bench/load/: logs, results.txt.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${BUILD:-$root/build/native}" && pwd)
wine_build=${WINE_BUILD:-$root/build/windows}
messages=${MESSAGES:-1,2,3,4,5,8}
spread_ms=${SPREAD_MS:-10000}
repeat=${REPEAT:-5}
greet_ms=${GREET_MS:-30000}
out=$build/bench/load
fixture=$out/dovecot
tool=$build/bin/pop3_load
mkdir -p "$out"
# The fixture puts the large messages behind its nine small ones, in this order.
big_sizes="1 5 8 10 50"
msg_1mb=10 msg_5mb=11 msg_8mb=12 msg_10mb=13 msg_50mb=14
results=$out/results.txt
: >"$results"

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(burst50 burst500 burst2000 spread50 spread500 spread2000 big20 floor held50)
if [ "${cases[*]}" = all ]; then
    cases=(burst50 burst500 burst2000 burst2000-fd1024 spread50 spread500 spread2000 big20 floor held50 held600-fd1024
           wine1000 wine1000-spread many100-1m many1000-1m many1000-5m)
fi

if [[ " ${cases[*]} " == *" relays "* ]]; then
    missing=()
    command -v socat >/dev/null || missing+=(socat)
    command -v haproxy >/dev/null || missing+=(haproxy)
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
            echo "could not install ${missing[*]}: the relay rows are left out" >&2
    fi
    kept=()
    for case in "${cases[@]}"; do [ "$case" = relays ] || kept+=("$case"); done
    cases=("${kept[@]}")
    [ ${#cases[@]} -gt 0 ] || cases=(many100-1m many1000-1m many1000-5m)
fi

[ -x "$tool" ] || { echo "no $tool: build the native preset first" >&2; exit 1; }

# Dovecot and Wine inherit this; dodarar gets it too unless a case says otherwise.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

dodarar_pid=""
stop_dodarar() {
    [ -n "$dodarar_pid" ] || return 0
    kill -INT "$dodarar_pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
        kill -0 "$dodarar_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$dodarar_pid" 2>/dev/null; then
        echo "dodarar (pid $dodarar_pid) did not stop; killing it" >&2
        kill -KILL "$dodarar_pid" 2>/dev/null || true
    fi
    wait "$dodarar_pid" 2>/dev/null || true
    dodarar_pid=""
}
clamd_dir=$out/clamd
clamd_started=""
relay_pid=""
stop_relay() {
    [ -n "$relay_pid" ] || return 0
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
}
cleanup() {
    stop_relay
    stop_dodarar
    [ -z "$clamd_started" ] || bash "$root/tests/system/clamd/clamd-fixture.sh" stop "$clamd_dir"
    bash "$root/tests/system/dovecot/dovecot-fixture.sh" stop "$fixture"
}
trap cleanup EXIT

# start_dodarar NAME FD_LIMIT|- native|wine [dodarar options...]: sets
# dodarar_pid, dodarar_port and dodarar_log.
start_dodarar() {
    local name=$1 nofile=$2 how=$3
    shift 3
    dodarar_log=$out/$name.dodarar.log
    local program=$build/bin/dodarar
    local -a command=("$program")
    if [ "$how" = wine ]; then
        program=$wine_build/bin/dodarar.exe
        local loader=/usr/lib/wine/wine64
        [ -x "$loader" ] || loader=$(command -v wine64)
        export WINEPREFIX=${WINEPREFIX:-$wine_build/wineprefix} WINEDEBUG=${WINEDEBUG:--all}
        command=("$loader" "$program")
    fi
    [ -e "$program" ] || { echo "no $program" >&2; return 1; }
    (
        [ "$nofile" = - ] || ulimit -n "$nofile"
        # The load's clients all come from loopback and hold many messages at
        # once: no cap per address or on the held bytes, unless asked.
        exec "${command[@]}" --listen 127.0.0.1:0 --server "127.0.0.1:$server_port" \
            --max-per-client 0 --max-held-mib 0 "$@"
    ) >"$dodarar_log" 2>&1 &
    dodarar_pid=$!
    dodarar_port=""
    for _ in $(seq 1 300); do
        dodarar_port=$(sed -n 's/^.*dodarar: listening on [^ ]*:\([0-9]*\), relaying.*/\1/p' "$dodarar_log" | head -n 1)
        [ -n "$dodarar_port" ] && return 0
        kill -0 "$dodarar_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "dodarar did not start:" >&2
    cat "$dodarar_log" >&2
    return 1
}

# One of the machine's TCP counters (all listeners: on a machine that runs
# nothing else, dodarar's): ListenOverflows counts connections dropped
# because a listen queue was full, SyncookiesSent the handshakes answered
# with a cookie because the queue of half-open ones was full.
tcp_counter() {
    awk -v name="$1" '/^TcpExt:/ { if (!seen) { split($0, key); seen = 1 } else { split($0, value)
        for (i in key) if (key[i] == name) print value[i] } }' /proc/net/netstat
}

# run_case NAME FD_LIMIT native|wine "dodarar options" pop3_load arguments...
run_case() {
    local name=$1 nofile=$2 how=$3 options=$4
    shift 4
    echo "== $name"
    # shellcheck disable=SC2086
    start_dodarar "$name" "$nofile" "$how" $options
    local overflows cookies
    overflows=$(tcp_counter ListenOverflows)
    cookies=$(tcp_counter SyncookiesSent)
    "$tool" "$@" --label "$name" --server-info "$fixture/server.txt" --proxy "127.0.0.1:$dodarar_port" \
        --pid "$dodarar_pid" | tee "$out/$name.txt"
    overflows=$(($(tcp_counter ListenOverflows) - overflows))
    cookies=$(($(tcp_counter SyncookiesSent) - cookies))
    echo "   meanwhile on this machine: $overflows listen queue overflow(s), $cookies SYN cookie(s) sent"
    stop_dodarar
    if grep -q '^row ' "$out/$name.txt"; then
        echo "$(grep '^row ' "$out/$name.txt") listen_overflows=$overflows syncookies_sent=$cookies" >>"$results"
    else
        echo "row case=$name failed=yes" >>"$results"
    fi
    grep -c 'dodarar: error report' "$dodarar_log" | sed "s/^/   dodarar error reports: /"
}

# A loopback port no socket uses now, below the system's range for
# outgoing connections (which the load's own clients fill).
free_port() {
    local port low
    low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
    for _ in $(seq 1 100); do
        port=$((10000 + RANDOM % (low - 10000)))
        ss -Htan "sport = :$port" 2>/dev/null | grep -q . || { echo "$port"; return 0; }
    done
    return 1
}

# run_relay NAME socat|haproxy pop3_load arguments...: the same load through a
# plain TCP relay, its row in the results beside dodarar's. Skipped when the
# relay is not installed.
run_relay() {
    local name=$1 relay=$2
    shift 2
    command -v "$relay" >/dev/null || { echo "== $name: no $relay here, skipped (bench/load/run.sh relays installs it)"; return 0; }
    echo "== $name"
    local port log=$out/$name.relay.log listening="" attempt
    local -a pid_args=()
    # A port taken between the look and the bind: another one.
    for attempt in 1 2 3; do
        port=$(free_port) || { echo "no free port for $relay" >&2; return 1; }
        case $relay in
        socat)
            # One process per connection: its processor time is not sampled.
            socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,backlog=4096" "TCP:127.0.0.1:$server_port" >"$log" 2>&1 &
            relay_pid=$! ;;
        haproxy)
            cat >"$out/haproxy.cfg" <<CFG
global
    maxconn 9000
defaults
    mode tcp
    timeout connect 30s
    timeout client 120s
    timeout server 120s
listen pop3
    bind 127.0.0.1:$port
    maxconn 9000
    backlog 4096
    server dovecot 127.0.0.1:$server_port
CFG
            haproxy -db -f "$out/haproxy.cfg" >"$log" 2>&1 &
            relay_pid=$!
            pid_args=(--pid "$relay_pid") ;;
        esac
        for _ in $(seq 1 100); do
            ss -Hltn "sport = :$port" 2>/dev/null | grep -q . && { listening=yes; break; }
            kill -0 "$relay_pid" 2>/dev/null || break
            sleep 0.1
    done
    [ -n "$listening" ] && break
    stop_relay
    done
    if [ -z "$listening" ]; then
        echo "$relay did not start:" >&2
        cat "$log" >&2
        stop_relay
        echo "row case=$name failed=yes" >>"$results"
        return 0
    fi
    "$tool" "$@" --label "$name" --server-info "$fixture/server.txt" --proxy "127.0.0.1:$port" "${pid_args[@]}" |
        tee "$out/$name.txt"
    stop_relay
    if grep -q '^row ' "$out/$name.txt"; then
        grep '^row ' "$out/$name.txt" >>"$results"
    else
        echo "row case=$name failed=yes" >>"$results"
    fi
}

# run_many NAME pop3_load arguments...: dodarar, then the plain relays.
run_many() {
    local name=$1
    shift
    run_case "$name" - native "" "$@"
    run_relay "$name-socat" socat "$@"
    run_relay "$name-haproxy" haproxy "$@"
}

VEDA_FIXTURE_CLIENTS=2100 VEDA_FIXTURE_BIG_MB="$big_sizes" \
    bash "$root/tests/system/dovecot/dovecot-fixture.sh" start "$fixture"
if grep -q '^unavailable=' "$fixture/server.txt"; then
    cat "$fixture/server.txt" >&2
    exit 1
fi
server_port=$(sed -n 's/^port=//p' "$fixture/server.txt")
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

for case in "${cases[@]}"; do
    case $case in
    burst50 | burst500 | burst2000)
        run_case "$case" - native "" load --clients "${case#burst}" --messages "$messages" --greet-ms "$greet_ms" ;;
    spread50 | spread500 | spread2000)
        run_case "$case" - native "" load --clients "${case#spread}" --spread-ms "$spread_ms" --messages "$messages" \
            --greet-ms "$greet_ms" ;;
    burst2000-fd1024)
        run_case "$case" 1024 native "" load --clients 2000 --messages "$messages" --greet-ms "$greet_ms" ;;
    big20)
        # Each client five times in a row, so that the run is long enough to measure.
        run_case "$case" - native "" load --clients 20 --messages "$msg_5mb,$msg_5mb,$msg_5mb,$msg_5mb,$msg_5mb" ;;
    floor)
        # Room to hold and scan the 50 MiB message.
        curl_args=()
        command -v curl >/dev/null && curl_args=(--curl "$(command -v curl)")
        run_case "$case" - native "--limit-kib 65536" floor --messages "$msg_1mb,$msg_10mb,$msg_50mb" --repeat "$repeat" \
            --dodarar-log "$out/floor.dodarar.log" "${curl_args[@]}" ;;
    floor-clamd)
        # The same retrievals scanned by clamd (the project's signatures only).
        bash "$root/tests/system/clamd/clamd-fixture.sh" start "$clamd_dir"
        clamd_started=yes
        clamd_socket=$(sed -n 's/^socket=//p' "$clamd_dir/clamd.txt")
        run_case "$case" - native "--limit-kib 65536 --clamd unix:$clamd_socket" floor \
            --messages "$msg_1mb,$msg_10mb,$msg_50mb" --repeat "$repeat" --dodarar-log "$out/floor-clamd.dodarar.log" ;;
    held50)
        # A scan of 5 s holds every message until all 50 have arrived.
        run_case "$case" - native "--scan-delay-ms 5000" load --clients 50 --messages "$msg_8mb" ;;
    held600-fd1024)
        # Arrivals the listen queue can take, connections that stay open.
        run_case "$case" 1024 native "--scan-delay-ms 20000" load --clients 600 --spread-ms 6000 --messages 1 \
            --greet-ms "$greet_ms" ;;
    wine1000)
        run_case "$case" - wine "" load --clients 1000 --messages "$messages" --greet-ms "$greet_ms" ;;
    wine1000-spread)
        run_case "$case" - wine "" load --clients 1000 --spread-ms "$spread_ms" --messages "$messages" \
            --greet-ms "$greet_ms" ;;
    many100-1m)
        run_many "$case" load --clients 100 --messages "$msg_1mb" --greet-ms "$greet_ms" ;;
    many1000-1m)
        run_many "$case" load --clients 1000 --messages "$msg_1mb" --greet-ms "$greet_ms" ;;
    many1000-5m)
        run_many "$case" load --clients 1000 --messages "$msg_5mb" --greet-ms "$greet_ms" ;;
    *)
        echo "unknown case $case" >&2
        exit 2 ;;
    esac
done

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

# The tables, from the summary lines.
table() {
    awk -v want="$1" -v columns="$2" '
        BEGIN { n = split(columns, col, " ") }
        $1 == "row" {
            delete v
            for (i = 2; i <= NF; i++) { eq = index($i, "="); v[substr($i, 1, eq - 1)] = substr($i, eq + 1) }
            if ((want == "floor") != ("message" in v) && !("failed" in v)) next
            line = ""
            for (i = 1; i <= n; i++) line = line sprintf("%s%s", i > 1 ? " " : "", (col[i] in v) ? v[col[i]] : "-")
            rows[++count] = line
        }
        END {
            if (!count) exit
            header = ""
            for (i = 1; i <= n; i++) header = header (i > 1 ? " " : "") col[i]
            print header
            for (i = 1; i <= count; i++) print rows[i]
        }' "$results" | column -t
}
echo
echo "load (MiB/s aggregate; dodarar's figures from /proc; cpu per MiB delivered)"
table load "case clients spread_ms errors connect never_greeted reset stalled refused mismatch listen_overflows syncookies_sent exact wall_s through_mibs direct_mibs ratio comments held_at_once idle_rss_mib peak_rss_mib rss_above_idle_mib anon_above_idle_mib file_above_idle_mib held_rss_above_idle_mib held_anon_above_idle_mib held_file_above_idle_mib peak_threads peak_fds fd_limit cpu_s_per_mib user_s_per_mib"
echo
echo "RETR floor (medians in ms; floor = direct + dodarar's logged scan + the client from memory; ratio = through dodarar / floor)"
table floor "case message mib direct_ms through_ms logged_scan_ms scan_ms client_ms floor_ms ratio best_ratio ratio_direct curl_direct_ms curl_through_ms curl_client_ms curl_ratio"
