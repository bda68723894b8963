#!/usr/bin/env bash
# Decode and onset benchmark: makes a 5-minute stereo MP3 and a 15-minute
# stereo FLAC (pink noise over a 120 BPM pulse, cached), then measures
# load_audio, load_rhythm_audio and load_energy_audio against bare ffmpeg,
# the onset envelope and the grid envelopes. Run with: bash bench/run.sh audio
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
DATA="${ZELTO_BENCH_DATA:-${TMPDIR:-/tmp}/zelto-bench-audio-$(id -u)}"
mkdir -p "$DATA"

make_track() {  # <seconds> <output> <codec args...>
  local seconds="$1" out="$2"; shift 2
  [ -s "$out" ] && return
  ffmpeg -v error -nostdin -y \
    -f lavfi -i "anoisesrc=c=pink:a=0.2:r=44100:d=${seconds}:s=5" \
    -f lavfi -i "aevalsrc=exprs='0.6*sin(2*PI*55*mod(t,0.5))*exp(-12*mod(t,0.5))':s=44100:d=${seconds}" \
    -filter_complex "[0][1]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo" \
    "$@" "$out.partial.${out##*.}"
  mv "$out.partial.${out##*.}" "$out"
}

make_track 300 "$DATA/five-minutes.mp3" -c:a libmp3lame -b:a 320k
make_track 900 "$DATA/fifteen-minutes.flac" -c:a flac

exec "$BUILD/bench/audio/audio" "$DATA/five-minutes.mp3" "$DATA/fifteen-minutes.flac"
