/*
 * Chooses the position where a player of a playable team enters the map. Random candidates from
 * the world's spawn search are checked against the present terrain, scored by enemies, recent
 * deaths, recent spawns and allies, and one of the best few is drawn. When that gives nothing, or
 * only a poor spot while enemies are about, the team's fallback region is tried, then a coarse
 * grid of dry columns, and at last a bare column above the surface. Chosen spawns and deaths go
 * into a SpawnIntel held by the server, which later choices read; it is replaced whenever the mode
 * or the map object changes.
 */
#include "world/spawn_selection.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/clock.h"
#include "base/random_source.h"
#include "combat/combat_system.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/world.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf {
namespace {

bool spawn_playable_team(int team) { return team == TEAM1 || team == TEAM2; }

// The server's own draws, as a generator object.
class ServerDraws final : public RandomSource {
 public:
  // Keeps only a reference, so the adapter must not outlive the server; choose_team_spawn makes
  // one on its stack for each call.
  explicit ServerDraws(TumbleforgeServer& server) : server_(server) {}
  double random() override { return server_.random(); }

 private:
  TumbleforgeServer& server_;
};

double horizontal_distance(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); }

struct RatedSpot {
  double score = 0.0;
  PlayerPosition position{};
};

// Up to `count` distinct indices of 0..n-1, in draw order: the first `count`
// places of a shuffle of 0..n-1, made without the list. Only the places the
// swaps displaced are remembered, so the cost follows `count`, not n.
std::vector<std::size_t> sample_spawn_indices(std::size_t n, std::size_t count, RandomSource& rng) {
  // With count at most n, the span below is at least 1, so span - 1 cannot wrap around.
  count = std::min(count, n);
  std::vector<std::pair<std::size_t, std::size_t>> displaced;  // place -> what it holds now
  // A place without an entry still holds its own index. The linear scan stays short because each
  // draw adds at most one entry.
  const auto held = [&](std::size_t place) {
    for (const auto& [at, value] : displaced)
      if (at == place) return value;
    return place;
  };
  std::vector<std::size_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t span = n - i;
    // The min keeps j inside the list should the product round up to span.
    const std::size_t j =
        i + std::min(span - 1, static_cast<std::size_t>(rng.random() * static_cast<double>(span)));
    // Both places are read before the swap is written. With n = 5 and draws 0.5 and 0.25: first j
    // = 2, so 2 is drawn and place 2 now holds 0; then j = 1 + 1 = 2, so 0 is drawn and place 2
    // holds 1. No index can come twice.
    const std::size_t drawn = held(j);
    const std::size_t moved = held(i);
    // Place i is never read again; place j now holds what i held.
    const auto at_j =
        std::find_if(displaced.begin(), displaced.end(), [&](const auto& d) { return d.first == j; });
    if (at_j != displaced.end()) {
      at_j->second = moved;
    } else {
      displaced.emplace_back(j, moved);
    }
    out.push_back(drawn);
  }
  return out;
}

// What one choice looks at, gathered once so that all candidates are scored against the same
// players and time. The world and intel pointers are borrowed and must be set before
// best_spawn_spots, which dereferences them unchecked.
struct SpawnScene {
  const WorldManager* world = nullptr;
  std::vector<PlayerPosition> enemies;
  std::vector<PlayerPosition> allies;
  const SpawnIntel* intel = nullptr;
  int team = 0;
  double now = 0.0;
};

// Samples the list, drops positions that fail the live check and returns the rest, best first; the
// result may be empty. The generator is used for the sample and then once per scored position, so
// the order of these steps decides what a seeded generator yields.
std::vector<RatedSpot> best_spawn_spots(const SpawnScene& scene, const SpawnCandidateList& candidates,
                                        const std::vector<MapZone>* zones, RandomSource& rng) {
  std::vector<RatedSpot> rated;
  for (std::size_t index : sample_spawn_indices(candidates.size(), SPAWN_SAMPLE_COUNT, rng)) {
    std::optional<PlayerPosition> position;
    try {
      position = scene.world->spawn_search.spawn_candidate_position(candidates[index], zones);
    } catch (const std::exception&) {
      continue;  // counts as unsafe
    }
    if (!position) continue;
    rated.push_back({score_spawn_position(scene.world, *position, scene.enemies, scene.allies, *scene.intel,
                                          scene.team, scene.now, rng),
                     *position});
  }
  // pick_spawn_spot reads only the front of the list, so it depends on this descending order.
  std::stable_sort(rated.begin(), rated.end(),
                   [](const RatedSpot& a, const RatedSpot& b) { return a.score > b.score; });
  return rated;
}

