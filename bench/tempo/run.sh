#!/usr/bin/env bash
# Tempo: accuracy of the plain estimator and the ranked entry on two held-out
# sets (synthesised tracks; MMA grooves through another soundfont), with the
# model that shipped before the last retraining beside the shipped one and
# the ceiling the selection rules leave; then the cost. Called by
# bench/run.sh after the build. Arguments: [TRACKS] [THREADS].
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
GROOVES="$BUILD/bench/tempo/grooves"
# A commit that holds the previous bpm-v6.json (main before the last retraining).
PREVIOUS_MODEL_REV=5e271eb44e091cf70fcead2f93e40ad5d29d8288
MODEL_PATH=resources/binaries/zelto_key_core/models/bpm-v6.json
/usr/bin/python3 "$ROOT/bench/key/make_groove_set.py" tempo "$GROOVES" --workers 2
before=()
if git -C "$ROOT" show "$PREVIOUS_MODEL_REV:$MODEL_PATH" > "$BUILD/bench/tempo/before-bpm-v6.json" 2>/dev/null; then
  before=(--before "$BUILD/bench/tempo/before-bpm-v6.json")
else
  echo "(previous model not in this clone's history: before figures skipped)"
fi
exec "$BUILD/bench/tempo/tempo" "${1:-240}" "${2:-2}" "${before[@]}" --grooves "$GROOVES/manifest.tsv"
