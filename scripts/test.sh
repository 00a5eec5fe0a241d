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
    test_jobs=$jobs
    case "$preset" in
        # GCC's TSan runtime cannot cope with high mmap randomisation.
        native-tsan) run="setarch $(uname -m) -R" ;;
        # Every Wine process goes through the one wineserver; past a few at
        # once they only queue there, and socket timings stretch.
        windows) [ "$test_jobs" -gt 6 ] && test_jobs=6 ;;
    esac
    if ! $run ctest --preset "$preset" -j "$test_jobs"; then
        failed="$failed $preset"
    fi
done
if [ -n "$failed" ]; then
    echo "FAILED presets:$failed"
    exit 1
fi
echo "all presets passed"
