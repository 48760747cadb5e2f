// How a bot of the legacy brain fights a visible enemy: movement fitted to
// its weapon's engagement envelope, a hold-and-peek cover cycle, reloads, a
// melee fallback, oriented explosives, bursts, evasive jumps and aim with a
// delayed lead; cover built under pressure; and the infected classes'
// contact pursuit and claw.

#include <algorithm>
#include <cmath>

#include "bots/legacy/brain_decision.h"
#include "bots/strategy/explosive_table.h"
#include "bots/strategy/engagement_envelope.h"
#include "bots/strategy/mode_geometry.h"

namespace tf::bots {

namespace {

// Planar range within which a wounded bot in cover is not treated as pinned, so it may still
// shoot; _combat_cover_intent declines to build at this range too.
constexpr double IMMEDIATE_THREAT = 8.0;
constexpr double COVER_HEALTH = 40.0;
constexpr double CAUTIOUS = 0.75;
constexpr double HOLD_MIN = 1.2, HOLD_MAX = 2.5;
constexpr double PEEK_MIN = 0.6, PEEK_MAX = 1.2;
constexpr double BACK_OFF_FLOOR = 2.0;
constexpr double BACK_OFF_FRACTION = 0.6;
constexpr double REPOSITION_MIN = 0.8, REPOSITION_MAX = 1.5;
constexpr double REPOSITION_GAP_MIN = 4.0, REPOSITION_GAP_MAX = 7.0;
constexpr double STRAFE_SWITCH_MIN = 0.7, STRAFE_SWITCH_MAX = 1.6;
constexpr double MELEE_REACH = 4.25;
constexpr double PINNED_HEALTH = 30.0;
constexpr double ORIENTED_MIN = 12.0, ORIENTED_MAX = 65.0;
constexpr double ORIENTED_GAP_MIN = 5.0, ORIENTED_GAP_MAX = 11.0;
// Caps the lead in _engage however large tracking_delay is: against a target moving at 10 units
// per second the aim point shifts by at most 1.8 units.
constexpr double LEAD_LIMIT = 0.18;
// Height grows toward smaller z here, as the test for a higher target in _zombie_jump_due shows,
// so adding a positive offset lowers the aim from the eye to the torso.
constexpr double TORSO_OFFSET = 1.15;
constexpr double SCOPE_RANGE = 18.0;
constexpr double CROUCH_HEALTH = 35.0;
constexpr double SNEAK_HEALTH = 55.0;
constexpr double JUMP_RANGE_MIN = 5.0, JUMP_RANGE_MAX = 45.0;
constexpr double COVER_BUILD_RETRY = 1.0;
constexpr double DESPERATE_HEALTH = 22.0;
constexpr double ZOMBIE_PLAN_RANGE = 24.0;
constexpr double ZOMBIE_DIRECT_RANGE = 6.0;
constexpr double WEAVE_MIN = 4.0, WEAVE_MAX = 24.0;
constexpr double WEAVE_SWITCH_MIN = 0.55, WEAVE_SWITCH_MAX = 0.9;
// Sideways share of the weave: 0.18 against a forward part of 1 turns the heading by about 10
// degrees.
constexpr double WEAVE_SHARE = 0.18;
constexpr double ZOMBIE_AIM_DROP = 1.0;
constexpr double CLAW_ANY_FACING = 1.2;
constexpr double CLAW_ALIGNED_RANGE = 2.5;
constexpr double CLAW_ALIGNMENT = 0.72;
constexpr double ZOMBIE_SPRINT_RANGE = 3.0;
constexpr double TARGET_HIGHER = 0.75;
constexpr double DEGENERATE_LENGTH = 0.1;

// A tool with no entry in the stock list counts as one in hand, so a missing entry does not rule
// it out; only an entry of zero or less does.
int oriented_stock(const PlayerSnapshot& player, int tool) {
  const auto found = std::ranges::find(player.oriented_stock, tool, &ToolCount::tool);
  return found == player.oriented_stock.end() ? 1 : found->count;
}

// Turns the direction to the target by a quarter turn, and the sign picks the side. With dx 3, dy
// 4 and sign 1 the result is (-0.8, 0.6), which circles the target without closing in.
Vector3 strafe(double dx, double dy, int sign) {
  return normalized_xy(-dy * sign, dx * sign);
}

// Binds the look to the target's id and generation as well as to a point. Callers pass a point
// that already includes the offset and hand over the offset separately.
LookIntent aim_at(const PlayerSnapshot& target, const Vector3& point, double offset) {
  LookIntent look = look_at(point);
  look.visible = true;
  look.target_player_id = target.player_id;
  look.target_generation = target.generation;
  look.aim_offset_z = offset;
  return look;
}

}  // namespace

std::optional<BotIntent> BotBrain::engagement(const Decision& d) {
  return _engage(d);
}

// Needs d.target to be set, since it is dereferenced unchecked. Movement is chosen first, then the
// action, then jump and aim; the timers in state are updated along the way, so calling this twice
// for one decision would advance them and draw random numbers again.
BotIntent BotBrain::_engage(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  const PlayerSnapshot& target = *d.target;
  _BrainState& state = d.state;
  const BotProfile& profile = d.profile;
  const double now = d.now;
  if (is_zombie_class(observer.class_id) && carries(observer, ZOMBIEHAND_TOOL)) return _engage_zombie(d);

  const double dx = target.position.x - observer.position.x;
  const double dy = target.position.y - observer.position.y;
  const double distance = std::hypot(dx, dy);
  const bool immediate = distance <= IMMEDIATE_THREAT;
  // Falls back to the tool in hand when the recorded weapon is no longer carried. The envelope
  // below is taken from this choice and stays with it even if weapon later becomes an explosive or
  // the melee tool.
  int weapon = carries(observer, observer.weapon_tool) ? observer.weapon_tool : observer.tool;
  const std::optional<int> melee = _preferred_melee_tool(observer);
  const bool dry = observer.ammo_clip <= 0 && observer.ammo_reserve <= 0;
  const EngagementEnvelope envelope = envelope_for(weapon);

  Vector3 cover;
  bool seeking_cover = false;
  // Two separate reasons to look for cover: health under 40 at any range, or a cautious profile
  // caught closer than its weapon likes. A near-zero answer means no cover direction was found,
  // and the bot then moves as if it had not asked.
  if (observer.health < COVER_HEALTH || (profile.caution > CAUTIOUS && distance < envelope.ideal_min)) {
    cover = world_->cover_direction(observer.position, target.eye);
    seeking_cover = planar_length(cover) > DEGENERATE_LENGTH;
  }

  Vector3 movement;
  bool stationary_hold = false;
  // With no ammunition at all, hiding gains nothing, so a bot with a melee tool drops cover and
  // closes in. Clearing seeking_cover also keeps the crouch, sneak and pinned rules below from
  // slowing the charge.
  if (dry && melee) {
    movement = travel_direction(d, target.position);
    seeking_cover = false;
  } else if (seeking_cover) {
    // Resets whatever affordance an earlier path step left behind, such as a jump, because this
    // movement does not follow the path. The branches that use travel_direction leave the field
    // alone.
    state.last_affordance = MovementAffordance::WALK;
    // A new phase starts only when both timers have run out, and the later of the two tells which
    // phase just ended. Hold drawn at 10 for 2.0 ends at 12; a peek of 1.0 then ends at 13, and
    // since 13 >= 12 the next phase is a hold again. Equal timers start with a hold.
    if (now >= state.hold_until && now >= state.peek_until) {
      if (state.peek_until >= state.hold_until) {
        state.hold_until = now + uniform(HOLD_MIN, HOLD_MAX);
      } else {
        state.peek_until = now + uniform(PEEK_MIN, PEEK_MAX);
        state.strafe_sign = draw_strafe_sign();
      }
    }
    movement = now < state.hold_until ? cover : strafe(dx, dy, state.strafe_sign);
  } else if (distance > envelope.ideal_max) {
    // Beyond the ideal range the bot closes in along its route; sprint below uses the same
    // threshold.
    movement = travel_direction(d, target.position);
  } else if (distance < std::max(BACK_OFF_FLOOR, BACK_OFF_FRACTION * envelope.ideal_min)) {
    // Retreat starts well inside the ideal minimum: for an ideal_min of 10 it is below 6, and
    // between 6 and 10 the bot strafes instead. The floor of 2 keeps some retreat distance for
    // weapons with a tiny minimum.
    state.last_affordance = MovementAffordance::WALK;
    movement = normalized_xy(-dx, -dy);
  } else if (envelope.prefers_stationary && distance >= envelope.ideal_min) {
    state.last_affordance = MovementAffordance::WALK;
    // The gap is counted from the start of a sidestep, not its end. A move of 1.0 with a gap of
    // 5.0 therefore leaves about 4.0 of standing still, during which the bot crouches.
    if (now >= state.next_reposition_at) {
      state.strafe_sign = draw_strafe_sign();
      state.reposition_until = now + uniform(REPOSITION_MIN, REPOSITION_MAX);
      state.next_reposition_at = now + uniform(REPOSITION_GAP_MIN, REPOSITION_GAP_MAX);
    }
    if (now < state.reposition_until)
      movement = strafe(dx, dy, state.strafe_sign);
    else
      stationary_hold = true;
  } else {
    state.last_affordance = MovementAffordance::WALK;
    if (now >= state.next_strafe_switch_at) {
      state.strafe_sign = draw_strafe_sign();
      state.next_strafe_switch_at = now + uniform(STRAFE_SWITCH_MIN, STRAFE_SWITCH_MAX);
    }
    movement = strafe(dx, dy, state.strafe_sign);
  }

  std::vector<std::pair<double, int>> oriented;  // (utility, tool)
  for (int tool : observer.loadout) {
    if (std::ranges::find(ORIENTED_TOOLS, tool) == std::end(ORIENTED_TOOLS)) continue;
    if (oriented_stock(observer, tool) <= 0) continue;
    const double utility = _oriented_attack_utility(d.frame, observer, target, tool);
    if (utility > 0.0) oriented.emplace_back(utility, tool);
  }
  // Ascending order puts the best utility last, where back() picks it up; equal utilities are
  // settled by the larger tool number.
  std::ranges::sort(oriented);

  BotAction action;
  // A pinned bot neither builds nor attacks and just keeps cycling between hold and peek, though
  // it still reloads an empty clip. An enemy within immediate range lifts this, so the bot can
  // fire back.
  const bool pinned = seeking_cover && observer.health < PINNED_HEALTH && !immediate;
  // Deliberately leaves the action empty: a reload in progress must not be ordered again or give
  // way to building or firing.
  if (observer.reloading) {
  } else if (observer.ammo_clip <= 0 && observer.ammo_reserve > 0) {
    action.kind = BotActionKind::RELOAD;
    action.tool_id = weapon;
  } else if (dry) {
    if (melee && distance <= MELEE_REACH) {
      weapon = *melee;
      action.kind = BotActionKind::MELEE;
      action.tool_id = weapon;
    }
  } else if (!pinned) {
    // Reached only with rounds in the clip. A built intent replaces the whole result, including
    // the movement chosen above, and does not wait for the reaction time that holds back attacks.
    if (auto built = _combat_cover_intent(d)) return std::move(*built);
  }

  // Reaction time runs from the moment the target was acquired, so attacks stay blocked until the
  // delay has passed, while movement and aim carry on.
  const bool reacted = now - state.acquired_at >= profile.reaction_time + state.reaction_bonus;
  if (action.kind == BotActionKind::NONE && !dry && !observer.reloading && !pinned && reacted) {
    // The gate is shared by the bots of a team, so one bot's explosive holds back its teammates as
    // well. A team with no entry yet is free to use one.
    const auto gate = team_oriented_gate_.find(observer.team);
    const bool oriented_ready = !oriented.empty() && distance >= ORIENTED_MIN && distance <= ORIENTED_MAX &&
                                now >= state.next_oriented_at &&
                                (gate == team_oriented_gate_.end() || now >= gate->second);
    // Creativity 0.5 gives a chance of 0.21. A failed roll sets no timer, so it is drawn again on
    // the next eligible decision, and this time falls through to gunfire.
    if (oriented_ready && chance() < 0.1 + 0.22 * profile.creativity) {
      weapon = oriented.back().second;
      state.next_oriented_at = now + uniform(ORIENTED_GAP_MIN, ORIENTED_GAP_MAX);
      team_oriented_gate_[observer.team] = now + TEAM_ORIENTED_SPACING_SECONDS;
      action.kind = BotActionKind::ORIENTED;
      action.tool_id = weapon;
    } else if (observer.ammo_clip > 0 && distance <= envelope.hard_max) {
      action.kind = BotActionKind::FIRE;
      action.tool_id = weapon;
      action.burst = uniform_int(envelope.burst_shots.first, envelope.burst_shots.second);
      // Discipline shortens the pause between bursts: the factor is 1.3 at 0 and 0.8 at 1.
      action.burst_pause = uniform(envelope.burst_pause.first, envelope.burst_pause.second) *
                           (1.3 - 0.5 * profile.burst_discipline);
    }
  }

  // Asking has a side effect, since the jump timer may be restarted, so it is called once and the
  // answer kept.
  const bool jump = _combat_jump_due(observer, state, profile, now, distance, seeking_cover);
  // Uses the delayed velocity rather than the target's current one, so the aim trails a sudden
  // change of direction. A tracking_delay of zero or less gives no lead.
  const double lead = std::clamp(profile.tracking_delay, 0.0, LEAD_LIMIT);
  const double offset = state.aim_head ? 0.0 : TORSO_OFFSET;
  const Vector3 aim{target.eye.x + state.delayed_target_velocity.x * lead,
                    target.eye.y + state.delayed_target_velocity.y * lead,
                    target.eye.z + state.delayed_target_velocity.z * lead + offset};
  // Tests weapon after the action step, so a switch to an explosive or melee tool is judged by the
  // new tool and not by the rifle it replaced.
  const bool scoped =
      std::ranges::find(SNIPER_TOOLS, weapon) != std::end(SNIPER_TOOLS) && distance >= SCOPE_RANGE && !dry;

  IntentParts parts;
  parts.movement.direction = movement;
  parts.movement.jump = jump;
  parts.movement.crouch = (seeking_cover && observer.health < CROUCH_HEALTH) || stationary_hold;
  parts.movement.sneak = seeking_cover && observer.health < SNEAK_HEALTH;
  parts.movement.sprint = distance > envelope.ideal_max || (dry && melee);
  parts.movement.affordance = state.last_affordance;
  parts.look = aim_at(target, aim, offset);
  parts.tool_id = weapon;
  parts.action = std::move(action);
  parts.priority = BotIntentPriority::COMBAT;
  parts.secondary_fire = scoped;
  parts.zoom = scoped;
  parts.debug_role = scoped ? "marksman_scoped_engage" : "combat_engage";
  return _intent(d.frame, now, std::move(parts));
}

// Reserves the next jump time before rolling, so a failed roll also uses up the wait; otherwise
// frequent decisions would soon make a jump almost certain. Skill 0.5 and aggression 0.5 give a
// chance of 0.35, while a sum of 1.6 or more skips the roll.
bool BotBrain::_combat_jump_due(const PlayerSnapshot& observer, _BrainState& state, const BotProfile& profile,
                                double now, double distance, bool seeking_cover) {
  if (!observer.grounded || observer.reloading || seeking_cover) return false;
  if (!(distance >= JUMP_RANGE_MIN && distance <= JUMP_RANGE_MAX) || now < state.next_combat_jump_at)
    return false;
  // Higher skill shortens the wait: at skill 1.0 it is 1.2 to 2.4. The floor of 1.1 takes effect
  // only once skill exceeds 1.125.
  state.next_combat_jump_at = now + std::max(1.1, uniform(2.0, 3.2) - 0.8 * profile.skill);
  if (profile.skill + profile.aggression >= 1.6) return true;
  return chance() < 0.1 + 0.32 * profile.skill + 0.18 * profile.aggression;
}

// Returns nothing when building is unneeded, too soon or impossible, and _engage then goes on to
// its attack. Below 30 health _engage usually gets here only when no existing cover was found,
// because a bot with cover is pinned.
std::optional<BotIntent> BotBrain::_combat_cover_intent(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  const PlayerSnapshot& target = *d.target;
  _BrainState& state = d.state;
  const double now = d.now;
  if (_distance_squared(target.position, observer.position) <= IMMEDIATE_THREAT * IMMEDIATE_THREAT)
    return std::nullopt;
  // Health of 35 or less is enough for any profile; up to 55 also needs caution of at least 0.75.
  // That bound is inclusive here but strict in the cover test of _engage.
  const bool pressured =
      observer.health <= CROUCH_HEALTH || (observer.health <= SNEAK_HEALTH && d.profile.caution >= CAUTIOUS);
  if (!pressured || now < state.next_cover_build_at) return std::nullopt;
  // A line of blocks is preferred, and the single cell is looked up only when no line is
  // available.
  const std::optional<CellLine> line = world_->cover_build_line(observer.position, target.eye);
  const std::optional<VoxelCoordinate> cell =
      line ? std::nullopt : world_->cover_build_cell(observer.position, target.eye);
  if (!line && !cell) {
    // Spaces out the searches after a failure, so the world is not queried again on each decision.
    state.next_cover_build_at = now + COVER_BUILD_RETRY;
    return std::nullopt;
  }
  int cost = 1;
  Vector3 position;
  if (line) {
    const auto& [start, end] = *line;
    // Blocks needed are the longest axis span plus one, as both ends are filled: from (10, 20, 5)
    // to (13, 20, 5) costs 4. The midpoint, (11.5, 20, 5) here, serves as the prefab position and
    // the look point, while the line action uses its two ends.
    cost = std::max({std::abs(end.x - start.x), std::abs(end.y - start.y), std::abs(end.z - start.z)}) + 1;
    position = {(start.x + end.x) / 2.0, (start.y + end.y) / 2.0, (start.z + end.z) / 2.0};
  } else {
    position = {static_cast<double>(cell->x), static_cast<double>(cell->y), static_cast<double>(cell->z)};
  }
  const bool can_build = carries(observer, BLOCK_TOOL) && observer.blocks >= cost;
  const std::optional<std::string> prefab =
      carries(observer, PREFAB_TOOL)
          ? _select_prefab(observer.prefabs, "cover", observer.player_id + d.frame.frame_id, observer.blocks)
          : std::nullopt;
  if (!can_build && !prefab) return std::nullopt;
  // A prefab is certain when blocks cannot be used. If both are possible it is kept for health of
  // 22 or less, and then still rolled: creativity 0.6 gives 0.62.
  const bool place_prefab =
      prefab &&
      (!can_build || (observer.health <= DESPERATE_HEALTH && chance() < 0.35 + 0.45 * d.profile.creativity));
  IntentParts parts;
  if (place_prefab) {
    // A prefab sets a much longer wait than blocks do, so a bot placing blocks can add to its
    // cover every second or two.
    state.next_cover_build_at = now + uniform(6.0, 9.0);
    parts.action.kind = BotActionKind::PLACE_PREFAB;
    parts.action.tool_id = PREFAB_TOOL;
    parts.action.position = position;
    parts.action.argument = *prefab;
    // Angle in radians from the bot toward the target, so the piece is turned to face the threat;
    // a target straight along positive y gives half of pi.
    parts.action.yaw =
        std::atan2(target.position.y - observer.position.y, target.position.x - observer.position.x);
    parts.debug_role = "combat_prefab_cover";
  } else {
    state.next_cover_build_at = now + uniform(1.1, 1.8);
    parts.action.tool_id = BLOCK_TOOL;
    if (line) {
      const auto& [start, end] = *line;
      parts.action.kind = BotActionKind::BUILD_LINE;
      parts.action.position =
          Vector3{static_cast<double>(start.x), static_cast<double>(start.y), static_cast<double>(start.z)};
      parts.action.end_position =
          Vector3{static_cast<double>(end.x), static_cast<double>(end.y), static_cast<double>(end.z)};
      parts.debug_role = "combat_block_line_cover";
    } else {
      parts.action.kind = BotActionKind::BUILD;
      parts.action.position = position;
      parts.debug_role = "combat_block_cover";
    }
  }
  parts.tool_id = static_cast<int>(parts.action.tool_id);
  state.last_world_action[parts.tool_id] = now;
  // Crouches and sneaks without setting a direction, and the look goes to the build position
  // instead of the enemy while the block or prefab is placed.
  parts.movement.crouch = true;
  parts.movement.sneak = true;
  parts.movement.affordance = MovementAffordance::BUILD_STEP;
  parts.look = look_at(position);
  parts.priority = BotIntentPriority::COMBAT;
  return _intent(d.frame, now, std::move(parts));
}

// Pursuit tries a local plan, then a straight run, then the longer route. The claw is ordered only
// when both reach and facing allow it; otherwise the same intent is a plain charge.
BotIntent BotBrain::_engage_zombie(const Decision& d) {
  const PlayerSnapshot& observer = d.observer;
  const PlayerSnapshot& target = *d.target;
  _BrainState& state = d.state;
  const double now = d.now;
  const double dx = target.position.x - observer.position.x;
  const double dy = target.position.y - observer.position.y;
  const double distance = std::hypot(dx, dy);
  const Vector3 direct = normalized_xy(dx, dy);
  // Updates the stored path state as one set: direction, affordance, goal and the topology version
  // it was planned against. Changing only some of them would pair a direction with the wrong goal
  // or map state.
  const auto follow = [&](const Vector3& direction, MovementAffordance affordance) {
    state.last_path_direction = direction;
    state.last_affordance = affordance;
    state.path_goal = target.position;
    state.path_topology_version = d.frame.topology_version;
  };

  Vector3 movement;
  std::optional<VoxelActionStep> step;
  // Local planning is limited to 24 units. When it yields no step, the bot runs straight at a
  // target within 6 units and otherwise falls back to travel_direction.
  if (distance <= ZOMBIE_PLAN_RANGE)
    step = world_->action_planner.plan_local(observer.position, target.position,
                                             _movement_abilities(observer), d.frame.topology_version);
  if (step) {
    movement = step->direction;
    follow(step->direction, step->affordance);
  } else if (distance <= ZOMBIE_DIRECT_RANGE) {
    movement = direct;
    state.last_path_direction = direct;
    state.last_affordance = MovementAffordance::WALK;
  } else {
    movement = travel_direction(d, target.position);
  }
  if (planar_length(movement) <= DEGENERATE_LENGTH && distance > ZOMBIE_DIRECT_RANGE)
    follow(direct, MovementAffordance::WALK);

  // Fast infected zigzag at mid range by flipping the side at each switch instead of drawing it.
  // Only movement is bent, after the plan step has been stored, so the remembered path direction
  // stays unwoven.
  if (observer.class_id == CLASS_FAST_ZOMBIE && distance > WEAVE_MIN && distance < WEAVE_MAX) {
    if (now >= state.next_strafe_switch_at) {
      state.strafe_sign = -state.strafe_sign;
      state.next_strafe_switch_at = now + uniform(WEAVE_SWITCH_MIN, WEAVE_SWITCH_MAX);
    }
    const double sign = state.strafe_sign;
    movement = normalized_xy(movement.x - WEAVE_SHARE * sign * movement.y,
                             movement.y + WEAVE_SHARE * sign * movement.x);
  }

  const Vector3 aim{target.eye.x, target.eye.y, target.eye.z + ZOMBIE_AIM_DROP};
  const Vector3 sight{aim.x - observer.eye.x, aim.y - observer.eye.y, aim.z - observer.eye.z};
  const Vector3& facing = observer.orientation;
  const double sight_length = std::sqrt(sight.x * sight.x + sight.y * sight.y + sight.z * sight.z);
  const double facing_length = std::sqrt(facing.x * facing.x + facing.y * facing.y + facing.z * facing.z);
  // Cosine of the angle between facing and the line to the aim point. A zero-length vector gives
  // -1, which passes only at the range where any facing will do and also avoids a division by
  // zero.
  const double alignment =
      sight_length <= 1e-6 || facing_length <= 1e-6
          ? -1.0
          : (sight.x * facing.x + sight.y * facing.y + sight.z * facing.z) / (sight_length * facing_length);
  // The facing demand loosens as the target gets closer. Beyond 2.5 units it is 0.72, about 44
  // degrees; at 1.85 it is 0.36; just above 1.2 it nears 0, and at 1.2 or less any facing passes.
  double required = CLAW_ALIGNMENT;
  if (distance <= CLAW_ANY_FACING)
    required = -1.0;
  else if (distance <= CLAW_ALIGNED_RANGE)
    required = CLAW_ALIGNMENT * (distance - CLAW_ANY_FACING) / (CLAW_ALIGNED_RANGE - CLAW_ANY_FACING);

  IntentParts parts;
  if (distance <= MELEE_REACH && alignment >= required) {
    parts.action.kind = BotActionKind::MELEE;
    parts.action.tool_id = ZOMBIEHAND_TOOL;
  }
  parts.movement.direction = movement;
  // A jump demanded by the path comes first and short-circuits the second test, so it does not
  // consume the combat jump timer.
  parts.movement.jump = state.last_affordance == MovementAffordance::JUMP ||
                        _zombie_jump_due(observer, target, state, now, distance);
  parts.movement.sprint = state.last_affordance == MovementAffordance::WALK && distance > ZOMBIE_SPRINT_RANGE;
  parts.movement.affordance = state.last_affordance;
  parts.look = aim_at(target, aim, ZOMBIE_AIM_DROP);
  parts.tool_id = ZOMBIEHAND_TOOL;
  parts.priority = BotIntentPriority::COMBAT;
  parts.debug_role =
      parts.action.kind == BotActionKind::MELEE ? "zombie_contact_strike" : "zombie_contact_charge";
  return _intent(d.frame, now, std::move(parts));
}

// Each class has its own range and rhythm, and the timer restarts only once the range test passes.
// It is the same timer that _combat_jump_due uses.
bool BotBrain::_zombie_jump_due(const PlayerSnapshot& observer, const PlayerSnapshot& target,
                                _BrainState& state, double now, double distance) {
  if (!observer.grounded || now < state.next_combat_jump_at) return false;
  // Smaller z is higher: from z 50, a target at 49 counts as higher because 49 is below 49.25.
  const bool higher = target.position.z < observer.position.z - TARGET_HIGHER;
  if (observer.class_id == CLASS_JUMP_ZOMBIE) {
    // A higher target permits the jump at any distance; a level or lower one must be within 2 to
    // 38 units.
    if (!(higher || (distance >= 2.0 && distance <= 38.0))) return false;
    state.next_combat_jump_at = now + uniform(0.65, 0.9);
    return true;
  }
  if (observer.class_id == CLASS_FAST_ZOMBIE) {
    if (!(higher || (distance >= 5.0 && distance <= 28.0))) return false;
    state.next_combat_jump_at = now + uniform(1.15, 1.7);
    // The timer is already set when the roll is made, so a failed roll waits as well. A higher
    // target skips the roll.
    return higher || chance() < 0.45;
  }
  if (observer.class_id == CLASS_ZOMBIE) {
    // This class needs both conditions, so it never hops on level ground.
    if (!(higher && distance <= 18.0)) return false;
    state.next_combat_jump_at = now + uniform(1.4, 2.0);
    return true;
  }
  return false;
}

// Returns 0 for any reason not to use the tool, which drops it from the list in _engage. The order
// runs from cheap range checks to the safety and lane tests, then the scan of players.
double BotBrain::_oriented_attack_utility(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                          const PlayerSnapshot& target, int tool) const {
  const std::optional<ExplosiveFacts> facts = explosive_facts(tool);
  if (!facts) return 0.0;
  const double distance =
      std::hypot(target.position.x - observer.position.x, target.position.y - observer.position.y);
  const double radius = std::max(0.0, facts->blast_radius);
  const std::string_view behavior = facts->behavior;
  const bool lobbed = behavior == "stick" || behavior == "bounce" || behavior == "deploy";
  // Keeps the thrower at least 4 units outside the blast: radius 6 gives 15 for a lobbed tool and
  // 10 otherwise, while radius 12 gives 16 for both. _engage further limits use to between 12 and
  // 65 units, so the 90 allowed for contact tools is not reached from there.
  const double minimum = std::max(radius + 4.0, lobbed ? 15.0 : 10.0);
  double maximum = 60.0;
  if (behavior == "bounce") maximum = 50.0;
  if (behavior == "stick") maximum = 55.0;
  if (behavior == "deploy") maximum = 45.0;
  if (behavior == "contact") maximum = 90.0;
  if (!(distance >= minimum && distance <= maximum)) return 0.0;
  if (!_explosive_target_safe(frame, observer, target.position, tool, false)) return 0.0;
  if (!_friendly_launch_lane_clear(frame, observer, target.position)) return 0.0;
  const double reach = radius + 2.0;
  // Counts living, spawned enemies around the target, normally including the target itself, which
  // is why one is subtracted in the score.
  int cluster = 0;
  for (const PlayerSnapshot& player : frame.players)
    if (player.team != observer.team && player.alive && player.spawned &&
        _distance_squared(player.position, target.position) <= reach * reach)
      ++cluster;
  // A lone target with 25 health or less is left to gunfire.
  if (cluster <= 1 && target.health <= 25) return 0.0;
  // Damage adds at most 1, and so does each extra enemy, so groups soon dominate. Damage 100,
  // radius 6 and three enemies give 0.5 + 0.4 + 0.5 + 2 = 3.4.
  double utility =
      0.5 + std::min(250.0, std::max(0.0, facts->damage)) / 250.0 + radius / 12.0 + std::max(0, cluster - 1);
  const Vector3& v = target.velocity;
  // A bouncing explosive is marked down against a target faster than 4 units per second, in any
  // direction including vertical: 3.4 becomes 2.21, so another tool may win.
  if (behavior == "bounce" && std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) > 4.0) utility *= 0.65;
  return utility;
}

}  // namespace tf::bots
