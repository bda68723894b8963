#!/usr/bin/env bash
# Track analysis benchmark: makes eight varied five-minute tracks (tempos from
# 95 to 174 BPM, major and minor keys, MP3, FLAC, AAC, Ogg Vorbis and WAV, 44.1
# and 48 kHz, stereo and mono; cached), then analyses the folder with
# `zelto_cli analyze --folder` under each audio engine and prints, per engine:
# CPU seconds (user + system of the engine and every process it started) per
# five-minute track, decoder runs per track (counted by a wrapper in front of
# the decoder on PATH), and the ratio of the CPU per track to one bare decode
# of the same files (`ffmpeg -i F -f f32le -ac 2 -ar 44100`), with the decoder
# ZELTO_BENCH_DECODER chooses (see corpus.sh; printed). It also prints
# how busy the workers kept their share of the cores (CPU / (wall x workers)),
# which a machine shared with other work pulls down.
# Run with: bash bench/run.sh analyze      (ZELTO_ANALYZE_WORKERS sets workers)
# The per-stage view of one track: $BUILD/bench/analyze/analyze <file>
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
CLI="${ZELTO_CLI:-$BUILD/engine/cli/zelto_cli}"  # another engine build to compare with
source "$ROOT/bench/analyze/corpus.sh"

FILES=("$CORPUS"/*.*)
N=${#FILES[@]}
# The engine's default for this many tracks, written out so that it can be printed.
cores=$(nproc)
default_workers=$(( cores - 1 < 6 ? cores - 1 : 6 ))
default_workers=$(( default_workers < N ? default_workers : N ))
export ZELTO_ANALYZE_WORKERS="${ZELTO_ANALYZE_WORKERS:-$(( default_workers > 0 ? default_workers : 1 ))}"

# The decoder behind a wrapper that counts its runs.
WRAP="$DATA/decoder-wrapper"
mkdir -p "$WRAP"
printf '#!/bin/sh\necho run >> "$ZELTO_BENCH_DECODER_LOG"\nexec %s "$@"\n' "$DECODER" > "$WRAP/ffmpeg"
chmod +x "$WRAP/ffmpeg"

cpu_of() {  # <time output file> -> user+sys seconds
  awk '{ printf "%.3f", $2 + $3 }' "$1"
}

bare=0
for f in "${FILES[@]}"; do
  /usr/bin/time -f "%e %U %S" -o "$DATA/time.txt" "$DECODER" -v quiet -nostdin -i "$f" -f f32le -ac 2 -ar 44100 - > /dev/null
  bare=$(awk -v a="$bare" -v b="$(cpu_of "$DATA/time.txt")" 'BEGIN { printf "%.3f", a + b }')
done
echo "corpus: $N five-minute files in $CORPUS"
echo "$DECODER_TEXT"
echo "bare decode: $(awk -v b="$bare" -v n="$N" 'BEGIN { printf "%.3f", b / n }') CPU s per track"

for engine in auto wendra; do
  log="$DATA/decoder-runs.log"
  : > "$log"
  ZELTO_BENCH_DECODER_LOG="$log" PATH="$WRAP:$PATH" /usr/bin/time -f "%e %U %S" -o "$DATA/time.txt" \
    "$CLI" analyze --folder "$CORPUS" --audio-engine "$engine" > "$DATA/out-$engine.jsonl"
  cpu=$(cpu_of "$DATA/time.txt")
  wall=$(awk '{ print $1 }' "$DATA/time.txt")
  runs=$(wc -l < "$log")
  workers="$ZELTO_ANALYZE_WORKERS"
  awk -v e="$engine" -v c="$cpu" -v w="$wall" -v r="$runs" -v n="$N" -v b="$bare" -v k="$workers" 'BEGIN {
    printf "engine %s: %.3f CPU s per five-minute track | decoder runs per track %.2f | ratio to one bare decode %.2f | wall %.2f s, %d workers, busy %.0f%%\n",
      e, c / n, r / n, c / b, w, k, 100 * c / (w * (k < n ? k : n)) }'
  /usr/bin/python3 - "$DATA/out-$engine.jsonl" <<'PY'
import json, os, sys
rows = []
for line in open(sys.argv[1]):
    event = json.loads(line)
    if event.get("event") == "progress":
        t = event["track"]
        rows.append("%s %s %s E%s" % (os.path.basename(t["path"]), t.get("bpm"), t.get("camelot"), t.get("energy")))
print("  results: " + " | ".join(sorted(rows)))
PY
done
