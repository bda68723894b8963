#!/usr/bin/env bash
# Builds the contract reader's libFuzzer target with clang, AddressSanitizer
# and UBSan, and runs it: run_contract_json_fuzz.sh [seconds] (default 300).
# Not part of the build or of CI. Prints libFuzzer's summary, including the
# number of inputs tried.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SECONDS_TO_RUN="${1:-300}"
OUT="${ZELTO_FUZZ_DIR:-$ROOT/build/fuzz}"
mkdir -p "$OUT/corpus"
# The reader and the core text rules it uses (UTF-8 checks; ICU for case
# mapping) and the common JSON input limit.
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer \
  -I "$ROOT/engine" "$ROOT/tools/fuzz/contract_json_fuzz.cpp" "$ROOT/engine/cli/contract_json.cpp" \
  "$ROOT/engine/core/textfmt.cpp" "$ROOT/engine/core/json_input.cpp" \
  $(pkg-config --cflags --libs icu-uc icu-i18n) -o "$OUT/contract_json_fuzz"
# Seeds: small documents of every kind of the dialect.
printf '%s' '{"schema":"zelto.prepare-request@1","inventory":[{"path":"a.mp3","size_bytes":1,"mtime_ns":2}]}' > "$OUT/corpus/request"
printf '%s' '[1,-0,1.5e-3,NaN,-Infinity,Infinity,true,false,null,"\u00e9\ud83c\udfb5\udcff"]' > "$OUT/corpus/values"
printf '%s' '{"a":{"b":[{"c":18446744073709551615}]},"d":-9223372036854775808}' > "$OUT/corpus/nested"
"$OUT/contract_json_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" 2>&1 | tail -25
