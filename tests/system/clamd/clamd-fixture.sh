#!/bin/bash
# Starts and stops a clamd of the tests' own, never the system's, offline:
# its only signatures are host/signatures/dodarar-test.ndb.
#
#   clamd-fixture.sh start DIR    writes DIR/clamd.conf, starts clamd on the
#                                 local socket DIR/clamd.sock and on a free
#                                 loopback TCP port, waits until it answers
#                                 PING, and writes DIR/port and DIR/clamd.txt
#   clamd-fixture.sh stop DIR     stops that clamd and removes its socket
#
# A start after a stop in the same DIR takes the same port again if it is free.
# clamd.txt holds key=value lines the tests read: port (TCP on 127.0.0.1)
# and socket (the local socket's path; DIR/clamd.sock unless DIR is too deep
# for a socket path, then a short folder's, with DIR/clamd.sock a link to
# it). Where no clamd is installed it holds "unavailable=REASON" instead,
# and the tests skip. Runs as any user; as root clamd stays root.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
signatures=$(cd "$here/../../../host/signatures" && pwd)/dodarar-test.ndb
action=${1:-}
dir=${2:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
    echo "usage: $0 start|stop DIR" >&2
    exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
info=$dir/clamd.txt
pidfile=$dir/clamd.pid
run_dir_file=$dir/run-dir

find_clamd() {
    for candidate in "${CLAMD:-}" "$(command -v clamd 2>/dev/null || true)" /usr/sbin/clamd /usr/local/sbin/clamd; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

running_pid() {
    [ -f "$pidfile" ] || return 1
    local pid
    pid=$(cat "$pidfile" 2>/dev/null || true)
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    echo "$pid"
}

stop_clamd_process() {
    local pid
    if pid=$(running_pid); then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "clamd (pid $pid) did not stop; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    rm -f "$pidfile"
}

stop_clamd() {
    stop_clamd_process
    rm -f "$dir/clamd.sock" "$dir/port"
    if [ -f "$run_dir_file" ]; then
        rm -rf "$(cat "$run_dir_file")"
        rm -f "$run_dir_file"
    fi
}

# True when clamd answers PING on the TCP port.
pings() {
    local reply=""
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    printf 'zPING\0' >&3 || true
    IFS= read -r -d '' -t 5 reply <&3 || true
    exec 3<&- 3>&-
    [ "$reply" = "PONG" ]
}

write_config() {
    local port=$1 socket=$2
    cat >"$dir/clamd.conf" <<EOF
# Written by clamd-fixture.sh; a clamd of the tests' own.
DatabaseDirectory $dir/db
LocalSocket $socket
FixStaleSocket yes
TCPSocket $port
TCPAddr 127.0.0.1
PidFile $pidfile
Foreground no
LogFile $dir/clamd.log
LogTime yes
LogSyslog no
TemporaryDirectory $dir/tmp
MaxThreads 20
MaxQueue 200
StreamMaxLength 100M
EOF
}

start_clamd() {
    local clamd
    if ! clamd=$(find_clamd); then
        echo "unavailable=clamd is not installed (clamav-daemon; scripts/install-deps.sh installs it)" >"$info"
        echo "clamd not found: the tests that need it will skip" >&2
        return 0
    fi
    stop_clamd
    rm -f "$info" "$dir/clamd.log" "$dir/start.log"
    rm -rf "$dir/db" "$dir/tmp"
    mkdir -p "$dir/db" "$dir/tmp"
    # A folder with our signatures alone: nothing is downloaded, nothing else loaded.
    cp "$signatures" "$dir/db/"

    # A local socket's path must stay under about 100 bytes.
    local socket=$dir/clamd.sock
    if [ ${#socket} -gt 100 ]; then
        local run
        run=$(mktemp -d "${TMPDIR:-/tmp}/veda-clamd.XXXXXX")
        echo "$run" >"$run_dir_file"
        socket=$run/clamd.sock
        ln -sfn "$socket" "$dir/clamd.sock"
    fi

    # A restart takes the port it had before, if it can: clients keep their address.
    local attempt port last=""
    [ -f "$dir/last-port" ] && last=$(cat "$dir/last-port")
    for attempt in $(seq 1 30); do
        if [ "$attempt" -eq 1 ] && [ -n "$last" ]; then
            port=$last
        else
            port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        fi
        write_config "$port" "$socket"
        rm -f "$dir/clamd.log"
        # Its output goes to a file: a daemon holding the caller's pipe
        # would keep a test runner waiting for it.
        if "$clamd" -c "$dir/clamd.conf" </dev/null >>"$dir/start.log" 2>&1; then
            local bound=yes
            for _ in $(seq 1 200); do
                # clamd goes on without its TCP socket when the port is taken.
                if grep -q "Cannot bind" "$dir/clamd.log" 2>/dev/null; then
                    bound=no
                    break
                fi
                if pings "$port" 2>/dev/null && [ -S "$socket" ]; then
                    echo "$port" >"$dir/port"
                    echo "$port" >"$dir/last-port"
                    {
                        echo "port=$port"
                        echo "socket=$socket"
                    } >"$info"
                    echo "clamd listening on 127.0.0.1:$port and $socket (attempt $attempt)"
                    return 0
                fi
                sleep 0.05
            done
            if [ "$bound" = no ]; then
                # It writes its process id once it runs as a daemon.
                for _ in $(seq 1 100); do
                    running_pid >/dev/null && break
                    sleep 0.02
                done
                stop_clamd_process
                echo "port $port is taken; trying another" >&2
                continue
            fi
            echo "clamd started but does not answer PING on port $port" >&2
            stop_clamd
            cat "$dir/clamd.log" >&2 || true
            return 1
        fi
        # The port was taken (or something else failed: the log says).
        tail -n 3 "$dir/start.log" >&2 || true
    done
    echo "clamd could not be started" >&2
    stop_clamd
    return 1
}

case "$action" in
start) start_clamd ;;
stop)
    stop_clamd
    rm -f "$info"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
