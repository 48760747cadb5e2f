#pragma once

// Where a new life of a team player begins. A bounded random sample of the
// team's spawn candidates is rated against the moment (enemy distance and
// sight lines, teammates' recent deaths, very recent spawns, nearby
// teammates), jittered, and one of the three best is drawn with weights, so
// that campers cannot predict the spot. A hot base lets the team's whole half
// compete; a base dug away falls back to a cached sparse grid of dry columns,
// and a map without dry ground puts the body in the water at the team's
// anchor, clear of every block. Every step has a fixed upper bound: it runs
// inside the tick.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "world/map_metadata.h"
#include "world/spawn_safety.h"
#include "world/spawn_search.h"

namespace tf {

class TumbleforgeServer;
class Player;
class RandomSource;
class WorldManager;

inline constexpr int SPAWN_SAMPLE_COUNT = 20;
inline constexpr double ENEMY_SIGHT_RANGE = 72.0;
inline constexpr int MAX_SIGHT_CHECKS = 6;
inline constexpr double DANGER_RADIUS = 14.0;
inline constexpr double COMFORT_DISTANCE = 64.0;
inline constexpr double DEATH_MEMORY_SECONDS = 20.0;
inline constexpr double DEATH_RADIUS = 10.0;
inline constexpr double SPAWN_MEMORY_SECONDS = 6.0;
inline constexpr double STACK_RADIUS = 3.0;
inline constexpr double SUPPORT_RADIUS = 24.0;
inline constexpr int TOP_CHOICES = 3;
inline constexpr double HOT_BASE_SCORE = -3.0;
inline constexpr int EMERGENCY_GRID_STEP = 8;
inline constexpr int EMERGENCY_MAX_CHECKS = 96;
inline constexpr double EMERGENCY_CACHE_SECONDS = 15.0;
inline constexpr int EMERGENCY_SPREAD = 3;
inline constexpr std::size_t SPAWN_INTEL_DEATHS = 128;
inline constexpr std::size_t SPAWN_INTEL_SPAWNS = 64;

// One remembered death or spawn: (monotonic time, team, x, y).
struct SpawnMark {
  double time = 0.0;
  int team = 0;
  double x = 0.0;
  double y = 0.0;
};

struct DryGrid {
  double built_at = 0.0;
  std::uint64_t topology_version = 0;
  std::vector<std::pair<int, int>> columns;
};

// What the selection remembers for one pairing of mode object and map object.
struct SpawnIntel {
  std::pair<const void*, const void*> key{nullptr, nullptr};
  std::deque<SpawnMark> deaths;
  std::deque<SpawnMark> spawns;
  std::map<int, SpawnCandidateList> region_candidates;
  std::optional<DryGrid> dry_grid;

  void remember_death(const SpawnMark& mark);
  void remember_spawn(const SpawnMark& mark);
};

// The server's intel record for its current mode and map; a new mode object
// or map object starts an empty one.
SpawnIntel& current_spawn_intel(TumbleforgeServer& server);

// The rating of one standing position (higher is better), jitter included.
double score_spawn_position(const WorldManager* world, const PlayerPosition& position,
                            const std::vector<PlayerPosition>& enemy_eyes,
                            const std::vector<PlayerPosition>& ally_eyes, const SpawnIntel& intel, int team,
                            double now, RandomSource& rng);

// A position for the player's next life; none without a world or map, off
// the playable teams, or when the world cannot list the team's candidates.
// `rng` defaults to the server's random source.
std::optional<PlayerPosition> choose_team_spawn(TumbleforgeServer& server, Player& player,
                                                RandomSource* rng = nullptr);
// Remembers where a life on a playable team ended; never throws.
void record_spawn_death(TumbleforgeServer& server, const Player& player) noexcept;
// A position that always exists.
PlayerPosition emergency_spawn(TumbleforgeServer& server, int team,
                               std::optional<PlayerPosition> near = std::nullopt);
// A bounded, valid replacement for an unusable proposal.
PlayerPosition rescue_spawn(TumbleforgeServer& server, const Player& player,
                            std::optional<PlayerPosition> candidate);
// The last resort: in the water near (x, y), raised until the body is clear.
PlayerPosition water_fallback(const WorldManager& world, double x, double y);

}  // namespace tf
