/*
 * Works out how many uses of each equipped deployable a player has left. deployable_stock starts
 * from the carried stock and adjusts it by what the player already has standing in the entity
 * registry; the snapshot calls it per equipped tool, and the perception view repackages those
 * pairs. Nothing is cached, so each call reads the registry afresh.
 */
#include "entities/deployable_stock_views.h"

#include <algorithm>
#include <set>

#include "core/server.h"
#include "entities/entity_registry.h"
#include "entities/mounted_gun.h"
#include "gamedata/enums.h"
#include "player/deployable_stock.h"
#include "player/player.h"

namespace tf {
namespace {

constexpr int SNAPSHOT_DEPLOYABLE_TOOLS[] = {
    ROCKET_TURRET_TOOL, MG_TOOL, LANDMINE_TOOL, DYNAMITE_TOOL, MEDPACK_TOOL,
    RADAR_STATION_TOOL, C4_TOOL, DISGUISE_TOOL};
constexpr int LIVE_REMOTE_CHARGE_CAP = 2;

bool is_snapshot_deployable(int tool) {
  return std::find(std::begin(SNAPSHOT_DEPLOYABLE_TOOLS), std::end(SNAPSHOT_DEPLOYABLE_TOOLS), tool) !=
         std::end(SNAPSHOT_DEPLOYABLE_TOOLS);
}

bool own_gun_is_manned(const Player& player, const EntityRegistry& registry) {
  for (const auto& entity : registry.all()) {
    if (!entity->alive) continue;
    const auto* gun = dynamic_cast<const MachineGunBehavior*>(entity->behavior.get());
    if (gun != nullptr && gun->owner_id == player.id && gun->carrier_id.has_value()) return true;
  }
  return false;
}

}  // namespace

int deployable_stock(const Player& player, int tool) {
  if (!is_snapshot_deployable(tool)) return 0;
  if (std::find(player.loadout.begin(), player.loadout.end(), tool) == player.loadout.end()) return 0;
  const int stock = deployable_carried_stock(player, tool);
  const TumbleforgeServer* server = player.server();
  // Without a server or registry no live entities can be counted, so the carried stock stands
  // uncapped.
  if (server == nullptr) return stock;
  const EntityRegistry* registry = server->entity_registry.get();
  if (registry == nullptr) return stock;
  if (tool == C4_TOOL) {
    // The set drops repeated ids, and dead or unregistered charges do not count. With 5 carried
    // and one charge live the answer is min(5, 2 - 1) = 1.
    std::set<int> live;
    for (int entity_id : player._c4_entity_ids) {
      const MapEntity* entity = registry->get(entity_id);
      if (entity != nullptr && entity->alive) live.insert(entity_id);
    }
    return std::min(stock, std::max(0, LIVE_REMOTE_CHARGE_CAP - static_cast<int>(live.size())));
  }
  // The carried stock plays no part here: an unmanned gun still leaves 1 use.
  if (tool == MG_TOOL) return own_gun_is_manned(player, *registry) ? 0 : 1;
  return stock;
}

std::vector<std::pair<int, int>> deployable_inventory_snapshot(const Player& player) {
  // The set lists a tool once even if the loadout repeats it, and gives the ascending order.
  std::set<int> equipped;
  for (int tool : player.loadout) {
    if (is_snapshot_deployable(tool)) equipped.insert(tool);
  }
  std::vector<std::pair<int, int>> snapshot;
  for (int tool : equipped) snapshot.emplace_back(tool, deployable_stock(player, tool));
  return snapshot;
}

std::vector<bots::ToolCount> perception_deployable_stock(const Player& player) {
  std::vector<bots::ToolCount> counts;
  for (const auto& [tool, count] : deployable_inventory_snapshot(player)) counts.push_back({tool, count});
  return counts;
}

}  // namespace tf
