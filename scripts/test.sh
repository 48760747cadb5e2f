#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
jobs="$(nproc)"
ctest --test-dir build/default --output-on-failure --timeout 300 -j "${jobs}"
