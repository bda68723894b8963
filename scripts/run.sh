#!/usr/bin/env bash
# Set up, build, and run the engine program with the given arguments
# ("desktop" as the first argument runs the desktop program instead).
# Without arguments: make a small demo folder once (short tracks from the
# decoder's own generators, in several formats, some with tags) and analyse
# it, printing the engine's JSON lines. Only what the command runs is built,
# and nothing when nothing changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh" >&2
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/zelto-key/ccache}"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
source "$ROOT/scripts/build-steps.sh"
if [ "${1:-}" = "desktop" ]; then
  # The desktop program embeds the front end, built before CMake configures
  # so that it is chosen rather than the stand-in page; it runs the build
  # tree's engine for its jobs.
  TARGETS=(zelto-key zelto_cli)
  build_frontend
else
  TARGETS=(zelto_cli)
  FRONTEND_BUILT=0
fi
# Configured once; later the build itself re-runs CMake when the build's
# files change. A front end newer than the configuration is chosen anew.
if [ ! -f "$BUILD/build.ninja" ] || [ ! -f "$BUILD/.zelto-configured" ] || [ "$FRONTEND_BUILT" = 1 ] ||
  { [ "${1:-}" = "desktop" ] && [ "$FRONTEND_STAMP" -nt "$BUILD/.zelto-configured" ]; }; then
  configure_build
fi
cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}" >&2
CLI="$BUILD/engine/cli/zelto_cli"

# "desktop": the desktop program, with any further arguments.
if [ "${1:-}" = "desktop" ]; then
  shift
  exec "$BUILD/desktop/zelto-key" "$@"
fi

if [ $# -gt 0 ]; then
  exec "$CLI" "$@"
fi

DEMO="$BUILD/demo-music"
if [ ! -f "$DEMO/.complete" ]; then
  echo "Making the demo folder $DEMO ..." >&2
  rm -rf "$DEMO"
  mkdir -p "$DEMO"
  # make <file> <bpm> <tone Hz> [ffmpeg output options...]: a kick on every
  # beat under a held chord, 30 s.
  make() {
    local out="$1" bpm="$2" hz="$3"
    shift 3
    local beat
    beat=$(awk -v b="$bpm" 'BEGIN { printf "%.6f", 60 / b }')
    ffmpeg -nostdin -loglevel error -y \
      -f lavfi -i "aevalsrc='0.9*sin(2*PI*55*t)*exp(-18*mod(t,$beat))':d=30:s=44100" \
      -f lavfi -i "aevalsrc='0.15*(sin(2*PI*$hz*t)+sin(2*PI*$hz*1.26*t)+sin(2*PI*$hz*1.5*t))':d=30:s=44100" \
      -filter_complex "amix=inputs=2:normalize=0" "$@" "$DEMO/$out"
  }
  make "Sunrise Drive.mp3" 124 220 -c:a libmp3lame -b:a 192k \
    -metadata title="Sunrise Drive" -metadata artist="Demo" -metadata TBPM=124 -metadata TKEY=Am
  make "Night Shift (Extended Mix).flac" 128 196 -c:a flac \
    -metadata title="Night Shift (Extended Mix)" -metadata artist="Demo" -metadata BPM=128
  make "Low Tide.wav" 100 174.6
  make "Copper 8A.m4a" 122 261.6 -c:a aac -b:a 160k -metadata title="Copper"
  make "Glass.ogg" 140 233.1 -c:a libvorbis -q:a 4
  touch "$DEMO/.complete"
fi
exec "$CLI" analyze --folder "$DEMO"
