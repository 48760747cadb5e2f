#pragma once

// Crowds of one team's bots. Spacing bends every ordinary movement away from
// friendly bot bodies closer than personal space, without remembered state.
// The crowd detour handles what spacing cannot: a cohort of four or more bots
// that has stopped making progress towards a far goal. After a bounded wait
// every member but the lowest id excludes its own current edge and plans to a
// point to the side and back, so one bot keeps working the choke while the
// others ask the planner for other ground instead of queueing for ever.
//
// A friendly bot is a player of the frame that is a bot, alive, spawned, on
// the observer's team and within 2.25 blocks of the observer's height; human
// team-mates do not count.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bots/records/intent_records.h"
#include "bots/records/perception_records.h"

namespace tf::bots {

inline constexpr double _CROWD_PERSONAL_SPACE = 1.5;
inline constexpr double _CROWD_VERTICAL_TOLERANCE = 2.25;
inline constexpr double _CROWD_REPULSION_WEIGHT = 3.0;
inline constexpr double _CROWD_DETOUR_RADIUS = 7.0;
inline constexpr int _CROWD_DETOUR_BOTS = 4;
inline constexpr double _CROWD_DETOUR_SECONDS = 3.0;
inline constexpr double _CROWD_DETOUR_PROGRESS = 1.5;
inline constexpr double _CROWD_DETOUR_MIN_GOAL_DISTANCE = 40.0;
inline constexpr double _CROWD_BLOCKED_EDGE_SECONDS = 20.0;
inline constexpr double _CROWD_DETOUR_ROUTE_SECONDS = 20.0;

// The crowd fields of one bot life's state.
struct CrowdDetourState {
  std::optional<Vector3> crowd_anchor;  // where the progress clock was last reset
  double crowd_progress_at = 0.0;
  std::optional<Vector3> crowd_detour_goal;
  double crowd_detour_until = 0.0;
};

// The goal the bot travels to, as the detour reads it.
struct CrowdGoal {
  Vector3 position;
  std::string role;
};

// What a detour does to the rest of the bot's navigation.
struct CrowdDetourEffects {
  std::int64_t weapon_tool = -1;  // the tool the standing intent holds
  // Excludes the edge the current route step is on, for the given seconds.
  std::function<void(double lifetime)> invalidate_current_edge;
  std::function<void()> clear_route;
};

// Whether `other` counts as a friendly bot of `observer` for crowding.
bool crowd_friendly_bot(const PlayerSnapshot& observer, const PlayerSnapshot& other);

// Called by the navigation decision with the planar goal distance. A standing
// intent when the bot has just been sent on a crowd detour, else nothing. The
// intent carries the frame's ids and epochs; the brain's intent assembly adds
// the emission and expiry times and must not space it.
std::optional<BotIntent> _crowd_detour_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                              CrowdDetourState& state, const CrowdGoal& goal,
                                              double goal_distance, double now,
                                              const CrowdDetourEffects& effects);

// The movement with its direction bent for spacing. Walk, crouch and swim
// movements only; an action that builds, digs, places or deploys is never
// pushed off its spot.
MovementIntent _crowd_adjusted_movement(const PerceptionFrame& frame, const MovementIntent& movement,
                                        const BotAction& action);

}  // namespace tf::bots
