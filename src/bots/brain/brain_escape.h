#pragma once

// The resumable escape search of a bot whose route came up empty: the
// situation it was built for and the trial plans still to run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "bots/brain/brain_state.h"
#include "terrain/dig_profiles.h"

namespace tf::bots {

// Blocked edges younger than this are excluded by every trial plan.
inline constexpr double _ESCAPE_RECENT_EDGE_SECONDS = 4.0;
inline constexpr double _ESCAPE_BASE_RADIUS = 8.0;
inline constexpr double _ESCAPE_RADIUS_STEP = 2.0;
inline constexpr int _ESCAPE_RADIUS_STEPS = 4;
// A plan without digging is useful when it ends this far from the body.
inline constexpr double _ESCAPE_MIN_REACH = 6.0;
inline constexpr double _ESCAPE_GOAL_SECONDS = 8.0;
inline constexpr double _ESCAPE_RETRY_SECONDS = 1.0;

// One trial plan: where to, whether it may swim, whether it may dig, and the
// blocked edges it assumes.
struct _EscapeQuery {
  Vector3 target;
  bool allow_water = false;
  std::optional<DigProfile> dig_profile;
  std::set<EdgeKey> assumed_blocked;
};

struct _EscapeSearch {
  // What the search was built for; a change of any of it rebuilds it.
  Vector3 origin;
  GoalKey goal_key;
  Vector3 goal_position;
  std::int64_t topology_version = -1;
  AffordanceSet abilities;
  std::optional<DigProfile> dig_profile;
  bool wading = false;
  std::set<EdgeKey> blocked;

  std::vector<_EscapeQuery> queries;
  std::size_t next = 0;
};

// The eight candidate offsets of an escape, in trial order, for the number of
// searches already finished without progress.
std::vector<double> escape_offsets(int attempts);

}  // namespace tf::bots
