#!/usr/bin/env bash
# Key detection: accuracy of v4 and v6 on the held-out sets (synthesised
# arrangements, two sets of one recipe; MMA grooves through another
# soundfont), the network also as it was before its last retraining, then
# the cost of each on a 5-minute track. Called by bench/run.sh after the build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
DATA="$BUILD/bench/key/data"
# The first set took part in choosing earlier networks (each was kept only if
# not worse there); the second, tracks 96 to 191 of the same seed range, did not.
DATA2="$BUILD/bench/key/data-96"
GROOVES="$BUILD/bench/key/grooves"
# The last commit that shipped the previous key-v6.onnx.
PREVIOUS_MODEL_REV=5afabd58cb15f076f5c48cc9b3501476daba08f4
MODEL_PATH=resources/binaries/zelto_key_core/models/key-v6.onnx
/usr/bin/python3 "$ROOT/bench/key/make_eval_set.py" "$DATA" --workers 2
/usr/bin/python3 "$ROOT/bench/key/make_eval_set.py" "$DATA2" --first 96 --workers 2
/usr/bin/python3 "$ROOT/bench/key/make_groove_set.py" key "$GROOVES" --workers 2

# The same program beside the previous model: an installed layout
# (<program dir>/zelto_key_core/models) takes precedence over the source tree.
BEFORE="$BUILD/bench/key/before"
before=0
rm -rf "$BEFORE"
mkdir -p "$BEFORE/zelto_key_core/models"
if git -C "$ROOT" show "$PREVIOUS_MODEL_REV:$MODEL_PATH" > "$BEFORE/zelto_key_core/models/key-v6.onnx" 2>/dev/null; then
  cp "$BUILD/bench/key/key" "$BEFORE/key"
  before=1
else
  echo "(previous model not in this clone's history: before figures skipped)"
fi

for set in "held-out synthesised set, tracks 96-191:$DATA2" "held-out MMA groove set:$GROOVES" \
    "synthesised set, tracks 0-95 (took part in earlier choices):$DATA"; do
  title="${set%%:*}"
  dir="${set#*:}"
  echo "== Key accuracy ($title) =="
  "$BUILD/bench/key/key" accuracy "$dir/manifest.tsv" --threads 2 --label "v6 after (shipped)" "$@"
  if [ "$before" = 1 ]; then
    echo "before (model of ${PREVIOUS_MODEL_REV:0:10}):"
    "$BEFORE/key" accuracy "$dir/manifest.tsv" --threads 2 --v6-only --label "v6 before" "$@" | grep -A1 -E '^(all tracks|with drums|without drums):' | grep -v '^--$'
  fi
  echo
done

echo "== Key performance =="
"$BUILD/bench/key/key" perf "$DATA/perf_5min.mp3"
