// Firefight tactics, combat footwork and the combat intent.

#include "bots/brain/simple_bot_brain.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/weapon_choice.h"
#include "bots/skills/bot_prefab_table.h"
#include "bots/strategy/engagement_envelope.h"
#include "bots/strategy/explosive_table.h"
#include "gamedata/ballistics.h"
#include "gamedata/weapons.h"

namespace tf::bots {

namespace {

// Turns a visible enemy into one intent that joins footwork, aim and an attack. _combat_intent
// settles movement in layers: weapon and distance first, then cover or a blocked shot, then the
// mode objective, then a way out of a stall. Later layers may replace what earlier ones chose, so
// their order matters. Timers and the stall stage in the bot state carry over between calls. The
// remaining methods supply explosive attacks, jetpack hops, prefab walls, and the escape and
// reload intents used apart from the main fight. Height grows downward, so a negative z offset
// aims higher.
constexpr double COVER_RELOAD_CALM_SECONDS = 0.6;
constexpr double COMBAT_GAP_SECONDS = 0.75;
constexpr double ZOMBIE_SWING_REACH = 2.35;
constexpr double EMPTY_CLIP_SWING_REACH = 3.2;
constexpr double MELEE_FALLBACK_REACH = 3.0;
constexpr double SNIPER_SCOPE_DISTANCE = 18.0;
constexpr double COVER_ARRIVAL = 0.6;
constexpr double COVER_SPRINT_DISTANCE = 2.0;
// Squared, so enemies up to 8 blocks from the target belong to its cluster.
constexpr double CLUSTER_RADIUS_SQUARED = 64.0;
constexpr double LANE_MIN_SQUARED = 1e-6;
constexpr double LANE_NEAR_SQUARED = 5.0625;  // 2.25 squared
constexpr double HOP_MIN_DISTANCE = 9.0;
constexpr double HOP_PRESSURE_SECONDS = 1.0;
// Length in seconds of the time slot during which a bot's hop whim keeps the same value.
constexpr double HOP_WHIM_BUCKET = 2.5;
constexpr double HOP_APEX_RISE = 3.0;
constexpr double PREFAB_COVER_HEALTH = 60.0;
constexpr double PREFAB_COVER_HIT_SECONDS = 3.0;
constexpr double PREFAB_REACH = 3.0;

// Empty for a tool without an entry, which makes the aim offset zero further down.
std::optional<double> launch_speed(int tool) {
  for (const auto& [id, speed] : _ORIENTED_SPEEDS)
    if (id == tool) return speed;
  return std::nullopt;
}

bool is_rocket(int tool) { return std::find(_ROCKET_TOOLS.begin(), _ROCKET_TOOLS.end(), tool) != _ROCKET_TOOLS.end(); }

bool is_oriented_attack(int tool) {
  return std::find(_ORIENTED_ATTACK_TOOLS.begin(), _ORIENTED_ATTACK_TOOLS.end(), tool) !=
         _ORIENTED_ATTACK_TOOLS.end();
}

int oriented_stock(const PlayerSnapshot& player, int tool) {
  for (const ToolCount& entry : player.oriented_stock)
    if (entry.tool == tool) return entry.count;
  return 0;
}

// Sends halves to the even neighbour whatever the floating-point rounding mode: 2.5 gives 2 and
// 3.5 gives 4.
double round_half_even(double value) {
  const double low = std::floor(value);
  const double rest = value - low;
  if (rest > 0.5) return low + 1.0;
  if (rest < 0.5) return low;
  return std::fmod(low, 2.0) == 0.0 ? low : low + 1.0;
}

double planar(const Vector3& a, const Vector3& b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool planar_moves(const Vector3& direction, double least) { return std::hypot(direction.x, direction.y) > least; }

bool is_zombie_class(std::int64_t class_id) {
  return std::find(_ZOMBIE_CLASSES.begin(), _ZOMBIE_CLASSES.end(), class_id) != _ZOMBIE_CLASSES.end();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Tells whether a pursuit needs its own tool, look or action to get past an obstacle. Combat would
// overwrite those with its weapon and aim, so such a pursuit is returned whole.
bool hands_the_pursuit_over(const BotIntent& pursuit) {
  const BotActionKind kind = pursuit.action.kind;
  if (kind != BotActionKind::NONE && kind != BotActionKind::FIRE) return true;
  switch (pursuit.movement.affordance) {
    case MovementAffordance::BREACH:
    case MovementAffordance::BUILD_STEP:
    case MovementAffordance::BUILD_BRIDGE:
    case MovementAffordance::PLACE_PREFAB:
    case MovementAffordance::JETPACK:
      return true;
    default:
      return false;
  }
}

SurfaceQuery dry_surface(int span) {
  SurfaceQuery query;
  query.vertical_span = span;
  query.allow_water = false;
  return query;
}

}  // namespace

// Answers a nearby explosive threat with a sprint along the heading from hazard_escape; without a
// heading the caller carries on. It only applies on the ground.
std::optional<BotIntent> SimpleBotBrain::_explosive_escape(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer, _BotState& state,
                                                           double now) {
  if (!observer.grounded) return std::nullopt;
  const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
  const std::optional<Vector3> heading = hazard_escape(*world_, frame, observer, profile, state.engagement, now);
  if (!heading) return std::nullopt;
  // The old route is cleared because it could lead the bot back toward the place it is leaving.
  _clear_route(state, now);
  IntentParts parts;
  parts.movement.direction = *heading;
  parts.movement.sprint = true;
  parts.tool_id = _weapon_tool(observer);
  parts.priority = BotIntentPriority::SURVIVAL;
  parts.debug_role = "evade_explosive";
  parts.crowd_adjust = false;
  return _intent(frame, std::move(parts));
}

// Keeps a bot crouched at its cover while it reloads. This needs a cover spot or a duck that has
// not expired, and more than 0.6 seconds without damage; a fresh hit ends the wait.
std::optional<BotIntent> SimpleBotBrain::_cover_reload(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer, _BotState& state,
                                                       double now) {
  const Engagement& engagement = state.engagement;
  if (!observer.reloading || !observer.grounded || !(now < engagement.cover_until) ||
      (!engagement.cover && !engagement.cover_duck) ||
      !(now - observer.last_damage_at > COVER_RELOAD_CALM_SECONDS))
    return std::nullopt;
  IntentParts parts;
  parts.movement.crouch = true;
  if (state.contact_position) {
    LookIntent look;
    // Looks toward the last contact at the bot's own eye height, so the view stays level.
    look.target = {state.contact_position->x, state.contact_position->y, observer.eye.z};
    parts.look = look;
  }
  parts.tool_id = find_hitscan_profile(observer.weapon_tool) != nullptr ? observer.weapon_tool
                                                                         : _weapon_tool(observer);
  parts.priority = BotIntentPriority::COMBAT;
  parts.debug_goal = state.contact_position;
  parts.debug_role = "cover_reload";
  return _intent(frame, std::move(parts));
}

// Raises a stall stage from 0 to 4 while the bot wants to move but covers too little ground.
// Wanting to move is what the previous combat call recorded, so this runs before the new movement
// is chosen.
void SimpleBotBrain::_update_combat_progress(_BotState& state, const Vector3& position, double now) const {
  if (!state.combat_wants_movement) {
    state.combat_progress_position = position;
    state.combat_progress_at = now;
    state.combat_last_at = now;
    state.combat_stall_stage = 0;
    return;
  }
  // After a break of more than 0.75 seconds the old anchor says nothing about the present fight,
  // so the measurement starts over.
  if (!state.combat_progress_position || now - state.combat_last_at > COMBAT_GAP_SECONDS) {
    state.combat_progress_position = position;
    state.combat_progress_at = now;
    state.combat_stall_stage = 0;
  } else if (planar(position, *state.combat_progress_position) >= _COMBAT_PROGRESS_DISTANCE) {
    state.combat_progress_position = position;
    state.combat_progress_at = now;
    // Real progress moves the anchor and ends the stall, whatever stage it had reached.
    state.combat_stall_stage = 0;
  } else if (now - state.combat_progress_at >= _COMBAT_STRAFE_STALL_SECONDS) {
    state.combat_progress_position = position;
    state.combat_progress_at = now;
    // Each further window without progress adds one stage: after three of them the stage is 3, and
    // from 4 it rises no more.
    state.combat_stall_stage = std::min(4, state.combat_stall_stage + 1);
  }
  state.combat_last_at = now;
}

// Builds the whole combat intent for one visible target. It returns early with a pursuit, a
// jetpack hop or a prefab wall when one of these takes over; otherwise it assembles movement, look
// and action at the end.
std::optional<BotIntent> SimpleBotBrain::_combat_intent(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer, _BotState& state,
                                                        const PlayerSnapshot& target,
                                                        const std::optional<ModeBotDecision>& decision,
                                                        double now) {
  const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
  _update_combat_progress(state, observer.position, now);
  const double dx = target.position.x - observer.position.x;
  const double dy = target.position.y - observer.position.y;
  const double distance = std::hypot(dx, dy);
  const Vector3 approach = _normalized_xy(dx, dy);

  const int weapon = _weapon_tool(observer, distance);
  const auto [clip, reserve] = _weapon_wallet(observer, weapon);
  // A reload of some other tool does not count, since the weapon chosen for this distance may be
  // ready.
  bool reloading = observer.reloading && observer.tool == weapon;
  const std::optional<int> melee = _melee_tool(observer);
  const bool zombie = is_zombie_class(observer.class_id) && melee.has_value();
  const EngagementEnvelope envelope = envelope_for(weapon);

  // Objective guard.
  const ModeBotPosture posture = decision ? decision->posture : ModeBotPosture::BALANCED;
  // With the guard on, the bot goes on moving toward the mode's goal while it shoots, instead of
  // letting the enemy decide its path.
  bool guard = false;
  if (!zombie && decision) {
    switch (posture) {
      case ModeBotPosture::EVASIVE:
      case ModeBotPosture::SURVIVE:
      case ModeBotPosture::DEFEND:
      case ModeBotPosture::ESCORT:
      case ModeBotPosture::BUILD:
      case ModeBotPosture::MINE:
        guard = decision->objective_priority >= 0.7;
        break;
      default:
        break;
    }
    if (mode_objective_committed(decision) &&
        (posture == ModeBotPosture::ASSAULT || posture == ModeBotPosture::BALANCED)) {
      const double bot_off = brain_distance(observer.position, decision->position);
      // Holds when both bot and enemy are far from the objective, or for an intel attacker within
      // 18 blocks of it. With an arrival radius of 8 and an ideal maximum of 30, the bot must be
      // more than 16 away and the enemy more than 24.
      guard = (bot_off > std::max(12.0, 2.0 * decision->arrival_radius) &&
               brain_distance(target.position, decision->position) > std::max(16.0, 0.8 * envelope.ideal_max)) ||
              (ends_with(decision->role, "ctf_attack_intel") && bot_off <= 18.0);
    }
  }

  BotAction action;
  Vector3 direction = approach;
  MovementAffordance affordance = MovementAffordance::WALK;
  bool crouch = false;
  bool sprint = true;
  int held = weapon;
  std::optional<double> projectile_offset;
  // The pursuit's goal: the enemy, or with the guard on the mode's own goal.
  const auto pursuit_goal = [&] {
    // Shared by all pursuits below, so a guarded bot that closes in still follows the objective
    // and not the enemy.
    if (guard) return _goal_from_mode_decision(*decision);
    return _Goal{{std::string("enemy"), target.player_id, target.generation},
                 target.position,
                 "combat_pursuit",
                 zombie ? 1.5 : 3.0,
                 true,
                 std::nullopt};
  };
  bool pursuing = false;
  std::optional<BotIntent> pursuit;
  // The route stage walks the pursuit; one that yields nothing leaves the bot standing.
  const auto pursue = [&] {
    // Marks the movement as owned by the route, even when no intent comes back. The steps after it
    // test this flag so as not to overlay their own footwork.
    pursuing = true;
    pursuit = _travel_intent(frame, observer, state, pursuit_goal(), now);
    direction = pursuit ? pursuit->movement.direction : Vector3{};
    affordance = pursuit ? pursuit->movement.affordance : MovementAffordance::WALK;
  };
  // Dropping the goal ends route travel when close footwork takes over. A guarded bot skips this
  // in the attack branches because its route is still needed.
  const auto drop_goal = [&] { _set_goal(state, std::nullopt, observer.position, now); };
  const auto swing = [&](int tool) {
    action = BotAction{};
    action.kind = BotActionKind::MELEE;
    action.tool_id = tool;
  };

  if (zombie) {
    held = *melee;
    // This distance is measured on the ground plane, so a height difference does not hold back the
    // swing.
    if (distance <= ZOMBIE_SWING_REACH) {
      drop_goal();
      direction = {};
      swing(*melee);
    } else {
      pursue();
    }
  } else {
    const std::string& band = state.footwork.spacing(distance, envelope.ideal_min, envelope.ideal_max);
    // An enemy within 3.2 blocks, height included, is struck before a reload is started or
    // continued. Clearing the reloading flag also keeps the cover search below from taking over
    // the movement.
    if (clip <= 0 && melee && brain_distance(observer.position, target.position) <= EMPTY_CLIP_SWING_REACH) {
      held = *melee;
      direction = {};
      sprint = false;
      reloading = false;
      swing(*melee);
    } else if (reloading) {
      // Movement is settled with the cover search below.
    } else if (clip <= 0 && reserve > 0) {
      action.kind = BotActionKind::RELOAD;
      action.tool_id = weapon;
    } else if (clip <= 0 && reserve <= 0 && melee) {
      held = *melee;
      if (distance <= MELEE_FALLBACK_REACH) {
        if (!guard) drop_goal();
        direction = {};
        swing(*melee);
      } else {
        pursue();
      }
    } else {
      // Reached with a loaded clip, or with no ammunition and no melee tool either. The band picks
      // the footwork: close in, back off, hold still or strafe.
      if (band == "approach") {
        pursue();
      } else if (band == "retreat") {
        if (!guard) drop_goal();
        direction = {-approach.x, -approach.y, 0.0};
        sprint = false;
      } else if (envelope.prefers_stationary) {
        if (!guard) drop_goal();
        // A weapon that fires best at rest moves only when a relocation is offered; without one
        // the bot stops and crouches.
        const std::optional<Vector3> shift =
            stationary_relocation(*world_, observer, target, profile, state.engagement, now);
        direction = shift.value_or(Vector3{});
        crouch = !shift.has_value();
        sprint = false;
      } else {
        if (!guard) drop_goal();
        direction = state.footwork.direction(observer, target, profile, now, state.combat_stall_stage);
        sprint = false;
      }
      // An explosive attack goes ahead of gunfire. The choice starts its cooldowns itself, so it
      // is only asked for where its result is used.
      if (const auto choice = _oriented_attack_choice(frame, observer, target, state, profile, now)) {
        held = choice->first;
        action = BotAction{};
        action.kind = BotActionKind::ORIENTED;
        action.tool_id = choice->first;
        if (is_rocket(choice->first)) action.end_position = target.eye;
        projectile_offset = choice->second;
      } else if (clip > 0 && distance <= envelope.hard_max && now - state.acquired_at >= profile.reaction_time) {
        const auto [low, high] = envelope.burst_shots;
        // Better discipline means longer bursts and shorter pauses. With 2 to 5 shots and
        // discipline 0.5, 3.5 rounds to 4; a pause range of 0.2 to 0.6 gives 0.4 seconds.
        const double shots = round_half_even(low + (high - low) * profile.burst_discipline);
        action.kind = BotActionKind::FIRE;
        action.tool_id = weapon;
        action.burst = static_cast<int>(std::clamp(shots, static_cast<double>(low), static_cast<double>(high)));
        const auto [pause_low, pause_high] = envelope.burst_pause;
        action.burst_pause = pause_high - (pause_high - pause_low) * profile.burst_discipline;
      }
    }
  }

  // Must come before the cover, blocked-fire and aim calls below, which work on this same
  // engagement and should refer to the current target.
  state.engagement.retarget(target);

  // Zombies and guarded bots skip this stage: the former fight hand to hand, the latter keep to
  // the mode's route.
  if (!zombie && !guard) {
    if (reloading || action.kind == BotActionKind::RELOAD) {
      drop_goal();
      const auto [cover, duck] = find_cover(*world_, observer, target.eye, state.engagement, now);
      sprint = false;
      // Ducking on the spot wins over walking to cover, since it needs no movement.
      if (duck) {
        pursuing = false;
        direction = {};
        crouch = true;
      } else if (cover) {
        pursuing = false;
        const double away = planar(*cover, observer.position);
        // Within 0.6 blocks the bot has arrived and crouches. Up to 2 blocks it walks, and beyond
        // that it sprints.
        if (away <= COVER_ARRIVAL) {
          direction = {};
          crouch = true;
        } else {
          direction = brain_planar_heading(observer.position, *cover);
          sprint = away > COVER_SPRINT_DISTANCE;
        }
      } else {
        // When the reload is only being ordered on this call, the snapshot does not yet show it.
        // The copy sets the flag so that the footwork treats the bot as reloading.
        PlayerSnapshot reloading_self = observer;
        reloading_self.reloading = true;
        direction = state.footwork.direction(reloading_self, target, profile, now, state.combat_stall_stage);
      }
    } else if (fire_blocked(state.engagement, observer, action.kind == BotActionKind::FIRE, now,
                            action.burst_pause) &&
               !pursuing && state.combat_stall_stage == 0) {
      pursue();
      crouch = false;
    }
  }
  if (guard) {
    // Whatever footwork was chosen above, a guarded bot ends up on the objective's route, with the
    // sprint the mode asked for.
    if (!pursuing) pursue();
    sprint = decision->sprint;
    crouch = false;
  }

  // Each stage tries another way out: reverse the step, go straight at the enemy, back away, and
  // finally walk a planned route. A bot that means to stand still is left alone.
  if (!pursuing && planar_moves(direction, 1e-6)) {
    switch (state.combat_stall_stage) {
      case 4:
        pursue();
        break;
      case 1:
        direction = {-direction.x, -direction.y, 0.0};
        break;
      case 2:
        direction = approach;
        break;
      case 3:
        direction = {-approach.x, -approach.y, 0.0};
        break;
      default:
        break;
    }
  }

  // An explosive's arc correction takes the place of the ordinary aim offset; the two are not
  // added together.
  const double offset =
      projectile_offset ? *projectile_offset : aim_offset(*world_, observer, target, profile, state.engagement, now);
  LookIntent look;
  look.target = {target.eye.x, target.eye.y, target.eye.z + offset};
  look.visible = true;
  look.target_player_id = target.player_id;
  look.target_generation = target.generation;
  look.aim_offset_z = offset;

  const WeaponProfile* held_profile = find_hitscan_profile(held);
  const bool scoped =
      !zombie && held_profile != nullptr && held_profile->category == CAT_SNIPER && distance >= SNIPER_SCOPE_DISTANCE;

  // Combat takes over only the priority and the role label. The pursuit's look, tool and action
  // stay together, because breaching or building depends on them.
  if (pursuing && pursuit && hands_the_pursuit_over(*pursuit)) {
    BotIntent handed = *pursuit;
    handed.priority = BotIntentPriority::COMBAT;
    handed.debug_role = "combat_pursuit:" + handed.debug_role;
    return handed;
  }
  // Not tried while pursuing, guarding or scoped, since a flight would break off the route or the
  // steady aim.
  if (!pursuing && !zombie && !guard && !scoped) {
    if (auto hop = _combat_jetpack_hop(frame, observer, target, state, profile, now)) return hop;
  }

  MovementIntent movement;
  // A pursuit without an intent leaves the default movement in place.
  if (pursuing) {
    if (pursuit) movement = pursuit->movement;
  } else {
    movement.direction = direction;
    movement.jump = affordance == MovementAffordance::JUMP;
    movement.crouch = crouch;
    movement.sprint = sprint;
    movement.affordance = affordance;
  }
  // Stored for the next call, where _update_combat_progress decides whether standing still counts
  // as a stall.
  state.combat_wants_movement = planar_moves(movement.direction, 0.1);
  if (!pursuing && !scoped) movement.jump = _safe_tactical_hop(frame, observer, state, movement, now);

  const double hit_age = now - observer.last_damage_at;
  // A hurt bot that is reloading and was hit in the last 3 seconds tries to put a wall between
  // itself and the enemy. If no wall fits, the normal intent follows.
  if (!pursuing && !zombie && observer.health < PREFAB_COVER_HEALTH && hit_age >= 0.0 &&
      hit_age <= PREFAB_COVER_HIT_SECONDS && reloading) {
    if (auto wall = _prefab_cover_intent(frame, observer, state, target.position, now)) return wall;
  }

  IntentParts parts;
  parts.movement = movement;
  parts.look = look;
  parts.tool_id = held;
  parts.action = std::move(action);
  parts.priority = BotIntentPriority::COMBAT;
  parts.secondary_fire = scoped;
  parts.zoom = scoped;
  parts.debug_goal = guard && pursuit ? decision->position : target.position;
  if (pursuit) parts.debug_path = pursuit->debug_path;
  if (guard) {
    parts.debug_role = "combat_objective:" + decision->role;
  } else if (pursuing) {
    parts.debug_role = "combat_pursuit";
  } else if (zombie) {
    parts.debug_role = "combat_melee";
  } else if (parts.action.kind == BotActionKind::ORIENTED) {
    parts.debug_role = "combat_oriented";
  } else {
    parts.debug_role = "combat_visible";
  }
  return _intent(frame, std::move(parts));
}

// Picks the explosive tool with the best score for this target, together with its aim offset, or
// nothing. The bot's own timer, the team's shared timer and the reaction time must all have
// passed.
std::optional<std::pair<int, double>> SimpleBotBrain::_oriented_attack_choice(const PerceptionFrame& frame,
                                                                              const PlayerSnapshot& observer,
                                                                              const PlayerSnapshot& target,
                                                                              _BotState& state,
                                                                              const BotProfile& profile,
                                                                              double now) {
  if (observer.reloading || now < state.next_oriented_at) return std::nullopt;
  const auto team_ready = team_oriented_ready_at_.find(observer.team);
  if (team_ready != team_oriented_ready_at_.end() && now < team_ready->second) return std::nullopt;
  if (now - state.acquired_at < profile.reaction_time) return std::nullopt;

  const double distance = brain_distance(observer.eye, target.eye);
  // The target normally counts itself, so a cluster of 1 means a lone enemy.
  int cluster = 0;
  for (const PlayerSnapshot& other : frame.players) {
    if (other.team == observer.team || !other.alive || !other.spawned) continue;
    const double ddx = other.position.x - target.position.x;
    const double ddy = other.position.y - target.position.y;
    const double ddz = other.position.z - target.position.z;
    if (ddx * ddx + ddy * ddy + ddz * ddz <= CLUSTER_RADIUS_SQUARED) ++cluster;
  }

  std::optional<std::pair<int, double>> best;
  double best_score = 0.0;
  for (const int tool : observer.loadout) {
    if (!is_oriented_attack(tool) || oriented_stock(observer, tool) <= 0) continue;
    const std::optional<ExplosiveFacts> spec = explosive_facts(tool);
    if (!spec) continue;
    const double radius = std::max(0.0, spec->blast_radius);
    // The lower bound keeps the bot outside the blast with a margin. Later lines overwrite earlier
    // ones: a rocket with radius 8 ends with a range of 13 to 100, whatever its behaviour set
    // before.
    double low = std::max(radius + 4.0, 10.0);
    double high = 60.0;
    if (spec->behavior == "bounce") high = 42.0;
    if (spec->behavior == "stick") high = 48.0;
    if (spec->behavior == "deploy") high = 52.0;
    if (spec->behavior == "contact") high = 92.0;
    if (tool == DRILLGUN_TOOL) low = 9.0, high = 42.0;
    const bool rocket = is_rocket(tool);
    if (rocket) low = std::max(radius + 5.0, 12.0), high = 100.0;
    if (!(distance >= low && distance <= high)) continue;
    if (rocket && !world_->has_line_of_sight(observer.eye, target.eye)) continue;
    if (!_explosive_target_safe(frame, observer, target.position, tool, false)) continue;
    if (!_friendly_launch_lane_clear(frame, observer, target.eye)) continue;
    // A lone enemy with 22 health or less is left to ordinary weapons.
    if (cluster <= 1 && target.health <= 22) continue;
    // Damage counts up to 250. Damage 125, radius 5 and a cluster of 3 score 0.5 + 0.5 + 1.6 =
    // 2.6; a rocket adds 0.35.
    const double score = std::min(250.0, std::max(0.0, spec->damage)) / 250.0 + radius / 10.0 +
                         std::max(0, cluster - 1) * 0.8 + (rocket ? 0.35 : 0.0);
    // Equal scores go to the lower tool id, so the order of the loadout does not affect the
    // choice.
    if (!best || score > best_score || (score == best_score && tool < best->first)) {
      best = std::pair<int, double>{tool, _projectile_aim_offset(tool, distance)};
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  // Player 2 with creativity 0.5 waits 5.5 + 2 + 1.2 = 8.7 seconds. The double remainder keeps the
  // id term between 0 and 2 for negative ids as well.
  state.next_oriented_at = now + 5.5 + (1.0 - profile.creativity) * 4.0 +
                           static_cast<double>(((observer.player_id % 3) + 3) % 3) * 0.6;
  // The team timer keeps teammates from launching at nearly the same moment, whichever of them
  // made this choice.
  team_oriented_ready_at_[observer.team] = now + _TEAM_ORIENTED_SPACING_SECONDS;
  return best;
}

// Estimates the fall during flight as half gravity times time squared and returns it as a
// negative, meaning upward, offset. A distance of 60 at speed 30 gives 2 seconds of flight. The
// lift stops at 9 for sticking and bouncing projectiles and at 6 for others; an unknown tool or
// speed gives 0.
double SimpleBotBrain::_projectile_aim_offset(int tool, double distance) {
  const std::optional<ExplosiveFacts> spec = explosive_facts(tool);
  const std::optional<double> speed = launch_speed(tool);
  if (!spec || !speed || !(*speed > 0.0)) return 0.0;
  const double flight = std::max(0.0, distance) / *speed;
  const double drop = 0.5 * BASE_GRAVITY * std::max(0.0, spec->gravity) * flight * flight;
  const double cap = spec->behavior == "stick" || spec->behavior == "bounce" ? 9.0 : 6.0;
  return -std::min(cap, drop);
}

// Projects each living teammate's eye onto the line to the target and refuses when one is within
// 2.25 blocks of it. On a lane of 20 blocks, a mate 10 ahead and 2 aside blocks it (4 is below
// 5.0625), while one 2.5 aside does not (6.25).
bool SimpleBotBrain::_friendly_launch_lane_clear(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                 const Vector3& target) const {
  const Vector3 lane{target.x - observer.eye.x, target.y - observer.eye.y, target.z - observer.eye.z};
  const double length_squared = lane.x * lane.x + lane.y * lane.y + lane.z * lane.z;
  if (!(length_squared > LANE_MIN_SQUARED)) return false;
  for (const PlayerSnapshot& mate : frame.players) {
    if (mate.team != observer.team || mate.player_id == observer.player_id || !mate.alive || !mate.spawned)
      continue;
    const Vector3 off{mate.eye.x - observer.eye.x, mate.eye.y - observer.eye.y, mate.eye.z - observer.eye.z};
    const double fraction = (off.x * lane.x + off.y * lane.y + off.z * lane.z) / length_squared;
    // Leaves out mates beside the shooter or at the target's end; the blast check deals with those
    // near the target.
    if (!(fraction > 0.03 && fraction < 0.97)) continue;
    const double px = off.x - lane.x * fraction;
    const double py = off.y - lane.y * fraction;
    const double pz = off.z - lane.z * fraction;
    if (px * px + py * py + pz * pz <= LANE_NEAR_SQUARED) return false;
  }
  return true;
}

// Compares the blast radius plus a margin with the distance to the bot, its teammates and live
// hazards. With radius 6 the bot must be more than 9 blocks away and each teammate more than 7.5.
// An unknown tool or a radius of zero is refused.
bool SimpleBotBrain::_explosive_target_safe(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                            const Vector3& position, int tool, bool ignore_observer) const {
  const std::optional<ExplosiveFacts> spec = explosive_facts(tool);
  if (!spec || !(spec->blast_radius > 0.0)) return false;
  const double radius = spec->blast_radius;
  if (!ignore_observer && brain_distance(observer.position, position) <= radius + 3.0) return false;
  for (const PlayerSnapshot& mate : frame.players) {
    if (mate.team != observer.team || mate.player_id == observer.player_id || !mate.alive || !mate.spawned)
      continue;
    if (brain_distance(mate.position, position) <= radius + 1.5) return false;
  }
  for (const EntitySnapshot& entity : frame.entities) {
    if (!entity.alive || !entity.hazardous) continue;
    // Adds both radii, so that the two blasts stay at least a block apart.
    if (brain_distance(entity.position, position) <= radius + entity.blast_radius + 1.0) return false;
  }
  return true;
}

// Starts a short jetpack flight in a fight, either onto higher ground or to one side. It needs 9
// blocks of distance to the enemy, and either a hit within the last second or a whim that is low
// enough.
std::optional<BotIntent> SimpleBotBrain::_combat_jetpack_hop(const PerceptionFrame& frame,
                                                             const PlayerSnapshot& observer,
                                                             const PlayerSnapshot& target, _BotState& state,
                                                             const BotProfile& profile, double now) {
  if (now < state.next_combat_hop_at || now < state.next_flight_at) return std::nullopt;
  const AffordanceSet abilities = _movement_abilities(observer);
  if (!abilities.has(MovementAffordance::JETPACK)) return std::nullopt;
  if (brain_distance(observer.position, target.position) < HOP_MIN_DISTANCE) return std::nullopt;
  const double hit_age = now - observer.last_damage_at;
  const bool pressured = hit_age >= 0.0 && hit_age <= HOP_PRESSURE_SECONDS;
  const bool climbs = abilities.has(MovementAffordance::JETPACK_CLIMB);
  // The whim depends on player, life and time slot, so repeated calls within one slot get the same
  // answer instead of a new roll.
  const double whim = mix(observer.player_id, observer.life_id,
                          static_cast<std::int64_t>(std::floor(now / HOP_WHIM_BUCKET)));
  // Creativity 0.4 with the climb ability gives 0.1 + 0.1 + 0.15 = 0.35.
  const double eagerness = 0.1 + 0.25 * profile.creativity + (climbs ? 0.15 : 0.0);
  if (!pressured && whim > eagerness) return std::nullopt;
  // Set before the searches, so a failed attempt rests for 2.5 seconds too. A hop that is found
  // replaces it with a longer wait.
  state.next_combat_hop_at = now + 2.5;

  if (climbs) {
    if (const std::optional<Vector3> perch = _high_ground_perch(observer, target)) {
      ++state.engagement.relocations;
      state.next_combat_hop_at = now + 10.0 + 6.0 * profile.caution;
      return _combat_flight(frame, observer, target, state, *perch, now);
    }
  }
  const std::optional<Vector3> heading = relocation_heading(*world_, observer, target, profile, state.engagement);
  if (!heading) return std::nullopt;
  ++state.engagement.relocations;
  // The apex lies 3 blocks above the bot. Sight from eye to apex and from apex to landing stands
  // in for the curve of the flight.
  const Vector3 apex{observer.position.x, observer.position.y, observer.position.z - HOP_APEX_RISE};
  // Tries the longer hop first and falls back to the shorter one when the landing fails a test.
  for (const double reach : {7.0, 5.5}) {
    SurfaceQuery query = dry_surface(3);
    const std::optional<SurfaceNode> support =
        world_->surface(std::floor(observer.position.x + heading->x * reach),
                        std::floor(observer.position.y + heading->y * reach), observer.position.z, query);
    if (!support) continue;
    const Vector3 landing = support->position();
    if (!(std::fabs(landing.z - observer.position.z) <= 2.5)) continue;
    if (!world_->has_line_of_sight(observer.eye, apex) || !world_->has_line_of_sight(apex, landing)) continue;
    state.next_combat_hop_at = now + 9.0 + 6.0 * profile.caution;
    return _combat_flight(frame, observer, target, state, landing, now);
  }
  return std::nullopt;
}

// Fills the flight state as a single jetpack step and lets _flight_stage produce the first intent.
// The fields must be set before that call, which reads the flight from the bot state.
std::optional<BotIntent> SimpleBotBrain::_combat_flight(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer,
                                                        const PlayerSnapshot& target, _BotState& state,
                                                        const Vector3& landing, double now) {
  RouteStep step;
  step.waypoint = landing;
  step.affordance = MovementAffordance::JETPACK;
  state.flight_step = step;
  state.flight_source = observer.position;
  state.flight_started_at = now;
  state.flight_departed = false;
  state.flight_watch = target.eye;
  _set_goal(state, std::nullopt, observer.position, now);
  return _flight_stage(frame, observer, state, now);
}

// Looks at the four neighbouring columns for a surface 3 to 8 blocks higher with a view of the
// enemy, and returns the highest. On equal height the first one checked stays.
std::optional<Vector3> SimpleBotBrain::_high_ground_perch(const PlayerSnapshot& observer,
                                                          const PlayerSnapshot& target) const {
  if (!observer.grounded || observer.wade) return std::nullopt;
  const double support_z = round_half_even(observer.position.z + 2.25);
  // Converting a non-finite or out-of-range double to int is undefined behaviour, so such heights
  // are turned away first.
  if (!std::isfinite(support_z) || std::fabs(support_z) > 1e6) return std::nullopt;
  const int support = static_cast<int>(support_z);
  const int bx = static_cast<int>(std::floor(observer.position.x));
  const int by = static_cast<int>(std::floor(observer.position.y));
  const double eye_lift = observer.eye.z - observer.position.z;
  std::optional<Vector3> best;
  int best_rise = 0;
  constexpr std::array<std::pair<int, int>, 4> NEIGHBOURS = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
  for (const auto& [ox, oy] : NEIGHBOURS) {
    const std::optional<SurfaceNode> node =
        world_->surface(bx + ox, by + oy, observer.position.z, dry_surface(8));
    if (!node) continue;
    // Height grows downward: support 100 and a surface at 95 make a rise of 5.
    const int rise = support - node->z;
    if (rise < 3 || rise > 8) continue;
    const std::optional<bool> clear = world_->climb_column_is_clear(bx, by, support, node->z);
    if (!clear) return std::nullopt;  // the world cannot tell: no perch is looked for
    if (!*clear) continue;
    const Vector3 perch = node->position();
    // Carries the bot's present eye height over to the perch, so the sight test uses the view it
    // would have up there.
    const Vector3 perch_eye{perch.x, perch.y, perch.z + eye_lift};
    if (!world_->has_line_of_sight(perch_eye, target.eye)) continue;
    if (!best || rise > best_rise) {
      best = perch;
      best_rise = rise;
    }
  }
  return best;
}

// Allows one jump in answer to a fresh hit, when the ground ahead is flat and there is headroom.
// Comparing the damage time with last_hop_damage_at keeps one hit from causing several jumps.
bool SimpleBotBrain::_safe_tactical_hop(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                        _BotState& state, const MovementIntent& movement, double now) const {
  const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
  const double hit_age = now - observer.last_damage_at;
  if (!observer.grounded || observer.wade || movement.crouch || movement.affordance != MovementAffordance::WALK ||
      profile.aggression < 0.4 || now < state.next_hop_at || observer.reloading || observer.health > 75 ||
      !(observer.last_damage_at > state.last_hop_damage_at) || !(hit_age >= 0.0 && hit_age <= 0.8))
    return false;
  const double length = std::hypot(movement.direction.x, movement.direction.y);
  if (!(length >= 0.5)) return false;
  const double ux = movement.direction.x / length;
  const double uy = movement.direction.y / length;
  // Probes the bot's place and 1 to 4 blocks ahead. The surface may differ by at most 0.3 in
  // height from the bot's own level.
  for (int step = 0; step <= 4; ++step) {
    const double px = observer.position.x + ux * step;
    const double py = observer.position.y + uy * step;
    const std::optional<SurfaceNode> node =
        world_->surface(std::floor(px), std::floor(py), observer.position.z, dry_surface(1));
    if (!node || !(std::fabs(node->position().z - observer.position.z) <= 0.3)) return false;
    for (const double ox : {-0.45, 0.45}) {
      for (const double oy : {-0.45, 0.45}) {
        // Checks the body's four corners above the ground: for a surface at layer 100 these are
        // layers 98 down to 95 in number, rising in height.
        for (int layer = 2; layer <= 5; ++layer) {
          if (world_->solid_at(px + ox, py + oy, node->z - layer)) return false;
        }
      }
    }
  }
  state.last_hop_damage_at = observer.last_damage_at;
  // Caution 0.5 and player 1 give 3.5 + 1 + 0.37 = 4.87 seconds until the next jump.
  state.next_hop_at = now + 3.5 + 2.0 * profile.caution + std::fmod(observer.player_id * 0.37, 0.7);
  return true;
}

// Places a wall prefab 3 blocks from the bot in the given direction. It returns nothing unless the
// bot carries the tool, can pay for a suitable wall and finds free ground; the long cooldown
// starts only once a spot has passed.
std::optional<BotIntent> SimpleBotBrain::_prefab_cover_intent(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer, _BotState& state,
                                                              const Vector3& towards, double now) const {
  if (now < state.next_cover_at || !observer.grounded || observer.wade || is_zombie_class(observer.class_id))
    return std::nullopt;
  if (std::find(observer.loadout.begin(), observer.loadout.end(), PREFAB_TOOL) == observer.loadout.end())
    return std::nullopt;
  std::vector<std::string_view> candidates;
  for (const std::string& name : observer.prefabs) {
    if (name.find("wall") == std::string::npos || !bot_prefab_is_suitable(name, "cover")) continue;
    const int count = bot_prefab_block_count(name);
    // A negative block count is treated as 9999, so a prefab of unknown size is normally too
    // expensive.
    if ((count < 0 ? 9999 : count) > observer.blocks) continue;
    candidates.push_back(name);
  }
  if (candidates.empty()) return std::nullopt;
  // Sorting makes the later pick by player id independent of the order in which the prefabs are
  // listed.
  std::sort(candidates.begin(), candidates.end());

  Vector3 direction = brain_planar_heading(observer.position, towards);
  // Almost on top of the point there is no useful heading, so the player id supplies a fixed one.
  if (std::hypot(direction.x, direction.y) < 0.1) {
    const double angle = std::fmod(observer.player_id * 2.39996, 2.0 * std::numbers::pi);
    direction = {std::cos(angle), std::sin(angle), 0.0};
  }
  const Vector3 point{observer.position.x + direction.x * PREFAB_REACH,
                      observer.position.y + direction.y * PREFAB_REACH, observer.position.z};
  const auto ground = [&](double x, double y, double within) {
    const std::optional<SurfaceNode> node = world_->surface(std::floor(x), std::floor(y), point.z, dry_surface(1));
    return node && (within <= 0.0 || std::fabs(node->position().z - point.z) <= within);
  };
  // The middle needs ground within half a block of the bot's level; the two ends only need some
  // dry surface in the search span.
  if (!ground(point.x, point.y, 0.5)) return std::nullopt;
  for (const double side : {1.0, -1.0}) {
    // Steps at right angles to the heading: facing along +x, the ends lie 3 blocks away in +y and
    // -y.
    if (!ground(point.x - direction.y * PREFAB_REACH * side, point.y + direction.x * PREFAB_REACH * side, 0.0))
      return std::nullopt;
  }
  for (const PlayerSnapshot& other : frame.players) {
    if (other.player_id == observer.player_id || !other.alive) continue;
    if (brain_distance(other.position, point) < 3.0) return std::nullopt;
  }
  for (const ObjectiveSnapshot& objective : frame.objectives) {
    // Keeps walls off objectives; the team anchor is exempt, so building near it stays possible.
    if (objective.kind != "team_anchor" && brain_distance(objective.position, point) < 4.0) return std::nullopt;
  }

  // The double remainder gives a valid index for negative ids too: with 3 candidates, player 7
  // takes index 1 and player -1 takes index 2.
  const std::string_view name =
      candidates[static_cast<std::size_t>(((observer.player_id % static_cast<std::int64_t>(candidates.size())) +
                                           static_cast<std::int64_t>(candidates.size())) %
                                          static_cast<std::int64_t>(candidates.size()))];
  // Between 18 and 26 seconds depending on the id, so teammates do not all become ready together;
  // player 3 waits 24.
  state.next_cover_at = now + 18.0 + static_cast<double>(((observer.player_id % 5) + 5) % 5) * 2.0;
  IntentParts parts;
  parts.movement.crouch = true;
  LookIntent look;
  look.target = point;
  parts.look = look;
  parts.tool_id = PREFAB_TOOL;
  parts.action.kind = BotActionKind::PLACE_PREFAB;
  parts.action.tool_id = PREFAB_TOOL;
  parts.action.position = point;
  parts.action.argument = std::string(name);
  parts.action.yaw = std::atan2(direction.y, direction.x);
  parts.priority = BotIntentPriority::TRAVERSAL;
  parts.debug_role = "fortify_prefab_cover";
  return _intent(frame, std::move(parts));
}

}  // namespace tf::bots
