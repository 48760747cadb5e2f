#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. The host window's tests
# (tf_host_ui_tests) run under xvfb-run, so no display is needed. Where clang 19
# is installed (scripts/setup.sh --fuzz), the fuzz targets are built too and
# each runs once over its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
jobs="$(nproc)"
ctest --test-dir build/default --output-on-failure --timeout 300 -j "${jobs}"
source scripts/fuzz_toolchain.sh
if fuzz_toolchain_missing >/dev/null; then
  TF_PRESET=fuzz bash scripts/build.sh --target tf_fuzz
  ctest --test-dir build/fuzz --output-on-failure --timeout 300 -j "${jobs}"
fi
