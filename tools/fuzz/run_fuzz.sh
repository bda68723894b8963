#!/usr/bin/env bash
# Builds one libFuzzer target with clang, AddressSanitizer and UBSan and runs
# it:  run_fuzz.sh NAME [seconds]   (default 300 s)
# NAME is tags, textfmt, bpm_model or energy_model. The build folder is
# build-fuzz (or $ZELTO_FUZZ_BUILD); the corpus grows in its fuzz-corpus/NAME
# folder, never in the repository. Not part of the build or of CI. Prints
# libFuzzer's summary, including the number of inputs tried.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
NAME="${1:?usage: run_fuzz.sh tags|textfmt|bpm_model|energy_model [seconds]}"
SECONDS_TO_RUN="${2:-300}"
BUILD="${ZELTO_FUZZ_BUILD:-$ROOT/build-fuzz}"
case "$NAME" in
  tags | textfmt) MAX_LEN=4096; SEEDS=() ;;
  # The shipped model is the seed; inputs may be as long as it.
  bpm_model) MAX_LEN=1048576; SEEDS=("$ROOT/resources/binaries/zelto_key_core/models/bpm-v6.json") ;;
  energy_model) MAX_LEN=1048576; SEEDS=("$ROOT/resources/binaries/zelto_key_core/models/energy-v6.json") ;;
  *) echo "run_fuzz.sh: unknown target $NAME" >&2; exit 2 ;;
esac
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZELTO_BUILD_FUZZ=ON -DZELTO_SANITIZE=ON \
  -DZELTO_BUILD_BENCH=OFF > /dev/null
cmake --build "$BUILD" --target "fuzz_$NAME" --parallel "${ZELTO_FUZZ_JOBS:-3}"
CORPUS="$BUILD/fuzz-corpus/$NAME"
mkdir -p "$CORPUS"
[ -n "$(ls -A "$CORPUS")" ] || printf '%s' '{"a":[1,2.5,"x",null,true]}' > "$CORPUS/seed"
for seed in "${SEEDS[@]}"; do cp -n "$seed" "$CORPUS/"; done
"$BUILD/tools/fuzz/fuzz_$NAME" -max_total_time="$SECONDS_TO_RUN" -max_len="$MAX_LEN" -print_final_stats=1 \
  -artifact_prefix="$BUILD/fuzz-corpus/$NAME-" "$CORPUS" 2>&1 | tail -25
