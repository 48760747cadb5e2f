#pragma once

// Workshop maps on disk: found in the Steam libraries (read only, so Steam
// may be closed) or in a folder the operator picks, read and checked, and
// imported into the maps folder as "{stem}.vxl", "{stem}.txt" and
// "{stem}.ugc". The map data must pass our VXL loader before anything is
// written; after writing, the server's metadata loader reads the new map once
// per declared mode, and any failure puts the three files back as they were.
// ".workshop_imports.json" remembers which item became which map, so a
// re-import updates the map in place.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/firewall.h"

namespace tf::host::workshop {

inline constexpr std::string_view APP_ID = "873211";
inline constexpr std::size_t MAX_ITEM_BYTES = 64u << 20;
inline constexpr std::size_t MAX_SIDECAR_BYTES = 1u << 20;
inline constexpr int VXL_COLUMNS = 512 * 512;
inline constexpr std::size_t MAX_STEM = 40;
inline constexpr std::string_view INDEX_NAME = ".workshop_imports.json";
inline constexpr std::array<std::string_view, 10> HOSTABLE_MODES = {"tdm", "ctf", "cctf", "zom", "vip",
                                                                    "mh",  "tc",  "dia",  "dem", "oc"};
// Text fields of a sidecar are cut to these many characters.
inline constexpr std::size_t MAX_TITLE_CHARS = 96;
inline constexpr std::size_t MAX_AUTHOR_CHARS = 64;
// The index is a small file; a larger one is not ours and counts as empty.
inline constexpr std::size_t MAX_INDEX_BYTES = 4u << 20;

// Why an item cannot be read or imported; the message is shown as it is.
class WorkshopError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct WorkshopItem {
  std::string published_id;  // decimal digits; a loose container without one: its file stem
  std::filesystem::path source;
  std::optional<std::filesystem::path> sidecar;  // the loose ".ugc"; none for a container
  std::string title;
  std::string author;
  std::vector<std::string> modes;
  std::size_t size = 0;  // map bytes plus sidecar bytes
  std::string error;
  std::string imported_as;

  bool ok() const { return error.empty(); }
  std::string display_title() const;
};

struct JopContainer {
  std::string vxl;
  std::string ugc;
};

struct ImportResult {
  WorkshopItem item;
  bool ok = false;
  std::string stem;
  std::string message;
};

using ImportIndex = std::map<std::string, std::string>;  // published id -> map name

// Reads the map's metadata for one mode; throws when the server could not.
// The default is the server's own metadata loader.
using MetadataCheck = std::function<void(const std::filesystem::path& vxl_path, std::string_view mode)>;

// The maps of the Workshop folders of every library (the given ones, else
// those found), then of `extra_folders`: one per published id, importable
// ones first, then by title without regard to case.
std::vector<WorkshopItem> find_items(
    const std::vector<std::filesystem::path>& extra_folders = {},
    const std::optional<std::filesystem::path>& maps_dir = std::nullopt,
    const std::optional<std::vector<std::filesystem::path>>& libraries = std::nullopt);
// The items of one folder; none when it cannot be listed. An item folder
// inside it that cannot be listed throws std::filesystem::filesystem_error.
std::vector<WorkshopItem> scan_folder(const std::filesystem::path& folder);

JopContainer read_item(const WorkshopItem& item);
// Fills in title, author, modes, size, error and imported_as; item trouble
// becomes the item's error.
WorkshopItem describe(WorkshopItem item, const std::optional<std::filesystem::path>& maps_dir = std::nullopt,
                      const std::optional<ImportIndex>& index = std::nullopt);
ImportResult import_item(WorkshopItem item, const std::filesystem::path& maps_dir,
                         const MetadataCheck& check = {});

// Every map of the folder with a readable ".ugc" sidecar beside its ".vxl"
// that declares modes, with those modes; "arena", which no lobby preset
// offers, is listed too when tagged.
std::map<std::string, std::vector<std::string>> custom_map_modes(const std::filesystem::path& maps_dir);

JopContainer parse_container(std::string_view bytes);
nlohmann::json parse_sidecar(std::string_view bytes);
// The hostable mode codes among the sidecar's tags, in lobby order.
std::vector<std::string> sidecar_modes(const nlohmann::json& sidecar);
void validate_vxl(std::string_view bytes);

// A portable map name made from a title: transliterated, decomposed to
// ASCII, runs of letters and digits joined by "_", at most 40 characters.
// When that is unusable: "Workshop_" and the id when the id is all digits,
// else the same made from the id; empty when that is unusable too.
std::string safe_stem(std::string_view title, std::string_view published_id);
// The name to write: the index's name when its map still exists, else a free
// portable name. `content_digest` (hex) names a map whose title and id give none.
std::string choose_stem(const std::filesystem::path& maps_dir, std::string_view title,
                        std::string_view published_id, const std::optional<ImportIndex>& index = std::nullopt,
                        std::string_view content_digest = "");
ImportIndex load_index(const std::filesystem::path& maps_dir);

std::vector<std::filesystem::path> steam_roots(
    HostSystem platform = current_system(), const std::optional<std::filesystem::path>& home = std::nullopt);
std::vector<std::filesystem::path> parse_libraryfolders(std::string_view text);
std::vector<std::filesystem::path> steam_libraries(
    const std::optional<std::vector<std::filesystem::path>>& roots = std::nullopt);
std::vector<std::filesystem::path> workshop_folders(
    const std::optional<std::vector<std::filesystem::path>>& libraries = std::nullopt);

}  // namespace tf::host::workshop
