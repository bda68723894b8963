#!/usr/bin/env bash
# Set up, build and run every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
export CCACHE_DIR="${CCACHE_DIR:-/var/cache/zelto-key/ccache}"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
# The front end is built before CMake configures, so the desktop program
# embeds it rather than the stand-in page.
(cd "$ROOT/frontend" && npm run --silent build >&2)
JOBS="$(nproc)"
# Benchmarks and model tools are left out: no test runs them. The project's
# libraries are shared, so that an edit of one engine source relinks one
# library rather than every test program; the engine program itself links
# static archives of the same objects, since some tests run it as another
# user, who may not reach libraries inside the build folder (a clone in a
# private folder). Sources compile in batches (unity build). Debug
# information is line tables only (-g1: backtraces and failure locations, no
# variables), which compiles faster; the code generated is the same at every
# level.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DZELTO_BUILD_BENCH=OFF -DZELTO_BUILD_TOOLS=OFF -DZELTO_SHARED_LIBS=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
ctest -j "$JOBS" --output-on-failure --timeout 900
