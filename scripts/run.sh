#!/usr/bin/env bash
# Set up, build, and run the engine program with the given arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh" >&2
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/zelto-key/ccache}"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" >&2
CLI="$BUILD/engine/cli/zelto_cli"
if [ ! -x "$CLI" ]; then
  echo "The engine's command line is not built yet: the build above compiled the engine libraries and their tests only." >&2
  exit 2
fi
exec "$CLI" "$@"
