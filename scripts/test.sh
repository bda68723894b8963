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
# A failing test's output is printed again at the end, where a log that
# keeps only its last lines still shows why it failed.
status=0
ctest -j "$JOBS" --output-on-failure --timeout 900 || status=$?
if [ "$status" -ne 0 ] && [ -f Testing/Temporary/LastTest.log ]; then
  awk -v keep=120 -f "$ROOT/scripts/failed-test-output.awk" Testing/Temporary/LastTest.log
fi
exit "$status"
