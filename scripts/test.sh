#!/usr/bin/env bash
# Set up, build and run every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/zelto-key/ccache}"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
source "$ROOT/scripts/build-steps.sh"
# The front end is built (when it changed) before CMake configures, so the
# desktop program embeds it rather than the stand-in page.
build_frontend
configure_build
JOBS="$(nproc)"
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest -j "$JOBS" --output-on-failure --timeout 900
