#!/usr/bin/env bash
# Builds one variant (default, asan, tsan, or armhf: 32-bit ARM under qemu-user) and runs the
# whole test suite on it.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/install-deps.sh "$preset"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
# A list of failures left by an earlier run would be taken for this run's.
build="build"
[ "$preset" = default ] || build="build-$preset"
rm -f "$build/Testing/Temporary/LastTestsFailed.log"
ctest --preset "$preset" -j "$jobs"
