// Route segments, flights and planning waits, goals and blocked edges, and edge execution.

#include "bots/brain/simple_bot_brain.h"

#include <cmath>

#include "bots/brain/brain_geometry.h"
#include "bots/nav/path_following.h"
#include "bots/brain/weapon_choice.h"

namespace tf::bots {

namespace {

constexpr double SAME_HUNT_DISTANCE = 8.0;
constexpr double GOAL_MOVED_DISTANCE = 3.0;
constexpr double GOAL_KEEP_ROUTE_DISTANCE = 16.0;

}  // namespace

std::optional<BotIntent> SimpleBotBrain::_travel_intent(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer, _BotState& state,
                                                        const _Goal& goal, double now) {
  // Stand-in until route segments land: one bounded plan per decision, walking its first step.
  _set_goal(state, goal, observer.position, now);
  IntentParts parts;
  parts.tool_id = _weapon_tool(observer);
  parts.debug_goal = goal.position;
  parts.debug_role = goal.role;
  if (const PlayerSnapshot* enemy = brain_nearest_enemy(frame, observer)) {
    LookIntent look;
    look.target = enemy->eye;
    look.target_player_id = enemy->player_id;
    look.target_generation = enemy->generation;
    look.visible = world_->has_occupancy() && world_->has_line_of_sight(observer.eye, enemy->eye);
    parts.look = look;
  }
  if (!world_->has_occupancy()) return _intent(frame, std::move(parts));

  RouteOptions options;
  options.abilities = {MovementAffordance::WALK, MovementAffordance::JUMP, MovementAffordance::DROP};
  std::vector<NavEdge> blocked;
  for (const auto& [edge, expiry] : state.blocked_edges) blocked.push_back(edge);
  options.blocked_edges = blocked;
  const RoutePlan plan = world_->plan(observer.position, goal.position, options);
  if (plan.steps.empty()) return _intent(frame, std::move(parts));
  state.route = plan.steps;
  state.route_index = 0;
  state.route_topology_version = frame.topology_version;
  const RouteStep& step = plan.steps.front();
  parts.movement.direction = brain_planar_heading(observer.position, step.waypoint);
  parts.movement.affordance = step.affordance;
  parts.movement.jump = step.affordance == MovementAffordance::JUMP;
  parts.movement.sprint = goal.sprint;
  parts.movement.travel_source = observer.position;
  parts.movement.travel_waypoint = step.waypoint;
  parts.movement.gaze_waypoint = plan.steps.back().waypoint;
  for (std::size_t i = 0; i < plan.steps.size() && i < 8; ++i)
    parts.debug_path.push_back(plan.steps[i].waypoint);
  parts.priority = BotIntentPriority::TRAVERSAL;
  return _intent(frame, std::move(parts));
}

std::optional<BotIntent> SimpleBotBrain::_flight_stage(const PerceptionFrame&, const PlayerSnapshot&,
                                                       _BotState&, double) {
  return std::nullopt;  // Stand-in until jetpack flights are planned: no flight is ever under way.
}

void SimpleBotBrain::_set_goal(_BotState& state, std::optional<_Goal> goal, const Vector3& position,
                               double now) const {
  const std::optional<_Goal>& old = state.goal;
  if (!old && !goal) return;
  if (old && goal) {
    const bool same =
        old->key == goal->key || (brain_is_hunt_role(old->role) && brain_is_hunt_role(goal->role) &&
                                  brain_distance(old->position, goal->position) < SAME_HUNT_DISTANCE);
    const bool moved = path::planar_distance(old->position, goal->position) >= GOAL_MOVED_DISTANCE;
    const bool under_way = !state.corridor.empty() || state.corridor_search != nullptr ||
                           state.route_index < static_cast<int>(state.route.size());
    if (same &&
        (!moved || (brain_distance(old->position, goal->position) < GOAL_KEEP_ROUTE_DISTANCE && under_way))) {
      state.goal = std::move(goal);
      return;
    }
  }
  state.goal = std::move(goal);
  state.goal_since = now;
  state.navigation_previous_position.reset();
  state.planning_wait_at.reset();
  state.escape_attempts = 0;
  state.route.clear();
  state.route_index = 0;
  state.route_topology_version = -1;
  state.waypoint_best_distance = BRAIN_INF;
  state.waypoint_progress_at = now;
  state.goal_best_distance = state.goal ? path::planar_distance(position, state.goal->position) : BRAIN_INF;
  state.goal_progress_at = now;
  state.yielded_breach_edge.reset();
  state.yielded_breach_started_at = now;
  state.dry_detour_goal.reset();
  state.dry_detour_until = 0.0;
  state.dry_route_failures = 0;
  state.breach_key.reset();
  state.corridor_search.reset();
  state.corridor.clear();
  state.corridor_index = 0;
  state.corridor_join_index = 0;
  state.corridor_yield_local = false;
  state.corridor_failed_goal.reset();
  state.corridor_retry_at = now;
}

void SimpleBotBrain::_remember_blocked_edge(_BotState& state, const EdgeKey& edge, double now,
                                            double lifetime) const {
  if (!state.blocked_edges.contains(edge) && state.blocked_edges.size() >= _MAX_BLOCKED_EDGES) {
    auto first = state.blocked_edges.begin();
    for (auto it = state.blocked_edges.begin(); it != state.blocked_edges.end(); ++it) {
      const double since = state.blocked_edge_since[it->first];
      if (it->second < first->second ||
          (it->second == first->second && since < state.blocked_edge_since[first->first]))
        first = it;
    }
    state.blocked_edge_since.erase(first->first);
    state.blocked_edges.erase(first);
  }
  state.blocked_edges[edge] = now + std::max(0.1, lifetime);
  state.blocked_edge_since[edge] = now;
  if (state.corridor_search) {
    state.corridor_search->exclude_edge({edge.first.x, edge.first.y, edge.first.z},
                                        {edge.second.x, edge.second.y, edge.second.z});
  }
  state.corridor.clear();
  state.corridor_index = 0;
  state.corridor_retry_at = now + 1.0;
}

void SimpleBotBrain::_clear_route(_BotState& state, double now) const {
  state.route.clear();
  state.route_index = 0;
  state.route_topology_version = -1;
  state.waypoint_best_distance = BRAIN_INF;
  state.waypoint_progress_at = now;
  state.breach_key.reset();
}

void SimpleBotBrain::_prune_blocked_edges(_BotState& state, double now) const {
  for (auto it = state.blocked_edges.begin(); it != state.blocked_edges.end();) {
    if (it->second <= now) {
      state.blocked_edge_since.erase(it->first);
      it = state.blocked_edges.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tf::bots
