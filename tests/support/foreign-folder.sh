#!/bin/sh
# A folder and a file of another local user (nobody, 65534) for the tests of
# what the module refuses to trust: made when the tests run as root, who can
# hand them over; otherwise absent, and the tests that need them skip.
#   foreign-folder.sh make|remove DIR
set -u
what=$1
dir=$2
rm -rf "$dir" "$dir-file"
[ "$what" = make ] || exit 0
[ "$(id -u)" = 0 ] || exit 0
mkdir -m 0700 "$dir" &&
    printf 'another user'"'"'s mail\r\n' >"$dir-file" &&
    chmod 0644 "$dir-file" &&
    chown 65534:65534 "$dir" "$dir-file" ||
    { rm -rf "$dir" "$dir-file"; exit 1; }
