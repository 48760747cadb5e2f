/*
 * Shared plumbing for terrain edits made by hand: the clock reading, a shareable handle on a
 * player, the hand-off of cells to the combat system's canonical repair, and the cleanup of rate
 * state kept by player id.
 */
#include "world/terrain_actions.h"

#include "base/clock.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "player/player.h"
#include "session/terrain_repair.h"

namespace tf {

// 0x102030 gives {16, 32, 48}; bits above the low 24 are dropped.
std::array<int, 3> terrain_rgb(std::uint32_t rgb) {
  return {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
          static_cast<int>(rgb & 0xFF)};
}

TerrainActionSystem::TerrainActionSystem(TumbleforgeServer& server) : server_(server) {}

double TerrainActionSystem::now() const {
  return server_.clock.monotonic();
}

std::shared_ptr<Player> TerrainActionSystem::hold(Player& player) const {
  auto found = server_.players.find(player.id);
  // Comparing the address as well as the id keeps a different Player object under the same id from
  // being held instead.
  if (found != server_.players.end() && found->second.get() == &player) return found->second;
  // A player outside the table (a bot being set up, a test) is not owned here.
  return std::shared_ptr<Player>(&player, [](Player*) {});
}

void TerrainActionSystem::_queue_canonical_terrain_repair(std::span<const voxel::Cell> cells) {
  get_combat_system(server_)._queue_canonical_terrain_repair(cells);
}

void TerrainActionSystem::forget_player(int player_id) {
  _paintbrush_next_use.erase(player_id);
  _liberate_next_use.erase(player_id);
  _paint_budget.erase(player_id);
  _last_block_build_at.erase(player_id);
}

}  // namespace tf
