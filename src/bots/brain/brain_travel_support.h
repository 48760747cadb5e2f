#pragma once

// Small pieces the travel stages share: the node under a body point, the
// comparisons of planning contexts and requests, and the intent of a travel
// decision that stands still or walks a short movement.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/simple_bot_brain.h"
#include "bots/brain/weapon_choice.h"
#include "bots/nav/cell_coordinates.h"

namespace tf::bots {

// The support node of a body at `position`: the floor of x and y, and z + 2.25
// rounded half to even, the one rounding of route nodes and edge keys.
inline std::optional<NavNode> travel_node_at(const Vector3& position) {
  const std::optional<int> x = cell_floored(position.x);
  const std::optional<int> y = cell_floored(position.y);
  const std::optional<int> z = expected_support_z(position.z);
  if (!x || !y || !z) return std::nullopt;
  return NavNode{*x, *y, *z};
}

inline bool travel_same_dig(const std::optional<DigProfile>& a, const std::optional<DigProfile>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return std::tie(a->tool_id, a->damage_type, a->block_damage, a->pattern, a->fire_interval, a->secondary) ==
         std::tie(b->tool_id, b->damage_type, b->block_damage, b->pattern, b->fire_interval, b->secondary);
}

// A body that waits for the planner still drifts or coasts between decisions,
// and the points it plans from and towards move with it, as does a hunted
// goal. Plans made from and towards points this close are taken as the same
// plan; compared exactly, a decision that needs two searches, with one granted
// per decision, would wait for ever. The route's reached steps are skipped as
// usual, so a plan made a block back is walked from where the body is.
inline constexpr double PLAN_REUSE_DISTANCE = 1.5;
inline constexpr double PLAN_REUSE_HEIGHT = 1.0;

inline bool travel_near_point(const Vector3& a, const Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y) <= PLAN_REUSE_DISTANCE && std::fabs(a.z - b.z) <= PLAN_REUSE_HEIGHT;
}

// The map changes somewhere many times a second in a busy match. Plans asked
// for within this long of each other stand for the same map: the route taken
// from them is checked against every edit since (see the plan's takeover).
inline constexpr double PLAN_CACHE_SECONDS = 1.0;

// `held` is the context the cached plans were made in, `fresh` this decision's.
inline bool travel_same_context(const _BotState::_PlanningContext& held, const _BotState::_PlanningContext& fresh) {
  const bool same_map = held.topology_version == fresh.topology_version ||
                        (fresh.made_at >= held.made_at && fresh.made_at - held.made_at <= PLAN_CACHE_SECONDS);
  return same_map && travel_near_point(held.position, fresh.position) &&
         travel_near_point(held.goal_position, fresh.goal_position) &&
         travel_near_point(held.planning_goal, fresh.planning_goal) && held.escape_goal == fresh.escape_goal &&
         held.dry_detour_goal == fresh.dry_detour_goal && held.dry_detour_until == fresh.dry_detour_until &&
         held.dry_route_failures == fresh.dry_route_failures && held.wading == fresh.wading &&
         held.style == fresh.style && held.abilities == fresh.abilities &&
         travel_same_dig(held.dig_profile, fresh.dig_profile) && held.blocked_edges == fresh.blocked_edges;
}

inline bool travel_same_request(const _BotState::_PlanRequest& a, const _BotState::_PlanRequest& b) {
  return travel_near_point(a.start, b.start) && travel_near_point(a.destination, b.destination) &&
         a.abilities == b.abilities &&
         travel_same_dig(a.dig_profile, b.dig_profile) && a.allow_water == b.allow_water &&
         a.recover_start == b.recover_start && a.prefer_existing_path == b.prefer_existing_path &&
         a.blocked_edges == b.blocked_edges;
}

// Walk, crouch, jump and drop: the edges the motor walks on its own.
inline bool travel_ordinary_edge(MovementAffordance affordance) {
  return affordance == MovementAffordance::WALK || affordance == MovementAffordance::CROUCH ||
         affordance == MovementAffordance::JUMP || affordance == MovementAffordance::DROP;
}

inline bool travel_jetpack_edge(MovementAffordance affordance) {
  return affordance == MovementAffordance::JETPACK || affordance == MovementAffordance::JETPACK_CLIMB;
}

inline bool travel_is_dig(const RouteStep& step) {
  return step.breach.has_value() || step.affordance == MovementAffordance::BREACH;
}

// The current step of the route, or null.
inline const RouteStep* travel_current_step(const _BotState& state) {
  if (state.route_index < 0 || state.route_index >= static_cast<int>(state.route.size())) return nullptr;
  return &state.route[static_cast<std::size_t>(state.route_index)];
}

// The parts of a travel intent that holds the weapon and names the goal's
// role with `suffix`; the movement is the caller's.
inline IntentParts travel_parts(const PlayerSnapshot& observer, const _Goal& goal, std::string_view suffix,
                                BotIntentPriority priority) {
  IntentParts parts;
  parts.tool_id = _weapon_tool(observer);
  parts.priority = priority;
  parts.debug_goal = goal.position;
  parts.debug_role = goal.role + std::string(suffix);
  return parts;
}

// Both progress anchors moved to the body, their clocks restarted.
inline void travel_reset_anchors(_BotState& state, const Vector3& position, double now) {
  state.navigation_progress_position = position;
  state.navigation_progress_at = now;
  state.navigation_window_position = position;
  state.navigation_window_at = now;
}

}  // namespace tf::bots