// Draws among the first TOP_CHOICES spots with a weight of the score's lead over the lowest of
// them, plus 0.5. With scores 3, 2 and 1 the weights are 2.5, 1.5 and 0.5, total 4.5; a draw of
// 0.6 gives 2.7, which passes the first (0.2 left) and falls in the second.
std::optional<RatedSpot> pick_spawn_spot(const std::vector<RatedSpot>& rated, RandomSource& rng) {
  if (rated.empty()) return std::nullopt;
  const std::size_t top = std::min<std::size_t>(TOP_CHOICES, rated.size());
  double floor = rated[0].score;
  for (std::size_t i = 0; i < top; ++i) floor = std::min(floor, rated[i].score);
  double total = 0.0;
  // The 0.5 gives even the lowest spot a chance and keeps the total above zero when all scores are
  // equal.
  for (std::size_t i = 0; i < top; ++i) total += rated[i].score - floor + 0.5;
  double draw = rng.random() * total;
  for (std::size_t i = 0; i < top; ++i) {
    draw -= rated[i].score - floor + 0.5;
    if (draw < 0.0) return rated[i];
  }
  // Reached only when the draw is not used up, for instance through rounding.
  return rated[top - 1];
}

// The team's base anchor (x, y), else the middle of its spawn region.
std::pair<double, double> spawn_team_anchor(WorldManager& world, int team) {
  if (spawn_playable_team(team)) {
    try {
      const PlayerPosition anchor = world.spawn_search.team_base_anchor(team);
      // An anchor that is not finite, like one that throws, falls through to the region's middle.
      if (std::isfinite(anchor[0]) && std::isfinite(anchor[1])) return {anchor[0], anchor[1]};
    } catch (const std::exception&) {
    }
  }
  const auto found = world.map_metadata.fallback_spawn_regions.find(team);
  if (found == world.map_metadata.fallback_spawn_regions.end()) return {256.0, 256.0};
  const SpawnRect& r = found->second;
  // The rectangle holds low x, low y, high x, high y: 0, 100, 128, 300 gives (64, 200).
  return {(r[0] + r[2]) / 2.0, (r[1] + r[3]) / 2.0};
}

// Smaller z is higher, so both subtractions raise the position above the column's top; the halves
// centre it in the column.
PlayerPosition standing_spawn_position(const WorldManager& world, int x, int y) {
  return {x + 0.5, y + 0.5, world.get_height(x, y) - SPAWN_STANDING_EYE - SPAWN_DROP};
}

// The returned reference points into the intel and lasts until the grid is rebuilt or the intel
// replaced.
const std::vector<std::pair<int, int>>& dry_spawn_grid(const WorldManager& world, SpawnIntel& intel, double now) {
  // An unchanged terrain keeps the grid for good. After a change it may still serve until
  // EMERGENCY_CACHE_SECONDS have passed, so steady digging does not cause a rebuild at every call;
  // emergency_spawn tests each column against the live map anyway.
  if (intel.dry_grid && (intel.dry_grid->topology_version == world.topology_version ||
                         now - intel.dry_grid->built_at < EMERGENCY_CACHE_SECONDS))
    return intel.dry_grid->columns;
  DryGrid grid{now, world.topology_version, {}};
  try {
    // Starting at half a step samples the middle of each grid cell: a step of 8, say, would give
    // 4, 12, 20.
    for (int x = EMERGENCY_GRID_STEP / 2; x < MAP_X - 1; x += EMERGENCY_GRID_STEP)
      for (int y = EMERGENCY_GRID_STEP / 2; y < MAP_Y - 1; y += EMERGENCY_GRID_STEP) {
        const int top = world.map ? world.map->surface_z(x, y) : world.get_height(x, y);
        // A top at MAP_Z - 1, the lowest layer, does not count as dry.
        if (top <= MAP_Z - 2) grid.columns.emplace_back(x, y);
      }
  } catch (const std::exception&) {
    // A half-filled grid would favour low x, so it is dropped whole. The empty grid is cached like
    // any other.
    grid.columns.clear();
  }
  intel.dry_grid = std::move(grid);
  return intel.dry_grid->columns;
}

