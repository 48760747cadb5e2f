#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite. The host window's tests
# (tf_host_ui_tests) run under xvfb-run, so no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
jobs="$(nproc)"
ctest --test-dir build/default --output-on-failure --timeout 300 -j "${jobs}"
