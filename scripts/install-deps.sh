#!/bin/sh
# Installs the Debian packages the build and the tests need, if missing.
# systemd: for systemd-analyze, which checks the service unit.
set -eu
packages="cmake ninja-build g++ clang googletest libbenchmark-dev
g++-mingw-w64-x86-64-posix wine64 dovecot-core dovecot-pop3d mpop clamav-daemon curl systemd
libssl-dev openssl ca-certificates"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

# The tests start a clamd of their own, offline, with the signature file in
# host/signatures/; the packaged clamd and freshclam services are not needed,
# and freshclam must not go looking for databases. Keep the packages' scripts
# from starting any service while they install, unless a policy says already.
policy=/usr/sbin/policy-rc.d
guarded=""
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by install-deps.sh for the time of one install.\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    guarded=yes
    trap '$SUDO rm -f "$policy"' EXIT
fi

$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
if [ -n "$guarded" ]; then
    $SUDO rm -f "$policy"
    trap - EXIT
fi
