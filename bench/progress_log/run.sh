#!/usr/bin/env bash
# Drawing cost of the progress screen's analysis log as a run adds items:
#   bash bench/run.sh progress_log [N,N,...]
# Builds the front end into the build folder and times the page in Chromium.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
DIST="$BUILD/bench/progress_log/dist"
(cd "$ROOT/frontend" && node node_modules/vite/bin/vite.js build --outDir "$DIST" --emptyOutDir --logLevel warn)
cd "$ROOT/frontend"
ZELTO_FRONTEND_DIST="$DIST" exec node "$ROOT/bench/progress_log/progress_log.mjs" "$@"
