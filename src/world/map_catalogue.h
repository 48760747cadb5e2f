#pragma once

// The optional copy of the retail client's map description kept in the maps
// folder: which modes each stock map supports, the ruleset it belongs to and
// the per-mode playlists. Without the file there is simply no catalogue.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf::map_catalogue {

inline constexpr std::string_view RETAIL_MAP_INFO_NAME = "retail_map_info.json";
// The largest catalogue read: a larger file reads as unreadable, so that a
// look at the maps folder never parses more.
inline constexpr std::uintmax_t RETAIL_MAP_INFO_MAX_BYTES = 4 * 1024 * 1024;

struct RetailMapRow {
  std::string name;  // as spelled in the file
  std::vector<std::string> valid_modes;
  std::vector<std::string> invalid_modes;
  std::optional<int> max_players;
  bool classic = false;
  bool mafia = false;
  bool release = false;
};

// Casefolded map name -> row.
using RetailMapCatalogue = std::map<std::string, RetailMapRow>;

// The short code of a mode name: trimmed, lower-cased, aliases resolved ("
// Occupation " gives "oc"); a name that is no code or alias comes back trimmed
// and lower-cased, so a mode registered under its own tag keeps it; "" for "".
std::string canonical_mode_code(std::string_view mode);

// The playlist the client serves for a mode code, or nothing.
std::optional<std::string_view> playlist_of_mode(std::string_view mode_code);

// The catalogue of a maps folder, cached per file until the file changes (its
// identity: another file at the path, or a new size, modification or change
// time). A version read under a change time too recent to vouch for it (an
// edit in the same second keeps all of a file's times) is read again at the
// next look, until a read at least FILE_IDENTITY_SETTLED_NS after another
// finds the same bytes; bytes found before are not parsed again. Empty
// without a readable file. Safe from any thread.
std::shared_ptr<const RetailMapCatalogue> retail_map_catalogue(const std::filesystem::path& maps_dir);

// Mode code -> the real map names of its retail playlist (retail_mode_pool);
// a code whose pool is empty is left out.
using ModePools = std::map<std::string, std::vector<std::string>, std::less<>>;

// Every mode's pool from one read of the file, read and cached as the
// catalogue is; never null, empty on any failure. Safe from any thread.
std::shared_ptr<const ModePools> retail_mode_pools(const std::filesystem::path& maps_dir);

// The real map names of the mode's retail playlist, in playlist order: known,
// released, of the playlist's ruleset and not invalid for its modes. From
// retail_mode_pools; empty on any failure. Safe from any thread.
std::vector<std::string> retail_mode_pool(const std::filesystem::path& maps_dir, std::string_view mode);

}  // namespace tf::map_catalogue
