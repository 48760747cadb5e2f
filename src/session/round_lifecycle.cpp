/*
 * Drives players from death to their next life, clears what is kept under a departing id and
 * empties the round's runtime state. Each respawn pass picks the dead players whose delay is over
 * and hands them to respawn_player, which settles the selection, finds a position, spawns and
 * announces the new life. The position comes from a chain of fallbacks, so a failing mode or map
 * search still leaves somewhere to go. The two teardown paths differ in scope: one works on a
 * single id while its player is still in the table, the other on the whole server while the
 * players stay.
 */
#include <exception>
#include <memory>
#include <vector>

#include "admin/admin_services.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "combat/combat_system.h"
#include "combat/kill_feed.h"
#include "core/server.h"
#include "entities/deployables.h"
#include "entities/entity_registry.h"
#include "entities/entity_services.h"
#include "constructs/prefab_actions.h"
#include "session/round_lifecycle.h"
#include "discovery/community_master.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "player/player_services.h"
#include "projectiles/projectile_engine.h"
#include "projectiles/projectile_impacts.h"
#include "session/world_mutations.h"
#include "session/world_update_replication.h"
#include "world/construction_safety.h"
#include "world/spawn_safety.h"
#include "world/spawn_selection.h"
#include "world/terrain_actions.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& log() {
  return get_logger("round_lifecycle");
}

// Where a player goes when nothing else can be resolved: the map's middle.
constexpr std::array<double, 3> MAP_MIDDLE_SPAWN = {256.5, 256.5, 60.0};

bool respawnable_team(int team) {
  return team == TEAM1 || team == TEAM2;
}

// Seconds since the death on the monotonic clock, so that a wall-clock step
// neither stalls nor hurries a respawn. A death recorded by the join path
// carries only the wall time.
double seconds_dead(const TumbleforgeServer& server, const Player& player) {
  // Zero or less means that no monotonic time was recorded, and the wall clock is used instead.
  if (player.death_monotonic > 0.0) return server.clock.monotonic() - player.death_monotonic;
  return server.clock.wall() - player.death_time;
}

}  // namespace

// Tries the mode's point, then the map search for the team, then a rescue near that proposal's
// data, and last the emergency spawn. The first two are used only if they pass the safety check.
std::array<double, 3> resolve_player_spawn(TumbleforgeServer& server, Player& player) {
  std::optional<std::array<double, 3>> proposal;
  try {
    if (server.mode) proposal = server.mode->get_spawn_point(player);
  } catch (const std::exception& error) {
    // A throwing mode only loses its proposal, which stays empty for the search below to fill.
    log().warning("spawn resolver failed for {}; using rescue spawn: {}", py_repr(player.name), error.what());
  }
  // Without a map nothing can be checked, so the mode's point is taken as it is, or the map's
  // middle if there is none.
  if (!server.world_manager || !server.world_manager->map) return proposal.value_or(MAP_MIDDLE_SPAWN);
  try {
    if (!proposal) proposal = server.world_manager->spawn_search.get_spawn_point(player.team);
    // Checked without a team first, so open water needs the team's water zone.
    if (spawn_position_is_safe(*server.world_manager, *proposal)) return *proposal;
    return rescue_spawn(server, player, proposal);
  } catch (const std::exception& error) {
    log().warning("rescue spawn failed; using emergency spawn: {}", error.what());
  }
  // Reached only when the search, the check or the rescue threw. It stands outside the try blocks,
  // so an exception from here goes to the caller.
  return emergency_spawn(server, player.team, proposal);
}

void RoundLifecycle::process_respawns() {
  TumbleforgeServer& server = server_;
  if (server.players.empty()) return;
  std::vector<std::shared_ptr<Player>> snapshot;
  snapshot.reserve(server.players.size());
  // Copying the shared pointers keeps each player object alive through the loop and lets the table
  // change during a respawn without breaking the iteration.
  for (const auto& [id, player] : server.players) snapshot.push_back(player);
  for (const std::shared_ptr<Player>& player : snapshot) {
    // A positive death_time marks a player waiting to respawn. respawn_player sets it back to 0.
    if (!player || player->alive || player->spawned || player->death_time <= 0.0) continue;
    if (!respawnable_team(player->team)) continue;
    if (server.mode && server.mode->can_player_respawn(*player) == false) continue;
    // With a delay of 5 seconds, a player dead for 4.9 waits for a later call, and one dead for
    // exactly 5 goes on.
    if (seconds_dead(server, *player) < respawn_delay_for(server, *player)) continue;
    player->_grave_entity_id.reset();
    try {
      respawn_player(*player);
    } catch (const std::exception& error) {
      log().error("respawn failed for {}; retrying after the respawn delay: {}", py_repr(player->name),
                  error.what());
      // The throw may come after the player was made alive, for example from the broadcast. That
      // life stands and must not be timed as a death again.
      if (player->alive) continue;
      player->death_time = server.clock.wall();
      // Both clocks restart, because seconds_dead prefers the monotonic one. The next try then
      // comes after a full delay instead of on the next call.
      player->death_monotonic = server.clock.monotonic();
    }
  }
}

