#!/usr/bin/env bash
# Runs one libFuzzer target of fuzz/ for SECONDS (default 60) on its seed corpus, built with the
# fuzz preset: scripts/fuzz.sh reg_file|com_ioctl|serve_options [SECONDS]. New inputs go to
# build-fuzz/corpus/TARGET, never into the seeds. A crash fails the run and its input is printed
# (base64 and a hex dump) so that a log is enough to reproduce it: save it under
# fuzz/corpus/TARGET/ once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}"
seconds="${2:-60}"
[ -d "fuzz/corpus/$target" ] || { echo "fuzz.sh: no target '$target' (fuzz/corpus/$target missing)" >&2; exit 2; }
scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
binary="build-fuzz/bin/fuzz_$target"
corpus="build-fuzz/corpus/$target"
artifacts="build-fuzz/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
rm -f "$artifacts"/*
extra=()
[ -f "fuzz/$target.dict" ] && extra+=("-dict=fuzz/$target.dict")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
"$binary" "$corpus" "fuzz/corpus/$target" -max_total_time="$seconds" -max_len=8192 -timeout=60 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" || status=$?
# crash-, leak-, timeout- and oom- files are faults; a slow-unit file only names an input that
# took long (on a loaded machine most often), and is listed.
for crash in "$artifacts"/*; do
  [ -f "$crash" ] || continue
  case "$(basename "$crash")" in
    slow-unit-*) echo "=== fuzz $target: slow input $(basename "$crash") (not a fault)"; continue ;;
  esac
  echo "=== fuzz $target: reproducer $(basename "$crash") ($(stat -c %s "$crash") bytes), base64:"
  base64 -w 76 "$crash"
  echo "=== hex:"
  od -A x -t x1z -v "$crash" | head -n 64
  echo "=== run it again: $binary $crash"
  status=1
done
exit $status
