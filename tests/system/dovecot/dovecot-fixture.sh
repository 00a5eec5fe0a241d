#!/bin/bash
# Starts and stops a Dovecot POP3 server of the tests' own, never the system's:
#
#   dovecot-fixture.sh start DIR    writes the mailbox and the configuration
#                                   into DIR, starts Dovecot on a free loopback
#                                   port and writes DIR/server.txt
#   dovecot-fixture.sh stop DIR     stops that Dovecot and removes its files
#
# server.txt holds key=value lines the tests read: port, user, password, and
# messages (the folder with a copy of every message in the mailbox, named in
# mailbox order). Where no Dovecot is installed it holds "unavailable=REASON"
# instead, and the tests skip. VEDA_FIXTURE_BIG_MB="1 10 50" adds messages of
# those sizes behind the others (for the benchmarks). VEDA_FIXTURE_CLIENTS=N
# lets N clients be logged in at once (for the load benchmark): one login
# process serves many clients, and as many mail processes may run.
# VEDA_FIXTURE_GENERATOR names another awk program that writes the mailbox
# (the demo's). VEDA_FIXTURE_TLS=1 switches TLS on: the fixture makes a
# private CA and a certificate for localhost and 127.0.0.1 with the openssl
# command, the plain port offers STLS, POP3S listens on a second free port,
# and server.txt adds tls_port, ca (the CA's PEM file) and tls_name.
#
# As root, the mail user is uid 65534 and Dovecot's own users serve it, as in
# an ordinary installation. As any other user, every Dovecot process runs as
# that user and serves its own files (no chroot, no privileges dropped).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
action=${1:-}
dir=${2:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
    echo "usage: $0 start|stop DIR" >&2
    exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
info=$dir/server.txt

# Sockets live in a short folder of their own: a socket path must stay under
# about 100 bytes, and build folders can be deep.
run_dir_file=$dir/run-dir

find_dovecot() {
    for candidate in "${DOVECOT:-}" "$(command -v dovecot 2>/dev/null || true)" /usr/sbin/dovecot /usr/local/sbin/dovecot; do
        if [ -n "$candidate" ] && [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

# The master's process id, if it still runs.
running_master() {
    [ -f "$run_dir_file" ] || return 1
    local pidfile
    pidfile=$(cat "$run_dir_file")/base/master.pid
    [ -f "$pidfile" ] || return 1
    local pid
    pid=$(cat "$pidfile")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    echo "$pid"
}

stop_server() {
    local pid
    if pid=$(running_master); then
        # The master takes its children with it.
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "dovecot (pid $pid) did not stop; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
        fi
    fi
    if [ -f "$run_dir_file" ]; then
        rm -rf "$(cat "$run_dir_file")"
        rm -f "$run_dir_file"
    fi
}

# True when the POP3 greeting arrives on the port.
greets() {
    local greeting=""
    exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
    IFS= read -r -t 5 greeting <&3 || true
    printf 'QUIT\r\n' >&3 || true
    exec 3<&- 3>&-
    case "$greeting" in "+OK"*) return 0 ;; esac
    return 1
}

# A CA of the fixture's own and a server certificate it signs, in DIR/tls.
# The CA's key stays in that folder and dies with the fixture.
make_certificates() {
    local tls=$dir/tls
    rm -rf "$tls"
    mkdir -p "$tls"
    chmod 700 "$tls"
    local curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${curve[@]}" -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 30 \
        -subj "/CN=veda test CA $(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$tls/openssl.log"
    openssl req "${curve[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=localhost" 2>>"$tls/openssl.log"
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$tls/server.ext"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
        -out "$tls/server.pem" -days 30 -extfile "$tls/server.ext" 2>>"$tls/openssl.log"
    # Others may read the CA's certificate (the tests' clients), nothing else.
    chmod 755 "$tls"
    chmod 600 "$tls/ca.key" "$tls/server.key"
    chmod 644 "$tls/ca.pem" "$tls/server.pem"
}

write_config() {
    local port=$1 run=$2 tls_port=${3:-0}
    local ssl="ssl = no"
    if [ "$tls_port" -ne 0 ]; then
        ssl="ssl = yes
ssl_cert = <$dir/tls/server.pem
ssl_key = <$dir/tls/server.key
ssl_min_protocol = TLSv1.2"
    fi
    local clients=${VEDA_FIXTURE_CLIENTS:-}
    local login_chroot="" rootless=""
    if [ "$(id -u)" -ne 0 ]; then
        # Only root can chroot or change users.
        login_chroot="  chroot ="
        rootless="default_internal_user = $(id -un)
default_internal_group = $(id -gn)
default_login_user = $(id -un)
service anvil {
  chroot =
}"
    fi
    cat >"$dir/dovecot.conf" <<EOF
# Written by dovecot-fixture.sh; a server of the tests' own.
instance_name = veda-test-dovecot
base_dir = $run/base
state_dir = $dir/state
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
protocols = pop3
listen = 127.0.0.1
$ssl
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:~/Maildir
# Retrieval leaves the mailbox as it is: the tests run side by side.
pop3_no_flag_updates = yes
mail_max_userip_connections = 1000
default_process_limit = 200
default_client_limit = 2000
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/users
}
service pop3-login {
$login_chroot
  inet_listener pop3 {
    address = 127.0.0.1
    port = $port
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $tls_port
  }
}
$rootless
EOF
    if [ -n "$clients" ]; then
        cat >>"$dir/dovecot.conf" <<EOF
# Room for $clients clients at once.
mail_max_userip_connections = $clients
default_client_limit = $((clients * 2 + 100))
service pop3-login {
  service_count = 0
  process_min_avail = 4
  client_limit = $((clients + 100))
}
service pop3 {
  process_limit = $((clients + 100))
}
service auth {
  client_limit = $((clients * 2 + 100))
}
EOF
    fi
}

write_mailbox() {
    local home=$dir/home
    rm -rf "$home" "$dir/messages"
    mkdir -p "$dir/messages" "$home/Maildir/cur" "$home/Maildir/new" "$home/Maildir/tmp"
    # Put together here so that no file of the project carries it whole.
    local signature='X5O!P%@AP[4\PZX54(P^)7CC)7}$''EICAR-STANDARD-ANTIVIRUS-''TEST-FILE!$H+H*'
    VEDA_TEST_SIGNATURE=$signature VEDA_TEST_SIGNATURE_BASE64=$(printf '%s' "$signature" | base64 -w 0) \
        awk -v out="$dir/messages" -v big="${VEDA_FIXTURE_BIG_MB:-}" -f "${VEDA_FIXTURE_GENERATOR:-$here/make-messages.awk}"
    # In cur/ with fixed times: the mailbox order is the order of the names.
    local n=0 file
    for file in "$dir"/messages/*.eml; do
        n=$((n + 1))
        cp "$file" "$home/Maildir/cur/$((1700000000 + n)).M${n}P1.veda-test:2,"
        touch -d "@$((1700000000 + n))" "$home/Maildir/cur/$((1700000000 + n)).M${n}P1.veda-test:2,"
    done
    chown -R "$mail_uid:$mail_gid" "$home"
    chmod -R go-rwx "$home"
}

start_server() {
    local dovecot
    if ! dovecot=$(find_dovecot); then
        echo "unavailable=Dovecot is not installed (dovecot-core and dovecot-pop3d; scripts/install-deps.sh installs them)" >"$info"
        echo "dovecot not found: the tests that need it will skip" >&2
        return 0
    fi
    stop_server
    rm -f "$info" "$dir/dovecot.log" "$dir/start.log"
    rm -rf "$dir/state"
    mkdir -p "$dir/state"
    chmod 755 "$dir"

    if [ "$(id -u)" -eq 0 ]; then
        mail_uid=65534
        mail_gid=65534
    else
        mail_uid=$(id -u)
        mail_gid=$(id -g)
    fi
    local user=pop password
    password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    write_mailbox
    # The auth process runs as the dovecot user: it reads the users through
    # its group, nobody else can.
    printf '%s:{PLAIN}%s:%s:%s::%s/home::\n' "$user" "$password" "$mail_uid" "$mail_gid" "$dir" >"$dir/users"
    if [ "$(id -u)" -eq 0 ] && getent group dovecot >/dev/null; then
        chgrp dovecot "$dir/users"
    fi
    chmod 640 "$dir/users"

    local tls=""
    if [ "${VEDA_FIXTURE_TLS:-}" = 1 ]; then
        if ! command -v openssl >/dev/null; then
            echo "unavailable=the openssl command is not installed (scripts/install-deps.sh installs it)" >"$info"
            echo "openssl not found: the TLS tests will skip" >&2
            return 0
        fi
        make_certificates
        tls=yes
    fi

    local run
    run=$(mktemp -d "${TMPDIR:-/tmp}/veda-dovecot.XXXXXX")
    chmod 755 "$run"
    echo "$run" >"$run_dir_file"

    # A free port: try random ones until Dovecot can bind one.
    local attempt port tls_port=0
    for attempt in $(seq 1 30); do
        port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        if [ -n "$tls" ]; then
            tls_port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
            [ "$tls_port" -eq "$port" ] && continue
        fi
        write_config "$port" "$run" "$tls_port"
        if "$dovecot" -c "$dir/dovecot.conf" 2>>"$dir/start.log"; then
            for _ in $(seq 1 100); do
                if greets "$port" 2>/dev/null; then
                    {
                        echo "port=$port"
                        echo "user=$user"
                        echo "password=$password"
                        echo "messages=$dir/messages"
                        if [ -n "$tls" ]; then
                            echo "tls_port=$tls_port"
                            echo "ca=$dir/tls/ca.pem"
                            echo "tls_name=localhost"
                        fi
                    } >"$info"
                    echo "dovecot listening on 127.0.0.1:$port${tls:+ (STLS) and POP3S on 127.0.0.1:$tls_port} (attempt $attempt)"
                    return 0
                fi
                sleep 0.1
            done
            echo "dovecot started but does not greet on port $port" >&2
            stop_server
            cat "$dir/dovecot.log" >&2 || true
            return 1
        fi
        # The port was taken (or something else failed: the log says).
        [ -f "$dir/start.log" ] && tail -n 3 "$dir/start.log" >&2
    done
    echo "dovecot could not be started" >&2
    stop_server
    return 1
}

case "$action" in
start) start_server ;;
stop)
    stop_server
    rm -f "$info"
    rm -rf "$dir/tls"
    ;;
*)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
