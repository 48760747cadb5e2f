// Getting out of a local minimum: the resumable escape search, the map-wide
// corridor fed to the local planner a stretch at a time, the dry detour
// point and the team lane point.

#include "bots/brain/brain_escape.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/simple_bot_brain.h"
#include "bots/brain/weapon_choice.h"
#include "bots/nav/path_following.h"

namespace tf::bots {

namespace {

constexpr double PI = std::numbers::pi;
// The candidate directions round the goal bearing, before rotation.
constexpr std::array<double, 8> ESCAPE_BASE_OFFSETS = {PI / 2, -PI / 2, PI, PI / 4, -PI / 4, 3 * PI / 4, -3 * PI / 4, 0.0};
constexpr double ESCAPE_RESUME_DISTANCE = 1.0;
constexpr double ESCAPE_GOAL_MOVED = 16.0;

constexpr double CORRIDOR_STALL_SECONDS = 6.0;
constexpr double CORRIDOR_RETRY_SECONDS = 15.0;
constexpr double CORRIDOR_DEAD_END_RETRY_SECONDS = 5.0;
constexpr double CORRIDOR_REJECT_RADIUS = 24.0;
constexpr double CORRIDOR_REJECT_SECONDS = 45.0;
constexpr std::size_t CORRIDOR_JOIN_CANDIDATES = 8;
constexpr double CORRIDOR_JOIN_REACH = 12.0;
constexpr double CORRIDOR_ENTRY_RADIUS = 0.75;
constexpr double CORRIDOR_CORNER_RADIUS = 1.25;
// The longest acceptable corridor is the larger of 2.2 times the planar goal distance plus 60, and
// 280. The two meet at a distance of 100: a goal 50 away still allows 280, one 200 away allows
// 500.
constexpr double CORRIDOR_ABSURD_FACTOR = 2.2;
constexpr double CORRIDOR_ABSURD_SLACK = 60.0;
constexpr double CORRIDOR_ABSURD_FLOOR = 280.0;

constexpr double DRY_DETOUR_STEP = 12.0;
constexpr double DRY_DETOUR_FORWARD = 8.0;
constexpr double TEAM_LANE_MIN_FORWARD = 36.0;

constexpr double MAP_MARGIN_LOW = 1.0;
constexpr double MAP_MARGIN_HIGH = 510.0;

Vector3 clamp_to_map(Vector3 point) {
  point.x = std::clamp(point.x, MAP_MARGIN_LOW, MAP_MARGIN_HIGH);
  point.y = std::clamp(point.y, MAP_MARGIN_LOW, MAP_MARGIN_HIGH);
  return point;
}

// The standing node of a body-space point.
NavNode node_at(const Vector3& point) {
  // A body at (12.7, 8.2, 40.75) maps to node (12, 8, 43). Height is rounded rather than floored,
  // so a small vertical wobble around that value keeps the node.
  return {static_cast<int>(std::floor(point.x)), static_cast<int>(std::floor(point.y)),
          static_cast<int>(std::nearbyint(point.z + 2.25))};
}

// Expiry times are not consulted here: an entry counts as blocked for as long as it is in the map.
std::set<EdgeKey> blocked_keys(const _BotState& state) {
  std::set<EdgeKey> keys;
  for (const auto& [edge, expiry] : state.blocked_edges) keys.insert(edge);
  return keys;
}

// Edges blocked less than the recent span ago; an edge without a recorded
// start counts from its expiry less the default lifetime.
std::set<EdgeKey> recent_blocked(const _BotState& state, double now) {
  std::set<EdgeKey> recent;
  for (const auto& [edge, expiry] : state.blocked_edges) {
    const auto since = state.blocked_edge_since.find(edge);
    const double start = since != state.blocked_edge_since.end() ? since->second : expiry - _BLOCKED_EDGE_SECONDS;
    if (now - start < _ESCAPE_RECENT_EDGE_SECONDS) recent.insert(edge);
  }
  return recent;
}

bool same_dig(const std::optional<DigProfile>& a, const std::optional<DigProfile>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->tool_id == b->tool_id && a->damage_type == b->damage_type && a->block_damage == b->block_damage &&
         a->pattern == b->pattern && a->fire_interval == b->fire_interval && a->secondary == b->secondary;
}

bool has_breach(const std::vector<RouteStep>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const RouteStep& step) { return step.breach.has_value(); });
}

