#!/usr/bin/env bash
# Accuracy and cost of the categorical engine on two held-out sets:
#   bash bench/run.sh categorical [--tracks N] [--seconds S] [--grooves N]
# Writes the sets once into the build folder: synthesised tracks (seeds
# 900000 on, never used in training) and human-made grooves of kinds never
# trained on (tools/models/categorical/grooves.py: Latin, swing and jazz,
# hip-hop); then evaluates the shipped model against the exact labels (share
# of tracks answered, tempo and meter on the answered ones) beside the first
# engine on the same tracks, and measures one 5-minute track.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
TRACKS=120
SECONDS_PER_TRACK=45
GROOVES=60
while [ $# -gt 0 ]; do
  case "$1" in
    --tracks) TRACKS="$2"; shift 2 ;;
    --seconds) SECONDS_PER_TRACK="$2"; shift 2 ;;
    --grooves) GROOVES="$2"; shift 2 ;;
    *) echo "usage: run.sh [--tracks N] [--seconds S] [--grooves N]" >&2; exit 2 ;;
  esac
done
# Set folders are named by the digest of the generator that made them, so an
# edited generator makes its set again instead of reusing a stale one.
SET="$BUILD/categorical-eval/set-900000-$TRACKS-$SECONDS_PER_TRACK-$(sha256sum "$ROOT/tools/models/categorical/synth.py" | cut -c1-12)"
if [ ! -f "$SET/labels.json" ]; then
  /usr/bin/python3 "$ROOT/tools/models/categorical/make_eval_set.py" "$SET" 900000 "$TRACKS" "$SECONDS_PER_TRACK"
fi
GROOVE_SET="$BUILD/categorical-eval/grooves-$GROOVES-$SECONDS_PER_TRACK-$(sha256sum "$ROOT/tools/models/categorical/grooves.py" | cut -c1-12)"
if [ ! -f "$GROOVE_SET/labels.json" ]; then
  /usr/bin/python3 "$ROOT/tools/models/categorical/make_eval_set.py" "$GROOVE_SET" grooves "$GROOVES" "$SECONDS_PER_TRACK"
fi
LONG="$BUILD/categorical-eval/long-990000-$(sha256sum "$ROOT/tools/models/categorical/synth.py" | cut -c1-12)"
if [ ! -f "$LONG/labels.json" ]; then
  /usr/bin/python3 "$ROOT/tools/models/categorical/make_eval_set.py" "$LONG" 990000 1 300
fi
exec "$BUILD/bench/categorical/categorical" "$SET" "$GROOVE_SET" "$LONG/990000.wav"
