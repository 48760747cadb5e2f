// Goals, blocked edges and diagnostics, and the travel entry of the pipeline.

#include "bots/brain/simple_bot_brain.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "bots/brain/brain_escape.h"
#include "bots/brain/brain_travel_support.h"
#include "bots/nav/path_following.h"

namespace tf::bots {

namespace {

// Hunt goals with different keys still count as one errand below this distance, measured in three
// dimensions.
constexpr double SAME_HUNT_DISTANCE = 8.0;
// Measured in the plane only, so a purely vertical shift never counts as a move.
constexpr double GOAL_MOVED_DISTANCE = 3.0;
constexpr double GOAL_KEEP_ROUTE_DISTANCE = 16.0;
constexpr int EDGE_SUPPORT_SPAN = 8;
constexpr double MAX_FORWARD_BIAS = 6.0;

// A diagnostic time to three decimal places.
double thousandths(double value) { return std::nearbyint(value * 1000.0) / 1000.0; }

}  // namespace

// Navigation gets the first say, and the goal alone shapes the intent when it returns none.
std::optional<BotIntent> SimpleBotBrain::_travel_intent(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer, _BotState& state,
                                                        const _Goal& goal, double now) {
  if (auto intent = _navigation_intent(frame, observer, state, goal, now)) return intent;
  // A flight that ended as it began leaves this decision without a step: stand.
  return _intent(frame, travel_parts(observer, goal, "", BotIntentPriority::TRAVERSAL));
}

// Either swaps in the new goal and leaves route, caches and progress clocks running, or drops all
// work planned for the old one. Blocked edges survive both ways, since they describe the terrain
// and not the goal.
void SimpleBotBrain::_set_goal(_BotState& state, std::optional<_Goal> goal, const Vector3& position,
                               double now) const {
  // This is a reference to state.goal, so every comparison with the old goal has to come before
  // the assignment.
  const std::optional<_Goal>& old = state.goal;
  if (!old && !goal) return;
  if (old && goal) {
    const bool same =
        old->key == goal->key || (brain_is_hunt_role(old->role) && brain_is_hunt_role(goal->role) &&
                                  brain_distance(old->position, goal->position) < SAME_HUNT_DISTANCE);
    const bool moved = path::planar_distance(old->position, goal->position) >= GOAL_MOVED_DISTANCE;
    const bool under_way = !state.corridor.empty() || state.corridor_search != nullptr ||
                           state.route_index < static_cast<int>(state.route.size()) ||
                           state.escape_search != nullptr;
    // A goal of the same identity that shifted 10 blocks keeps its route while one is under way,
    // but is planned afresh when nothing is. At 16 blocks or more it is planned afresh in either
    // case.
    if (same &&
        (!moved || (brain_distance(old->position, goal->position) < GOAL_KEEP_ROUTE_DISTANCE && under_way))) {
      state.goal = std::move(goal);
      return;
    }
  }
  state.goal = std::move(goal);
  state.navigation_previous_position.reset();
  state.planning_context.reset();
  state.planning_results.clear();
  state.planning_wait_at.reset();
  state.escape_search.reset();
  state.route.clear();
  state.route_index = 0;
  state.route_topology_version = -1;
  state.waypoint_best_distance = BRAIN_INF;
  state.waypoint_progress_at = now;
  // Read after the assignment, so this measures to the new goal; without a goal the best distance
  // is infinite.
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

// Blocks an edge until now plus its lifetime and drops the finished corridor that may cross it.
// The route is left alone, so a caller that wants it gone must clear it as well.
void SimpleBotBrain::_remember_blocked_edge(_BotState& state, const EdgeKey& edge, double now,
                                            double lifetime) const {
  // Blocking a known edge again only renews its times, so it never pushes another one out.
  if (!state.blocked_edges.contains(edge) && state.blocked_edges.size() >= _MAX_BLOCKED_EDGES) {
    auto first = state.blocked_edges.begin();
    for (auto it = state.blocked_edges.begin(); it != state.blocked_edges.end(); ++it) {
      const double since = state.blocked_edge_since[it->first];
      // The edge that expires first makes room, not the oldest: a jump blocked at 10 for 12
      // seconds ends at 22 and goes before a walking edge blocked at 0 for 60. Equal expiries fall
      // back to the earlier start.
      if (it->second < first->second ||
          (it->second == first->second && since < state.blocked_edge_since[first->first]))
        first = it;
    }
    // The start time goes first because its key is read through the iterator that the next erase
    // invalidates. Both maps must hold the same edges.
    state.blocked_edge_since.erase(first->first);
    state.blocked_edges.erase(first);
  }
  // The floor keeps a zero or negative lifetime from expiring in the very moment it is set.
  state.blocked_edges[edge] = now + std::max(0.1, lifetime);
  state.blocked_edge_since[edge] = now;
  // A search in progress is told of the edge and keeps its work; only the finished corridor is
  // thrown away.
  if (state.corridor_search) {
    state.corridor_search->exclude_edge({edge.first.x, edge.first.y, edge.first.z},
                                        {edge.second.x, edge.second.y, edge.second.z});
  }
  state.corridor.clear();
  state.corridor_index = 0;
  state.corridor_retry_at = now + 1.0;
}

// Forgets the steps but keeps the goal, the corridor and the goal's progress clock, so a stall
// towards the goal goes on counting across replans.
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
    // An edge whose expiry equals now is already free again.
    if (it->second <= now) {
      state.blocked_edge_since.erase(it->first);
      it = state.blocked_edges.erase(it);
    } else {
      ++it;
    }
  }
}