bool finite_xy(const std::optional<PlayerPosition>& p) {
  return p && std::isfinite((*p)[0]) && std::isfinite((*p)[1]);
}

}  // namespace

// Marks are appended as they happen, so the front is the oldest and leaves first.
void SpawnIntel::remember_death(const SpawnMark& mark) {
  deaths.push_back(mark);
  while (deaths.size() > SPAWN_INTEL_DEATHS) deaths.pop_front();
}

void SpawnIntel::remember_spawn(const SpawnMark& mark) {
  spawns.push_back(mark);
  while (spawns.size() > SPAWN_INTEL_SPAWNS) spawns.pop_front();
}

// The key holds addresses that are only compared, never followed. A new mode or map discards
// marks, dry grid and region candidates together, so references from earlier calls must not be
// kept across such a change.
SpawnIntel& current_spawn_intel(TumbleforgeServer& server) {
  const std::pair<const void*, const void*> key{
      server.mode.get(), server.world_manager ? static_cast<const void*>(server.world_manager->map.get()) : nullptr};
  if (!server._spawn_intel || server._spawn_intel->key != key) {
    server._spawn_intel = std::make_unique<SpawnIntel>();
    server._spawn_intel->key = key;
  }
  return *server._spawn_intel;
}

// Higher is better. With no enemies, one recent teammate's death nearby and an ally close by, the
// score is 3.0 - 1.5 + 0.5 = 2.0 before the random part.
double score_spawn_position(const WorldManager* world, const PlayerPosition& position,
                            const std::vector<PlayerPosition>& enemy_eyes,
                            const std::vector<PlayerPosition>& ally_eyes, const SpawnIntel& intel, int team,
                            double now, RandomSource& rng) {
  std::vector<std::pair<double, const PlayerPosition*>> enemies;
  enemies.reserve(enemy_eyes.size());
  for (const PlayerPosition& eye : enemy_eyes)
    enemies.emplace_back(horizontal_distance(eye[0], eye[1], position[0], position[1]), &eye);
  std::stable_sort(enemies.begin(), enemies.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // No enemies counts as an enemy at comfort distance, which earns the full 3.0; half that
  // distance would earn 1.5.
  const double nearest = enemies.empty() ? COMFORT_DISTANCE : enemies.front().first;
  double score = 3.0 * std::min(nearest, COMFORT_DISTANCE) / COMFORT_DISTANCE;
  if (nearest < DANGER_RADIUS) score -= 6.0;
  int tests = 0;
  const CombatVec target{position[0], position[1], position[2] - 0.5};
  for (const auto& [distance, eye] : enemies) {
    // The nearest-first order lets the loop stop at the first enemy out of range and spends the
    // limited sight tests on the closest ones.
    if (distance > ENEMY_SIGHT_RANGE || tests >= MAX_SIGHT_CHECKS) break;
    ++tests;
    if (combat::segment_clear(world, *eye, target)) score -= 4.0;
  }
  // Only the own team's deaths count, and they add up: two nearby cost 3.0.
  for (const SpawnMark& death : intel.deaths)
    if (death.team == team && now - death.time <= DEATH_MEMORY_SECONDS &&
        horizontal_distance(death.x, death.y, position[0], position[1]) <= DEATH_RADIUS)
      score -= 1.5;
  // Spawns of either team count here, which spreads out players who enter shortly after one
  // another.
  for (const SpawnMark& spawn : intel.spawns)
    if (now - spawn.time <= SPAWN_MEMORY_SECONDS &&
        horizontal_distance(spawn.x, spawn.y, position[0], position[1]) <= STACK_RADIUS)
      score -= 2.0;
  for (const PlayerPosition& ally : ally_eyes)
    if (horizontal_distance(ally[0], ally[1], position[0], position[1]) <= SUPPORT_RADIUS) {
      score += 0.5;
      // One ally is enough; a crowd earns no more.
      break;
    }
  // The random part stays below every single penalty above, so it mixes similar spots without
  // hiding a death, a fresh spawn or a line of sight.
  return score + rng.random() * 0.6;
}

// Returns nothing without a map, for a team that is not playable, or when the candidate list
// cannot be had; otherwise it always ends in a position, if need be from emergency_spawn. A given
// generator replaces the server's draws for sampling, scoring and picking, but not inside
// emergency_spawn.
std::optional<PlayerPosition> choose_team_spawn(TumbleforgeServer& server, Player& player, RandomSource* rng) {
  ServerDraws server_draws(server);
  RandomSource& draws = rng ? *rng : server_draws;
  WorldManager* world = server.world_manager.get();
  const int team = player.team;
  if (!world || !world->map || !spawn_playable_team(team)) return std::nullopt;
  SpawnIntel& intel = current_spawn_intel(server);
  // Read in place: the list may hold a whole map's columns.
  const SpawnCandidateList* listed = nullptr;
  try {
    listed = &world->spawn_search._get_spawn_candidates(team);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const SpawnCandidateList& candidates = *listed;
  if (candidates.empty()) return emergency_spawn(server, team);

  const std::vector<MapZone>& zones = world->map_metadata.team_spawn_zones(team);
  SpawnScene scene{world, {}, {}, &intel, team, server.clock.monotonic()};
  for (const auto& [id, other] : server.players) {
    if (!other || other.get() == &player || !other->alive || !other->spawned) continue;
    // After this test a player who is not on the own team must be on the opposing one.
    if (!spawn_playable_team(other->team)) continue;
    const Vec3d eye = other->eye();
    (other->team == team ? scene.allies : scene.enemies).push_back({eye[0], eye[1], eye[2]});
  }

  std::vector<RatedSpot> rated = best_spawn_spots(scene, candidates, &zones, draws);
  // A second sample helps only if the list is longer than one sample; otherwise the first has
  // already tried every candidate.
  if (rated.empty() && candidates.size() > static_cast<std::size_t>(SPAWN_SAMPLE_COUNT))
    rated = best_spawn_spots(scene, candidates, &zones, draws);
  std::optional<RatedSpot> pick = pick_spawn_spot(rated, draws);

  // A low score alone does not send the team out of its zones; there must also be a living enemy.
  if (!pick || (!scene.enemies.empty() && pick->score < HOT_BASE_SCORE)) {
    auto cached = intel.region_candidates.find(team);
    if (cached == intel.region_candidates.end()) {
      SpawnCandidateList side;
      try {
        side = world->spawn_search._fallback_spawn_candidates(team);
      } catch (const std::exception&) {
        side.release();
      }
      // Kept for the life of the intel, so the region is scanned once per team. An empty list is
      // stored after a failure too, and positions are still checked at each use.
      cached = intel.region_candidates.emplace(team, std::move(side)).first;
    }
    const std::optional<RatedSpot> side_pick = pick_spawn_spot(best_spawn_spots(scene, cached->second, nullptr, draws), draws);
    // The region must win by more than 1.0, beyond what the random part can add. Against a pick of
    // -2.0, a side spot at -1.2 loses and one at -0.9 wins.
    if (side_pick && (!pick || side_pick->score > pick->score + 1.0)) pick = side_pick;
  }

  const PlayerPosition position = pick ? pick->position : emergency_spawn(server, team);
  // Recorded before returning, so the next player's scoring already avoids this place.
  intel.remember_spawn({scene.now, team, position[0], position[1]});
  return position;
}

void record_spawn_death(TumbleforgeServer& server, const Player& player) noexcept {
  try {
    if (!spawn_playable_team(player.team)) return;
    // Distances to such a mark would never compare as near, so it would only push out a useful
    // one.
    if (!std::isfinite(player.x) || !std::isfinite(player.y)) return;
    current_spawn_intel(server).remember_death({server.clock.monotonic(), player.team, player.x, player.y});
  } catch (...) {
    // A lost death only makes the next spawn a little less careful.
  }
}

// The last resort: it always gives a position, without asking whether the ground is dry.
PlayerPosition water_fallback(const WorldManager& world, double x, double y) {
  // A value that is not finite cannot be converted to int, so it is replaced first; the clamp then
  // keeps the column off the map's edge.
  const int cx = std::clamp(static_cast<int>(std::floor(std::isfinite(x) ? x : 256.0)), 1, MAP_X - 2);
  const int cy = std::clamp(static_cast<int>(std::floor(std::isfinite(y) ? y : 256.0)), 1, MAP_Y - 2);
  int surface = MAP_Z - 1;
  try {
    surface = world.get_height(cx, cy);
  } catch (const std::exception&) {
    surface = MAP_Z - 1;
  }
  PlayerPosition position{cx + 0.5, cy + 0.5, surface - SPAWN_STANDING_EYE - SPAWN_DROP};
  try {
    // Rises one block at a time until the body fits; the bound ends the search if it never does.
    for (int lift = 0; lift < MAP_Z; ++lift) {
      if (_player_body_is_clear(world, position[0], position[1], position[2])) break;
      position[2] -= 1.0;
    }
  } catch (const std::exception&) {
    // Keep the height reached so far.
  }
  return position;
}

// Tries dry grid columns from the nearest outward, around `near` if its x and y are finite, else
// around the team's anchor.
PlayerPosition emergency_spawn(TumbleforgeServer& server, int team, std::optional<PlayerPosition> near) {
  WorldManager* world = server.world_manager.get();
  if (!world || !world->map) return {256.0, 256.0, 230.0};
  const auto anchor = spawn_team_anchor(*world, team);
  const double ox = finite_xy(near) ? (*near)[0] : anchor.first;
  const double oy = finite_xy(near) ? (*near)[1] : anchor.second;

  SpawnIntel& intel = current_spawn_intel(server);
  // A copy, since the order depends on this call's origin while the cached grid is shared.
  std::vector<std::pair<int, int>> ordered = dry_spawn_grid(*world, intel, server.clock.monotonic());
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
    const double da = std::pow(a.first + 0.5 - ox, 2) + std::pow(a.second + 0.5 - oy, 2);
    const double db = std::pow(b.first + 0.5 - ox, 2) + std::pow(b.second + 0.5 - oy, 2);
    return da < db;
  });

  std::optional<SpawnRect> region;
  if (spawn_playable_team(team)) {
    const auto found = world->map_metadata.fallback_spawn_regions.find(team);
    if (found != world->map_metadata.fallback_spawn_regions.end()) region = found->second;
  }
  struct Pass {
    bool in_region;
    bool strict;
  };
  std::vector<Pass> passes;
  // From the most to the least demanding: strict columns in the team's region, strict columns
  // anywhere, then any position that passes the general safety test. A later pass runs only if the
  // earlier ones found nothing.
  if (region) passes.push_back({true, true});
  passes.push_back({false, true});
  passes.push_back({false, false});

  for (const Pass& pass : passes) {
    std::vector<PlayerPosition> found;
    int checked = 0;
    for (const auto& [x, y] : ordered) {
      if (pass.in_region && (x < (*region)[0] || x > (*region)[2] || y < (*region)[1] || y > (*region)[3])) continue;
      // Columns skipped for lying outside the region do not use up the checks. Ending at
      // EMERGENCY_SPREAD finds keeps the choice among the nearest valid columns.
      if (checked >= EMERGENCY_MAX_CHECKS || static_cast<int>(found.size()) >= EMERGENCY_SPREAD) break;
      ++checked;
      try {
        const PlayerPosition position = standing_spawn_position(*world, x, y);
        const bool valid = pass.strict ? _safe_spawn_column(*world, x, y)
                                       : spawn_position_is_safe(*world, position, team);
        if (valid) found.push_back(position);
      } catch (const std::exception&) {
        // counts as invalid
      }
    }
    if (!found.empty()) {
      // An even draw keeps players from all landing on the nearest column: with 4 found, 0.7 gives
      // 2.8 and so index 2.
      const auto index = std::min(found.size() - 1, static_cast<std::size_t>(server.random() * found.size()));
      return found[index];
    }
  }
  return water_fallback(*world, anchor.first, anchor.second);
}

// Changes a proposed position as little as it can: keep it if safe, else search within 6 of it,
// else go to emergency_spawn, which also covers a missing world or map.
PlayerPosition rescue_spawn(TumbleforgeServer& server, const Player& player, std::optional<PlayerPosition> candidate) {
  WorldManager* world = server.world_manager.get();
  const int team = player.team;
  if (candidate && world && world->map && spawn_playable_team(team)) {
    try {
      if (spawn_position_is_safe(*world, *candidate, team)) return *candidate;
    } catch (const std::exception&) {
    }
  }
  if (finite_xy(candidate) && world && world->map) {
    try {
      if (auto found = world->spawn_search._nearest_safe_spawn_point((*candidate)[0], (*candidate)[1], 6))
        return *found;
    } catch (const std::exception&) {
    }
  }
  // A candidate without finite x and y is withheld, so the search starts from the team's anchor.
  return emergency_spawn(server, team, finite_xy(candidate) ? candidate : std::nullopt);
}

}  // namespace tf
