#!/usr/bin/env bash
# Configures (once) and builds the default preset. Extra arguments go to cmake --build.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${TF_PRESET:-default}"
build_dir="build/${preset}"
# The Lua release, where set-up has not fetched it yet (nothing when it has).
bash scripts/fetch_lua.sh
if [ ! -f "${build_dir}/build.ninja" ]; then
  cmake --preset "${preset}" >/dev/null
fi
cmake --build "${build_dir}" "$@"
