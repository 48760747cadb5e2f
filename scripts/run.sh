#!/usr/bin/env bash
# Sets up, builds and starts Tumbleforge on its defaults from a ready
# application root (run/), with a generated map. Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target Tumbleforge tf_mapgen
root="run"
mkdir -p "${root}/maps" "${root}/logs"
[ -f "${root}/config.toml" ] || cp share/config.toml "${root}/config.toml"
[ -f "${root}/VERSION" ] || cp VERSION "${root}/VERSION"
if [ -x build/default/tools/mapgen/tf_mapgen ] && [ ! -f "${root}/maps/hills.vxl" ]; then
  build/default/tools/mapgen/tf_mapgen hills "${root}/maps/hills.vxl"
fi
cp build/default/apps/tumbleforge/Tumbleforge "${root}/Tumbleforge"
cd "${root}"
exec ./Tumbleforge "$@"
