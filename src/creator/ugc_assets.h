#pragma once

// The nine editor terrains and the retail installation's editor assets: its
// baseplates (a map and its metadata per terrain) and its construct models.
// Nothing here creates or changes a file of the installation.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

// A file the map creator needs is missing, exists already or cannot be read.
class UGCFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value the map creator refuses (an option, a key, a project field).
class UGCValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct TerrainSpec {
  std::string_view key;   // the terrain's code
  std::string_view stem;  // the baseplate's file stem in ugc/maps
  int prefab_tag = 0;     // the construct palette tag, 0..5
};

// The terrains in option and message order.
const std::array<TerrainSpec, 9>& ugc_terrains();
// "desert, lunar, ..., water".
std::string ugc_terrain_keys_text();

// A key (any case) or a baseplate stem, also with a folder or an extension in
// front of or behind it. Throws UGCValueError.
const TerrainSpec& terrain_spec(std::string_view value);
// The terrain of a construct palette index 0..5.
const TerrainSpec& terrain_for_prefab_set(int prefab_set);

struct UGCAssetLayout {
  std::filesystem::path root;     // the installation found
  std::filesystem::path maps;     // root / ugc / maps
  std::filesystem::path prefabs;  // root / ugc / kv6

  // The baseplate's map and metadata, names compared case-insensitively.
  // Throws UGCFileError.
  std::pair<std::filesystem::path, std::filesystem::path> terrain_files(const TerrainSpec& terrain) const;
  // The installed constructs of the terrain's palette, as named on disk,
  // sorted case-insensitively. The tag table is the construct catalogue's;
  // when it names no construct at all (the retail catalogue is not
  // shipped), every installed model is offered on every palette.
  std::vector<std::string> compatible_prefabs(const TerrainSpec& terrain) const;
  std::vector<std::string> compatible_prefabs(const TerrainSpec& terrain,
                                              const std::map<std::string, std::vector<int>>& tags) const;
  // Entries of the model folder whose names end in ".kv6" (any case).
  std::size_t model_count() const;
};

// The first candidate below which ugc/maps and ugc/kv6 are folders: the
// given root, then JOP_RETAIL_ROOT, then `retail` below the application
// root. Every baseplate must then be complete there. Throws UGCFileError.
UGCAssetLayout discover_ugc_assets(const std::optional<std::filesystem::path>& retail_root,
                                   const std::filesystem::path& application_root);

}  // namespace tf