void RoundLifecycle::respawn_player(Player& player) {
  // Comes first so that the mode's preparation, the position and the create broadcast all work
  // from the committed selection.
  player.apply_pending_selection();
  if (server_.mode) server_.mode->prepare_player_spawn(player);
  const std::array<double, 3> position = resolve_player_spawn(server_, player);
  if (server_.mode) {
    // A mode that returns no aim leaves the facing unchanged. It is set before the spawn and the
    // broadcast that announces the new life.
    if (const auto aim = server_.mode->get_spawn_orientation(player))
      player.set_orientation_vector((*aim)[0], (*aim)[1], (*aim)[2]);
  }
  player.spawn(position[0], position[1], position[2]);
  player.death_time = 0.0;
  player.death_monotonic = 0.0;
  server_._broadcast_create_player(player, position);
  player.restock_ammo(RESTOCK_FULL);
  if (!server_.mode) return;
  auto found = server_.players.find(player.id);
  // The event carries the table's shared pointer, so it is queued only if the table holds this
  // same object under the id, not merely some player with that number.
  if (found != server_.players.end() && found->second.get() == &player)
    server_.queue_mode_event("on_player_spawn", {found->second});
}

void RoundLifecycle::remove_owned_deployables(Player& player) {
  ::tf::remove_owned_deployables(server_, player);
}

// Call this while the player is still in server.players. The deployables and the kill feed are
// reached through the player object there and are skipped when it is gone, while the other steps
// need only the id.
void RoundLifecycle::forget_player(int player_id) {
  // Nothing the leaver owns may keep working under an id someone else gets.
  if (auto owner = server_.players.find(player_id); owner != server_.players.end() && owner->second)
    remove_owned_deployables(*owner->second);
  // Pending edits hold the player object: cancel (refund and repair) them
  // before the id can be given to someone else.
  if (server_.world_mutations) server_.world_mutations->cancel_owner(player_id);
  if (server_.prefab_actions) server_.prefab_actions->cancel_owner(player_id);
  if (server_.terrain_actions) server_.terrain_actions->forget_player(player_id);
  if (server_.corpse_lifecycle) server_.corpse_lifecycle->forget_player(player_id);
  // Kill credit, collision exclusion and team would pass to the id's next holder.
  forget_player_projectiles(server_, player_id);
  if (server_.combat) server_.combat->forget_player(player_id);
  if (server_.replication) server_.replication->forget_player(player_id);
  auto found = server_.players.find(player_id);
  if (found != server_.players.end() && found->second) kill_feed::forget_player(&server_, *found->second);
  if (server_.vote_manager) server_.vote_manager->forget_player(player_id);
}

// Scores are not touched here; scoreboard::reset_round_scores clears those. Pending edits are
// cancelled before the entities and projectiles are dropped.
void RoundLifecycle::reset_round_runtime() {
  if (server_.renewal_master) server_.renewal_master->begin_round();
  if (server_.world_mutations) server_.world_mutations->cancel_all();
  if (server_.prefab_actions) server_.prefab_actions->cancel_all();
  if (server_.construction) server_.construction->clear();
  if (server_.corpse_lifecycle) server_.corpse_lifecycle->clear(true);
  server_._radar_station_counts.clear();
  if (server_.entity_registry) {
    if (server_.config.entities_wire_ready) {
      // The destroy packets need the entity ids, so they go out before the registry is cleared.
      // Entities that are not wire-visible are dropped without a packet.
      for (const auto& entity : server_.entity_registry->all()) {
        if (entity->wire_visible) server_.broadcast_destroy_entity(entity->entity_id);
      }
    }
    server_.entity_registry->clear();
  }
  if (server_.rocket_turret_controller) server_.rocket_turret_controller->clear();
  if (server_.projectile_engine) {
    server_.projectile_engine->projectiles.clear();
    server_.projectile_engine->attachment_events.clear();
  }
  // The registry's clear took their entities along: nothing more goes out.
  if (server_.fire_controller) server_.fire_controller->clear();
  if (server_.goo_controller) server_.goo_controller->clear();
  kill_feed::reset_all(server_);
  // Player objects outlive the round, so their references to entities that were just cleared have
  // to go too.
  for (const auto& [id, player] : server_.players) {
    if (!player) continue;
    player->kill_streak = 0;
    player->mounted_entity_id.reset();
    player->_c4_entity_ids.clear();
    player->_radar_entity_id.reset();
  }
}

}  // namespace tf
