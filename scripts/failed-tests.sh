#!/usr/bin/env bash
# Says which tests the last ctest run in BUILD_DIR failed: the end of the output of the first few,
# then every name, so that the end of a long CI log says what failed and how:
#   scripts/failed-tests.sh BUILD_DIR [LINES]
set -euo pipefail
dir="${1:?usage: scripts/failed-tests.sh BUILD_DIR [LINES]}"
lines="${2:-30}"
shown=3
failed="$dir/Testing/Temporary/LastTestsFailed.log"
log="$dir/Testing/Temporary/LastTest.log"
if [ ! -s "$failed" ]; then
  echo "no failed test recorded in $dir (the configure or the build failed?)"
  exit 0
fi
head -n "$shown" "$failed" | while IFS=: read -r _ name; do
  echo "--- $name: the end of its output"
  awk -v name="$name" '
    /^[0-9]+\/[0-9]+ Testing: / { inside = substr($0, index($0, "Testing: ") + 9) == name; out = 0; next }
    inside && /^Output:$/ { getline; out = 1; next }
    inside && /^<end of output>$/ { out = 0; next }
    out { print }' "$log" | tail -n "$lines"
done
echo "--- $(wc -l < "$failed") test(s) failed in $dir:"
head -n 20 "$failed" | sed 's/^[0-9]*:/  /'
[ "$(wc -l < "$failed")" -le 20 ] || echo "  ..."
