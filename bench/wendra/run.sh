#!/usr/bin/env bash
# Second engine: key accuracy per checkpoint and for the ensemble (and the
# first engine's key network on the same tracks), tempo accuracy of the
# policy against the ranked estimator, entry/exit tempos, then the cost of a
# 5-minute track. Called by bench/run.sh after the build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${ZELTO_BUILD_DIR:-$ROOT/build}"
DATA="$BUILD/bench/wendra/data"
/usr/bin/python3 "$ROOT/bench/wendra/make_eval_set.py" "$DATA"
echo "== Second engine accuracy (held-out synthesised set) =="
"$BUILD/bench/wendra/wendra" accuracy "$DATA/manifest.tsv" "$@"
echo
echo "== Second engine performance (5-minute track) =="
"$BUILD/bench/wendra/wendra" perf "$DATA/perf_5min.mp3"
