#!/usr/bin/env bash
# Builds tevo-sim and runs it on the built-in default handheld.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target tevo-sim
exec build/bin/tevo-sim "$@"