double polyline_planar_length(std::span<const Vector3> points) {
  double length = 0.0;
  for (std::size_t i = 1; i < points.size(); ++i) length += path::planar_distance(points[i - 1], points[i]);
  return length;
}

}  // namespace

std::vector<double> escape_offsets(int attempts) {
  // Three and eight share no factor, so eight consecutive attempts each begin with a different
  // direction. Attempts 0, 1, 2 and 3 start at indices 0, 3, 6 and 1 of the base list, and the
  // rest follow in cyclic order.
  const std::size_t shift = static_cast<std::size_t>((3 * std::max(0, attempts)) % 8);
  std::vector<double> offsets(ESCAPE_BASE_OFFSETS.begin(), ESCAPE_BASE_OFFSETS.end());
  std::rotate(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(shift), offsets.end());
  return offsets;
}

// Builds a ranked list of escape queries once and works through it over as many calls as the
// planner needs. True means a route has been installed in the state; false covers a missing goal,
// a search still waiting for the planner and a list that ran out.
bool SimpleBotBrain::_escape_empty_route(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         _BotState& state, double now) {
  state.escape_retry_at = now + _ESCAPE_RETRY_SECONDS;
  if (!state.goal) {
    state.escape_search.reset();
    return false;
  }
  const _Goal& goal = *state.goal;
  const Vector3& body = observer.position;
  AffordanceSet abilities = _movement_abilities(observer);
  abilities.add(MovementAffordance::DROP);
  const std::optional<DigProfile> dig = _dig_profile(observer);
  const std::set<EdgeKey> blocked_now = blocked_keys(state);
  const std::set<EdgeKey> recent = recent_blocked(state, now);

  _EscapeSearch* search = state.escape_search.get();
  // Earlier queries are known to have failed only for the same start, goal, abilities, tool and
  // wading state. A move of a full block or a goal shift of 16 makes those answers stale, and the
  // list is built again.
  const bool resumable = search != nullptr && search->goal_key == goal.key &&
                         brain_distance(search->origin, body) < ESCAPE_RESUME_DISTANCE &&
                         brain_distance(search->goal_position, goal.position) < ESCAPE_GOAL_MOVED &&
                         search->abilities.bits == abilities.bits && same_dig(search->dig_profile, dig) &&
                         search->wading == observer.wade;
  if (!resumable) {
    auto fresh = std::make_shared<_EscapeSearch>();
    fresh->origin = body;
    fresh->goal_key = goal.key;
    fresh->goal_position = goal.position;
    fresh->topology_version = frame.topology_version;
    fresh->abilities = abilities;
    fresh->dig_profile = dig;
    fresh->wading = observer.wade;
    fresh->blocked = blocked_now;

    const double bearing = std::atan2(goal.position.y - body.y, goal.position.x - body.x);
    // Odd and even player ids mirror the fan, so two bots with neighbouring ids stuck in the same
    // place first try opposite sides.
    const double side = observer.player_id % 2 != 0 ? 1.0 : -1.0;
    const double radius =
        _ESCAPE_BASE_RADIUS + _ESCAPE_RADIUS_STEP * std::min(state.escape_attempts, _ESCAPE_RADIUS_STEPS);
    std::vector<Vector3> candidates;
    for (const double offset : escape_offsets(state.escape_attempts)) {
      const double angle = bearing + offset * side;
      candidates.push_back(
          clamp_to_map({body.x + radius * std::cos(angle), body.y + radius * std::sin(angle), body.z}));
    }
    // The first restriction honours every block, the second only recent ones, which gives older
    // blocks another chance. Equal sets are not added twice, since that would only repeat the same
    // queries.
    std::vector<std::set<EdgeKey>> restrictions = {blocked_now};
    if (recent != blocked_now) restrictions.push_back(recent);
    const std::vector<bool> water_options =
        observer.wade ? std::vector<bool>{true} : std::vector<bool>{false, true};
    // Loop order is the ranking: dry queries come before wet ones, and full restrictions before
    // loosened ones. A bot that is not wading, with two restrictions, gets 32 queries here.
    for (const bool water : water_options)
      for (const auto& restriction : restrictions)
        for (const Vector3& candidate : candidates) fresh->queries.push_back({candidate, water, std::nullopt, restriction});
    fresh->queries.push_back({goal.position, true, std::nullopt, recent});
    // Digging comes last, after every walking query. For the bot with 32 ring queries, the goal
    // query adds 1 and digging adds 18, which makes 51.
    if (dig) {
      for (const bool water : water_options) {
        fresh->queries.push_back({goal.position, water, dig, recent});
        for (const Vector3& candidate : candidates) fresh->queries.push_back({candidate, water, dig, recent});
      }
    }
    state.escape_search = std::move(fresh);
    search = state.escape_search.get();
  }

  std::optional<std::size_t> chosen;
  RoutePlan chosen_plan;
  // The cursor lives in the stored search and moves only past an answered query, so a deferred one
  // is asked again on the next call.
  for (; search->next < search->queries.size(); ++search->next) {
    const _EscapeQuery& query = search->queries[search->next];
    // Exclusions follow the present, not the moment the list was built. An assumed block that has
    // since left the map is dropped, while an edge blocked after the search began is excluded from
    // every remaining query, even a loosened one.
    std::set<EdgeKey> excluded = recent;
    for (const EdgeKey& edge : query.assumed_blocked)
      if (blocked_now.contains(edge)) excluded.insert(edge);
    for (const EdgeKey& edge : blocked_now)
      if (!search->blocked.contains(edge)) excluded.insert(edge);
    const std::vector<NavEdge> excluded_list(excluded.begin(), excluded.end());
    RouteOptions options;
    options.abilities = abilities;
    options.allow_water = query.allow_water;
    options.dig_profile = query.dig_profile;
    options.prefer_existing_path = !query.dig_profile;
    options.blocked_edges = excluded_list;
    RoutePlan plan = world_->plan(body, query.target, options);
    // The retry delay set at the top is withdrawn so that the next decision can continue at once,
    // and the attempt is not counted.
    if (plan.deferred) {
      state.escape_retry_at = now;
      return false;
    }
    // A digging plan must really break something, since walking was covered by the queries before
    // it. A walking plan must end far enough from the body, or the bot would stay in the same
    // pocket.
    const bool useful = query.dig_profile
                            ? !plan.steps.empty() && has_breach(plan.steps)
                            : !plan.steps.empty() && brain_distance(plan.steps.back().waypoint, body) >= _ESCAPE_MIN_REACH;
    if (useful) {
      chosen = search->next;
      chosen_plan = std::move(plan);
      break;
    }
  }

  // The copy is needed because the reset on the next line drops the query list that owns the set.
  const std::set<EdgeKey> chosen_assumed = chosen ? search->queries[*chosen].assumed_blocked : std::set<EdgeKey>{};
  state.escape_search.reset();
  ++state.escape_attempts;
  if (goal.role == "tdm_squad_support") state.support_escape_attempted = true;
  if (!chosen) return false;

  // The route may cross edges whose older blocks the query left out on purpose. Their entries are
  // removed so that they do not speak against the route just chosen; edges the query did assume
  // blocked are left alone.
  for (const EdgeKey& edge : _route_edges(body, chosen_plan.steps)) {
    if (chosen_assumed.contains(edge)) continue;
    state.blocked_edges.erase(edge);
    state.blocked_edge_since.erase(edge);
  }
  state.escape_goal = chosen_plan.steps.back().waypoint;
  // A query that allowed water but produced a dry route does not open the water for the escape.
  // This test and the escape goal must read the steps before they are moved into the state below.
  state.escape_allow_water =
      observer.wade || std::any_of(chosen_plan.steps.begin(), chosen_plan.steps.end(), [](const RouteStep& step) {
        return step.affordance == MovementAffordance::SWIM;
      });
  state.escape_until = now + _ESCAPE_GOAL_SECONDS;
  state.route = std::move(chosen_plan.steps);
  state.route_index = 0;
  state.route_topology_version = frame.topology_version;
  // The progress records start afresh, otherwise the time spent stuck would count against the new
  // route.
  state.waypoint_best_distance = BRAIN_INF;
  state.waypoint_progress_at = now;
  state.navigation_progress_position = body;
  state.navigation_progress_at = now;
  state.navigation_window_position = body;
  state.navigation_window_at = now;
  return true;
}

