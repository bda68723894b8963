#!/usr/bin/env bash
# Parallel efficiency of the folder analysis: 24 five-minute tracks (the
# analyze benchmark's eight, three copies each; ZELTO_PARALLEL_COPIES sets
# the number of copies, so a larger folder shows how much of the loss is
# the last tracks' tail, when fewer tracks are left than workers) analysed with
# `zelto_cli analyze --folder` (default engine) once with one worker and once
# with W workers, and the same 24 files decoded bare (`ffmpeg -i F -f f32le
# -ac 2 -ar 44100`) one at a time and W at a time. Prints for both the wall
# time, CPU seconds per track, the speed-up and the efficiency (speed-up / W).
# The bare decodes share nothing, so their efficiency is what this machine
# gives W independent processes (memory bandwidth, shared caches, other
# work): the ceiling the analysis is judged against.
# Run with: bash bench/run.sh analysis_parallel
#   ZELTO_PARALLEL_WORKERS sets W (default: the engine's default for this
#   many tracks on the cores this process may use, at least 2);
#   ZELTO_BENCH_DECODER chooses the decoder (see bench/analyze/corpus.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
CLI="${ZELTO_CLI:-$BUILD/engine/cli/zelto_cli}"  # another engine build to compare with
source "$ROOT/bench/analyze/corpus.sh"

COPIES="${ZELTO_PARALLEL_COPIES:-3}"
FOLDER="$DATA/parallel-$COPIES"
mkdir -p "$FOLDER"
for f in "$CORPUS"/*.*; do
  for c in $(seq "$COPIES"); do
    target="$FOLDER/copy$c-$(basename "$f")"
    # Real copies, not links: each track is a file of its own.
    [ -s "$target" ] || cp "$f" "$target"
  done
done
FILES=("$FOLDER"/*.*)
N=${#FILES[@]}

cores=$(nproc)
default_workers=$(( cores - 1 < 6 ? cores - 1 : 6 ))
W="${ZELTO_PARALLEL_WORKERS:-$(( default_workers < 2 ? 2 : default_workers ))}"

# <label> <command...>: runs it under time, prints "wall cpu".
timed() {
  /usr/bin/time -f "%e %U %S" -o "$DATA/parallel-time.txt" "$@" > /dev/null
  awk '{ printf "%.3f %.3f", $1, $2 + $3 }' "$DATA/parallel-time.txt"
}

analysis() {  # <workers>
  ZELTO_ANALYZE_WORKERS="$1" timed "$CLI" analyze --folder "$FOLDER"
}

bare() {  # <parallel runs>
  printf '%s\0' "${FILES[@]}" |
    timed xargs -0 -P "$1" -I{} "$DECODER" -v quiet -nostdin -i {} -f f32le -ac 2 -ar 44100 -
}

report() {  # <what> <one: wall cpu> <many: wall cpu>
  awk -v what="$1" -v one="$2" -v many="$3" -v w="$W" -v n="$N" 'BEGIN {
    split(one, a, " "); split(many, b, " ")
    s = a[1] / b[1]
    printf "%s: 1 at a time %.2f s wall (%.3f CPU s per track) | %d at a time %.2f s wall (%.3f CPU s per track) | speed-up %.2f, efficiency %.0f%%\n",
      what, a[1], a[2] / n, w, b[1], b[2] / n, s, 100 * s / w }'
}

echo "corpus: $N five-minute files in $FOLDER; $W workers; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$DECODER_TEXT"
a1=$(analysis 1); aw=$(analysis "$W")
d1=$(bare 1); dw=$(bare "$W")
report "analysis (default engine)" "$a1" "$aw"
report "bare decodes (this machine's ceiling)" "$d1" "$dw"
awk -v a1="$a1" -v aw="$aw" -v d1="$d1" -v dw="$dw" 'BEGIN {
  split(a1, p, " "); split(aw, q, " "); split(d1, r, " "); split(dw, s, " ")
  printf "analysis speed-up relative to the bare decodes'"'"' speed-up: %.0f%%\n", 100 * (p[1] / q[1]) / (r[1] / s[1]) }'
