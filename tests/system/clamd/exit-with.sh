#!/bin/sh
# A scan command for the tests: exit-with.sh CODE FILE ends with CODE once
# it has seen FILE arrive whole, as one argument (66 when it did not).
[ "$#" -eq 2 ] && [ -f "$2" ] || exit 66
exit "$1"
