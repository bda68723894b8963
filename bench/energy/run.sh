#!/usr/bin/env bash
# Energy benchmark: accuracy of the shipped v6 model on held-out synthesised
# tracks, then CPU time and peak memory of the front door for 5- and
# 15-minute tracks (each in a fresh process).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$HERE/../../build}"
BIN="$BUILD/bench/energy/energy"
PY=/usr/bin/python3
TRACKS="${ENERGY_BENCH_TRACKS:-80}"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

echo "== accuracy: $TRACKS held-out tracks"
status=0
"$PY" "$HERE/heldout.py" tracks "$TRACKS" | "$BIN" --accuracy || status=$?

echo "== performance"
for seconds in 300 900; do
  "$PY" "$HERE/heldout.py" long "$seconds" "$TMP/track.f32"
  "$BIN" --perf "$TMP/track.f32"
  rm -f "$TMP/track.f32"
done
exit "$status"
