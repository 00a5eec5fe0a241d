#!/bin/sh
# install-test.sh BUILD_DIR CMAKE
set -u
build=$1
cmake=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dodarar-install.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/usr
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log"; fail "cmake --install"; }
unit=$prefix/lib/systemd/system/dodarar.service
conf=$prefix/etc/dodarar/dodarar.conf
for file in "$prefix/bin/dodarar" "$prefix/lib/dodarar/dodarar" "$prefix/lib/dodarar/libVedaDiz3.so" \
    "$prefix/lib/dodarar/libRiZizOru.so" "$unit" "$conf" "$prefix/share/doc/dodarar/README.md" \
    "$prefix/lib/sysusers.d/dodarar.conf"; do
    [ -e "$file" ] || fail "not installed: $file"
done

# The unit starts the installed program with the installed configuration.
grep -qx "ExecStart=$prefix/lib/dodarar/dodarar --config $conf" "$unit" ||
    fail "ExecStart is not this install's: $(grep ExecStart "$unit")"
for line in User=dodarar NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes \
    "ReadWritePaths=/var/lib/dodarar/held /var/lib/dodarar/quarantine"; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# ... as the user sysusers.d makes, and names the folder the configuration
# holds mail in.
grep -q "^u dodarar " "$prefix/lib/sysusers.d/dodarar.conf" || fail "sysusers.d makes no user dodarar"
grep -qx "temp-dir = /var/lib/dodarar/held" "$conf" || fail "the configuration holds mail elsewhere"
grep -qx "quarantine = /var/lib/dodarar/quarantine" "$conf" || fail "the configuration keeps infected mail elsewhere"

# Every line of the example configuration is one dodarar takes: a wrong
# one would end it with 2 before it tries the module.
mkdir -m 0700 "$scratch/kept"
"$prefix/bin/dodarar" --config "$conf" --listen 127.0.0.1:0 --server 127.0.0.1:9 --temp-dir "$scratch" \
    --quarantine "$scratch/kept" --module "$scratch/no-such-module.so" >"$scratch/run.log" 2>&1
status=$?
[ "$status" -eq 1 ] && grep -q "cannot load the module $scratch/no-such-module.so" "$scratch/run.log" ||
    { cat "$scratch/run.log"; fail "the installed dodarar with the example configuration ended with $status"; }

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed: the unit is not verified"
    exit 77
fi
systemd-analyze verify --man=no "$unit" >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log"; fail "systemd-analyze verify"; }
# It says what it finds wrong on standard error, also when it exits 0.
[ -s "$scratch/verify.log" ] && { cat "$scratch/verify.log"; fail "systemd-analyze verify warned"; }
echo "installed into $prefix, unit verified"
exit 0
