/*
 * Decides whether a ground objective can be seen, reached and held, and where a stuck one should
 * rest instead. ground_objective_trapped names the trouble, TrapTimer waits out the grace and
 * resettle_surface gives the new position, in that order; moving the objective is left to the
 * mode. Idle time builds up in a book kept on the server, which idle_seconds creates at first use
 * and presence_eligible consults. Non-finite coordinates get the lenient answer: pickup allowed,
 * not trapped, not idle.
 */
#include "modes/objective_guard.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "base/clock.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "modes/escape_watch_pass.h"
#include "player/player.h"
#include "session/roster_ledger.h"
#include "voxel/vxl.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// Outside the map sideways is solid, above it air, at and below its floor solid.
bool guard_cell_solid(const WorldManager& world, int x, int y, int z) {
  // Tested before z, so a cell beside the map is solid even above its top and the flood cannot
  // leak out around the edge.
  if (x < 0 || y < 0 || x >= voxel::MAP_EDGE || y >= voxel::MAP_EDGE) return true;
  if (z < 0) return false;
  if (z >= voxel::MAP_HEIGHT) return true;
  return world.get_solid(x, y, z);
}

// Casting NaN or infinity to int is undefined, so this must hold before guard_cells runs.
// resettle_surface does not test it and relies on being given a position already found trapped.
bool guard_point_finite(const ObjectivePoint& point) {
  return std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]);
}

struct GuardCells {
  int cx = 0;
  int cy = 0;
  int support = 0;
};

// `support` is the voxel the objective rests on; the objective's own cell is the one above,
// support - 1. A player anchor at z 55.75 becomes surface 58.0 and support 58. The small addend
// keeps a surface stored as 57.9999999 from flooring to 57.
GuardCells guard_cells(const ObjectivePoint& position, bool player_space) {
  const double surface = position[2] + (player_space ? OBJECTIVE_STANDING_HEIGHT : 0.0);
  return {static_cast<int>(std::floor(position[0])), static_cast<int>(std::floor(position[1])),
          static_cast<int>(std::floor(surface + 0.000001))};
}

double guard_round(double value, double scale) {
  return std::round(value * scale) / scale;
}

}  // namespace

// A grace of 0 makes TrapTimer report a trapped key on its first sighting.
double entomb_seconds(const TumbleforgeServer& server) {
  return std::max(0.0, server.config.objective_entomb_seconds);
}

bool pickup_line_of_sight(const TumbleforgeServer& server, const Player& player, const ObjectivePoint& objective,
                          bool player_space, double lift) {
  if (!server.config.objective_pickup_requires_los) return true;
  const WorldManager* world = server.world_manager.get();
  if (world == nullptr || !world->map) return true;
  const ObjectivePoint eye = player.position();
  if (!guard_point_finite(objective) || !guard_point_finite(eye)) return true;
  const double surface = objective[2] + (player_space ? OBJECTIVE_STANDING_HEIGHT : 0.0);
  const CombatVec target{objective[0], objective[1], surface - lift};
  // Offsets go down the body because z grows downward; one clear ray is enough.
  for (double drop : {0.0, 1.0, 1.85}) {
    const CombatVec body{eye[0], eye[1], eye[2] + drop};
    if (combat::segment_clear(world, body, target, 0.05, 0.05)) return true;
  }
  return false;
}

