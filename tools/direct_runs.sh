#!/usr/bin/env bash
# Runs every test program of a build (the end-to-end one aside) directly, all its cases in one
# process, shuffled and repeated, as a debugger or an IDE's test runner would. ctest gives each
# case a process of its own, so a case that leans on what an earlier one left behind passes there
# and fails here.
# Usage: tools/direct_runs.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
logs="$build/direct_runs"
rm -rf "$logs"
mkdir -p "$logs"

# The programs ctest runs, from its own list of commands.
mapfile -t programs < <(
  ctest --test-dir "$build" --show-only=json-v1 -LE "e2e_full|e2e_short" |
    python3 -c 'import json, sys
for p in sorted({t["command"][0] for t in json.load(sys.stdin)["tests"] if t.get("command")}):
    print(p)')
[ ${#programs[@]} -gt 0 ] || { echo "direct_runs.sh: no test program in $build" >&2; exit 1; }

export logs
printf '%s\n' "${programs[@]}" |
  xargs -P "$(nproc)" -I{} sh -c '
    name=$(basename "$1")
    timeout 1800 "$1" --gtest_shuffle --gtest_repeat=2 >"$logs/$name.log" 2>&1 ||
      echo "$name $?" >>"$logs/failed"' _ {}

if [ -s "$logs/failed" ]; then
  while read -r name status; do
    log="$logs/$name.log"
    echo "== $name, run directly, exit status $status (log: $log)"
    grep -E "Randomizing tests' orders|^\[  FAILED  \]" "$log" || true
    # Failed cases say enough in their summary lines. A program that crashed, timed out (124) or
    # failed with every case passed (a sanitizer's report at exit) has its last words at the end.
    if [ "$status" != 1 ] || ! grep -q "^\[  FAILED  \]" "$log"; then
      echo "-- end of the log"
      tail -20 "$log"
    fi
  done <"$logs/failed"
  exit 1
fi
echo "${#programs[@]} test programs passed run directly, shuffled and repeated"
