#!/usr/bin/env bash
# Everything scripts/setup.sh installs, plus what model building and the
# benchmarks need (training packages, synthesisers, instrument sets), and a
# build folder configured with the benchmarks and model tools, linked
# statically as the shipped programs are, so that timings stay comparable:
#   bash scripts/setup-models.sh && ninja -C build bpm_v6_rows
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh" --models
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELTO_BUILD_BENCH=ON -DZELTO_BUILD_TOOLS=ON -DZELTO_SHARED_LIBS=OFF >/dev/null
