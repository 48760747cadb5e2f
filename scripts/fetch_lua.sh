#!/usr/bin/env bash
# Fetches the Lua release the plugin host is built from, once: the source
# package lua5.4 of Debian 13 (trixie), whose original tarball is Lua 5.4.7
# as released. Only that tarball is kept, in downloads/, and only with the
# checksum cmake/lua.sha256 pins; anything else is refused. apt fetches it
# with a source list, lists and cache of its own in a temporary folder, from
# the Debian mirror the machine's apt sources already name, so the machine's
# apt configuration is left as it was. Needs no root.
set -euo pipefail
cd "$(dirname "$0")/.."
read -r sha256 tarball <cmake/lua.sha256
release=trixie
mkdir -p downloads

if [ -f "downloads/${tarball}" ]; then
  if (cd downloads && echo "${sha256}  ${tarball}" | sha256sum --check --status); then
    exit 0
  fi
  echo "fetch_lua: downloads/${tarball} is not the pinned release; fetching it again" >&2
  rm -f "downloads/${tarball}"
fi

# The machine's own Debian archive: the URIs its sources name for its release
# (not the security or updates suites), asked of apt so both source formats
# count. Once apt has read their Release files, only Debian's own count (a
# third-party archive may name the same suite); before, every one does.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
if [ -z "${codename}" ] || ! command -v apt-get >/dev/null; then
  echo "fetch_lua: needs Debian's apt-get; put the Lua 5.4.7 tarball at downloads/${tarball}" >&2
  exit 1
fi
mapfile -t mirrors < <(apt-get indextargets --format '$(REPO_URI)' "Release: ${codename}" "Origin: Debian" | sort -u)
if ((${#mirrors[@]} == 0)); then
  mapfile -t mirrors < <(apt-get indextargets --no-release-info --format '$(REPO_URI)' "Release: ${codename}" |
    sort -u)
fi
if ((${#mirrors[@]} == 0)); then
  echo "fetch_lua: no Debian archive for ${codename} among apt's sources" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
mkdir -p "${work}/lists/partial" "${work}/cache/archives/partial" "${work}/parts" "${work}/get"
for mirror in "${mirrors[@]}"; do
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror} ${release} main"
done >"${work}/sources.list"
apt_options=(
  -qq
  -o "Dir::Etc::SourceList=${work}/sources.list"
  -o "Dir::Etc::SourceParts=${work}/parts"
  -o "Dir::State::Lists=${work}/lists"
  -o "Dir::Cache=${work}/cache"
)
# apt downloads as its own unprivileged user where it runs as root.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chmod 755 "${work}"
  chown _apt "${work}/get"
fi

echo "Fetching Lua 5.4.7 (Debian source package lua5.4 of ${release})"
# A mirror that cannot be reached is only a warning to apt-get update; the
# source step would then blame the source list. Without a source index the
# archive was not reached, and the way round it is the tarball by hand.
apt-get "${apt_options[@]}" update || true
if ! compgen -G "${work}/lists/*_Sources*" >/dev/null; then
  {
    echo "fetch_lua: the Debian archive named by apt's sources (${mirrors[*]}) could not be reached"
    echo "fetch_lua: instead, put the Lua 5.4.7 tarball at downloads/${tarball} by hand" \
      "(sha256 ${sha256}, pinned in cmake/lua.sha256)"
  } >&2
  exit 1
fi
(cd "${work}/get" && apt-get "${apt_options[@]}" source --download-only lua5.4)
if [ ! -f "${work}/get/${tarball}" ] ||
  ! (cd "${work}/get" && echo "${sha256}  ${tarball}" | sha256sum --check --status); then
  echo "fetch_lua: the source package of ${release} holds no ${tarball} with sha256 ${sha256}; refused" >&2
  exit 1
fi
cp "${work}/get/${tarball}" "downloads/${tarball}.part"
mv "downloads/${tarball}.part" "downloads/${tarball}"
