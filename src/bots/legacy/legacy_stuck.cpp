// How a legacy bot that stops making progress frees itself, one bounded
// legal action per decision: a two-block jump, a swing at a ceiling or a
// wall, a block line or a single block across a gap, a block placed under
// itself during a jump, a climbing or bridging construct, a short detour the
// local planner finds, and, after repeated failures, a drop from a tall
// ledge. Nothing here changes the worker's map: builds and digs go out as
// actions, and only the server's terrain delta changes what comes next.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "bots/legacy/brain_decision.h"
#include "bots/skills/bot_prefab_table.h"

namespace tf::bots {

namespace {

// How long a planned jump-and-place stays valid before its cell is given up.
constexpr double JUMP_BUILD_SECONDS = 1.25;
constexpr double STRATEGIC_STALL_SECONDS = 6.0;
constexpr double DEGENERATE_LENGTH = 0.1;
// These limits form a ladder over the attempt count, which starts at 1: ceiling swings and hops on
// attempts 1 and 2, digging and building through 3, a detour from 3 on. On attempt 3 the detour is
// reached only if nothing earlier produced an action.
constexpr int CEILING_ATTEMPTS = 2;
constexpr int HOP_ATTEMPTS = 2;
constexpr int BUILD_ATTEMPTS = 3;
constexpr int ESCAPE_ATTEMPTS = 3;
constexpr int HOP_RISE = 2;
constexpr int MAX_GAP_LINE = 6;
constexpr int ZOMBIE_BUILD_BLOCKS = 100;
constexpr double ZOMBIE_BUILD_SECONDS = 2.0;
constexpr double ZOMBIE_BUILD_REACH = 4.0;
constexpr double DETOUR_REACHED = 1.0;
constexpr int DETOUR_RADIUS = 16;
constexpr int DETOUR_EXPANSIONS = 2048;
constexpr int REPLAN_RADIUS = 24;
constexpr int REPLAN_EXPANSIONS = 4096;
constexpr double REPLAN_SECONDS = 3.0;
constexpr double SIDE_DETOUR_SECONDS = 2.0;
constexpr int DIRECT_REPLAN_FAILURES = 2;
constexpr int DROP_FAILURES = 3;
constexpr double RETREAT_REACH = 3.0;
constexpr double BRAKING_ROOM = 1.5;
constexpr double MAP_MARGIN = 8.0;
constexpr double MAP_LIMIT = 504.0;

// A stalled detour raises the attempt count to at least 3 and lifts the retry delay. The next
// recovery then counts to 4 or more, skips the swings and builds limited to 3, and goes directly
// to a new detour. A detour that was reached or timed out leaves the count alone.
void end_detour(_BrainState& state, bool stalled) {
  state.route_escape_goal.reset();
  state.route_escape_until = 0.0;
  state.route_escape_started_at = 0.0;
  if (!stalled) return;
  state.stuck_attempts = std::max(state.stuck_attempts, ESCAPE_ATTEMPTS);
  state.next_stuck_recovery_at = 0.0;
}

// Resetting the attempts lets a later stall begin the ladder from its first step again.
void start_detour(_BrainState& state, const Vector3& goal, double now, double seconds,
                  const Vector3& direction, MovementAffordance edge) {
  state.route_escape_goal = goal;
  state.route_escape_until = now + seconds;
  state.route_escape_started_at = now;
  state.stuck_attempts = 0;
  state.last_path_direction = direction;
  state.last_affordance = edge;
}

}  // namespace

// Walking and crouching steps need 1.5 blocks of dry, passable corridor ahead, so momentum doesn't
// carry the bot past the step. Jumps, drops and other moves are not held to this.
bool BotBrain::_escape_step_has_braking_room(const Vector3& position, const VoxelActionStep& step) const {
  if (step.affordance != MovementAffordance::WALK && step.affordance != MovementAffordance::CROUCH)
    return true;
  return world_->terrain().dry_corridor_is_traversable(position, step.direction, BRAKING_ROOM);
}

// Raises routine priority to traversal but leaves a higher one as given, which lets the emergency
// drop keep its survival priority.
BotIntent BotBrain::recovery_intent(const Decision& d, std::string role, IntentParts parts) {
  if (parts.priority == BotIntentPriority::ROUTINE) parts.priority = BotIntentPriority::TRAVERSAL;
  parts.debug_role = std::move(role);
  return _intent(d.frame, d.now, std::move(parts));
}

BotIntent BotBrain::step_intent(const Decision& d, const VoxelActionStep& step, std::string role) {
  IntentParts parts;
  parts.movement.direction = step.direction;
  parts.movement.jump = step.affordance == MovementAffordance::JUMP;
  parts.movement.sprint = true;
  parts.movement.affordance = step.affordance;
  parts.look = look_at(step.waypoint);
  return recovery_intent(d, std::move(role), std::move(parts));
}

// The order matters: first finish a pending jump-and-place, then follow a running detour, and only
// then test for a stall and climb the ladder of attempts. Returning nothing leaves the decision to
// the caller's other stages.
std::optional<BotIntent> BotBrain::stuck_recovery(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  const double now = d.now;
  const Vector3& position = observer.position;
  const bool has_blocks = carries(observer, BLOCK_TOOL) && observer.blocks > 0;
  const bool has_prefabs = carries(observer, PREFAB_TOOL) && observer.blocks > 0;
  // Mixing the player id with the frame number varies the prefab selector between bots and between
  // frames.
  const std::int64_t selector = observer.player_id + d.frame.frame_id;
  const std::optional<std::string> traversal_prefab =
      has_prefabs ? _select_prefab(observer.prefabs, "traversal", selector, observer.blocks) : std::nullopt;
  const std::optional<std::string> climb_prefab =
      has_prefabs ? _select_prefab(observer.prefabs, "climb", selector, observer.blocks) : std::nullopt;

  // Jumps with the block tool already in hand but places nothing; the block goes out in a later
  // decision, when the bot is off the ground.
  const auto launch = [&] {
    IntentParts parts;
    parts.movement.direction = state.escape_direction;
    parts.movement.jump = true;
    parts.movement.affordance = MovementAffordance::JUMP;
    parts.tool_id = BLOCK_TOOL;
    return recovery_intent(d, "hole_jump_build_launch", std::move(parts));
  };
  if (state.escape_build_cell) {
    const VoxelCoordinate cell = *state.escape_build_cell;
    // The plan is dropped when it expires, when the cell has been filled or when the blocks run
    // out. Control then falls through to the stages below instead of ending the decision.
    if (now > state.escape_build_until || world_->solid(cell.x, cell.y, cell.z) || !has_blocks) {
      state.escape_build_cell.reset();
    } else if (observer.grounded) {
      return launch();
    } else {
      // Cleared before the order goes out, so one plan yields one placement. The cell is copied
      // above because this reset destroys the original.
      state.escape_build_cell.reset();
      IntentParts parts;
      parts.movement.direction = state.escape_direction;
      parts.movement.jump = true;
      parts.movement.affordance = MovementAffordance::BUILD_STEP;
      parts.look = look_at(cell_centre(cell));
      parts.tool_id = BLOCK_TOOL;
      parts.action.kind = BotActionKind::BUILD;
      parts.action.tool_id = BLOCK_TOOL;
      parts.action.position = cell_point(cell);
      return recovery_intent(d, "hole_jump_build_place", std::move(parts));
    }
  }
  if (state.route_escape_goal)
    if (auto intent = _active_route_escape(d)) return intent;

  // Three clocks can report a stall: no local progress, no progress toward the goal for 6 seconds,
  // or none across the region. The last two need a path goal, which catches a bot that keeps
  // moving yet gets no nearer. A timestamp of 0 means the clock has not started.
  const bool stalled =
      (state.last_progress_at > 0.0 && now - state.last_progress_at >= STUCK_TRIGGER_SECONDS) ||
      (state.path_goal && state.strategic_progress_at > 0.0 &&
       now - state.strategic_progress_at >= STRATEGIC_STALL_SECONDS) ||
      (state.path_goal && state.regional_progress_at > 0.0 &&
       now - state.regional_progress_at >= REGIONAL_STALL_SECONDS);
  if (!stalled || now < state.next_stuck_recovery_at) return std::nullopt;

  const bool heading_known = planar_length(state.last_path_direction) > DEGENERATE_LENGTH;
  Vector3 direction = heading_known ? state.last_path_direction : patrol_direction(state);
  const std::optional<VoxelCoordinate> ceiling = world_->overhead_block(position);
  const std::optional<HoleEscape> hole = world_->hole_escape(position, direction);
  // With no heading, ceiling, hole or goal there is nothing to recover from, and leaving here
  // spends no attempt.
  if (!heading_known && !ceiling && !hole && !state.path_goal) return std::nullopt;

  // The delay and the attempt are charged before any remedy is tried, so a round in which nothing
  // fits still moves the ladder forward.
  state.next_stuck_recovery_at = now + STUCK_RETRY_SECONDS;
  const int attempt = ++state.stuck_attempts;
  const std::optional<int> melee = _preferred_melee_tool(observer);
  // Dereferences the melee tool unchecked, so callers must first test that there is one.
  const auto swing = [&](const VoxelCoordinate& cell, std::string role, bool crouch) {
    IntentParts parts;
    parts.movement.crouch = crouch;
    parts.movement.affordance = MovementAffordance::BREACH;
    parts.look = look_at(cell_centre(cell));
    parts.tool_id = *melee;
    parts.action.kind = BotActionKind::MELEE;
    parts.action.tool_id = *melee;
    parts.action.position = cell_centre(cell);
    return recovery_intent(d, std::move(role), std::move(parts));
  };

  if (ceiling && melee && attempt <= CEILING_ATTEMPTS) return swing(*ceiling, "hole_break_ceiling", false);

  if (hole) {
    // The way out of the hole replaces the travel heading for the remaining options below,
    // including the detour.
    direction = hole->direction;
    if (hole->rise <= HOP_RISE && attempt <= HOP_ATTEMPTS) {
      state.last_affordance = MovementAffordance::JUMP;
      IntentParts parts;
      parts.movement.direction = direction;
      parts.movement.jump = true;
      parts.movement.sprint = true;
      parts.movement.affordance = MovementAffordance::JUMP;
      return recovery_intent(d, "hole_two_block_jump", std::move(parts));
    }
    // Saves the cell and jumps; the block at the top of this method places it during one of the
    // following decisions. Deeper holes come here at once, shallow ones after two failed hops.
    if (has_blocks && attempt <= BUILD_ATTEMPTS)
      if (const std::optional<VoxelCoordinate> cell = world_->jump_build_cell(position)) {
        state.escape_build_cell = cell;
        state.escape_build_until = now + JUMP_BUILD_SECONDS;
        state.escape_direction = direction;
        state.last_affordance = MovementAffordance::JUMP;
        return launch();
      }
    if (hole->rise > HOP_RISE && attempt <= BUILD_ATTEMPTS)
      if (auto intent = _traversal_prefab_intent(d, direction, climb_prefab, "hole_prefab_climb"))
        return intent;
  }

  // Swings at whatever blocks the current direction, crouched, before any blocks are spent on
  // bridging.
  if (melee && attempt <= BUILD_ATTEMPTS)
    if (const std::optional<VoxelCoordinate> wall = world_->blocking_cell(position, direction))
      return swing(*wall, "stuck_side_breach", true);

  // With a last cell this orders a line of blocks, otherwise a single block. The bot looks at the
  // far end in both cases.
  const auto bridge = [&](const VoxelCoordinate& first, const std::optional<VoxelCoordinate>& last,
                          std::string role) {
    IntentParts parts = crouched_action(last ? BotActionKind::BUILD_LINE : BotActionKind::BUILD, BLOCK_TOOL,
                                        cell_point(first), cell_centre(last.value_or(first)),
                                        MovementAffordance::BUILD_BRIDGE);
    if (last) parts.action.end_position = cell_point(*last);
    return recovery_intent(d, std::move(role), std::move(parts));
  };
  if (has_blocks || traversal_prefab) {
    // The line can't be longer than the stock: 3 blocks allow 3 cells, 10 allow 6. A bot without
    // blocks still searches the full 6, because a prefab may span the gap.
    const int limit = has_blocks ? std::min(MAX_GAP_LINE, std::max(1, observer.blocks)) : MAX_GAP_LINE;
    std::optional<CellLine> line = world_->water_bridge_line(position, direction, limit);
    bool shoulder = false;
    // Only when there is no water gap to cross is a narrow bridge widened, and the flag keeps the
    // prefab branch below from being used for that.
    if (!line && has_blocks) {
      line = world_->narrow_bridge_shoulder_line(position, direction, limit);
      shoulder = line.has_value();
    }
    if (line && has_blocks && attempt <= BUILD_ATTEMPTS) {
      const auto& [first, last] = *line;
      // The cost is the longest axis difference plus one, as both ends are included: x from 10 to
      // 13 takes 4 blocks.
      const int cost =
          std::max({std::abs(last.x - first.x), std::abs(last.y - first.y), std::abs(last.z - first.z)}) + 1;
      if (observer.blocks >= cost)
        return bridge(first, last, shoulder ? "water_gap_widen_block_line" : "water_gap_block_line");
    }
    if (line && !shoulder && attempt <= BUILD_ATTEMPTS)
      if (auto intent = _traversal_prefab_intent(d, direction, traversal_prefab, "water_gap_prefab_bridge"))
        return intent;
  }

  // Reached when no line was ordered; fills one missing cell with a block, or with a prefab if the
  // bot has no blocks to place.
  if (attempt <= BUILD_ATTEMPTS)
    if (const std::optional<VoxelCoordinate> gap = world_->bridge_cell(position, direction)) {
      if (has_blocks) return bridge(*gap, std::nullopt, "single_gap_bridge");
      if (auto intent = _traversal_prefab_intent(d, direction, traversal_prefab, "single_gap_prefab_bridge"))
        return intent;
    }

  if (is_zombie_class(observer.class_id) && carries(observer, ZOMBIE_PREFAB_TOOL) &&
      observer.blocks >= ZOMBIE_BUILD_BLOCKS && attempt <= BUILD_ATTEMPTS &&
      now >= state.next_zombie_build_at) {
    // Holds pointers into the observer's prefab list, so they must not outlive this decision. A
    // negative block count or one above the bot's stock rules a prefab out.
    std::vector<const std::string*> owned;
    for (const std::string& name : observer.prefabs) {
      if (lowercase(name).find("zombie") == std::string::npos) continue;
      const int count = bot_prefab_block_count(name);
      if (count >= 0 && count <= observer.blocks) owned.push_back(&name);
    }
    if (!owned.empty()) {
      // The first attempt prefers one shape and later attempts the other, so a failed build isn't
      // simply repeated. If the preferred one isn't owned, the first affordable one serves.
      const std::string_view preferred = attempt >= 2 ? "prefab_zombiebone" : "prefab_zombiehand";
      const auto found =
          std::ranges::find_if(owned, [&](const std::string* name) { return lowercase(*name) == preferred; });
      const std::string& name = found != owned.end() ? **found : *owned.front();
      state.next_zombie_build_at = now + ZOMBIE_BUILD_SECONDS;
      const Vector3 target{position.x + direction.x * ZOMBIE_BUILD_REACH,
                           position.y + direction.y * ZOMBIE_BUILD_REACH, position.z};
      IntentParts parts = crouched_action(BotActionKind::PLACE_PREFAB, ZOMBIE_PREFAB_TOOL, target, target,
                                          MovementAffordance::BUILD_STEP);
      parts.action.argument = name;
      parts.action.yaw = std::atan2(direction.y, direction.x);
      return recovery_intent(d, "zombie_build_climb", std::move(parts));
    }
  }

  // The last resort, once every option above has declined; on attempts 1 and 2 the bot instead
  // waits for the retry delay and tries again.
  if (attempt >= ESCAPE_ATTEMPTS) return _begin_route_escape(d, direction);
  return std::nullopt;
}

// Plans again from the current position at each decision and uses just the first step, so changes
// in the terrain are taken in. Every way of ending the detour returns nothing, and stuck_recovery
// carries on in the same decision.
std::optional<BotIntent> BotBrain::_active_route_escape(const Decision& d) {
  _BrainState& state = d.state;
  if (!state.route_escape_goal) return std::nullopt;
  const Vector3 goal = *state.route_escape_goal;
  const Vector3& position = d.observer.position;
  const bool reached = std::hypot(goal.x - position.x, goal.y - position.y) <= DETOUR_REACHED;
  // The stall is timed from the later of the detour's start and the last progress. If progress
  // stopped at 96 and the detour began at 100, counting starts at 100; otherwise a new detour
  // would inherit the old stall and end at once.
  const bool stalled =
      state.route_escape_started_at > 0.0 &&
      d.now - std::max(state.route_escape_started_at, state.last_progress_at) >= ROUTE_ESCAPE_STALL_SECONDS;
  if (reached || stalled) {
    end_detour(state, stalled);
    return std::nullopt;
  }
  if (d.now > state.route_escape_until) {
    end_detour(state, false);
    return std::nullopt;
  }
  const std::optional<VoxelActionStep> step =
      world_->action_planner.plan_local(position, goal, _movement_abilities(d.observer),
                                        d.frame.topology_version, DETOUR_RADIUS, DETOUR_EXPANSIONS);
  // No step, or one without braking room, counts as a stall, so the next recovery chooses another
  // detour rather than going through swings and builds again.
  if (!step || !_escape_step_has_braking_room(position, *step)) {
    end_detour(state, true);
    return std::nullopt;
  }
  state.last_path_direction = step->direction;
  state.last_affordance = step->affordance;
  return step_intent(d, *step, "stuck_route_escape");
}

// Drops the failed route, then tries in turn: a wider local plan to the old goal, an emergency
// drop, and four headings to the sides and back. The first to work becomes the detour or the drop;
// if none does, the state is reset and nothing is returned.
std::optional<BotIntent> BotBrain::_begin_route_escape(const Decision& d, const Vector3& failed_direction) {
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  const double now = d.now;
  const Vector3& position = observer.position;
  const AffordanceSet abilities = _movement_abilities(observer);
  // Copied before the resets below, which would otherwise lose the goal that the replan aims for.
  const std::optional<Vector3> failed_goal = state.path_goal;
  reset_navigation(observer.player_id);
  state.path_goal.reset();
  state.path_topology_version = -1;
  // Restarting both long clocks gives the new route its full time before it can be called stalled.
  state.strategic_progress_at = now;
  state.strategic_goal_distance.reset();
  state.regional_progress_anchor = position;
  state.regional_progress_at = now;
  state.escape_build_cell.reset();
  const int failures = ++state.route_escape_failures;
  state.route_escape_started_at = 0.0;

  // The first two failures may aim at the old goal again; from the third on that goal is left
  // alone and a drop is considered instead.
  if (failures <= DIRECT_REPLAN_FAILURES && failed_goal) {
    const std::optional<VoxelActionStep> step = world_->action_planner.plan_local(
        position, *failed_goal, abilities, d.frame.topology_version, REPLAN_RADIUS, REPLAN_EXPANSIONS);
    if (step && _escape_step_has_braking_room(position, *step)) {
      start_detour(state, *failed_goal, now, REPLAN_SECONDS, step->direction, step->affordance);
      return step_intent(d, *step, "stuck_voxel_replan");
    }
  }

  if (failures >= DROP_FAILURES)
    if (const std::optional<EmergencyDrop> drop = world_->emergency_drop(position)) {
      state.stuck_attempts = 0;
      state.last_path_direction = drop->direction;
      state.last_affordance = MovementAffordance::DROP;
      state.next_patrol_turn = now;
      IntentParts parts;
      parts.movement.direction = drop->direction;
      parts.movement.sprint = true;
      parts.movement.affordance = MovementAffordance::DROP;
      parts.look = look_at(drop->landing);
      parts.priority = BotIntentPriority::SURVIVAL;
      return recovery_intent(d, "stuck_emergency_drop", std::move(parts));
    }

  Vector3 forward = normalized_xy(failed_direction.x, failed_direction.y);
  if (is_zero_xy(forward)) forward = patrol_direction(state);
  // The side follows the parity of id plus failure count, so neighbouring ids turn opposite ways
  // and a bot changes sides after each failure.
  const double sign = (observer.player_id + failures) % 2 == 0 ? 1.0 : -1.0;
  const Vector3 side{-forward.y * sign, forward.x * sign, 0.0};
  const auto blend = [](const Vector3& a, double a_share, const Vector3& b, double b_share) {
    return normalized_xy(a.x * a_share + b.x * b_share, a.y * a_share + b.y * b_share);
  };
  // For forward (1, 0) and sign 1, before normalising, the headings are (0.35, 1), (0.2, -1),
  // (-0.45, 1) and (-1, 0): one side, the other side, back toward the first side, and straight
  // back.
  const Vector3 candidates[] = {blend(side, 1.0, forward, 0.35), blend(side, -1.0, forward, 0.2),
                                blend(side, 1.0, forward, -0.45), Vector3{-forward.x, -forward.y, 0.0}};
  // The search reaches farther with repeated failures: 8 blocks, then 10, then 12 from the third
  // on.
  const double reach = 6.0 + 2.0 * std::min(3, failures);
  for (const Vector3& candidate : candidates) {
    const Vector3 goal{position.x + candidate.x * reach, position.y + candidate.y * reach, position.z};
    if (!(goal.x >= MAP_MARGIN && goal.x < MAP_LIMIT && goal.y >= MAP_MARGIN && goal.y < MAP_LIMIT)) continue;
    const VoxelTerrain& terrain = world_->terrain();
    // A heading that can simply be walked needs no planner. The detour then aims 3 blocks ahead
    // rather than at the full reach, and the bot doesn't sprint.
    if (terrain.direction_is_traversable(position, candidate, MovementAffordance::WALK) &&
        terrain.dry_corridor_is_traversable(position, candidate, BRAKING_ROOM)) {
      const Vector3 retreat{position.x + candidate.x * RETREAT_REACH,
                            position.y + candidate.y * RETREAT_REACH, position.z};
      start_detour(state, retreat, now, SIDE_DETOUR_SECONDS, candidate, MovementAffordance::WALK);
      state.next_patrol_turn = now;
      IntentParts parts;
      parts.movement.direction = candidate;
      parts.movement.affordance = MovementAffordance::WALK;
      parts.look = look_at(retreat);
      return recovery_intent(d, "stuck_route_retreat", std::move(parts));
    }
    // Where a direct walk is blocked, the planner may still find a way to the farther goal with
    // jumps or other moves the bot is able to make.
    const std::optional<VoxelActionStep> step = world_->action_planner.plan_local(
        position, goal, abilities, d.frame.topology_version, DETOUR_RADIUS, DETOUR_EXPANSIONS);
    if (step && _escape_step_has_braking_room(position, *step)) {
      start_detour(state, goal, now, SIDE_DETOUR_SECONDS, step->direction, step->affordance);
      state.next_patrol_turn = now;
      return step_intent(d, *step, "stuck_route_escape");
    }
  }
  // Clearing the heading makes the next recovery start from the patrol direction instead of the
  // one that just failed.
  state.last_path_direction = {};
  state.next_patrol_turn = now;
  state.stuck_attempts = 0;
  return std::nullopt;
}

// Returns the first step of a local plan, or a zero vector when there is none. Even then the
// straight heading to the objective is stored, so stuck_recovery knows which way to dig or build.
// Recording the path goal also arms the two stall clocks that depend on it.
Vector3 BotBrain::local_objective_route(const Decision& d, const Vector3& objective) {
  _BrainState& state = d.state;
  const Vector3& position = d.observer.position;
  const std::optional<VoxelActionStep> step =
      world_->action_planner.plan_local(position, objective, _movement_abilities(d.observer),
                                        d.frame.topology_version, REPLAN_RADIUS, REPLAN_EXPANSIONS);
  state.path_goal = objective;
  state.path_topology_version = d.frame.topology_version;
  if (step) {
    state.last_path_direction = step->direction;
    state.last_affordance = step->affordance;
    return step->direction;
  }
  state.last_path_direction = normalized_xy(objective.x - position.x, objective.y - position.y);
  state.last_affordance = MovementAffordance::WALK;
  return {};
}

}  // namespace tf::bots
