#!/usr/bin/env bash
# The long comparison of the set builder against its previous implementation
# (kept as the cli tests' reference): about 200 random libraries of 100 to
# 5,000 tracks over every mode, order signal, tolerance and modulation type,
# each answer compared byte for byte. Several minutes; the test suite runs a
# shorter round of the same comparison.
set -euo pipefail
BUILD="${ZELTO_BUILD_DIR:?set by bench/run.sh}"
exec "$BUILD/engine/cli/cli_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='SetBuildAgainstReference.DISABLED_WideSweep' "$@"
