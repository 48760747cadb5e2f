#pragma once

// Lookup, roster and geometry helpers shared by every mode policy.

#include <cstdint>
#include <span>

#include "bots/records/perception_records.h"

namespace tf::bots {

inline constexpr double GOLDEN_ANGLE = 2.399963229728653;
inline constexpr double MAP_POST_MIN = 1.0;
inline constexpr double MAP_POST_MAX = 510.0;

// The remainder with the sign of n (n > 0), as for beats before time zero.
inline std::int64_t floor_mod(std::int64_t a, std::int64_t n) {
  return ((a % n) + n) % n;
}

// ---- lookups

// The first objective of `kind` owned by the observer's team.
const ObjectiveSnapshot* _objective(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                    std::string_view kind);
// The first objective of `kind` whose team differs from the observer's.
const ObjectiveSnapshot* _enemy_objective(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                          std::string_view kind);
// The first player with that id, the observer's team and alive.
const PlayerSnapshot* _friendly_player(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       std::int64_t player_id);
// The nearest of the other living teammates (spawned too when asked) to
// `point`; the first in frame order wins a tie.
const PlayerSnapshot* _nearest_teammate(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                        const Vector3& point, bool require_spawned);
// last_damage_at > 0 and created_at - last_damage_at within [0, window].
bool _recently_damaged(const PerceptionFrame& frame, const PlayerSnapshot& observer, double window);

// ---- roster

int _team_slot(const PerceptionFrame& frame, const PlayerSnapshot& observer);
int _team_bot_count(const PerceptionFrame& frame, const PlayerSnapshot& observer);
bool _passive_slot(const PerceptionFrame& frame, const PlayerSnapshot& observer, int n);

// ---- geometry (z grows downward; x and y clamped to the map's inner posts)

double _distance_squared(const Vector3& a, const Vector3& b);
double _distance(const Vector3& a, const Vector3& b);
Vector3 _formation_point(const Vector3& position, std::int64_t key, double radius);
Vector3 _guard_beat(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& center,
                    double radius);
Vector3 _away_from(const Vector3& position, const Vector3& threat, double distance);
Vector3 _toward(const Vector3& position, const Vector3& target, double distance);
Vector3 _standing_on(int x, int y, int support_z);
// Callers pass a non-empty set.
VoxelCoordinate _nearest_cell(const Vector3& position, std::span<const VoxelCoordinate> cells);

}  // namespace tf::bots