// Blocks the edge the bot is failing on, taken from the best source at hand: the jump's recorded
// entry edge, the breach's own edge, the line from body to landing, or the next column towards the
// waypoint. Without a current step, or without ground to name the edge by, nothing is blocked.
void SimpleBotBrain::_invalidate_current_edge(_BotState& state, const Vector3& position, double now,
                                              std::optional<double> lifetime) const {
  const RouteStep* current = travel_current_step(state);
  if (current == nullptr) return;
  const RouteStep& step = *current;
  const auto at_water = [](const NavNode& node) { return node.z >= WATER_SUPPORT_Z; };
  SurfaceQuery query;
  query.vertical_span = EDGE_SUPPORT_SPAN;
  query.allow_water = true;
  // Coordinates are floored to a column, and each call states for itself whether water counts as
  // support.
  const auto support = [&](double x, double y, double z, bool water) {
    SurfaceQuery asked = query;
    asked.allow_water = water;
    return world_->surface(std::floor(x), std::floor(y), z, asked);
  };

  std::optional<EdgeKey> edge;
  double fallback = _BLOCKED_EDGE_SECONDS;
  // The recorded edge needs no ground lookup, so it still works while the body is in the air.
  if (step.affordance == MovementAffordance::JUMP && step.entry_edge) {
    edge = step.entry_edge;
    fallback = at_water(step.entry_edge->first) ? _WATER_BLOCKED_EDGE_SECONDS : _JUMP_BLOCKED_EDGE_SECONDS;
  } else if (step.breach) {
    edge = EdgeKey{step.breach->source, step.breach->destination};
  } else {
    const std::optional<SurfaceNode> body = support(position.x, position.y, position.z, true);
    // Without support under the body the edge has no source node.
    if (!body) return;
    if (step.affordance == MovementAffordance::JUMP) {
      // A jump whose landing has no support leaves the edge unset and falls through to the
      // neighbouring column.
      if (const auto landing = support(step.waypoint.x, step.waypoint.y, step.waypoint.z, true)) {
        edge = EdgeKey{*body, *landing};
        fallback = at_water(*body) ? _WATER_BLOCKED_EDGE_SECONDS : _JUMP_BLOCKED_EDGE_SECONDS;
      }
    }
    if (!edge) {
      // One column towards the waypoint, along the axis on which it is farther.
      const double dx = step.waypoint.x - position.x;
      const double dy = step.waypoint.y - position.y;
      double x = std::floor(position.x);
      double y = std::floor(position.y);
      // From (10.5, 20.5) towards (13.5, 19.5), dx is 3 and dy is -1, so the neighbour is column
      // (11, 20). Equal distances go along x.
      if (std::fabs(dx) >= std::fabs(dy)) {
        x += dx > 0.0 ? 1.0 : -1.0;
      } else {
        y += dy > 0.0 ? 1.0 : -1.0;
      }
      // Water is accepted next door only for a body already at water level or a swimming step;
      // otherwise the search asks for dry ground.
      const bool water = at_water(*body) || step.affordance == MovementAffordance::SWIM;
      const auto neighbour = support(x, y, body->position().z, water);
      if (!neighbour) return;
      edge = EdgeKey{*body, *neighbour};
      fallback = at_water(*body) ? _WATER_BLOCKED_EDGE_SECONDS : _BLOCKED_EDGE_SECONDS;
    }
  }
  // A lifetime from the caller overrides the one chosen by the kind of edge.
  _remember_blocked_edge(state, *edge, now, lifetime.value_or(fallback));
}