// A step that carries its own edge contributes exactly that one. For other steps the straight line
// between waypoints is sampled, and each change of node becomes an edge.
NavEdgeSet SimpleBotBrain::_route_edges(const Vector3& start, std::span<const RouteStep> steps) {
  NavEdgeSet edges;
  Vector3 previous_point = start;
  NavNode previous = node_at(start);
  for (const RouteStep& step : steps) {
    if (step.breach) {
      edges.insert({step.breach->source, step.breach->destination});
    } else if (step.entry_edge) {
      edges.insert(*step.entry_edge);
    } else {
      const double length = brain_distance(previous_point, step.waypoint);
      // At least four samples per block: a length of 2.0 gives 8. A non-finite length falls back
      // to a single sample at the waypoint.
      const int samples = std::max(1, static_cast<int>(std::ceil(4.0 * (std::isfinite(length) ? length : 0.0))));
      for (int i = 1; i <= samples; ++i) {
        const double t = static_cast<double>(i) / samples;
        const NavNode node = node_at({previous_point.x + (step.waypoint.x - previous_point.x) * t,
                                      previous_point.y + (step.waypoint.y - previous_point.y) * t,
                                      previous_point.z + (step.waypoint.z - previous_point.z) * t});
        if (node != previous) {
          edges.insert({previous, node});
          previous = node;
        }
      }
    }
    previous_point = step.waypoint;
    previous = node_at(step.waypoint);
  }
  return edges;
}

