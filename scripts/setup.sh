#!/usr/bin/env bash
# Installs the Debian packages Tumbleforge builds with, when any is missing,
# and fetches the Lua release it builds its plugin host from (once).
#   scripts/setup.sh          the default, asan and bench presets
#   scripts/setup.sh --fuzz   also the compiler of the fuzz preset (clang 19:
#                             older clangs refuse the coroutine code)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libenet-dev zlib1g-dev libdeflate-dev libsqlite3-dev libtomlplusplus-dev nlohmann-json3-dev
  libfmt-dev libasio-dev libcurl4-openssl-dev libssl-dev libb2-dev libutf8proc-dev
  libtsl-ordered-map-dev libzip-dev libpugixml-dev
  python3 qstat debian-archive-keyring
  libgtest-dev libgmock-dev libbenchmark-dev
  # The host window (TumbleforgeServer), its heading face and its tests on a virtual display.
  qt6-base-dev fonts-play fonts-dejavu-core xvfb xauth
)
if [[ ${1:-} == --fuzz ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "$0")/fetch_lua.sh"