// Derives the style from the bot's rank among its team's bots, so the result needs no stored state
// and stays the same while the roster and profile do. Ids 4, 7, 9 and 12 become DRY, SWIM, BRIDGE
// and DRY.
_TraversalPersonality SimpleBotBrain::_traversal_personality(const PerceptionFrame& frame,
                                                             const PlayerSnapshot& observer) const {
  std::vector<std::int64_t> team;
  for (const PlayerSnapshot& player : frame.players) {
    // Dead bots are counted too, so a death alone does not shift the ranks of the others.
    if (player.is_bot && player.team == observer.team) team.push_back(player.player_id);
  }
  std::sort(team.begin(), team.end());
  // A repeated id would push every later bot to another rank.
  team.erase(std::unique(team.begin(), team.end()), team.end());
  const auto found = std::find(team.begin(), team.end(), observer.player_id);
  // An observer missing from the list uses the magnitude of its id, which keeps the remainder
  // below from going negative.
  const std::int64_t rank = found != team.end() ? static_cast<std::int64_t>(found - team.begin())
                                                : (observer.player_id < 0 ? -observer.player_id : observer.player_id);
  _TraversalPersonality personality;
  static constexpr std::array<_TraversalStyle, 3> STYLES = {_TraversalStyle::DRY, _TraversalStyle::SWIM,
                                                            _TraversalStyle::BRIDGE};
  personality.style = STYLES[static_cast<std::size_t>(rank % 3)];
  // Ranks are centred on zero: four bots get -1.5, -0.5, 0.5 and 1.5, so half detour to each side.
  const double centred = static_cast<double>(rank) - (static_cast<double>(team.size()) - 1.0) / 2.0;
  personality.detour_sign = centred < 0.0 ? -1 : 1;
  // Only the middle bot of an odd-sized team lands here, and the parity of its rank picks the
  // side: rank 1 of three gets -1, rank 2 of five gets 1.
  if (std::fabs(centred) < 0.5) personality.detour_sign = rank % 2 != 0 ? -1 : 1;
  const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
  // Creativity 0.9, caution 0.8 and aggression 0.3 give 3.2 + 2.0 = 5.2; creativity 1, caution 1
  // and aggression 0 give 8, which is cut to 6.
  const double bias = (profile.creativity - 0.5) * 8.0 + (profile.caution - profile.aggression) * 4.0;
  // The finite test comes first because clamp would let NaN through.
  personality.forward_bias = std::isfinite(bias) ? std::clamp(bias, -MAX_FORWARD_BIAS, MAX_FORWARD_BIAS) : 0.0;
  return personality;
}

// Only reads the state, so asking for diagnostics cannot change a decision.
std::vector<std::pair<std::string, DebugValue>> SimpleBotBrain::_navigation_diagnostics(const _BotState& state,
                                                                                        double now) const {
  // A time still ahead of now reads as age zero.
  const auto age = [now](double since) { return thousandths(std::max(0.0, now - since)); };
  const auto point = [](const std::optional<Vector3>& value) {
    return value ? DebugValue(*value) : DebugValue(std::monostate{});
  };
  // The size is made signed before the subtraction, so an index past the end gives zero and not a
  // huge unsigned number.
  const std::int64_t corridor_left =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(state.corridor.size()) - state.corridor_index);
  const std::int64_t route_left =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(state.route.size()) - state.route_index);
  // Absent values stay distinct from real zeros: counters of a search that does not exist read -1,
  // and missing points, flags or ages are empty.
  return {
      {"corridor_expansions",
       state.corridor_search ? DebugValue(std::int64_t{state.corridor_search->expansions()})
                             : DebugValue(std::int64_t{-1})},
      {"corridor_done", state.corridor_search ? DebugValue(state.corridor_search->done())
                                              : DebugValue(std::monostate{})},
      {"corridor_remaining", corridor_left},
      {"corridor_yield_local", state.corridor_yield_local},
      {"corridor_endpoint_failure", state.corridor_failed_goal.has_value()},
      {"escape_goal", point(state.escape_goal)},
      {"escape_query_index",
       state.escape_search ? static_cast<std::int64_t>(state.escape_search->next) : std::int64_t{-1}},
      {"escape_attempts", std::int64_t{state.escape_attempts}},
      {"step_note", state.step_note},
      {"goal_progress_age", age(state.goal_progress_at)},
      {"coverage_age", age(state.navigation_coverage_at)},
      {"route_index", std::int64_t{state.route_index}},
      {"route_remaining", route_left},
      {"planning_results", static_cast<std::int64_t>(state.planning_results.size())},
      {"planning_wait", state.planning_wait_at.has_value()},
      {"blocked_edges", static_cast<std::int64_t>(state.blocked_edges.size())},
      {"support_no_progress_time", thousandths(state.support_no_progress_time)},
      {"support_progress_anchor", point(state.support_progress_anchor)},
      {"support_failed_goal", point(state.support_failed_goal)},
      {"support_failure_age",
       state.support_failed_goal ? DebugValue(age(state.support_failure_at)) : DebugValue(std::monostate{})},
      {"support_escape_attempted", state.support_escape_attempted},
  };
}

}  // namespace tf::bots