std::optional<std::string_view> ground_objective_trapped(const WorldManager& world, const ObjectivePoint& position,
                                                         bool player_space) {
  if (!guard_point_finite(position) || !world.map) return std::nullopt;
  try {
    const GuardCells at = guard_cells(position, player_space);
    const int own_z = at.support - 1;
    // Must come before the flood, which assumes it starts in an air cell.
    if (guard_cell_solid(world, at.cx, at.cy, own_z)) return OBJECTIVE_BURIED;
    // Floating takes two empty voxels, the support and the one under it. With support 58, air at
    // 58 and ground at 59 is a one-block gap and goes on to the flood.
    if (at.support < voxel::BED_Z && !guard_cell_solid(world, at.cx, at.cy, at.support) &&
        !guard_cell_solid(world, at.cx, at.cy, at.support + 1))
      return OBJECTIVE_FLOATING;
    // Flood the air around the objective: a pocket that reaches open sky or
    // grows past the budget counts as reachable.
    using FloodCell = std::array<int, 3>;
    std::vector<FloodCell> seen{{at.cx, at.cy, own_z}};
    std::vector<FloodCell> pending{{at.cx, at.cy, own_z}};
    constexpr std::array<FloodCell, 6> faces{{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    while (!pending.empty()) {
      // Checked once per popped cell, so `seen` can pass the budget by the few neighbours of one
      // cell. That small bound keeps the linear search below cheap.
      if (seen.size() > static_cast<size_t>(OBJECTIVE_POCKET_BUDGET)) return std::nullopt;
      const FloodCell cell = pending.back();
      pending.pop_back();
      // A cell with smaller z than its column's top has nothing solid over it.
      if (cell[2] <= 0 || cell[2] < world.get_height(cell[0], cell[1])) return std::nullopt;
      for (const FloodCell& face : faces) {
        const FloodCell next{cell[0] + face[0], cell[1] + face[1], cell[2] + face[2]};
        if (std::find(seen.begin(), seen.end(), next) != seen.end()) continue;
        if (guard_cell_solid(world, next[0], next[1], next[2])) continue;
        seen.push_back(next);
        pending.push_back(next);
      }
    }
    return OBJECTIVE_SEALED;
  } catch (const std::exception&) {
    // A lookup that throws counts as not trapped, so it cannot cause a move.
    return std::nullopt;
  }
}

ObjectivePoint resettle_surface(const WorldManager& world, const ObjectivePoint& position, bool player_space) {
  const GuardCells at = guard_cells(position, player_space);
  double x = position[0];
  double y = position[1];
  int top = 0;
  // An empty support voxel means a drop to the next solid one below, or to the bed if there is
  // none; a solid one means a rise to the column's top.
  if (!guard_cell_solid(world, at.cx, at.cy, at.support)) {
    const std::optional<int> below = world.map ? world.map->get_z(at.cx, at.cy, std::max(at.support, 0)) : std::nullopt;
    top = below.value_or(voxel::BED_Z);
  } else {
    top = world.get_height(at.cx, at.cy);
  }
  double surface = top;
  if (top > voxel::WATER_Z) {
    const PlayerPosition dry = world.spawn_search.dry_surface_anchor(position[0], position[1]);
    x = dry[0];
    y = dry[1];
    surface = dry[2];
  }
  return {x, y, surface - (player_space ? OBJECTIVE_STANDING_HEIGHT : 0.0)};
}

// try_emplace keeps the earliest time. With 5 seconds, a key first trapped at 100 gives false
// until 105, then true once. A single untrapped call in between forgets the start.
bool TrapTimer::due(int key, bool trapped, double now, double seconds) {
  if (!trapped) {
    first_seen_.erase(key);
    return false;
  }
  const double since = first_seen_.try_emplace(key, now).first->second;
  if (now - since < seconds) return false;
  first_seen_.erase(key);
  return true;
}

double idle_seconds(TumbleforgeServer& server, Player& player, std::optional<double> now) {
  const double at = now.value_or(server.clock.monotonic());
  const auto position = player.position();
  const auto orientation = player.orientation();
  if (!guard_point_finite(position) || !guard_point_finite({orientation[0], orientation[1], orientation[2]}))
    return 0.0;
  if (!server.objective_idle_book) server.objective_idle_book = std::make_shared<ObjectiveIdleBook>();
  // Rounding to 0.01 block and 0.001 of orientation keeps tiny jitter from counting as movement;
  // 12.344 is held as 12.34.
  const ObjectiveIdleBook::Entry pose{
      roster_identity(player),
      {guard_round(position[0], 100.0), guard_round(position[1], 100.0), guard_round(position[2], 100.0)},
      {guard_round(orientation[0], 1000.0), guard_round(orientation[1], 1000.0), guard_round(orientation[2], 1000.0)},
      at};
  auto [entry, added] = server.objective_idle_book->entries.try_emplace(player.id, pose);
  if (added) return 0.0;
  ObjectiveIdleBook::Entry& held = entry->second;
  // A changed identity under the same player id also restarts the count, so idle time is not
  // inherited. Movement undone between two calls goes unnoticed.
  if (held.identity != pose.identity || held.position != pose.position || held.orientation != pose.orientation) {
    held = pose;
    return 0.0;
  }
  return at - held.since;
}

bool presence_eligible(TumbleforgeServer& server, Player& player, std::optional<double> now) {
  // A limit of 0 or less turns the idle test off, and the idle book is then not updated from here.
  const double limit = server.config.objective_afk_seconds;
  if (limit > 0.0 && idle_seconds(server, player, now) >= limit) return false;
  try {
    if (escape_watch::is_flagged(server, player)) return false;
  } catch (const std::exception&) {
  }
  return true;
}

void end_spawn_protection_for_objective(const TumbleforgeServer& server, Player& player) {
  if (!server.config.objective_pickup_ends_spawn_protection) return;
  // An exception is swallowed so that the pickup in progress can finish.
  try {
    player.end_spawn_protection();
  } catch (const std::exception&) {
  }
}

}  // namespace tf
