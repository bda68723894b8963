#!/usr/bin/env bash
# Writes a 32 MiB prepared manifest once, then reads and validates it in a
# fresh process, so that the reader's peak memory is measured on its own.
set -euo pipefail
BUILD="${ZELTO_BUILD_DIR:?}"
FILE="$(mktemp -d)/prepared.json"
trap 'rm -rf "$(dirname "$FILE")"' EXIT
"$BUILD/bench/contracts/contracts" --write "$FILE"
"$BUILD/bench/contracts/contracts" --read "$FILE" "$@"
