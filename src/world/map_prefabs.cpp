/*
 * Turns a map's configured construct names into the list a player of a given class gets. The table
 * entry for the map is cut down to names that are well formed and registered, and a player's
 * request is then matched against that offer, so a request can pick from the offer but never add
 * to it. A class without the map list gets nothing, before the table is read.
 */
#include "world/map_prefabs.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "constructs/prefab_registry.h"
#include "gamedata/classes.h"
#include "gamedata/enums.h"
#include "runtime/config.h"

namespace tf {
namespace {

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_construct_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

}  // namespace

std::vector<std::string> map_prefabs(const ServerConfig& config, std::string_view map_name) {
  if (config.ugc_runtime || !config.map_prefabs) return {};
  const std::string wanted = folded(map_name);
  for (const auto& [key, names] : *config.map_prefabs) {
    if (folded(key) != wanted) continue;
    std::vector<std::string> out;
    // The cap counts table positions, not accepted names: with ten names of which the second is
    // invalid, indexes 0 to 7 are read and at most seven come out.
    for (std::size_t i = 0; i < names.size() && i < MAX_MAP_PREFABS; ++i) {
      if (valid_construct_name(names[i]) && get_registry()->get(names[i])) out.push_back(names[i]);
    }
    return out;
  }
  return {};
}

bool class_offers_map_prefabs(int class_id) {
  const ClassItems* items = class_items(class_id);
  if (items == nullptr) return false;
  const std::vector<int>& lists = items->slot(CLASS_PREFABS);
  return std::find(lists.begin(), lists.end(), MAP_PREFABS) != lists.end();
}

std::vector<std::string> selected_map_prefabs(const ServerConfig& config, int class_id,
                                              const std::vector<std::string>& requested,
                                              std::string_view map_name) {
  if (!class_offers_map_prefabs(class_id)) return {};
  const std::vector<std::string> offered = map_prefabs(config, map_name);
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const std::string& name : requested) {
    const std::string key = folded(name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    // Remembered even when the map does not offer it. The result follows the request's order, not
    // the table's.
    seen.push_back(key);
    for (const std::string& offer : offered) {
      if (folded(offer) == key) {
        out.push_back(offer);
        break;
      }
    }
  }
  return out;
}

}  // namespace tf
