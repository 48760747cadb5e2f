/*
 * Answers questions about map creator items and publishing objectives from tables in the shared
 * constants registry. The item functions look their table up on each call and return nullopt when
 * it has no matching entry. The objective catalogue is instead built once, on first use; the name
 * lookup and the checklist hand out pointers into it, so callers may keep them but do not own
 * them.
 */
#include "gamedata/map_creator.h"

#include <algorithm>

#include "gamedata/constants.h"

namespace tf {

std::optional<std::string> ugc_item_image(int item_id) {
  const ConstantValue* image = constants().at("UGC_TOOL_IMAGES").find(item_id);
  if (image == nullptr) return std::nullopt;
  return image->as_text();
}

std::optional<int> ugc_item_for_image(std::string_view image) {
  // The table is keyed by id, so the reverse lookup is a linear scan; if two ids shared a name,
  // the first in entry order would win.
  for (const auto& [id, name] : constants().at("UGC_TOOL_IMAGES").entries()) {
    if (name.as_text() == image) return static_cast<int>(id.as_int());
  }
  return std::nullopt;
}

std::optional<ZoneExtent> ugc_zone_size(int item_id) {
  const ConstantValue* extent = constants().at("UGC_ZONE_SIZES").find(item_id);
  if (extent == nullptr) return std::nullopt;
  // Starts zero-filled: a list of fewer than six numbers leaves the remaining bounds at 0, and
  // numbers past the sixth are ignored.
  ZoneExtent result{};
  const std::vector<int> values = extent->int_items();
  for (std::size_t i = 0; i < result.size() && i < values.size(); ++i) result[i] = values[i];
  return result;
}

std::optional<int> ugc_entity_team(int item_id) {
  const ConstantValue* team = constants().at("UGC_ENTITY_TEAMS").find(item_id);
  if (team == nullptr) return std::nullopt;
  return static_cast<int>(team->as_int());
}

const std::vector<UgcObjectiveType>& ugc_objective_types() {
  static const std::vector<UgcObjectiveType> types = [] {
    std::vector<UgcObjectiveType> result;
    for (const auto& [name, definition] : constants().at("UGC_OBJECTIVES_TYPES").entries()) {
      // Each definition must carry min, max, priority and entity_ids, since the results of find
      // are dereferenced directly.
      result.push_back({name.as_text(), static_cast<int>(definition.find("min")->as_int()),
                        static_cast<int>(definition.find("max")->as_int()),
                        static_cast<int>(definition.find("priority")->as_int()),
                        definition.find("entity_ids")->int_items()});
    }
    return result;
  }();
  return types;
}

const UgcObjectiveType* find_ugc_objective_type(std::string_view name) {
  for (const UgcObjectiveType& type : ugc_objective_types()) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

std::vector<std::string> ugc_objectives(std::string_view key) {
  std::vector<std::string> result;
  if (const ConstantValue* list = constants().at("UGC_OBJECTIVES").find(key)) {
    for (const ConstantValue& name : list->items()) result.push_back(name.as_text());
  }
  return result;
}

std::vector<const UgcObjectiveType*> ugc_objective_checklist(std::string_view mode) {
  std::vector<const UgcObjectiveType*> rows;
  for (std::string_view key : {std::string_view("COMMON"), mode}) {
    for (const std::string& name : ugc_objectives(key)) {
      // A listed name without a catalogue type is skipped, while a name in both lists yields two
      // rows.
      if (const UgcObjectiveType* type = find_ugc_objective_type(name)) rows.push_back(type);
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const UgcObjectiveType* a, const UgcObjectiveType* b) { return a->priority < b->priority; });
  return rows;
}

}  // namespace tf
