// Water handling: contact and landing tests, one exit step out of the water
// (swim to a bank, jump onto a low one, build a step block or dig into a tall
// one, roam open water), the edges and bank regions excluded after failures,
// and the short bridge line of a bridge-building bot.

#include "bots/brain/simple_bot_brain.h"

#include <algorithm>
#include <cmath>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/weapon_choice.h"
#include "bots/nav/path_following.h"
#include "gamedata/enums.h"

namespace tf::bots {

namespace {

// Brings a bot out of the water one decision at a time. _water_intent follows the step it is given
// and blocks that step's edge when the distance stops shrinking; without a step, _water_bank_exit
// picks a bank itself and builds, digs or gives it up. Failures stay in _BotState as blocked edges
// and failed shore regions, which _water_exclusions joins for the next choice of bank, while a
// search heading leads the body away for some seconds. _water_bridge_intent is separate: it serves
// a grounded bot that would rather build a line of blocks than swim.
constexpr double WATER_SEARCH_SECONDS = 8.0;
constexpr double WATER_SEARCH_REACH = 6.0;
// The least gain that counts as progress: from a best distance of 4.0 the body must come below
// 3.65 to restart the stall clock, so bobbing in the waves does not.
constexpr double WATER_STEP_PROGRESS = 0.35;
constexpr double WATER_FAILED_SHORE_SECONDS = 30.0;
// Bounds the exclusions, so that a bot which keeps failing does not rule out bank after bank
// without limit.
constexpr std::size_t WATER_FAILED_SHORES = 4;
constexpr double WATER_LAST_BANK_SECONDS = 30.0;
constexpr int WATER_SHORE_RADIUS = 4;
constexpr double WATER_REJECTED_SWING_SECONDS = 0.8;
constexpr double WATER_REJECTED_SWING_REACH = 0.25;
constexpr double WATER_BANK_ARRIVAL = 1.0;
constexpr int BRIDGE_MAX_CELLS = 6;
constexpr double BRIDGE_REJECTED_SECONDS = 10.0;

// Turns a planar vector by a quarter and drops its height: (1, 0) becomes (0, 1) here and (0, -1)
// in quarter_right. The length is kept, so a unit heading stays one.
Vector3 quarter_left(const Vector3& v) { return {-v.y, v.x, 0.0}; }
Vector3 quarter_right(const Vector3& v) { return {v.y, -v.x, 0.0}; }

Vector3 cell_centre(const VoxelCoordinate& cell) { return {cell.x + 0.5, cell.y + 0.5, cell.z + 0.5}; }

// The whole-number corner of a cell, used as the position of build actions; looks use the centre
// instead. The rejected-line test of the bridge relies on these whole numbers.
Vector3 cell_point(const VoxelCoordinate& cell) {
  return {static_cast<double>(cell.x), static_cast<double>(cell.y), static_cast<double>(cell.z)};
}

bool owns_tool(const PlayerSnapshot& player, int tool) {
  return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

// Names a step by its cell and its kind, so small shifts of the waypoint do not restart the stall
// clock. A waypoint at (12.5, 7.5, 10.75) gives 12, 7 and 13. A jump and a swim to the same cell
// are different steps.
WaterStepKey water_step_key(const RouteStep& step) {
  return {static_cast<int>(std::floor(step.waypoint.x)), static_cast<int>(std::floor(step.waypoint.y)),
          static_cast<int>(std::nearbyint(step.waypoint.z + 2.25)), step.affordance};
}

// Forgets the step and its progress but leaves the search fields and the last bank alone, since
// those must outlive a single failed step.
void reset_exit_clock(_BotState& state, double now) {
  state.water_step_key.reset();
  state.water_landing_step.reset();
  state.water_best_distance = BRAIN_INF;
  state.water_progress_at = now;
}

// A swimmer's intent that moves nowhere.
IntentParts water_standing(const PlayerSnapshot& observer, std::string role, std::optional<Vector3> debug_goal) {
  IntentParts parts;
  parts.tool_id = _weapon_tool(observer);
  parts.priority = BotIntentPriority::SURVIVAL;
  parts.crowd_adjust = false;
  parts.debug_goal = debug_goal;
  parts.debug_role = std::move(role);
  return parts;
}

}  // namespace

// Trusts the wade flag first, then looks for a support near the body. Heights grow downwards, so a
// support at WATER_SUPPORT_Z or beyond lies in the water; it counts only when the body is close to
// its standing height.
bool SimpleBotBrain::_water_contact(const PlayerSnapshot& observer) const {
  if (observer.wade) return true;
  SurfaceQuery query;
  query.vertical_span = 3;
  query.allow_water = true;
  const std::optional<SurfaceNode> support =
      world_->surface(observer.position.x, observer.position.y, observer.position.z, query);
  return support && support->z >= WATER_SUPPORT_Z &&
         std::fabs(support->position().z - observer.position.z) <= _DRY_BANK_RELEASE_VERTICAL;
}

// Nearly the mirror of _water_contact, but not its opposite: a body in the air with no surface
// near it gets false from both, so neither may be inferred from the other.
bool SimpleBotBrain::_landed_on_dry_surface(const PlayerSnapshot& observer) const {
  if (observer.grounded) return true;
  SurfaceQuery query;
  query.vertical_span = 3;
  query.allow_water = false;
  const std::optional<SurfaceNode> support =
      world_->surface(observer.position.x, observer.position.y, observer.position.z, query);
  return support && support->z < WATER_SUPPORT_Z &&
         std::fabs(support->position().z - observer.position.z) <= _DRY_BANK_RELEASE_VERTICAL;
}

// Also tidies up: failed shores whose time has come are erased from the state before the rest are
// merged. Blocked edges are taken without a look at their expiry.
NavEdgeSet SimpleBotBrain::_water_exclusions(_BotState& state, double now) const {
  std::erase_if(state.water_failed_shores, [now](const auto& shore) { return shore.first <= now; });
  NavEdgeSet excluded;
  for (const auto& [edge, expiry] : state.blocked_edges) excluded.insert(edge);
  for (const auto& [expiry, edges] : state.water_failed_shores) excluded.insert(edges.begin(), edges.end());
  return excluded;
}

void SimpleBotBrain::_block_water_step(_BotState& state, const Vector3& position, const RouteStep& step,
                                       double now) const {
  // The step's own entry edge is the exact one to block. Failing that, the edge is rebuilt from
  // the surfaces under the body and the waypoint; if either is missing nothing is blocked, but the
  // exit clock still restarts.
  std::optional<EdgeKey> edge = step.entry_edge;
  if (!edge) {
    SurfaceQuery query;
    query.vertical_span = 8;
    query.allow_water = true;
    const auto from = world_->surface(position.x, position.y, position.z, query);
    const auto to = world_->surface(step.waypoint.x, step.waypoint.y, step.waypoint.z, query);
    if (from && to) edge = EdgeKey{*from, *to};
  }
  if (edge) _remember_blocked_edge(state, *edge, now, _WATER_BLOCKED_EDGE_SECONDS);
  reset_exit_clock(state, now);
}

// Takes one roaming step along the search heading and then stores the direction really taken, so
// the next decision carries on from there and does not turn back. Without a heading the body's
// facing is used; without a step nothing is returned and the heading stays as it was.
std::optional<BotIntent> SimpleBotBrain::_water_search_intent(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer, _BotState& state) {
  const Vector3 heading = state.water_search_heading.value_or(
      _normalized_xy(observer.orientation.x, observer.orientation.y));
  NavEdgeSet blocked;
  // Failed shore regions are left out here: they bar banks for leaving the water, not open water
  // for crossing.
  for (const auto& [edge, expiry] : state.blocked_edges) blocked.insert(edge);
  const std::optional<RouteStep> step = world_->water_roam_step(observer.position, heading, blocked);
  if (!step) return std::nullopt;
  const Vector3 direction = brain_planar_heading(observer.position, step->waypoint);
  state.water_search_heading = direction;
  IntentParts parts = water_standing(observer, "water_search_shore", step->waypoint);
  parts.movement.direction = direction;
  parts.movement.sprint = true;
  parts.movement.affordance = MovementAffordance::SWIM;
  LookIntent look;
  look.target = step->waypoint;
  parts.look = look;
  return _intent(frame, std::move(parts));
}

std::optional<BotIntent> SimpleBotBrain::_water_intent(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer, _BotState& state,
                                                       const std::optional<RouteStep>& step, double now,
                                                       bool force_block_edge) {
  const Vector3& body = observer.position;
  // A search has done its work once the body is 6.0 from where it began; from then on the normal
  // choice of banks applies again.
  if (state.water_search_origin && path::planar_distance(*state.water_search_origin, body) >= WATER_SEARCH_REACH) {
    state.water_search_until = 0.0;
    state.water_search_origin.reset();
  }
  const bool searching = state.water_search_origin.has_value() && now < state.water_search_until;
  // Set only when the search itself is what failed. It has to be read before the block below
  // restarts the search and replaces the heading.
  const std::optional<Vector3> failed_heading =
      force_block_edge && searching ? state.water_search_heading : std::nullopt;
  // When no roaming step is found, the search gives way to the normal exit in the same decision.
  if (searching && !force_block_edge) {
    if (auto intent = _water_search_intent(frame, observer, state)) return intent;
  }

  if (force_block_edge) {
    state.water_search_until = now + WATER_SEARCH_SECONDS;
    state.water_search_origin = body;
    if (failed_heading) {
      // A failed search turns left by a quarter, so repeated failures try new sides: a heading of
      // (1, 0) becomes (0, 1), and that would become (-1, 0).
      state.water_search_heading = quarter_left(*failed_heading);
    } else if (step) {
      Vector3 away = _normalized_xy(body.x - step->waypoint.x, body.y - step->waypoint.y);
      if (step->affordance == MovementAffordance::WALK || step->affordance == MovementAffordance::SWIM) {
        // After a failed walk or swim the bot goes sideways, and the side depends on whether the
        // sum is odd. Player 3 in generation 1 gives 4 and turns right, in generation 2 it gives 5
        // and turns left. Neighbouring bots therefore tend to part.
        const bool left = (observer.player_id + observer.generation) % 2 != 0;
        away = left ? quarter_left(away) : quarter_right(away);
      }
      state.water_search_heading = away;
    } else {
      state.water_search_heading.reset();
    }
    // The region to exclude lies around the bank last tried, as the body may have drifted off
    // since. After 30 seconds that bank is too old and the body's own place is used.
    const Vector3 around = state.water_last_bank && now - state.water_last_bank->first < WATER_LAST_BANK_SECONDS
                               ? state.water_last_bank->second
                               : body;
    if (std::optional<NavEdgeSet> shore = world_->water_shore_edges(around, WATER_SHORE_RADIUS)) {
      state.water_failed_shores.emplace_back(now + WATER_FAILED_SHORE_SECONDS,
                                             std::set<EdgeKey>(shore->begin(), shore->end()));
      // New regions are added at the back with the same lifetime, so the front holds the oldest
      // and is the part to drop.
      if (state.water_failed_shores.size() > WATER_FAILED_SHORES)
        state.water_failed_shores.erase(state.water_failed_shores.begin(),
                                        state.water_failed_shores.end() - WATER_FAILED_SHORES);
    }
  }

  if (!step) return _water_bank_exit(frame, observer, state, now, force_block_edge, failed_heading.has_value());

  // The bot stands for this one decision. The search prepared above takes over from the next one.
  if (force_block_edge) {
    _block_water_step(state, body, *step, now);
    return _intent(frame, water_standing(observer, "water_exit:cycle_blocked", step->waypoint));
  }
  const double distance = path::planar_distance(body, step->waypoint);
  const WaterStepKey key = water_step_key(*step);
  // A new step starts with its own distance as the best, so the stall time of the step before is
  // not charged to it.
  if (state.water_step_key != key) {
    state.water_step_key = key;
    state.water_best_distance = distance;
    state.water_progress_at = now;
  } else if (distance < state.water_best_distance - WATER_STEP_PROGRESS) {
    state.water_best_distance = distance;
    state.water_progress_at = now;
  } else if (now - state.water_progress_at >= _WAYPOINT_STALL_SECONDS) {
    // No gain for the whole stall time: the edge is blocked, so a later choice has to take another
    // way out.
    _block_water_step(state, body, *step, now);
    return _intent(frame, water_standing(observer, "water_exit:edge_blocked", step->waypoint));
  }
  const bool jump = step->affordance == MovementAffordance::JUMP;
  if (jump) {
    // Remembered only for jumps, which are the steps that land on a bank. The stored bank later
    // marks the centre of the shore region to exclude if the exit fails.
    state.water_landing_step = *step;
    state.water_last_bank = std::pair{now, step->waypoint};
  } else {
    state.water_landing_step.reset();
  }
  IntentParts parts = water_standing(observer, "water_exit", step->waypoint);
  parts.movement.direction = brain_planar_heading(body, step->waypoint);
  parts.movement.sprint = true;
  parts.movement.jump = jump;
  parts.movement.affordance = jump ? MovementAffordance::JUMP : MovementAffordance::SWIM;
  LookIntent look;
  look.target = step->waypoint;
  parts.look = look;
  parts.debug_path = {body, step->waypoint};
  return _intent(frame, std::move(parts));
}

std::optional<BotIntent> SimpleBotBrain::_water_bank_exit(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer, _BotState& state,
                                                          double now, bool force_block_edge, bool failed_heading) {
  const Vector3& body = observer.position;
  // The exit clock belongs to a step handed in from outside. There is none here, so nothing of an
  // older step may count against the bank chosen below.
  reset_exit_clock(state, now);
  // After the goal was reached or during a recovery the bot has no preferred side, so a bank need
  // not lie towards the goal.
  const std::optional<Vector3> preferred =
      state.goal && !state.water_goal_reached && !state.water_recovery ? std::optional(state.goal->position)
                                                                       : std::nullopt;
  NavEdgeSet plain;
  for (const auto& [edge, expiry] : state.blocked_edges) plain.insert(edge);
  // Called even when the result goes unused for the bank choice, and it drops expired shores on
  // the way.
  const NavEdgeSet exclusions = _water_exclusions(state, now);
  // On a forced block only the plain blocked edges apply. The region around the failing bank has
  // just been excluded, and with it the very bank whose edge has to be blocked could not be found.
  const std::optional<RouteStep> bank =
      world_->assisted_water_step(body, preferred, force_block_edge ? plain : exclusions);
  if (bank) state.water_last_bank = std::pair{now, bank->waypoint};

  // The bank found is the one that failed, so its edge is blocked and the search heads away from
  // it, unless a quarter turn was already chosen by the caller.
  if (force_block_edge && bank) {
    if (!failed_heading)
      state.water_search_heading = _normalized_xy(body.x - bank->waypoint.x, body.y - bank->waypoint.y);
    _block_water_step(state, body, *bank, now);
    return _intent(frame, water_standing(observer, "water_exit:cycle_blocked", bank->waypoint));
  }

  if (bank) {
    // The step block: jump towards the bank and place one block on the sea
    // bed under the body while it is risen.
    const bool can_build = owns_tool(observer, BLOCK_TOOL) && observer.blocks >= 1;
    const std::optional<VoxelCoordinate> cell = can_build ? world_->jump_build_cell(body) : std::nullopt;
    const bool build_ready = now >= state.next_water_build_at;
    // With a cell it jumps and places the block; without one it makes the same jump and looks down
    // at the cell under the body, but sends no build action, so no block is spent.
    const auto build_step = [&](const std::optional<VoxelCoordinate>& at) {
      IntentParts parts = water_standing(observer, "water_bank_build_step", bank->waypoint);
      parts.movement.direction = brain_planar_heading(body, bank->waypoint);
      parts.movement.jump = true;
      parts.movement.affordance = MovementAffordance::BUILD_STEP;
      const VoxelCoordinate under =
          at.value_or(VoxelCoordinate{static_cast<int>(std::floor(body.x)), static_cast<int>(std::floor(body.y)),
                                      Z_ABOVE_WATERPLANE});
      LookIntent look;
      look.target = cell_centre(under);
      parts.look = look;
      parts.tool_id = BLOCK_TOOL;
      if (at) {
        parts.action.kind = BotActionKind::BUILD;
        parts.action.tool_id = BLOCK_TOOL;
        parts.action.position = cell_point(*at);
      }
      return _intent(frame, std::move(parts));
    };
    if (cell && build_ready) {
      // The interval starts only when a block is really asked for; jumps without a build do not
      // push it back.
      state.next_water_build_at = now + _BRIDGE_BUILD_INTERVAL;
      return build_step(cell);
    }

    // Digging comes after building: it is tried when no block can be placed at this moment and the
    // bot has a dig profile. The exclusions apply, so a bank given up lately is not dug again.
    const std::optional<DigProfile> dig = _dig_profile(observer);
    const std::optional<RouteStep> breach =
        dig ? world_->water_bank_breach(body, *dig, preferred, exclusions) : std::nullopt;
    if (breach && breach->breach) {
      // The breach needs a goal to work under. A bot without one gets a goal made from the bank's
      // waypoint, with an arrival radius of 1.0.
      const _Goal goal =
          state.goal ? *state.goal
                     : _Goal{GoalKey{std::string("water_bank")}, bank->waypoint, "water_bank", WATER_BANK_ARRIVAL,
                             false, std::nullopt};
      const Vector3 target = breach->breach->target();
      // A swing refused within the last 0.8 seconds and within 0.25 of this target means that
      // digging here does not work. A negative age, from an action stamped later than now, is not
      // counted.
      const double swing_age = now - observer.last_action_at;
      if (observer.last_action_kind == "melee" && !observer.last_action_accepted && swing_age >= 0.0 &&
          swing_age <= WATER_REJECTED_SWING_SECONDS && observer.last_action_position &&
          brain_distance(*observer.last_action_position, target) <= WATER_REJECTED_SWING_REACH) {
        // The dig's own edge is blocked, not the bank's, so the next search for a breach has to
        // pick another one.
        _remember_blocked_edge(state, {breach->breach->source, breach->breach->destination}, now,
                               _WATER_BLOCKED_EDGE_SECONDS);
        _clear_route(state, now);
        reset_exit_clock(state, now);
        // From now on no side is preferred, which widens the choice to banks that lead away from
        // the goal.
        state.water_recovery = true;
        return _intent(frame, water_standing(observer, goal.role + ":water_breach_rejected", bank->waypoint));
      }
      state.water_breach_target = breach->breach->target_cell;
      return _breach_intent(frame, observer, state, goal, *breach, now);
    }
    // A swimmer with blocks that is not risen yet, or waits for its next
    // block, keeps jumping at the bank instead of giving the bank up.
    if (can_build && (!cell || !build_ready)) return build_step(std::nullopt);

    // Neither blocks nor a dig can get the body up here, so the edge is given up and the next
    // decision looks for another bank.
    _block_water_step(state, body, *bank, now);
    return _intent(frame, water_standing(observer, "water_bank:unusable_edge", bank->waypoint));
  }

  // No bank at all is in reach. The search clock and origin are set only once a roaming step
  // exists, as a search without one would have nowhere to go.
  if (auto intent = _water_search_intent(frame, observer, state)) {
    state.water_search_until = now + WATER_SEARCH_SECONDS;
    state.water_search_origin = body;
    return intent;
  }
  IntentParts parts = water_standing(observer, "water_no_route", preferred);
  // The last fallback swims straight at the preferred point, without a route. With no such point
  // the direction stays unset.
  if (preferred) {
    parts.movement.direction = brain_planar_heading(body, *preferred);
    LookIntent look;
    look.target = *preferred;
    parts.look = look;
  }
  parts.movement.sprint = true;
  parts.movement.affordance = MovementAffordance::SWIM;
  return _intent(frame, std::move(parts));
}

std::optional<BotIntent> SimpleBotBrain::_water_bridge_intent(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer, _BotState& state,
                                                              const _Goal& goal, double now) {
  // Without the tool, a block or firm ground there is no bridge, and the empty answer lets the
  // caller go on with its detours.
  if (!owns_tool(observer, BLOCK_TOOL) || observer.blocks < 1 || !observer.grounded) return std::nullopt;
  const Vector3& body = observer.position;
  const Vector3 direction = _normalized_xy(goal.position.x - body.x, goal.position.y - body.y);
  // The line is limited by the blocks in hand as well as by the fixed maximum: 4 blocks allow 4
  // cells, 20 blocks allow 6.
  const int max_cells = std::min(BRIDGE_MAX_CELLS, observer.blocks);
  std::optional<BrainWorld::CellLine> line = world_->water_bridge_line(body, direction, max_cells, observer.blocks + 1);
  std::string line_role = "bridge_builder";
  if (!line) {
    // Tried only when no new line can be laid: it widens a narrow bridge instead.
    line = world_->narrow_bridge_shoulder_line(body, direction, max_cells);
    line_role = "bridge_widener";
  }
  if (!line) return std::nullopt;
  const auto& [start, end] = *line;
  // A line refused in the last 10 seconds is not asked for again from the same start cell. Giving
  // up here returns the bot to route planning; otherwise it would repeat the refused build.
  if (observer.last_action_kind == "build_line" && !observer.last_action_accepted && observer.last_action_position &&
      now - observer.last_action_at < BRIDGE_REJECTED_SECONDS) {
    const Vector3& at = *observer.last_action_position;
    if (std::nearbyint(at.x) == start.x && std::nearbyint(at.y) == start.y && std::nearbyint(at.z) == start.z)
      return std::nullopt;
  }
  // The cells of a line are its longest axis plus one: from (10, 5) to (14, 5) costs 5 blocks, and
  // a slanted line to (13, 7) costs 4.
  const int cost =
      std::max({std::abs(end.x - start.x), std::abs(end.y - start.y), std::abs(end.z - start.z)}) + 1;
  if (observer.blocks < cost) return std::nullopt;
  IntentParts parts;
  parts.movement.crouch = true;
  parts.movement.affordance = MovementAffordance::BUILD_BRIDGE;
  LookIntent look;
  look.target = cell_centre(end);
  parts.look = look;
  parts.tool_id = BLOCK_TOOL;
  parts.priority = BotIntentPriority::TRAVERSAL;
  parts.debug_goal = goal.position;
  parts.debug_path = {body, cell_point(start), cell_point(end)};
  // Between two lines the bot stays crouched and looks at the end cell without acting. Returning
  // an intent here keeps the caller from planning a detour while the bridge is only waiting for
  // its interval.
  if (now < state.next_water_build_at) {
    parts.debug_role = goal.role + ":" + line_role + "_wait";
    return _intent(frame, std::move(parts));
  }
  // Shared with the step block at a bank, so the two kinds of building keep the same distance in
  // time.
  state.next_water_build_at = now + _BRIDGE_BUILD_INTERVAL;
  parts.action.kind = BotActionKind::BUILD_LINE;
  parts.action.tool_id = BLOCK_TOOL;
  parts.action.position = cell_point(start);
  parts.action.end_position = cell_point(end);
  parts.debug_role = goal.role + ":" + line_role;
  return _intent(frame, std::move(parts));
}

}  // namespace tf::bots
