#!/usr/bin/env bash
# Set commands and exports at scale, through the engine program end to end
# (process start, reading the request, the work, the answer line):
#   build of 2,000 tracks (target < 1.5 s), export of a 2,000-track set in
#   each file format (target < 200 ms each), dedup of 20,000 tracks
#   (target < 2 s); then the same exports timed inside one process.
# Run with: bash bench/run.sh exports
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
CLI="$BUILD/engine/cli/zelto_cli"
BENCH="$BUILD/bench/exports/exports_bench"
DATA="$(mktemp -d "${TMPDIR:-/tmp}/zelto-bench-exports-XXXXXX")"
trap 'rm -rf "$DATA"' EXIT
"$BENCH" make "$DATA"
export HOME="$DATA/music"  # the Serato crate folder lies on the tracks' volume
mkdir -p "$HOME/Documents/VirtualDJ" && : > "$HOME/Documents/VirtualDJ/database.xml"

# best of three wall times, in ms, of one engine run
timed() {
  local best=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s%N)
    "$CLI" "$@" > "$DATA/answer" 2> "$DATA/err" || { cat "$DATA/err" >&2; exit 1; }
    t1=$(date +%s%N)
    local ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

echo "engine program end to end (best of 3):"
printf "  build, 2,000 tracks            %6d ms  (target < 1500 ms)\n" "$(timed build --data "$DATA/tracks-2000.json" --mode full)"
grep -q '"total": 2000\|"total": [0-9]' "$DATA/answer" || { echo "build gave no set" >&2; exit 1; }
mkdir -p "$DATA/out"
for format in m3u8 rekordbox serato djay virtualdj; do
  printf "  export %-10s 2,000 tracks %6d ms  (target < 200 ms)\n" "$format" \
    "$(timed export --data "$DATA/tracks-2000.json" --format "$format" --name "Bench $format" --folder "$DATA/out")"
  grep -q '"success": true' "$DATA/answer" || { cat "$DATA/answer" >&2; exit 1; }
done
printf "  dedup, 20,000 tracks           %6d ms  (target < 2000 ms)\n" "$(timed dedup --data "$DATA/tracks-20000.json")"
grep -q '"removed": [1-9]' "$DATA/answer" || { echo "dedup removed nothing" >&2; exit 1; }
"$BENCH" time "$DATA"
