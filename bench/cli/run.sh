#!/usr/bin/env bash
# The engine's analyze command at scale: 64 generated 5-minute tracks in six
# formats, analysed with 1 worker and with the default worker count (wall
# time, CPU per track, parallel efficiency, peak memory of a worker), and
# 1,000 one-second files at 8 workers, and the pool's own cost per track
# (cli_pool_bench: workers whose analysis answers at once).
# Tracks are generated once and cached. Run with: bash bench/run.sh cli
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
CLI="$BUILD/engine/cli/zelto_cli"
DATA="${ZELTO_BENCH_DATA:-${TMPDIR:-/tmp}/zelto-bench-cli-$(id -u)}"
LONG="$DATA/long"
TINY="$DATA/tiny"
mkdir -p "$LONG" "$TINY"

# One 5-minute track: kick at its tempo, a chord, pink noise; format by index.
make_long() {
  local i="$1"
  local exts=(mp3 flac wav m4a ogg aiff)
  local ext="${exts[$((i % 6))]}"
  local out="$LONG/track-$(printf %02d "$i").$ext"
  [ -s "$out" ] && return 0
  local bpm=$((96 + (i * 7) % 56))
  local hz
  hz=$(awk -v i="$i" 'BEGIN { printf "%.2f", 110 * 2 ^ ((i % 12) / 12) }')
  local beat
  beat=$(awk -v b="$bpm" 'BEGIN { printf "%.6f", 60 / b }')
  local codec=()
  case "$ext" in
    mp3) codec=(-c:a libmp3lame -b:a 256k) ;;
    flac) codec=(-c:a flac) ;;
    wav) codec=(-c:a pcm_s16le) ;;
    m4a) codec=(-c:a aac -b:a 192k) ;;
    ogg) codec=(-c:a libvorbis -q:a 5) ;;
    aiff) codec=(-c:a pcm_s16be) ;;
  esac
  ffmpeg -v error -nostdin -y \
    -f lavfi -i "aevalsrc='0.8*sin(2*PI*55*t)*exp(-16*mod(t,$beat))':d=300:s=44100" \
    -f lavfi -i "aevalsrc='0.12*(sin(2*PI*$hz*t)+sin(2*PI*$hz*1.189*t)+sin(2*PI*$hz*1.498*t))':d=300:s=44100" \
    -f lavfi -i "anoisesrc=c=pink:a=0.05:r=44100:d=300:s=$i" \
    -filter_complex "amix=inputs=3:normalize=0,aformat=channel_layouts=stereo" \
    "${codec[@]}" "$out.partial.$ext"
  mv "$out.partial.$ext" "$out"
}
export -f make_long
export LONG

if [ "$(ls "$LONG" | grep -vc partial || true)" -lt 64 ]; then
  echo "generating 64 five-minute tracks in $LONG ..." >&2
  seq 0 63 | xargs -P "$(nproc)" -I{} bash -c 'make_long {}'
fi
if [ "$(ls "$TINY" | wc -l)" -lt 1000 ]; then
  echo "generating 1,000 one-second files in $TINY ..." >&2
  ffmpeg -v error -nostdin -y -f lavfi -i "aevalsrc='0.8*sin(2*PI*55*t)*exp(-16*mod(t,0.5))':d=1:s=22050" \
    "$DATA/one.wav"
  for i in $(seq -w 0 999); do cp "$DATA/one.wav" "$TINY/t$i.wav"; done
fi

# run <label> <folder> <tracks> <workers>: wall and CPU of the engine and all
# its descendants, and the peak resident memory of any worker and decoder.
run() {
  local label="$1" folder="$2" tracks="$3" workers="$4"
  local peaks="$DATA/peaks.$$"
  : > "$peaks"
  # Peak resident memory (VmHWM) of the workers and decoders, sampled twice
  # a second; one pgrep and one awk a round keep the sampler cheap.
  ( set +e
    while :; do
      for pid in $(pgrep -f -- "--zelto-pool-worker"); do
        awk '/VmHWM/ { print "worker", $2 }' "/proc/$pid/status" 2>/dev/null || true
      done >> "$peaks"
      for pid in $(pgrep -f -- "ffmpeg.*$folder"); do
        awk '/VmHWM/ { print "decoder", $2 }' "/proc/$pid/status" 2>/dev/null || true
      done >> "$peaks"
      sleep 0.5
    done ) &
  local sampler=$!
  local out="$DATA/out.$$"
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$DATA/cpu.$$" env ZELTO_ANALYZE_WORKERS="$workers" "$CLI" analyze --folder "$folder" > "$out"
  t1=$(date +%s.%N)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  local analysed
  analysed=$(tail -1 "$out" | grep -o '"analyzed":[0-9]*' | cut -d: -f2)
  awk -v label="$label" -v t0="$t0" -v t1="$t1" -v n="$tracks" -v w="$workers" -v ok="$analysed" \
      -v cpu="$(cat "$DATA/cpu.$$")" -v peaks="$peaks" 'BEGIN {
    split(cpu, c, " "); wall = t1 - t0; total = c[1] + c[2];
    wk = 0; dk = 0;
    while ((getline line < peaks) > 0) { split(line, f, " "); if (f[1] == "worker" && f[2] > wk) wk = f[2]; if (f[1] == "decoder" && f[2] > dk) dk = f[2]; }
    printf "%-28s workers %2d  tracks %4d (analysed %s)  wall %8.2f s  wall/track %8.1f ms  CPU/track %7.3f s  peak worker %6.1f MB  peak decoder %6.1f MB\n",
      label, w, n, ok, wall, 1000 * wall / n, total / n, wk / 1024, dk / 1024;
    print wall > "/dev/stderr" }' 2> "$DATA/wall.$label"
  rm -f "$out" "$peaks" "$DATA/cpu.$$"
}

cpus=$(nproc)
default_workers=$(( cpus - 1 < 6 ? cpus - 1 : 6 ))
[ "$default_workers" -lt 1 ] && default_workers=1
echo "machine: $cpus logical processors; default worker count $default_workers"
run "64 x 5 min, 1 worker" "$LONG" 64 1
run "64 x 5 min, default" "$LONG" 64 "$default_workers"
awk -v a="$(cat "$DATA/wall.64 x 5 min, 1 worker")" -v b="$(cat "$DATA/wall.64 x 5 min, default")" -v w="$default_workers" \
  'BEGIN { printf "speed-up %.2f with %d workers: parallel efficiency %.0f%% (target >= 80%%)\n", a / b, w, 100 * a / b / w }'
run "1000 x 1 s, 8 workers" "$TINY" 1000 8
# The pool alone: workers that answer at once.
"$BUILD/bench/cli/cli_pool_bench"
