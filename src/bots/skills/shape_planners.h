#pragma once

// Terrain primitives of a fixed shape along one horizontal axis, built step
// by step from the climb moves without a search: a pillar straight up, a
// staircase, a straight floor ahead, and a bridge over a gap toward a goal.
// Their plans carry no swings, expansions or seconds; they never change the
// world.

#include <optional>
#include <utility>

#include "bots/skills/climb_model.h"

namespace tf::bots {

inline constexpr int GAP_BRIDGE_MAX_CELLS = 16;
inline constexpr int GAP_BRIDGE_MIN_GAP = 2;

// The axis a direction mostly points along: (+1, 0) for a zero direction,
// and along x for an exact diagonal.
std::pair<int, int> dominant_axis(const Vector3& direction);

// Up to `levels` pillar steps straight up.
std::optional<AscentPlan> plan_pillar_up(const WorldReader& world, const NavNode& start, int levels,
                                         const ClimbAbilities& abilities);
// Up to `levels` stair steps along the dominant axis of `direction`.
std::optional<AscentPlan> plan_staircase_up(const WorldReader& world, const NavNode& start,
                                            const Vector3& direction, int levels,
                                            const ClimbAbilities& abilities);
// Up to `length` level steps along the dominant axis, laying a floor where
// none exists.
std::optional<AscentPlan> plan_fast_bridge(const WorldReader& world, const NavNode& start,
                                           const Vector3& direction, int length,
                                           const ClimbAbilities& abilities);
// A floor over a gap straight toward `goal` from a body at `position`, with a
// landing no more than one level off.
std::optional<AscentPlan> find_gap_bridge(const WorldReader& world, const Vector3& position,
                                          const Vector3& goal, const ClimbAbilities& abilities,
                                          int max_cells = GAP_BRIDGE_MAX_CELLS,
                                          int min_gap = GAP_BRIDGE_MIN_GAP);

}  // namespace tf::bots
