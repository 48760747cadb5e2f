#pragma once

// The .botnav navigation cache file beside each map: one NavigationAtlas,
// trusted only when it carries the digest of the map being played. The
// format's codec is NavigationAtlas::to_cache_bytes / from_cache_bytes /
// write_cache; these are the file's name and its use at a map load.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "bots/nav/navigation_atlas.h"
#include "bots/records/zlib_and_digest.h"

namespace tf::bots {

// The largest file any reader accepts: the largest payload (512 x 512
// columns of 18 bytes) and room for a stream that does not compress.
inline constexpr std::uint64_t NAV_CACHE_MAX_FILE_BYTES = 18ULL * 512 * 512 + 65536;

// The navigation cache file's name beside its map.
std::filesystem::path cache_path(const std::filesystem::path& map_directory, const std::string& map_name);

// The bytes of a cache file: a regular file of at most NAV_CACHE_MAX_FILE_BYTES
// (read no further when it grows meanwhile); throws std::invalid_argument
// naming why not.
Bytes read_cache_file(const std::filesystem::path& path);

// BLAKE2s-128 of a map's raw VXL bytes, the digest a cache must carry.
Digest128 source_digest(ByteView raw_vxl);

// The atlas from the map's cache file when one matches the map's bytes (hit
// true), else built from the collision map. The file is looked for only when
// both names are given.
std::pair<NavigationAtlas, bool> load_or_build_atlas(const CompactVoxelMap& vxl, ByteView raw_vxl,
                                                     const std::string& map_name = {},
                                                     const std::string& map_directory = {});

}  // namespace tf::bots