// Works in phases spread over many decisions: start a map-wide search when the bot stalls, advance
// it, find a corner the bot can walk to, adopt the corridor, then hand out the point ahead. Until
// a corridor is adopted the answer is nothing.
std::optional<Vector3> SimpleBotBrain::_corridor_segment_goal(_BotState& state, const PlayerSnapshot& observer,
                                                              const _Goal& goal, double now) {
  if (observer.wade || state.water_committed) return std::nullopt;
  const Vector3& body = observer.position;
  // A dead end has its own shorter retry time. Otherwise the bot must have gone 6 seconds without
  // goal progress, and the general retry time must have passed as well.
  if (state.corridor.empty() && !state.corridor_search &&
      ((state.dead_end && now >= state.dead_end_retry_at) ||
       (now >= state.corridor_retry_at && now - state.goal_progress_at >= CORRIDOR_STALL_SECONDS))) {
    // A goal whose corridor was refused as too long stays refused for 45 seconds, along with goals
    // within 24 of it, which saves repeating a long search for much the same result.
    const bool rejected = state.corridor_rejected_goal &&
                          brain_distance(goal.position, *state.corridor_rejected_goal) < CORRIDOR_REJECT_RADIUS &&
                          now < state.corridor_rejected_until;
    if (!rejected) {
      NavEdgeSet blocked;
      for (const auto& [edge, expiry] : state.blocked_edges) blocked.insert(edge);
      state.corridor_search = world_->begin_corridor(body, goal.position, blocked);
      if (state.corridor_search) {
        state.corridor_failed_goal.reset();
      } else {
        state.corridor_failed_goal = goal.position;
        if (goal.role == "tdm_squad_support") {
          state.support_failed_goal = goal.position;
          state.support_failure_at = now;
        }
      }
      // Both waits start whether or not a search could begin, so a failing start is not repeated
      // on every decision.
      state.corridor_retry_at = now + CORRIDOR_RETRY_SECONDS;
      state.dead_end_retry_at = now + CORRIDOR_DEAD_END_RETRY_SECONDS;
    }
  }

  if (state.corridor_search) {
    CorridorSearch& search = *state.corridor_search;
    if (!search.done()) {
      const bool route_spent = state.route_index >= static_cast<int>(state.route.size());
      if (state.corridor_yield_local &&
          (route_spent || state.route_topology_version != world_->topology_version())) {
        // This decision's planning turn goes to the local planner; the next one to the corridor.
        state.corridor_yield_local = false;
        return std::nullopt;
      }
      search.advance();
      // The flag makes the two planners alternate only while the local one has work to do. With an
      // unfinished route on the current topology, the search advances on every decision.
      state.corridor_yield_local = true;
      if (search.deferred() || !search.done()) return std::nullopt;
    }
    const std::vector<Vector3>& path = search.path();
    if (!path.empty()) {
      std::vector<std::size_t> order(path.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return brain_distance(path[a], body) < brain_distance(path[b], body);
      });
      if (order.size() > CORRIDOR_JOIN_CANDIDATES) order.resize(CORRIDOR_JOIN_CANDIDATES);
      AffordanceSet join_abilities = _movement_abilities(observer);
      join_abilities.remove(MovementAffordance::BREACH);
      const std::vector<NavEdge> blocked = [&] {
        std::vector<NavEdge> edges;
        for (const auto& [edge, expiry] : state.blocked_edges) edges.push_back(edge);
        return edges;
      }();
      std::optional<std::size_t> entry;
      // The stored index skips corners already refused on earlier decisions. A deferred plan
      // returns before the index is raised, so its place in the ranking is tried again.
      for (std::size_t k = static_cast<std::size_t>(std::max(0, state.corridor_join_index)); k < order.size(); ++k) {
        const Vector3& corner = path[order[k]];
        const double distance = brain_distance(corner, body);
        // Distances rise along the ranking, so the first corner beyond 12 ends the loop. One
        // within 0.75 is as good as reached and needs no plan.
        if (distance > CORRIDOR_JOIN_REACH) break;
        if (distance <= CORRIDOR_ENTRY_RADIUS) {
          entry = order[k];
          break;
        }
        RouteOptions options;
        options.abilities = join_abilities;
        options.blocked_edges = blocked;
        const RoutePlan join = world_->plan(body, corner, options);
        if (join.deferred) return std::nullopt;
        ++state.corridor_join_index;
        if (join.reached_segment_goal &&
            (join.steps.empty() || brain_distance(join.steps.back().waypoint, corner) <= CORRIDOR_CORNER_RADIUS)) {
          entry = order[k];
          break;
        }
      }
      if (entry) {
        // Only the part from the joining corner onward is measured, so the stretch the bot skips
        // cannot make the corridor look too long.
        const std::span<const Vector3> remaining(path.data() + *entry, path.size() - *entry);
        if (_corridor_is_absurd(remaining, body, goal.position)) {
          state.corridor_rejected_goal = goal.position;
          state.corridor_rejected_until = now + CORRIDOR_REJECT_SECONDS;
        } else {
          // The path is copied because it belongs to the search, which is released below.
          state.corridor = path;
          state.corridor_index = static_cast<int>(*entry);
          state.dry_detour_goal.reset();
          _clear_route(state, now);
        }
      }
    }
    // Success, an empty path, no corner to join and a refused corridor all end here. The retry
    // times set at the start decide when another search may begin.
    state.corridor_search.reset();
    state.corridor_join_index = 0;
    state.corridor_yield_local = false;
  }
  return _corridor_point_ahead(state, body);
}

