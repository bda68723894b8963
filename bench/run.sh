#!/usr/bin/env bash
# Builds and runs one benchmark or evaluation: bench/run.sh <name> [args...]
# (<name> is a folder under bench/ with a run script, or a bench target).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The build bench times a clean clone of its own; nothing is built here first.
if [ "${1:-}" = build ]; then
  shift
  exec bash "$ROOT/bench/build/run.sh" "$@"
fi
# The benchmarks' corpora need the model-building packages too.
bash "$ROOT/scripts/setup-models.sh" >&2
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
cmake --build "$BUILD" -j "$(nproc)" >&2
if [ $# -eq 0 ]; then
  echo "usage: bench/run.sh <name> [args...]; available:" >&2
  ls "$ROOT/bench" | grep -v -E '^(CMakeLists.txt|run.sh)$' >&2
  exit 2
fi
name="$1"; shift
if [ -x "$ROOT/bench/$name/run.sh" ]; then
  ZELTO_BUILD_DIR="$BUILD" exec "$ROOT/bench/$name/run.sh" "$@"
fi
exec "$BUILD/bench/$name/$name" "$@"
