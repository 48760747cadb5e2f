/*
 * Turns a terrain name or palette index into one of nine table entries and finds that terrain's
 * files in a retail installation. discover_ugc_assets chooses the installation root and returns a
 * UGCAssetLayout, whose methods then list its folders afresh on each call, since nothing is
 * cached. File names are compared with ASCII case folded, so a lookup also succeeds on a
 * case-sensitive file system. Refused values throw UGCValueError and missing files UGCFileError,
 * while a folder that cannot be listed just yields no entries.
 */
#include "creator/ugc_assets.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include "gamedata/constructs.h"
#include "runtime/paths.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// The baseplate stems. The installation names its editor baseplates; an
// operator whose installation uses other names changes this one table.
constexpr std::array<TerrainSpec, 9> UGC_TERRAIN_TABLE{{
    {"desert", "ugc_baseplate_desert", 1},
    {"lunar", "ugc_baseplate_lunar", 0},
    {"mountain", "ugc_baseplate_mountain", 3},
    {"grassland", "ugc_baseplate_grassland", 2},
    {"temple", "ugc_baseplate_temple", 4},
    {"urban", "ugc_baseplate_urban", 5},
    {"marsh", "ugc_baseplate_marsh", 2},
    {"snowy", "ugc_baseplate_snowy", 3},
    {"water", "ugc_baseplate_water", 2},
}};

// Folds only A to Z, whatever the locale, and leaves other bytes, such as UTF-8 sequences,
// unchanged.
std::string ugc_asset_fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into the caller's text and must not outlive it. For " lunar\n" first is 1
// and the last non-blank is 5, so five characters remain.
std::string_view ugc_asset_trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Expects an already folded name. The size test keeps size() - 4 from wrapping on names shorter
// than the extension.
bool ugc_asset_ends_with_kv6(const std::string& folded) {
  return folded.size() >= 4 && folded.compare(folded.size() - 4, 4, ".kv6") == 0;
}

// The first regular file in `folder` whose name equals `name` ignoring case.
std::optional<fs::path> find_named_file(const fs::path& folder, const std::string& name) {
  const std::string wanted = ugc_asset_fold(name);
  std::error_code ec;
  std::vector<fs::path> matches;
  // With the error_code forms a missing folder gives an empty scan instead of an exception, and an
  // error midway ends the scan with the matches found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (ugc_asset_fold(it->path().filename().string()) != wanted) continue;
    // A separate error code, so an entry whose type cannot be read is skipped without ending the
    // loop through ec.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) matches.push_back(it->path());
  }
  if (matches.empty()) return std::nullopt;
  // Directory order is the file system's; the exact name first, then by name.
  std::sort(matches.begin(), matches.end(), [&](const fs::path& a, const fs::path& b) {
    const bool a_exact = a.filename() == name;
    const bool b_exact = b.filename() == name;
    if (a_exact != b_exact) return a_exact;
    return a.filename().string() < b.filename().string();
  });
  return matches.front();
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

const std::array<TerrainSpec, 9>& ugc_terrains() { return UGC_TERRAIN_TABLE; }

std::string ugc_terrain_keys_text() {
  std::string text;
  for (const TerrainSpec& terrain : UGC_TERRAIN_TABLE) {
    if (!text.empty()) text += ", ";
    text += terrain.key;
  }
  return text;
}

// Reduces the value to a bare name before searching: "maps\UGC_Baseplate_Lunar.vxl" loses its
// folder, then its extension, folds to "ugc_baseplate_lunar" and matches in the stem loop.
const TerrainSpec& terrain_spec(std::string_view value) {
  std::string name(ugc_asset_trim(value));
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A dot in first place is not taken for an extension, so ".vxl" stays whole instead of becoming
  // empty.
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  const std::string folded = ugc_asset_fold(name);
  // Only the input is folded here, so the table's keys must stay lower case to be found. Stems are
  // folded on both sides.
  for (const TerrainSpec& terrain : UGC_TERRAIN_TABLE)
    if (terrain.key == folded) return terrain;
  for (const TerrainSpec& terrain : UGC_TERRAIN_TABLE)
    if (ugc_asset_fold(terrain.stem) == folded) return terrain;
  throw UGCValueError("unknown UGC terrain '" + std::string(value) +
                      "'; choose one of: " + ugc_terrain_keys_text());
}

