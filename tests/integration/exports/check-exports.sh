#!/bin/sh
# Fails unless the library exports exactly the given names and, for a DLL,
# imports nothing but system libraries.
set -eu
library=$1
shift
expected=$(printf '%s\n' "$@" | sort)
case "$library" in
    *.dll)
        dump=$(x86_64-w64-mingw32-objdump -p "$library")
        actual=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
                 sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
        imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
        for dll in $imports; do
            case "$dll" in
                kernel32.dll|msvcrt.dll|ws2_32.dll|shlwapi.dll|advapi32.dll|user32.dll|ntdll.dll) ;;
                *) echo "imports a non-system DLL: $dll"; exit 1 ;;
            esac
        done
        ;;
    *)
        # Every defined dynamic symbol, weak and unique ones included.
        actual=$(nm -D --defined-only "$library" | awk 'NF >= 3 {print $NF}' | sort)
        ;;
esac
if [ "$actual" != "$expected" ]; then
    echo "exports of $library:"; echo "$actual"
    echo "expected:"; echo "$expected"
    exit 1
fi
echo "$library exports exactly: $(echo $actual)"
