#!/usr/bin/env bash
# The prepared analysis run at scale: 64 generated 30-second tracks (short,
# so the whole bench takes a few minutes), every field a hole to fill from
# audio.
#  1. wall time of `analyze-prepared` against `analyze` of the same folder
#     (default worker count for both; target: within 10 %);
#  2. heartbeat overhead: heartbeat lines and bytes of that run against its
#     whole output (the beats' cost is their writing: one small line per
#     running track every 2 s);
#  3. time from the cancel file appearing to the engine's exit (target < 2 s),
#     with the exit code and any process left behind.
# Run with: bash bench/run.sh prepared
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
CLI="$BUILD/engine/cli/zelto_cli"
DATA="${ZELTO_BENCH_DATA:-${TMPDIR:-/tmp}/zelto-bench-prepared-$(id -u)}"
TRACKS="$DATA/tracks"
WORK="$DATA/session"
SECONDS_PER_TRACK=30
mkdir -p "$TRACKS" "$WORK"

make_track() {
  local i="$1"
  local ext=mp3
  [ $((i % 2)) -eq 1 ] && ext=wav
  local out="$TRACKS/track-$(printf %02d "$i").$ext"
  [ -s "$out" ] && return 0
  local bpm=$((96 + (i * 7) % 56))
  local hz beat
  hz=$(awk -v i="$i" 'BEGIN { printf "%.2f", 110 * 2 ^ ((i % 12) / 12) }')
  beat=$(awk -v b="$bpm" 'BEGIN { printf "%.6f", 60 / b }')
  local codec=(-c:a pcm_s16le)
  [ "$ext" = mp3 ] && codec=(-c:a libmp3lame -b:a 192k)
  ffmpeg -v error -nostdin -y \
    -f lavfi -i "aevalsrc='0.8*sin(2*PI*55*t)*exp(-16*mod(t,$beat))':d=$SECONDS_PER_TRACK:s=44100" \
    -f lavfi -i "aevalsrc='0.12*(sin(2*PI*$hz*t)+sin(2*PI*$hz*1.189*t)+sin(2*PI*$hz*1.498*t))':d=$SECONDS_PER_TRACK:s=44100" \
    -f lavfi -i "anoisesrc=c=pink:a=0.05:r=44100:d=$SECONDS_PER_TRACK:s=$i" \
    -filter_complex "amix=inputs=3:normalize=0,aformat=channel_layouts=stereo" \
    "${codec[@]}" "$out.partial.$ext"
  mv "$out.partial.$ext" "$out"
}
export -f make_track
export TRACKS SECONDS_PER_TRACK
if [ "$(ls "$TRACKS" | grep -vc partial || true)" -lt 64 ]; then
  echo "generating 64 tracks of ${SECONDS_PER_TRACK} s in $TRACKS ..." >&2
  seq 0 63 | xargs -P "$(nproc)" -I{} bash -c 'make_track {}'
fi

# The prepared manifest of the folder: every field a hole chosen for audio.
manifest="$WORK/prepared.json"
consent="$WORK/consent.json"
{
  inventory=""
  tracks=""
  for f in "$TRACKS"/track-*; do
    size=$(stat -c %s "$f")
    mtime=$(stat -c %Y "$f")000000000
    title=$(basename "${f%.*}")
    hole='{"state":"hole","reason":"missing_metadata","selected_source":"audio"}'
    inventory+="${inventory:+,}{\"path\":\"$f\",\"size_bytes\":$size,\"mtime_ns\":$mtime}"
    tracks+="${tracks:+,}{\"path\":\"$f\",\"title\":\"$title\",\"is_extended\":false,\"identity\":{\"size_bytes\":$size,\"mtime_ns\":$mtime},\"fields\":{\"bpm\":$hole,\"key\":$hole,\"energy\":$hole},\"matches\":{}}"
  done
  printf '{"schema":"zelto.prepared-analysis@1","session_id":"bench","request_key":"bench","created_at_unix_ms":0,'
  printf '"inventory":[%s],"tracks":[%s],"connectors":{},' "$inventory" "$tracks"
  printf '"metrics":{"cache_field_hits":{"bpm":0,"key":0,"energy":0}}}'
} >"$manifest"
printf '{"schema":"zelto.analysis-consent@1","session_id":"bench","audio_fill":{"bpm":true,"key":true,"energy":true},"connector_fallbacks":{}}' >"$consent"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

leftovers() {
  # Processes still running from this bench's engine (workers, decoders).
  pgrep -f -- "--zelto-pool-worker prepared" | wc -l
}

echo "== analyze vs analyze-prepared, 64 tracks of ${SECONDS_PER_TRACK} s, $(nproc) processors =="
t0=$(now)
"$CLI" analyze --folder "$TRACKS" >"$WORK/analyze.out"
t1=$(now)
wall_analyze=$(elapsed "$t0" "$t1")
t0=$(now)
"$CLI" analyze-prepared --prepared-file "$manifest" --consent-file "$consent" >"$WORK/prepared.out"
t1=$(now)
wall_prepared=$(elapsed "$t0" "$t1")
progress=$(grep -c '"event":"progress"' "$WORK/prepared.out" || true)
errors=$(grep -c '"event":"error"' "$WORK/prepared.out" || true)
beats=$(grep -c '"event":"heartbeat"' "$WORK/prepared.out" || true)
beat_bytes=$(grep '"event":"heartbeat"' "$WORK/prepared.out" | wc -c)
all_bytes=$(wc -c <"$WORK/prepared.out")
echo "analyze:          ${wall_analyze} s ($(grep -c '"event":"progress"' "$WORK/analyze.out" || true) progress lines)"
echo "analyze-prepared: ${wall_prepared} s ($progress progress, $errors error lines)"
awk -v a="$wall_analyze" -v p="$wall_prepared" \
  'BEGIN { printf "ratio prepared/analyze: %.3f (target <= 1.10)\n", p / a }'
echo "heartbeats: $beats lines, $beat_bytes of $all_bytes bytes of output"

echo "== cancel file to exit =="
cancel="$WORK/cancel"
rm -f "$cancel"
"$CLI" analyze-prepared --prepared-file "$manifest" --consent-file "$consent" --cancel-file "$cancel" \
  >"$WORK/cancel.out" &
pid=$!
sleep 3
t0=$(now)
touch "$cancel"
set +e
wait "$pid"
code=$?
set -e
t1=$(now)
echo "cancel to exit: $(elapsed "$t0" "$t1") s (target < 2 s), exit code $code, last line: $(tail -n 1 "$WORK/cancel.out")"
echo "worker processes left: $(leftovers)"
rm -f "$cancel"
