/*
 * Builds the mode and map choices offered to a host from the lobby presets and the map folder.
 * mode_pool joins the pieces: it takes a playlist, keeps the entries that available_maps finds on
 * disk, then adds what custom_maps_for_mode returns. Names are matched by their folded form, but
 * the spelling on disk is what comes out. The functions keep no state between calls, so a later
 * call sees maps added to the folder since.
 */
#include "host/catalog.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "gamedata/lobby.h"
#include "host/host_text.h"
#include "host/workshop_import.h"
#include "world/map_catalogue.h"

namespace tf::host {

namespace {

// The cast to unsigned char matters because tolower is undefined for negative char values.
std::string catalog_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void sort_case_insensitively(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return fold_case(a) < fold_case(b); });
}

bool catalog_is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool catalog_is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool catalog_is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::vector<ModeChoice> mode_choices() {
  std::vector<ModeChoice> out;
  for (const LobbyModeDefinition& preset : lobby_modes()) {
    // The cast drops part minutes, so 90 seconds would give 1.
    out.push_back({preset.code, preset.title, static_cast<int>(preset.default_seconds / 60.0)});
  }
  return out;
}

std::string mode_title(std::string_view code) {
  const std::string lowered = catalog_ascii_lower(code);
  if (const LobbyModeDefinition* preset = find_lobby_mode(lowered)) return preset->title;
  // Arena is spelled out here because a code without a preset would otherwise come back in
  // capitals, as "ARENA".
  if (lowered == "arena") return "Arena";
  std::string upper(code);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::vector<std::string> available_maps(const std::filesystem::path& maps_dir) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::error_code ec;
  std::filesystem::directory_iterator it(maps_dir, ec);
  // A missing or unreadable folder gives an empty list, not an exception.
  if (ec) return out;
  for (const std::filesystem::directory_entry& entry : it) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != ".vxl") continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    std::string stem = path.stem().string();
    if (seen.insert(stem).second) out.push_back(std::move(stem));
  }
  sort_case_insensitively(out);
  return out;
}

std::vector<std::string> custom_maps_for_mode(const std::filesystem::path& maps_dir, std::string_view mode) {
  // Only the wanted mode is lowered; the tags are compared as custom_map_modes returns them.
  const std::string wanted = catalog_ascii_lower(mode);
  std::vector<std::string> out;
  for (const auto& [name, modes] : workshop::custom_map_modes(maps_dir)) {
    if (std::find(modes.begin(), modes.end(), wanted) != modes.end()) out.push_back(name);
  }
  sort_case_insensitively(out);
  return out;
}

std::vector<std::string> mode_pool(const std::filesystem::path& maps_dir, std::string_view mode) {
  std::map<std::string, std::string> installed;  // folded name -> name as on disk
  // emplace keeps the first name when two differ only in case, so one spelling stands for both.
  for (const std::string& name : available_maps(maps_dir)) installed.emplace(fold_case(name), name);

  std::vector<std::string> playlist;
  try {
    playlist = map_catalogue::retail_mode_pool(maps_dir, mode);
  } catch (const std::exception&) {
    // A playlist that cannot be read counts as empty, which leads to the lobby preset below.
    playlist.clear();
  }
  if (playlist.empty()) {
    if (const LobbyModeDefinition* preset = find_lobby_mode(catalog_ascii_lower(mode)))
      playlist = preset->maps;
  }
  std::vector<std::string> out;
  for (const std::string& entry : playlist) {
    const auto found = installed.find(fold_case(entry));
    if (found == installed.end()) continue;
    // Two playlist entries may lead to the same installed map; the first one sets its place.
    if (std::find(out.begin(), out.end(), found->second) == out.end()) out.push_back(found->second);
  }
  for (const std::string& name : custom_maps_for_mode(maps_dir, mode)) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// Adds a space before a capital or digit that follows a small letter, and before the last capital
// of a run when a small letter comes next. In "XYZFort" the F follows Z and precedes o, so the
// break falls before F. A letter after a digit gets no space: "Map2Go" reads "Map 2Go".
std::string map_title(std::string_view name) {
  std::string spaced;
  spaced.reserve(name.size() * 2);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i > 0) {
      const char before = name[i - 1];
      const bool lower_then_upper_or_digit =
          catalog_is_lower(before) && (catalog_is_upper(c) || catalog_is_digit(c));
      const bool acronym_end = catalog_is_upper(before) && catalog_is_upper(c) && i + 1 < name.size() &&
                               catalog_is_lower(name[i + 1]);
      if (lower_then_upper_or_digit || acronym_end) spaced.push_back(' ');
    }
    spaced.push_back(c == '_' ? ' ' : c);
  }
  const std::size_t first = spaced.find_first_not_of(' ');
  // A name of nothing but underscores and spaces has no title left, so it is returned unchanged.
  if (first == std::string::npos) return std::string(name);
  const std::size_t last = spaced.find_last_not_of(' ');
  return spaced.substr(first, last - first + 1);
}

std::vector<int> player_count_options() {
  std::vector<int> out(LOBBY_MAX_PLAYER_OPTIONS.begin(), LOBBY_MAX_PLAYER_OPTIONS.end());
  out.push_back(32);
  return out;
}

}  // namespace tf::host
