#!/usr/bin/env bash
# Key detection: accuracy of v4 and v6 on the held-out synthesised set, then
# the cost of each on a 5-minute track. Called by bench/run.sh after the build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
DATA="$BUILD/bench/key/data"
/usr/bin/python3 "$ROOT/bench/key/make_eval_set.py" "$DATA"
echo "== Key accuracy (held-out synthesised set) =="
"$BUILD/bench/key/key" accuracy "$DATA/manifest.tsv" "$@"
echo
echo "== Key performance =="
"$BUILD/bench/key/key" perf "$DATA/perf_5min.mp3"