// The position in KEYS must equal the prefab_tag of the terrain named there. Some tags are shared
// (grassland, marsh and water all have 2), so the list settles which terrain an index means: 2
// gives grassland.
const TerrainSpec& terrain_for_prefab_set(int prefab_set) {
  static constexpr std::array<std::string_view, 6> KEYS = {"lunar", "desert", "grassland", "mountain", "temple",
                                                           "urban"};
  if (prefab_set < 0 || prefab_set > 5) throw UGCValueError("prefab_set must be a retail palette index from 0 to 5");
  return terrain_spec(KEYS[static_cast<std::size_t>(prefab_set)]);
}

std::pair<fs::path, fs::path> UGCAssetLayout::terrain_files(const TerrainSpec& terrain) const {
  const std::string stem(terrain.stem);
  auto map = find_named_file(maps, stem + ".vxl");
  auto metadata = find_named_file(maps, stem + ".txt");
  if (!map || !metadata) {
    throw UGCFileError("retail terrain " + stem + " is incomplete in " + maps.string());
  }
  return {*map, *metadata};
}

std::vector<std::string> UGCAssetLayout::compatible_prefabs(const TerrainSpec& terrain) const {
  return compatible_prefabs(terrain, prefab_names_with_tags());
}

// Joins the tag table with the models on disk through their folded stems, so the spelling may
// differ between the two. The names returned are those on disk.
std::vector<std::string> UGCAssetLayout::compatible_prefabs(
    const TerrainSpec& terrain, const std::map<std::string, std::vector<int>>& tags) const {
  std::map<std::string, std::string> installed;  // folded stem -> stem on disk
  std::error_code ec;
  for (fs::directory_iterator it(prefabs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ugc_asset_ends_with_kv6(ugc_asset_fold(name))) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    // emplace keeps the first entry, so files that differ only in case count as one construct.
    installed.emplace(ugc_asset_fold(stem), stem);
  }
  std::vector<std::string> names;
  if (tags.empty()) {
    for (const auto& [folded, stem] : installed) names.push_back(stem);
  }
  for (const auto& [name, name_tags] : tags) {
    if (std::find(name_tags.begin(), name_tags.end(), terrain.prefab_tag) == name_tags.end()) continue;
    const auto found = installed.find(ugc_asset_fold(name));
    if (found == installed.end()) continue;
    // Two tag names that differ only in case lead to the same installed model, which must be
    // listed once.
    if (std::find(names.begin(), names.end(), found->second) == names.end()) names.push_back(found->second);
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ugc_asset_fold(a) < ugc_asset_fold(b);
  });
  return names;
}

// Counts directory entries without merging names, so "A.kv6" and "a.kv6" count as two here but
// give one name in compatible_prefabs.
std::size_t UGCAssetLayout::model_count() const {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(prefabs, ec), end; !ec && it != end; it.increment(ec)) {
    if (ugc_asset_ends_with_kv6(ugc_asset_fold(it->path().filename().string()))) ++count;
  }
  return count;
}

UGCAssetLayout discover_ugc_assets(const std::optional<fs::path>& retail_root, const fs::path& application_root) {
  std::vector<fs::path> candidates;
  auto add = [&](const fs::path& path) {
    // Normalising first lets the same folder, reached through different spellings, be tried once,
    // at its earliest position. This works on the path text alone, so symbolic links are not
    // resolved.
    const fs::path absolute = fs::absolute(expand_user(path)).lexically_normal();
    if (std::find(candidates.begin(), candidates.end(), absolute) == candidates.end()) candidates.push_back(absolute);
  };
  if (retail_root && !retail_root->empty()) add(*retail_root);
  if (const char* env = std::getenv("JOP_RETAIL_ROOT"); env != nullptr && *env != '\0') add(fs::path(env));
  add(application_root / "retail");

  for (const fs::path& candidate : candidates) {
    UGCAssetLayout layout{candidate, candidate / "ugc" / "maps", candidate / "ugc" / "kv6"};
    if (!is_folder(layout.maps) || !is_folder(layout.prefabs)) continue;
    // Called only for its exception: a candidate that has both folders but lacks a baseplate file
    // ends the search with UGCFileError, and later candidates are not tried.
    for (const TerrainSpec& terrain : UGC_TERRAIN_TABLE) layout.terrain_files(terrain);
    return layout;
  }
  std::string checked;
  for (const fs::path& candidate : candidates) {
    if (!checked.empty()) checked += ", ";
    checked += candidate.string();
  }
  throw UGCFileError("could not locate retail UGC assets; checked: " + checked);
}

}  // namespace tf
