#!/bin/sh
# Installs the Debian packages the build and the tests need, if missing.
set -eu
packages="cmake ninja-build g++ clang googletest libbenchmark-dev
g++-mingw-w64-x86-64-posix wine64 dovecot-core dovecot-pop3d mpop curl"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
