#pragma once

// A map-creator project: one map being authored in the retail editor, kept as
// three sibling files with one base name (the slug): <slug>.vxl, the voxel
// world; <slug>.txt, its atmosphere metadata; and <slug>.ugc, a JSON sidecar
// with the editor objects and publishing data the client's menus read. This
// is the project model with its vocabulary, objective validation and sidecar
// reading and writing; it needs no running server.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "creator/ugc_assets.h"

namespace tf {

inline constexpr int UGC_WORLD_XY = 512;
inline constexpr int UGC_WORLD_Z = 256;  // placements may lie below the map's 240 levels
inline constexpr std::size_t MAX_UGC_ENTITIES = 8192;
inline constexpr std::string_view UGC_COMMON_MODE = "nor";
inline constexpr std::string_view UNTITLED_TITLE = "Untitled UGC";
inline constexpr std::string_view UNDESCRIBED_DESCRIPTION = "Undescribed UGC";
inline constexpr std::array<std::string_view, 9> UGC_TARGET_MODES = {"tdm", "ctf", "dem", "mh", "oc",
                                                                    "tc",  "vip", "zom", "dia"};
inline constexpr std::size_t UGC_TITLE_LIMIT = 80;
inline constexpr std::size_t UGC_DESCRIPTION_LIMIT = 512;
inline constexpr std::size_t UGC_AUTHOR_LIMIT = 80;
inline constexpr std::size_t UGC_GROUND_COLOR_LIMIT = 32;

using UGCColor = std::array<std::uint8_t, 4>;

// Throws UGCValueError for anything but a target mode or one of its aliases.
std::string normalize_target_mode(std::string_view value);
// Wire mode id of "nor" or of a target mode (normalised first).
int ugc_mode_id(std::string_view code);
// The code of a wire mode id: 0 "nor", else a target mode; throws UGCValueError.
std::string ugc_mode_code(int mode_id);
// The item's sidecar text; throws UGCValueError.
std::string ugc_item_name(int item_id);
// From a number, a numeric text or an item text (any case, trimmed); throws UGCValueError.
int ugc_item_id(std::string_view value);
// The mode an object of this item is authored for under a target mode.
std::string authored_mode_for_item(int item_id, std::string_view target_mode);

struct UGCPlacement {
  int x = 0;
  int y = 0;
  int z = 0;
  int item_id = 0;
  std::string mode = std::string(UGC_COMMON_MODE);

  // Validates and normalises; throws UGCValueError.
  static UGCPlacement make(long long x, long long y, long long z, int item_id, std::string_view mode = "nor");
  std::array<int, 3> position() const { return {x, y, z}; }

  friend bool operator==(const UGCPlacement& a, const UGCPlacement& b) {
    return std::tie(a.x, a.y, a.z, a.item_id, a.mode) == std::tie(b.x, b.y, b.z, b.item_id, b.mode);
  }
  friend bool operator<(const UGCPlacement& a, const UGCPlacement& b) {
    return std::tie(a.x, a.y, a.z, a.item_id, a.mode) < std::tie(b.x, b.y, b.z, b.item_id, b.mode);
  }
};

struct UGCObjectiveStatus {
  std::string objective_id;
  int value = 0;
  int minimum = 0;
  int maximum = 0;
  int priority = 0;
  bool complete() const { return minimum <= value && value <= maximum; }
};

struct UGCValidation {
  std::string mode;
  std::vector<UGCObjectiveStatus> objectives;
  bool complete() const;
};

// The fields a project is built from; the constructor normalises them.
struct UGCProjectFields {
  std::string title;
  std::string description;
  std::string author;
  std::string baseplate;
  std::string target_mode = "tdm";
  std::vector<UGCPlacement> placements;
  std::vector<UGCColor> ground_colors;
  std::string skybox_name;
  bool use_overhead_image = false;
  std::uint64_t jop_ugc_handle = 18446744073709551615ULL;
  bool modified_since_publish = true;
  std::vector<std::string> tags = {"map", "tdm"};
  std::optional<int> prefab_set;
};

class UGCProject {
 public:
  // Throws UGCValueError.
  explicit UGCProject(UGCProjectFields fields);

  std::string title;
  std::string description;
  std::string author;
  std::string baseplate;  // the terrain's baseplate stem
  std::string target_mode;
  std::vector<UGCPlacement> placements;
  std::vector<UGCColor> ground_colors;
  std::string skybox_name;
  bool use_overhead_image = false;
  std::uint64_t jop_ugc_handle = 18446744073709551615ULL;
  bool modified_since_publish = true;
  std::vector<std::string> tags;
  std::optional<int> prefab_set;

  const TerrainSpec& terrain() const;
  const TerrainSpec& prefab_terrain() const;

  std::optional<UGCPlacement> place_placement(int x, int y, int z, int item_id,
                                              std::optional<std::string_view> mode = std::nullopt);
  // A removal may name a cell up to one block from the object.
  std::optional<UGCPlacement> remove(int x, int y, int z, std::optional<int> item_id = std::nullopt);
  void set_target_mode(std::string_view value);
  UGCValidation validation(std::optional<std::string_view> mode = std::nullopt) const;
  std::vector<std::string> publishable_modes() const;
  const std::vector<std::string>& refresh_tags();

  // The sidecar JSON text (tags refreshed first).
  std::string sidecar_text();
  // Writes the sidecar through <path>.tmp and one rename; returns the path.
  std::filesystem::path save(const std::filesystem::path& path);
  // Throws UGCValueError for bad content, UGCFileError for a missing or unreadable file.
  static UGCProject load(const std::filesystem::path& path,
                         std::optional<std::string_view> target_mode = std::nullopt);
  // The same from sidecar text; `stem` stands in for a missing title.
  static UGCProject from_sidecar_text(std::string_view text, std::string_view stem,
                                      std::optional<std::string_view> target_mode = std::nullopt,
                                      std::string_view shown_path = "");
};

// Letters, digits, '_' and '-' with every other run as one '_'; throws UGCValueError.
std::string project_slug(std::string_view value);

struct UGCProjectFiles {
  std::filesystem::path map;
  std::filesystem::path metadata;
  std::filesystem::path sidecar;
};
// Copies the terrain's baseplate to <slug>.vxl and <slug>.txt and saves the
// sidecar. Throws UGCFileError when the project exists and not overwriting.
UGCProjectFiles create_project_files(UGCProject& project, const std::filesystem::path& folder,
                                     std::string_view slug, const UGCAssetLayout& assets, bool overwrite);

struct BaseplatePresentation {
  std::string skybox_name;
  std::vector<UGCColor> ground_colors;
};
// Literal assignments of a baseplate's metadata text; nothing in it runs.
// Throws UGCFileError when unreadable, UGCValueError when it is not
// assignment text at all.
BaseplatePresentation read_baseplate_presentation(const std::filesystem::path& metadata_path);

// Whole content through <path>.tmp and one rename (replace_file: only a
// regular file, or none, at the path); throws UGCFileError saying what is
// in the way.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace tf