std::optional<Vector3> SimpleBotBrain::_corridor_point_ahead(_BotState& state, const Vector3& position) const {
  const std::vector<Vector3>& corners = state.corridor;
  if (corners.empty()) return std::nullopt;
  const std::size_t start = static_cast<std::size_t>(std::max(0, state.corridor_index));
  const std::size_t window_end = std::min(corners.size(), start + static_cast<std::size_t>(_CORRIDOR_WINDOW));
  std::optional<std::size_t> nearest;
  double nearest_distance = BRAIN_INF;
  for (std::size_t i = start; i < window_end; ++i) {
    const double distance = brain_distance(corners[i], position);
    if (distance < nearest_distance) {
      nearest_distance = distance;
      nearest = i;
    }
  }
  // The scan starts at the current corner, so progress only goes forward, but it can skip corners:
  // with index 4 and corner 6 nearest at 1.0, the index becomes 7.
  if (nearest && nearest_distance <= CORRIDOR_CORNER_RADIUS) state.corridor_index = static_cast<int>(*nearest + 1);
  const std::size_t index = static_cast<std::size_t>(std::max(0, state.corridor_index));
  if (index >= corners.size()) {
    state.corridor.clear();
    state.corridor_index = 0;
    return std::nullopt;
  }
  // The next corner is returned however far it is; later ones replace it while the summed legs
  // stay within corridor_reach. With a reach of 20 and legs of 8, 7 and 9 the sums are 8, 15 and
  // 24, so the point lies two corners further on.
  Vector3 point = corners[index];
  double travelled = 0.0;
  for (std::size_t k = index + 1; k < corners.size() && k <= index + _CORRIDOR_WINDOW - 1; ++k) {
    travelled += brain_distance(corners[k - 1], corners[k]);
    if (travelled > state.corridor_reach) break;
    point = corners[k];
  }
  return point;
}

