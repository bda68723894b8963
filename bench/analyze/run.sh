#!/usr/bin/env bash
# Track analysis benchmark: makes a 5-minute MP3 and a 5-minute FLAC (kicks at
# 120 BPM under an A minor cadence, with pink noise; cached), then analyses
# each three times with the default source policy, every run in a fresh
# process, and prints CPU seconds by stage, decodes per track and peak memory.
# Run with: bash bench/run.sh analyze
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
DATA="${ZELTO_BENCH_DATA:-${TMPDIR:-/tmp}/zelto-bench-analyze-$(id -u)}"
mkdir -p "$DATA"

tone() { echo "$2*sin(2*PI*$1*t)"; }
chord() { echo "($(tone "$1" 0.10)+$(tone "$2" 0.08)+$(tone "$3" 0.07)+$(tone "$4" 0.07))"; }
AM="$(chord 110 220 261.63 329.63)"
DM="$(chord 146.83 293.66 349.23 440)"
E="$(chord 82.41 164.81 207.65 246.94)"
HARMONY="if(lt(mod(t\,4)\,1)\,$AM\,if(lt(mod(t\,4)\,2)\,$DM\,if(lt(mod(t\,4)\,3)\,$E\,$AM)))"
KICK="0.6*sin(2*PI*55*mod(t\,0.5))*exp(-14*mod(t\,0.5))+0.3*exp(-300*mod(t\,0.5))"

make_track() {  # <output> <codec args...>
  local out="$1"; shift
  [ -s "$out" ] && return
  ffmpeg -v error -nostdin -y \
    -f lavfi -i "aevalsrc=exprs=${HARMONY}+${KICK}:s=44100:d=300" \
    -f lavfi -i "anoisesrc=c=pink:a=0.03:r=44100:d=300:s=5" \
    -filter_complex "[0][1]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo" \
    "$@" "$out.partial.${out##*.}"
  mv "$out.partial.${out##*.}" "$out"
}

make_track "$DATA/five-minutes.mp3" -c:a libmp3lame -b:a 320k
make_track "$DATA/five-minutes.flac" -c:a flac

for file in "$DATA/five-minutes.mp3" "$DATA/five-minutes.flac"; do
  for run in 1 2 3; do
    "$BUILD/bench/analyze/analyze" "$file"
  done
done
