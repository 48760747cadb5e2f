/*
 * Turns named entries of the constants registry into two tag tables and picks a size tag for a
 * construct. Each table is built on its first call and then kept, so later calls return a
 * reference to the same map.
 */
#include "gamedata/constructs.h"

#include "gamedata/constants.h"

namespace tf {
namespace {
std::map<std::string, std::vector<int>> text_keyed_lists(std::string_view name) {
  std::map<std::string, std::vector<int>> result;
  // If two keys give the same text, the later entry replaces the earlier one.
  for (const auto& [key, tags] : constants().at(name).entries()) result[key.as_text()] = tags.int_items();
  return result;
}
}  // namespace

const std::map<std::string, std::vector<int>>& prefab_names_with_tags() {
  static const auto table = text_keyed_lists("PREFABS_NAMES_WITH_TAGS");
  return table;
}

const std::map<std::string, std::vector<int>>& default_prefab_tags_by_map() {
  static const auto table = text_keyed_lists("DEFAULT_PREFAB_TAGS_BY_MAP");
  return table;
}

int get_prefab_size_category(std::string_view prefab, long long block_count) {
  const auto& tagged = prefab_names_with_tags();
  if (const auto found = tagged.find(std::string(prefab)); found != tagged.end()) {
    for (int tag : found->second) {
      // Category and baseplate tags lie below CAT_SMALLEST, so the range test skips them.
      if (tag >= CAT_SMALLEST && tag <= CAT_LARGEST) return tag;
    }
  }
  for (const auto& [threshold, tag] : constants().at("PREFAB_SIZE_CATEGORIES").entries()) {
    // The test is strict, so a count equal to a threshold moves on to the next entry. The first
    // hit wins, so the thresholds must be listed in rising order.
    if (block_count < threshold.as_int()) return static_cast<int>(tag.as_int());
  }
  return CAT_LARGEST;
}

}  // namespace tf
