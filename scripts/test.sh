#!/bin/sh
# Installs what is missing, builds every preset and runs every test of each:
# native, native-asan, native-tsan, and windows under Wine.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cd "$root"
presets=${PRESETS:-"native native-asan native-tsan windows"}
jobs=$(nproc)
failed=""
for preset in $presets; do
    echo "=== $preset: build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset: test"
    run=""
    case "$preset" in
        # GCC's TSan runtime cannot cope with high mmap randomisation.
        native-tsan) run="setarch $(uname -m) -R" ;;
    esac
    if ! $run ctest --preset "$preset" -j "$jobs"; then
        failed="$failed $preset"
    fi
done
if [ -n "$failed" ]; then
    echo "FAILED presets:$failed"
    exit 1
fi
echo "all presets passed"
