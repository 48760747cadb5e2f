/*
 * Turns a requested class and loadout into one the game allows, and decides whether a player may
 * use a tool right now. A request is first fitted to the class's item lists; the server variant
 * then applies the configured tool bans, the map's constructs and the special rules of the UGC
 * builder. Unknown or forbidden requests are dropped or replaced by defaults, not reported as
 * errors. The permission checks build on each other, from holding a tool, through having it in
 * hand, to deploying it.
 */
#include "player/class_selection.h"

#include <algorithm>
#include <utility>

#include "core/server.h"
#include "entities/entity_registry.h"
#include "entities/mounted_gun.h"
#include "gamedata/classes.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "runtime/config.h"

namespace tf {
namespace {

// One tool is taken from each of these slots, and their order here is the order of the tools in
// the loadout.
constexpr int SELECTABLE_SLOTS[] = {CLASS_MELEE, CLASS_PRIMARY_WEAPONS, CLASS_SECONDARY_WEAPONS,
                                    CLASS_EQUIPMENT};

// Tool id: the classes that may place or trigger its deployable.
const std::map<int, std::vector<int>>& deployable_classes() {
  // A tool missing from this table is refused by deployable_authorized for every class, so a new
  // deployable needs an entry here.
  static const std::map<int, std::vector<int>> table = {
      {DYNAMITE_TOOL, {CLASS_MINER}},
      {C4_TOOL, {CLASS_MINER}},
      {BLOCK_SUCKER_TOOL, {CLASS_MINER}},
      {LANDMINE_TOOL, {CLASS_SCOUT}},
      {RADAR_STATION_TOOL, {CLASS_SCOUT}},
      {MEDPACK_TOOL, {CLASS_MEDIC}},
      {ROCKET_TURRET_TOOL, {CLASS_ENGINEER, CLASS_ROCKETEER}},
      {DISGUISE_TOOL, {CLASS_ENGINEER}},
      {MG_TOOL, {CLASS_SOLDIER}},
  };
  return table;
}

bool contains(const std::vector<int>& values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Folds ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<int> distinct(const std::vector<int>& values) {
  std::vector<int> out;
  for (int value : values) {
    if (!contains(out, value)) out.push_back(value);
  }
  return out;
}

// A class counts as known when it has an item table. The caller dereferences that table unchecked,
// so DEFAULT_CLASS must have one.
int normalize_class_id(int class_id, std::optional<int> fallback_class_id) {
  if (class_items(class_id) != nullptr) return class_id;
  if (fallback_class_id && class_items(*fallback_class_id) != nullptr) return *fallback_class_id;
  return DEFAULT_CLASS;
}

// Every construct name of the lists the class may build, lower-cased.
std::set<std::string> allowed_prefab_names(const ClassItems& items) {
  std::set<std::string> names;
  for (int list_id : items.slot(CLASS_PREFABS)) {
    for (const std::string& name : prefab_list(list_id)) names.insert(lowered(name));
  }
  return names;
}

std::vector<int> allowed_ugc_tools(const ClassItems& items) {
  // Without the constant no UGC tool is allowed, and a list id that has no entry adds nothing.
  std::vector<int> allowed;
  const ConstantValue* lists = constants().find("UGCTOOL_LISTS");
  if (lists == nullptr) return allowed;
  for (int list_id : items.slot(CLASS_UGC_TOOLS)) {
    if (const ConstantValue* list = lists->find(static_cast<std::int64_t>(list_id))) {
      for (int item : list->int_items()) allowed.push_back(item);
    }
  }
  return allowed;
}


}  // namespace

ClassSelection normalize_class_selection(int class_id, const std::vector<int>& loadout,
                                         const std::vector<std::string>& prefabs,
                                         const std::vector<int>& ugc_tools,
                                         std::optional<int> fallback_class_id,
                                         const std::vector<int>& disabled_tools) {
  ClassSelection selection;
  selection.class_id = normalize_class_id(class_id, fallback_class_id);
  const ClassItems& items = *class_items(selection.class_id);
  const std::vector<int> requested = distinct(loadout);

  std::vector<int> tools;
  for (int slot : SELECTABLE_SLOTS) {
    std::vector<int> options;
    for (int option : items.slot(slot)) {
      if (!contains(disabled_tools, option)) options.push_back(option);
    }
    if (options.empty()) continue;
    // The class's option order decides, not the request's: with options 4, 7, 9 a request of 9, 7
    // yields 7. A request naming none of them yields 4, or 7 if 4 is disabled.
    auto chosen =
        std::find_if(options.begin(), options.end(), [&](int option) { return contains(requested, option); });
    tools.push_back(chosen != options.end() ? *chosen : options.front());
  }

  std::vector<int> common;
  for (int tool : items.slot(CLASS_COMMON)) {
    if (!contains(disabled_tools, tool)) common.push_back(tool);
  }
  if (contains(common, BLOCK_TOOL)) tools.insert(tools.begin(), BLOCK_TOOL);
  for (int tool : common) {
    if (tool != BLOCK_TOOL && tool != FLAREBLOCK_TOOL) tools.push_back(tool);
  }
  // Unlike the other common tools this one can be declined: an empty request gets it, a request
  // that lists other tools but not this one does not.
  if (contains(common, FLAREBLOCK_TOOL) && (requested.empty() || contains(requested, FLAREBLOCK_TOOL))) {
    tools.push_back(FLAREBLOCK_TOOL);
  }
  if (!contains(disabled_tools, PREFAB_TOOL)) tools.push_back(PREFAB_TOOL);
  // A tool may sit in both a slot and the common list; the first position wins.
  selection.loadout = distinct(tools);

  const std::set<std::string> allowed_names = allowed_prefab_names(items);
  for (const std::string& name : prefabs) {
    // Duplicates are compared by exact spelling, whereas the permission check below ignores case
    // and keeps the requested spelling.
    if (std::find(selection.prefabs.begin(), selection.prefabs.end(), name) != selection.prefabs.end())
      continue;
    if (allowed_names.contains(lowered(name))) selection.prefabs.push_back(name);
  }

  const std::vector<int> allowed_items = allowed_ugc_tools(items);
  for (int item : distinct(ugc_tools)) {
    if (contains(allowed_items, item)) selection.ugc_tools.push_back(item);
  }
  return selection;
}

ClassSelection normalize_server_selection(const ServerConfig& config, int class_id,
                                          const std::vector<int>& loadout,
                                          const std::vector<std::string>& prefabs,
                                          const std::vector<int>& ugc_tools,
                                          std::optional<int> fallback_class_id,
                                          const std::vector<int>& additionally_disabled,
                                          const std::vector<std::string>& map_prefabs) {
  std::vector<int> disabled = config.game_rules.selection_disabled_tools();
  disabled.insert(disabled.end(), additionally_disabled.begin(), additionally_disabled.end());
  ClassSelection selection =
      normalize_class_selection(class_id, loadout, prefabs, ugc_tools, fallback_class_id, disabled);

  // Map constructs the request names take the map's spelling; the rest keep
  // the spelling the class lists accepted.
  std::map<std::string, std::string> offered;
  // When two map names differ only in case, emplace keeps the first.
  for (const std::string& name : map_prefabs) offered.emplace(lowered(name), name);
  bool any_offered = false;
  for (const std::string& name : prefabs) any_offered = any_offered || offered.contains(lowered(name));
  if (any_offered) {
    std::set<std::string> kept;
    for (const std::string& name : selection.prefabs) kept.insert(lowered(name));
    std::set<std::string> seen;
    std::vector<std::string> rebuilt;
    // Rebuilds the list in request order, ignoring case. If the map offers "tower" and the class
    // allows "wall", a request of "Tower", "wall", "WALL" gives "tower", "wall". Map constructs
    // need no entry in the class lists.
    for (const std::string& name : prefabs) {
      const std::string key = lowered(name);
      if (!seen.insert(key).second) continue;
      if (auto map_name = offered.find(key); map_name != offered.end()) {
        rebuilt.push_back(map_name->second);
      } else if (kept.contains(key)) {
        // The search cannot fail, because kept was filled from this same list.
        auto original = std::find_if(selection.prefabs.begin(), selection.prefabs.end(),
                                     [&](const std::string& kept_name) { return lowered(kept_name) == key; });
        rebuilt.push_back(*original);
      }
    }
    selection.prefabs = std::move(rebuilt);
  }

  // For this class the configured UGC constructs replace whatever was chosen above. Unknown names
  // and repeats do not use up the limit, and the prefab tool is removed from the loadout.
  if (selection.class_id == CLASS_UGCBUILDER && config.ugc_runtime) {
    std::map<std::string, std::string> compatible;
    for (const std::string& name : config.ugc_prefabs) compatible.emplace(lowered(name), name);
    const auto limit = static_cast<std::size_t>(constants().get_int_or("UGC_MAX_LOADOUT_PREFABS", 5));
    std::set<std::string> seen;
    std::vector<std::string> chosen;
    for (const std::string& name : prefabs) {
      if (chosen.size() >= limit) break;
      const std::string key = lowered(name);
      auto match = compatible.find(key);
      if (match == compatible.end() || !seen.insert(key).second) continue;
      chosen.push_back(match->second);
    }
    selection.prefabs = std::move(chosen);
    std::erase(selection.loadout, PREFAB_TOOL);
  }
  return selection;
}

// Player, gun entity and gun behavior must all name each other, so a stale link on one side grants
// nothing.
bool _mounted_machine_gun_authorized(const Player& player, TumbleforgeServer* server) {
  if (!player.mounted_entity_id || server == nullptr || !server->entity_registry) return false;
  const MapEntity* gun = server->entity_registry->get(player.mounted_entity_id);
  if (gun == nullptr || !gun->alive || gun->type != MACHINE_GUN || gun->player_id != player.id) return false;
  const auto* behavior = dynamic_cast<const MachineGunBehavior*>(gun->behavior.get());
  return behavior != nullptr && behavior->carrier_id == player.id;
}

bool equipped_tool_authorized(const Player& player, int tool_id) {
  if (tool_id < 0 || tool_id >= NUMBER_OF_WEAPONS) return false;
  if (!player.alive || !player.spawned) return false;
  TumbleforgeServer* server = player.server();
  if (server != nullptr) {
    if (!server->config.game_rules.is_tool_enabled(tool_id)) return false;
    // Only an explicit false from the mode refuses the tool; otherwise the checks below decide.
    if (server->mode && server->mode->allows_equipped_tool(player, tool_id) == false) return false;
  }
  // The machine gun may come from the loadout or from a gun the player is mounted on, so a class
  // without it can still fire a mounted one.
  if (tool_id == MG_TOOL) {
    return contains(player.loadout, MG_TOOL) ||
           (server != nullptr && _mounted_machine_gun_authorized(player, server));
  }
  return contains(player.loadout, tool_id);
}

bool active_tool_authorized(const Player& player, int tool_id) {
  return equipped_tool_authorized(player, tool_id) && player.tool == tool_id;
}

// The tool must be in the player's hand as well as permitted to his class; carrying it in the
// loadout is not enough.
bool deployable_authorized(const Player& player, int tool_id) {
  auto permitted = deployable_classes().find(tool_id);
  if (permitted == deployable_classes().end()) return false;
  return active_tool_authorized(player, tool_id) && contains(permitted->second, player.class_id());
}

}  // namespace tf