bool SimpleBotBrain::_corridor_is_absurd(std::span<const Vector3> corridor, const Vector3& position,
                                         const Vector3& goal) {
  const double limit = std::max(CORRIDOR_ABSURD_FACTOR * path::planar_distance(position, goal) + CORRIDOR_ABSURD_SLACK,
                                CORRIDOR_ABSURD_FLOOR);
  return polyline_planar_length(corridor) > limit;
}

Vector3 SimpleBotBrain::_dry_detour_segment_goal(const PlayerSnapshot& observer, const Vector3& strategic_goal,
                                                 const _TraversalPersonality& personality, int attempt) {
  const Vector3& body = observer.position;
  if (path::planar_distance(body, strategic_goal) <= 1e-6) return strategic_goal;
  const Vector3 u = _normalized_xy(strategic_goal.x - body.x, strategic_goal.y - body.y);
  const double side = (attempt % 2 == 0 ? -1.0 : 1.0) * (personality.detour_sign < 0 ? -1.0 : 1.0);
  // Attempts 0 and 1 try the two sides at the base distance, attempt 2 goes 12 wider and attempts
  // from 3 on 24 wider, with the side alternating each time.
  const double lateral = _DRY_DETOUR_DISTANCE + DRY_DETOUR_STEP * std::min(2, std::max(0, attempt - 1));
  return clamp_to_map({body.x + DRY_DETOUR_FORWARD * u.x - lateral * side * u.y,
                       body.y + DRY_DETOUR_FORWARD * u.y + lateral * side * u.x, body.z});
}

Vector3 SimpleBotBrain::_team_lane_segment_goal(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                const Vector3& strategic_goal,
                                                const _TraversalPersonality& personality) {
  const Vector3& body = observer.position;
  const double goal_distance = path::planar_distance(body, strategic_goal);
  if (!(goal_distance >= _TEAM_LANE_MIN_GOAL_DISTANCE)) return strategic_goal;
  std::vector<std::int64_t> team;
  for (const PlayerSnapshot& player : frame.players)
    if (player.is_bot && player.team == observer.team) team.push_back(player.player_id);
  // Bots whose frames list the same team derive matching lanes from the sorted ids without any
  // exchange. A duplicate id would shift the ranks, so duplicates are removed.
  std::sort(team.begin(), team.end());
  team.erase(std::unique(team.begin(), team.end()), team.end());
  const auto found = std::find(team.begin(), team.end(), observer.player_id);
  if (found == team.end()) return strategic_goal;
  const double rank = static_cast<double>(found - team.begin());
  // Ranks are centred on the direct line: four bots get -1.5, -0.5, 0.5 and 1.5 spacings, and a
  // lone bot gets 0 and goes straight.
  const double centred = rank - static_cast<double>(team.size() - 1) / 2.0;
  const double raw = _TEAM_LANE_SPACING * centred;
  const double lateral = std::clamp(raw, -_TEAM_LANE_MAX_OFFSET, _TEAM_LANE_MAX_OFFSET);
  // Bots clamped on the same side share one lateral offset, so half of what was cut off is taken
  // from their forward distance to stagger them. The floor of 36 limits that, and the goal
  // distance caps the result last.
  const double overflow = std::max(0.0, std::fabs(raw) - _TEAM_LANE_MAX_OFFSET);
  const double forward = std::min(
      goal_distance,
      std::max(TEAM_LANE_MIN_FORWARD, _TEAM_LANE_SEGMENT_DISTANCE - 0.5 * overflow + personality.forward_bias));
  const Vector3 u = _normalized_xy(strategic_goal.x - body.x, strategic_goal.y - body.y);
  return clamp_to_map({body.x + forward * u.x - lateral * u.y, body.y + forward * u.y + lateral * u.x, body.z});
}

}  // namespace tf::bots
