/*
 * Turns a perception frame into at most one intent for the bot that observes it. Stages run in a
 * fixed order and the first that yields an intent ends the decision: flight, water, explosive
 * escape, reload in cover, running skills, team orders, combat, mode work, then travel to a goal.
 * What a bot remembers between frames sits in one state per player id and generation, which the
 * stages share and change; it is renewed before anything reads it. Intents built here go through
 * _intent for ids and times, and decide may add a reload at the very end.
 */
#include "bots/brain/simple_bot_brain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/pyfmt.h"
#include "bots/brain/brain_geometry.h"
#include "bots/brain/weapon_choice.h"
#include "bots/nav/path_following.h"
#include "gamedata/weapons.h"

namespace tf::bots {

namespace {

// Slack for rounding, so that a frame stamped a hair before the due time still counts as due.
constexpr double BRAIN_PACE_EPSILON = 1e-9;
// How long a drop-off guard may go without getting more than one block nearer before it gives up
// for a while.
constexpr double GUARD_PROGRESS_SECONDS = 10.0;
// A drop-off that moves no further than this is still the same target, so small shifts do not
// restart the progress clock.
constexpr double GUARD_RETARGET_DISTANCE = 8.0;
constexpr double GUARD_RETRY_SECONDS = 35.0;
// A skill directive further away than this on the plane is not started; the decision goes on to
// goal travel, which can bring the bot nearer.
constexpr double SKILL_DIRECTIVE_REACH = 14.0;
// Water memory outlives a landing by this long, so a bot that slips back in resumes its search
// instead of starting afresh.
constexpr double WATER_DRY_CLEAR_SECONDS = 2.0;
constexpr double WATER_LANDING_SECONDS = 1.2;
constexpr double WATER_LANDING_REACH = 1.75;
constexpr double WATER_JUMP_SAME_WAY = 0.9;  // cosine: headings within about 25 degrees
// Share of the clip at or below which a calm bot reloads.
constexpr double RELOAD_CLIP_SHARE = 0.4;
constexpr double RELOAD_CALM_SECONDS = 1.5;
constexpr double TRAVEL_GAZE_MIN_DISTANCE = 3.0;
constexpr double TRAVEL_GAZE_MEMORY = 1.5;

}  // namespace

std::string_view traversal_style_value(_TraversalStyle style) {
  switch (style) {
    case _TraversalStyle::DRY:
      return "dry";
    case _TraversalStyle::SWIM:
      return "swim";
    case _TraversalStyle::BRIDGE:
      return "bridge";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return "dry";
}

// Fixed middling values for a frame that carries no profile. Only the name depends on the player:
// id 12 gives "Bot12".
BotProfile _fallback_profile(std::int64_t player_id) {
  BotProfile profile;
  profile.name = "Bot" + std::to_string(player_id);
  profile.difficulty = "normal";
  profile.skill = 0.55;
  profile.aggression = 0.55;
  profile.caution = 0.5;
  profile.teamwork = 0.55;
  profile.creativity = 0.5;
  profile.reaction_time = 0.32;
  profile.tracking_delay = 0.12;
  profile.turn_speed = 3.8;
  profile.turn_acceleration = 13.0;
  profile.recoil_control = 0.6;
  profile.burst_discipline = 0.6;
  profile.preferred_range = 24.0;
  profile.aim_noise = 0.055;
  return profile;
}

// Both id and generation must match, so a reused id does not pass for the observer. The pointer
// leads into the frame's own list and must not outlive it; null means the observer is not listed.
const PlayerSnapshot* frame_observer(const PerceptionFrame& frame) {
  for (const PlayerSnapshot& player : frame.players) {
    if (player.player_id == frame.observer_id && player.generation == frame.observer_generation)
      return &player;
  }
  return nullptr;
}

// World and clock are kept by address and must outlive the brain. A rate that is not finite or is
// below 1 counts as 1 decision a second: 5 gives an interval of 0.2 s, 0.25 gives 1 s.
SimpleBotBrain::SimpleBotBrain(BrainWorld& world, double decision_hz, const Clock& clock)
    : world_(&world),
      skills(world, &clock),
      clock_(&clock),
      decision_interval_(1.0 / std::max(1.0, std::isfinite(decision_hz) ? decision_hz : 1.0)) {
  _seat_cooperative();
}

// Wraps the voxel world in an adapter that the brain owns. The pointer and the skills are built
// from that adapter, and members initialise in declaration order, so owned_world_ has to be
// declared ahead of both.
SimpleBotBrain::SimpleBotBrain(SimpleVoxelWorld& world, double decision_hz, const Clock& clock)
    : owned_world_(std::make_unique<CollisionBrainWorld>(world)),
      world_(owned_world_.get()),
      skills(*owned_world_, &clock),
      clock_(&clock),
      decision_interval_(1.0 / std::max(1.0, std::isfinite(decision_hz) ? decision_hz : 1.0)) {
  _seat_cooperative();
}

SimpleBotBrain::~SimpleBotBrain() = default;

// Does nothing when the epoch is unchanged, so repeated calls cost no memory of the bots. On a new
// epoch every state goes, and references into states_ die with it.
void SimpleBotBrain::reset_for_map(std::int64_t map_epoch) {
  if (map_epoch == map_epoch_) return;
  map_epoch_ = map_epoch;
  states_.clear();
  team_oriented_ready_at_.clear();
  if (cooperative) cooperative->reset();
  mode_policy.reset();
  skills.reset();
}

// Drops one bot life from each part that remembers it; the other bots keep their state.
void SimpleBotBrain::reset_bot(std::int64_t player_id, std::int64_t generation) {
  states_.erase({player_id, generation});
  if (cooperative) cooperative->forget(player_id, generation);
  mode_policy.forget(player_id, generation);
  skills.forget(player_id, generation);
}

// Null when the bot has no state yet. The pointer must not be used after the entry is erased,
// which pruning and both resets do.
const _BotState* SimpleBotBrain::state_of(std::int64_t player_id, std::int64_t generation) const {
  const auto found = states_.find({player_id, generation});
  return found == states_.end() ? nullptr : &found->second;
}

_BotState* SimpleBotBrain::state_of(std::int64_t player_id, std::int64_t generation) {
  const auto found = states_.find({player_id, generation});
  return found == states_.end() ? nullptr : &found->second;
}

// The reload is considered last, so it can only fill an action slot that the chosen stage left
// empty.
std::optional<BotIntent> SimpleBotBrain::decide(const PerceptionFrame& frame) {
  return _with_reload(frame, _decide(frame));
}

std::optional<BotIntent> SimpleBotBrain::_decide(const PerceptionFrame& frame) {
  const PlayerSnapshot* found = frame_observer(frame);
  if (found == nullptr || !found->alive || !found->spawned) return std::nullopt;
  const PlayerSnapshot& observer = *found;
  const double now = frame.created_at;
  // Has to come before _renew_state: the reset clears states_, which would leave the reference
  // taken below dangling.
  if (frame.map_epoch != map_epoch_) reset_for_map(frame.map_epoch);
  _BotState& state = _renew_state(frame, observer);
  // Between due times the bot gives no new intent. The stages below therefore run at the decision
  // rate, not at the frame rate.
  if (!_pace(state, now)) return std::nullopt;

  // The bot's own key is passed along so that pruning cannot erase the entry `state` refers to.
  _prune_states(frame, {observer.player_id, observer.generation});
  _prune_blocked_edges(state, now);
  const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
  // Stays null without a profile, so the skill driver can tell a missing profile from the fallback
  // one.
  const BotProfile* frame_profile = frame.profile ? &*frame.profile : nullptr;

  BrainStageProfile* const timed = stage_profile;
  // A flight in progress is asked before the water test and everything else; if it yields nothing
  // the decision carries on as usual.
  if (state.flight_step) {
    if (auto intent = timed_stage(timed, BrainStage::ROUTES,
                                  [&] { return _flight_stage(frame, observer, state, now); }))
      return intent;
  }
  _water_commitment(observer, state, now);
  // Once committed to water the answer is final, even when it is empty: a swimming bot never
  // reaches the combat or goal stages below.
  if (state.water_committed)
    return _paced_water_jump(state, timed_stage(timed, BrainStage::WATER, [&] {
                               return _water_mode(frame, observer, state, profile, now);
                             }), now);
  _dry_again(observer, state, now);

  if (auto intent = timed_stage(timed, BrainStage::COMBAT,
                                [&] { return _explosive_escape(frame, observer, state, now); }))
    return intent;
  // Must precede the target choice, which takes the mode decision into account.
  std::optional<ModeBotDecision> decision =
      timed_stage(timed, BrainStage::CHOICE, [&] { return _mode_decision(frame, observer, state, now); });
  const PlayerSnapshot* target = timed_stage(
      timed, BrainStage::CHOICE, [&] { return _visible_target(frame, observer, state, decision); });
  // Reloading in cover is tried only while no target is chosen; with one, the fight decides.
  if (target == nullptr) {
    if (auto intent = timed_stage(timed, BrainStage::COMBAT,
                                  [&] { return _cover_reload(frame, observer, state, now); }))
      return intent;
  }
  // A climb out of the water goes on to its end before the bot fights: the
  // first block of it lands the body on a step in the river, dry to the water
  // test, and a fight from there stalls the climb until it times out and the
  // bot drops back into the water.
  const LocomotionSkill* climbing = skills.running(observer);
  // Without a target, any active skill goes on. With one, only the climb out of water does, and
  // other skills give way to the fight.
  if ((target == nullptr || (climbing != nullptr && climbing->purpose == LocomotionSkillDriver::CLIMB_OUT)) &&
      skills.active(observer)) {
    if (auto intent = timed_stage(timed, BrainStage::SKILLS,
                                  [&] { return _continue_skill(frame, observer, state, now); }))
      return intent;
  }
  // Team orders come before combat and are handed the target, which may be null. Cooperative
  // frames also skip the medic and deployable stages further down.
  const bool cooperative_frame = frame.behavior_version == "cooperative";
  if (cooperative_frame) {
    if (auto intent = timed_stage(timed, BrainStage::CONSTRUCTION,
                                  [&] { return _team_order(frame, observer, target, decision, now); }))
      return intent;
  }
  // Ends the decision for a bot with a target, so everything below may assume there is none.
  if (target != nullptr)
    return timed_stage(timed, BrainStage::COMBAT,
                       [&] { return _combat_intent(frame, observer, state, *target, decision, now); });

  // Empty when there is no mode decision. A match with one of the named directives below therefore
  // also proves that `decision` holds a value and may be dereferenced.
  const std::string directive = decision ? decision->directive : std::string();
  if (directive == "mine") {
    if (auto intent = timed_stage(timed, BrainStage::CONSTRUCTION,
                                  [&] { return _mining_directive(frame, observer, state, *decision, now); }))
      return intent;
  }
  if (directive == "demolish" || directive == "repair" || directive == "siege") {
    if (auto intent = timed_stage(timed, BrainStage::CONSTRUCTION,
                                  [&] { return _block_work_intent(frame, observer, state, *decision, now); }))
      return intent;
  }
  // Medic support gives way to an urgent objective unless the posture is to defend or escort: at
  // priority 0.95 a defender may still support, while a bot in another posture goes on to the
  // objective.
  if (!cooperative_frame &&
      (!decision || decision->objective_priority < 0.9 || decision->posture == ModeBotPosture::DEFEND ||
       decision->posture == ModeBotPosture::ESCORT)) {
    if (auto intent = _medic_support_intent(frame, observer, state, now)) return intent;
  }
  // The limit is lower than for medic support. At priority 0.87 a bot may support as a medic but
  // places deployables only under "fortify".
  if (!cooperative_frame && (!decision || directive == "fortify" || decision->objective_priority < 0.85)) {
    if (auto intent = timed_stage(timed, BrainStage::CONSTRUCTION,
                                  [&] { return _deployable_intent(frame, observer, state, decision, now); }))
      return intent;
  }
  if (decision && is_skill_directive(directive) &&
      path::planar_distance(observer.position, decision->position) <= SKILL_DIRECTIVE_REACH) {
    if (auto intent = timed_stage(timed, BrainStage::SKILLS, [&] {
          return _skill_directive(frame, observer, state, frame_profile, *decision, now);
        }))
      return intent;
  }

  // Last resort: no earlier stage had an answer, so the bot picks somewhere to go.
  std::optional<_Goal> goal = timed_stage(
      timed, BrainStage::CHOICE, [&] { return _select_goal(frame, observer, state, decision, now); });
  if (!goal) {
    // Clears the old goal so that it does not linger in the state. The idle intent that follows
    // still names the weapon to hold.
    _set_goal(state, std::nullopt, observer.position, now);
    IntentParts idle;
    idle.tool_id = _weapon_tool(observer);
    idle.debug_role = "idle_no_goal";
    return _intent(frame, std::move(idle));
  }
  return timed_stage(timed, BrainStage::ROUTES,
                     [&] { return _travel_intent(frame, observer, state, *goal, now); });
}

// Returns the bot's state, replaced by a blank one when the map, mode or life changed, or when the
// bot took up or lost a carried entity or its ability to shoot. Goal, route and clocks were chosen
// for the earlier situation, so all of them go together.
_BotState& SimpleBotBrain::_renew_state(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  const Key key{observer.player_id, observer.generation};
  auto found = states_.find(key);
  const bool stale = found == states_.end() || found->second.map_epoch != frame.map_epoch ||
                     found->second.mode_epoch != frame.mode_epoch ||
                     found->second.life_id != observer.life_id ||
                     found->second.carried_entity_id != observer.carried_entity_id ||
                     found->second.can_shoot != observer.can_shoot;
  if (!stale) return found->second;
  _BotState fresh;
  fresh.map_epoch = frame.map_epoch;
  fresh.mode_epoch = frame.mode_epoch;
  fresh.life_id = observer.life_id;
  fresh.carried_entity_id = observer.carried_entity_id;
  fresh.can_shoot = observer.can_shoot;
  return states_.insert_or_assign(key, std::move(fresh)).first->second;
}

// The next due time counts from now, not from the missed due time, so a late frame causes no burst
// to catch up. With an interval of 0.2 s and a decision due at 10.0, a frame at 10.07 sets the
// next one to 10.27.
bool SimpleBotBrain::_pace(_BotState& state, double now) const {
  if (now + BRAIN_PACE_EPSILON < state.next_decision_at) return false;
  state.next_decision_at = now + decision_interval_;
  return true;
}

// Erases states of other bots that are dead, on another life or long undecided, then enforces the
// cap on their number. The current bot's entry is spared in both passes because the caller holds a
// reference to it.
void SimpleBotBrain::_prune_states(const PerceptionFrame& frame, const Key& current) {
  std::map<Key, const PlayerSnapshot*> listed;
  for (const PlayerSnapshot& player : frame.players)
    listed.emplace(Key{player.player_id, player.generation}, &player);
  const double now = frame.created_at;
  for (auto it = states_.begin(); it != states_.end();) {
    const auto player = listed.find(it->first);
    // Only a listed player can be judged gone. One missing from this frame may merely be unseen by
    // the observer, so its state stays until it goes stale.
    const bool gone =
        player != listed.end() && (!player->second->alive || player->second->life_id != it->second.life_id);
    const bool stale = it->second.next_decision_at < now - _STATE_STALE_SECONDS;
    if (it->first != current && (gone || stale)) {
      // Runs before the erase, as the key is read through the iterator.
      mode_policy.forget(it->first.first, it->first.second);
      it = states_.erase(it);
    } else {
      ++it;
    }
  }
  // Over the cap, the entry with the earliest due time goes first, that is, the bot that has
  // decided least recently.
  while (states_.size() > _MAX_BOT_STATES) {
    auto oldest = states_.end();
    for (auto it = states_.begin(); it != states_.end(); ++it) {
      if (it->first == current) continue;
      if (oldest == states_.end() || it->second.next_decision_at < oldest->second.next_decision_at)
        oldest = it;
    }
    // Only the current bot is left to evict, so the loop must stop here; erasing end() would be
    // undefined.
    if (oldest == states_.end()) break;
    states_.erase(oldest);
  }
}

// Entering and leaving use different tests. Contact commits the bot at once, but only a landing on
// a dry surface releases it, so a hop above the surface does not flip it back to dry-land
// behaviour. Landing also drops the dry detour and its failure count, which belong to the ground
// before the swim.
void SimpleBotBrain::_water_commitment(const PlayerSnapshot& observer, _BotState& state, double now) const {
  if (_water_contact(observer)) {
    state.water_committed = true;
    state.water_dry_since.reset();
  } else if (state.water_committed && _landed_on_dry_surface(observer)) {
    state.water_committed = false;
    state.water_dry_since = now;
    state.dry_detour_goal.reset();
    state.dry_detour_until = 0.0;
    state.dry_route_failures = 0;
  }
}

// Picks the swimmer's move in order: running skill, bank jump under way, new water skill, route to
// the goal, then a single water step. The first part only updates clocks and flags. Once
// water_recovery is set, the goal route is skipped and the bot just looks for a way out.
std::optional<BotIntent> SimpleBotBrain::_water_mode(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer, _BotState& state,
                                                     const BotProfile& profile, double now) {
  (void)profile;
  const BotProfile* frame_profile = frame.profile ? &*frame.profile : nullptr;
  bool force_block_edge = false;
  // The block being dug is gone, so the breach is open. Restarting the escape clock gives the bot
  // the full time to swim through before it counts as stuck.
  if (state.water_breach_target) {
    const VoxelCoordinate& cell = *state.water_breach_target;
    if (!world_->solid(cell.x, cell.y, cell.z)) {
      state.water_breach_target.reset();
      state.water_escape_at = now;
    }
  }
  // This role's goal is not pursued by a swimmer: recovery sends it ashore first.
  if (state.goal && state.goal->role == "tdm_squad_support") state.water_recovery = true;
  // Keeps the navigation clock at the present, so time spent swimming does not count as a lack of
  // progress on the route.
  state.navigation_progress_position.reset();
  state.navigation_progress_at = now;

  // Stuck test: the anchor moves only when the bot gets the full progress distance away from it,
  // so circling on the spot does not count. When the time runs out the route is dropped and
  // recovery begins.
  if (!state.water_escape_position ||
      path::planar_distance(*state.water_escape_position, observer.position) >=
          _WATER_ESCAPE_PROGRESS_DISTANCE) {
    state.water_escape_position = observer.position;
    state.water_escape_at = now;
  } else if (now - state.water_escape_at >= _WATER_ESCAPE_PROGRESS_SECONDS) {
    state.water_escape_position = observer.position;
    state.water_escape_at = now;
    state.water_recovery = true;
    _clear_route(state, now);
    // Also lifts the hold on the bank jump below; otherwise a bot stuck at a bank would keep
    // trying the same landing.
    force_block_edge = true;
  }

  if (skills.active(observer)) {
    if (auto intent = _continue_skill(frame, observer, state, now)) return intent;
  }
  // A swimmer steps onto a bank from its rest on the sea bed, below the
  // landing: a jump rises above the lip only for the best jumpers. The bank
  // jump is held while the body is near its landing and the step's clock
  // runs, however high the body is, so that a climb planned elsewhere does
  // not take the bot away from a bank it is about to step onto.
  if (state.water_landing_step && !force_block_edge && now - state.water_progress_at < WATER_LANDING_SECONDS &&
      path::planar_distance(observer.position, state.water_landing_step->waypoint) <= WATER_LANDING_REACH) {
    // A copy, because the call also receives the state that holds the step and may change it.
    const RouteStep landing = *state.water_landing_step;
    return _water_intent(frame, observer, state, landing, now, false);
  }
  const NavEdgeSet excluded = _water_exclusions(state, now);
  // An excluded edge that starts at water level means a swim has already failed there, which is
  // reason enough to leave the goal route for recovery.
  const bool water_edge_blocked = std::any_of(excluded.begin(), excluded.end(),
                                              [](const NavEdge& edge) { return edge.first.z == WATER_SUPPORT_Z; });
  // Near enough in the water counts as reached, even for a goal with a smaller arrival radius.
  // There is nothing more to swim for, so the bot turns to getting out.
  if (state.goal && path::planar_distance(observer.position, state.goal->position) <=
                        std::max(_WATER_GOAL_RELEASE_RADIUS, state.goal->arrival_radius)) {
    state.water_goal_reached = true;
    state.water_recovery = true;
  } else if (water_edge_blocked) {
    state.water_recovery = true;
  }

  const std::optional<Vector3> goal_position =
      state.goal ? std::optional<Vector3>(state.goal->position) : std::nullopt;
  const double swim_seconds = swim_seconds_to_shore(*world_, observer, goal_position);
  // Comes after the flags above are settled, since the choice of a water skill takes recovery into
  // account.
  if (auto command = skills.consider_water(observer, frame_profile, now, goal_position, swim_seconds,
                                           state.water_recovery)) {
    if (auto intent = _skill_result(frame, observer, state, command, now)) return intent;
  }
  if (state.goal && !state.water_recovery) {
    // Copied because _navigation_intent may change state.goal while it still reads the goal it was
    // given.
    const _Goal goal = *state.goal;
    const std::optional<BotIntent> routed = _navigation_intent(frame, observer, state, goal, now, true);
    // A route answer that neither acts nor moves would leave the bot floating in place. It counts
    // as a failure and switches to recovery.
    if (routed && (routed->action.kind != BotActionKind::NONE ||
                   std::hypot(routed->movement.direction.x, routed->movement.direction.y) > 1e-6))
      return routed;
    state.water_recovery = true;
  }
  const bool steer_to_goal = state.goal && !state.water_goal_reached && !state.water_recovery;
  const std::optional<RouteStep> step =
      world_->water_step(observer.position, steer_to_goal ? goal_position : std::nullopt, excluded);
  return _water_intent(frame, observer, state, step, now, force_block_edge);
}

std::optional<BotIntent> SimpleBotBrain::_paced_water_jump(_BotState& state, std::optional<BotIntent> intent,
                                                           double now) const {
  if (!intent) return intent;
  const MovementIntent& movement = intent->movement;
  const bool jumps = movement.jump || movement.affordance == MovementAffordance::JUMP;
  if (!jumps || intent->action.kind != BotActionKind::NONE) {
    // Forgets the last jump, so the next one is let through at once: the time since minus infinity
    // is never below the repeat limit.
    state.water_jump_at = -BRAIN_INF;
    return intent;
  }
  // The director's motor presses jump once for every new intent that asks
  // for one. Renewed at every decision, an exit jump keeps the key down
  // through each landing on the sea bed, and the body never gets the moment
  // at rest in which it steps up onto the bank; the jump asked for a moment
  // ago is still alive and pushes the same way without a new press.
  const Vector3 heading = _normalized_xy(movement.direction.x, movement.direction.y);
  const double since = now - state.water_jump_at;
  // A jump is held back only if it is recent and heads the same way; a turn of more than about 25
  // degrees passes. Returning nothing leaves the earlier intent in force.
  if (since >= 0.0 && since < _WATER_JUMP_REPEAT_SECONDS &&
      heading.x * state.water_jump_heading.x + heading.y * state.water_jump_heading.y >= WATER_JUMP_SAME_WAY)
    return std::nullopt;
  // Recorded only for a jump that is sent, not for one held back. The wait therefore runs from the
  // last real press, and a steady exit jump is renewed once per period instead of being put off
  // for ever.
  state.water_jump_at = now;
  state.water_jump_heading = heading;
  return intent;
}

// Called on each dry decision. Water memory is wiped when no landing time is set or when the
// landing is two seconds old; in between it is kept in case the bot falls back in. The skill
// driver is told in either case.
void SimpleBotBrain::_dry_again(const PlayerSnapshot& observer, _BotState& state, double now) {
  if (!state.water_dry_since || now - *state.water_dry_since >= WATER_DRY_CLEAR_SECONDS) {
    state.water_step_key.reset();
    state.water_landing_step.reset();
    state.water_breach_target.reset();
    state.water_best_distance = BRAIN_INF;
    // Clocks go to the present and not to zero, or the next swim would begin with its time already
    // used up.
    state.water_progress_at = now;
    state.water_recovery = false;
    state.water_goal_reached = false;
    state.water_escape_position.reset();
    state.water_escape_at = now;
    state.water_search_heading.reset();
    state.water_search_until = 0.0;
    state.water_search_origin.reset();
    state.water_dry_since.reset();
    state.water_jump_at = -BRAIN_INF;
  }
  skills.left_water(observer, now);
}

std::optional<ModeBotDecision> SimpleBotBrain::_mode_decision(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer,
                                                              _BotState& state, double now) {
  // The mode's choice passes through the guard watch, which may swap it for mining.
  return _dropoff_guard(observer, state, mode_policy.decide(frame, observer), now);
}

// Watches whether a bot sent to guard the drop-off gets there. After ten seconds without real
// progress outside the arrival radius, it mines where it stands for a while and then tries again.
// Another role clears the target but not the retry time, so a bot given the guard role back too
// early still mines.
std::optional<ModeBotDecision> SimpleBotBrain::_dropoff_guard(const PlayerSnapshot& observer,
                                                              _BotState& state,
                                                              std::optional<ModeBotDecision> decision,
                                                              double now) {
  if (!decision || decision->role != "diamond_guard_dropoff") {
    state.guard_target.reset();
    return decision;
  }
  if (now >= state.guard_retry_at) {
    const double distance = brain_distance(observer.position, decision->position);
    // A first target, or one that has moved too far, starts a fresh watch from the present
    // distance.
    if (!state.guard_target ||
        brain_distance(*state.guard_target, decision->position) > GUARD_RETARGET_DISTANCE) {
      state.guard_target = decision->position;
      state.guard_best_distance = distance;
      state.guard_progress_at = now;
    } else if (distance + 1.0 < state.guard_best_distance) {
      state.guard_best_distance = distance;
      state.guard_progress_at = now;
    }
    if (state.guard_target && now - state.guard_progress_at >= GUARD_PROGRESS_SECONDS &&
        distance > decision->arrival_radius) {
      // Spreads retries by player id so that stuck guards do not all return together. Id 9 adds 2
      // for 37 s in all; the double remainder keeps a negative id in range, -1 adding 6.
      state.guard_retry_at =
          now + GUARD_RETRY_SECONDS + static_cast<double>(((observer.player_id % 7) + 7) % 7);
      // With the target gone, the first decision after the wait starts a new watch instead of
      // failing at once on the old clock.
      state.guard_target.reset();
      _set_goal(state, std::nullopt, observer.position, now);
    }
  }
  // Also true in the very decision that gave up, so mining begins without a gap. The position
  // follows the bot, and fields not set here, such as the objective priority, keep the guard
  // decision's values.
  if (now < state.guard_retry_at) {
    ModeBotDecision mining = *decision;
    mining.position = observer.position;
    mining.role = "diamond_mine_blocks";
    mining.directive = "mine";
    mining.posture = ModeBotPosture::MINE;
    mining.arrival_radius = 0.5;
    return mining;
  }
  return decision;
}

// Builds a request from the mode's directive and gives it to the skill driver. An empty result, or
// a skill that ends at once, lets the decision fall through to goal travel.
std::optional<BotIntent> SimpleBotBrain::_skill_directive(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer, _BotState& state,
                                                          const BotProfile* profile,
                                                          const ModeBotDecision& decision, double now) {
  const SkillRequest request = SkillRequest::from_directive(decision.directive, decision.position, observer);
  return _skill_result(frame, observer, state, skills.request(observer, profile, request, now), now);
}

// Adds a reload to an otherwise idle intent. It leaves alone an intent that already acts, has
// survival priority or looks at something visible, since a reload would get in the way of each.
std::optional<BotIntent> SimpleBotBrain::_with_reload(const PerceptionFrame& frame,
                                                      std::optional<BotIntent> intent) const {
  if (!intent || intent->action.kind != BotActionKind::NONE ||
      static_cast<int>(intent->priority) >= static_cast<int>(BotIntentPriority::SURVIVAL) ||
      (intent->look && intent->look->visible))
    return intent;
  const PlayerSnapshot* observer = frame_observer(frame);
  if (observer == nullptr || observer->reloading) return intent;
  const std::int64_t tool = intent->tool_id;
  // The profile lookup takes an int, so a negative or oversized tool id must be turned away before
  // the cast.
  if (tool < 0 || tool > std::numeric_limits<int>::max()) return intent;
  const WeaponProfile* profile = find_hitscan_profile(static_cast<int>(tool));
  if (profile == nullptr) return intent;
  const auto [clip, reserve] = _weapon_wallet(*observer, static_cast<int>(tool));
  const int clip_size = profile->clip_size;
  // Rounded down: a clip of 30 reloads at 12 or fewer, a clip of 8 at 3, and a clip of 2 only when
  // empty.
  const int threshold = std::max(0, static_cast<int>(RELOAD_CLIP_SHARE * clip_size));
  // The test against clip_size matters for a weapon whose clip size is 0, where 0 rounds would
  // otherwise pass the threshold. The tool must already be in hand, and the last damage must lie
  // some way back.
  if (reserve > 0 && clip < clip_size && clip <= threshold && observer->tool == tool &&
      frame.created_at - observer->last_damage_at > RELOAD_CALM_SECONDS) {
    // Starts from a blank action so that no field of the old one is carried into the reload.
    intent->action = BotAction{};
    intent->action.kind = BotActionKind::RELOAD;
    intent->action.tool_id = tool;
  }
  return intent;
}

// Common assembly of an intent from its parts: adds frame ids, times, spacing and diagnostics.
BotIntent SimpleBotBrain::_intent(const PerceptionFrame& frame, IntentParts parts) const {
  const PlayerSnapshot* observer = frame_observer(frame);
  BotIntent intent = intent_answering(frame);
  // Lifetime runs from the moment of emission, so time spent deciding does not shorten it. Taking
  // the later of the two keeps the intent from being older than its frame.
  intent.created_at = std::max(clock_->monotonic(), frame.created_at);
  intent.expires_at = intent.created_at + _INTENT_TTL_SECONDS;
  // Must come before the action is moved out below, because spacing reads it to tell whether the
  // bot may be pushed off its spot.
  intent.movement = parts.crowd_adjust ? _crowd_adjusted_movement(frame, parts.movement, parts.action)
                                       : std::move(parts.movement);
  intent.look = std::move(parts.look);
  intent.tool_id = parts.tool_id;
  intent.action = std::move(parts.action);
  intent.priority = parts.priority;
  intent.secondary_fire = parts.secondary_fire;
  intent.zoom = parts.zoom;
  intent.debug_goal = parts.debug_goal;
  intent.debug_path = std::move(parts.debug_path);
  intent.debug_role = std::move(parts.debug_role);
  intent.life_id = observer != nullptr ? observer->life_id : -1;
  // The state may be absent, for instance when a skill is requested before the bot's first
  // decision; the diagnostics are then left as they were.
  if (const _BotState* state = state_of(frame.observer_id, frame.observer_generation))
    intent.debug_navigation = _navigation_diagnostics(*state, frame.created_at);
  return intent;
}

BotIntent SimpleBotBrain::_skill_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                        const SkillCommand& command, const std::optional<_Goal>& goal) const {
  IntentParts parts;
  parts.movement.direction = command.direction;
  parts.movement.jump = command.jump;
  parts.movement.crouch = command.crouch;
  parts.movement.sneak = command.sneak;
  parts.movement.sprint = command.sprint;
  parts.movement.affordance = command.affordance;
  if (command.look) {
    LookIntent look;
    look.target = *command.look;
    parts.look = look;
  }
  // A negative tool means the skill does not care, so the bot holds its usual weapon.
  parts.tool_id = command.tool_id >= 0 ? command.tool_id : _weapon_tool(observer);
  parts.action = command.action;
  // Survival priority for the "water_" roles also keeps _with_reload from adding a reload in the
  // middle of a swim or climb.
  parts.priority = brain_role_has_prefix(command.role, "water_") ? BotIntentPriority::SURVIVAL
                                                                 : BotIntentPriority::TRAVERSAL;
  parts.secondary_fire = command.secondary;
  if (goal) parts.debug_goal = goal->position;
  parts.debug_path = {observer.position};
  parts.debug_role = command.role;
  // A skill steers along an exact heading; bending it away from team-mates could make the bot miss
  // its jump or landing.
  parts.crowd_adjust = false;
  return _intent(frame, std::move(parts));
}

std::optional<BotIntent> SimpleBotBrain::_continue_skill(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& observer, _BotState& state,
                                                         double now) {
  const BotProfile* profile = frame.profile ? &*frame.profile : nullptr;
  return _skill_result(frame, observer, state, skills.step(observer, profile, now), now);
}

// Turns the driver's answer into an intent while the skill runs. Any other status means it has
// ended: the route planned before it no longer fits where the body is, so it is cleared, and the
// empty result lets later stages decide in the same frame.
std::optional<BotIntent> SimpleBotBrain::_skill_result(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer, _BotState& state,
                                                       const std::optional<SkillCommand>& command,
                                                       double now) {
  if (!command) return std::nullopt;
  if (command->status != "running") {
    _clear_route(state, now);
    state.escape_goal.reset();
    return std::nullopt;
  }
  return _skill_intent(frame, observer, *command, state.goal);
}

// Starts a skill on direct request, outside decide: neither the pace nor the order of stages
// applies, and no bot state is created. A skill that is not running after the request gives
// nothing.
std::optional<BotIntent> SimpleBotBrain::request_locomotion_skill(const PerceptionFrame& frame,
                                                                  const SkillRequest& request) {
  const PlayerSnapshot* observer = frame_observer(frame);
  if (observer == nullptr || !observer->alive) return std::nullopt;
  const BotProfile* profile = frame.profile ? &*frame.profile : nullptr;
  const std::optional<SkillCommand> command = skills.request(*observer, profile, request, frame.created_at);
  if (!command || command->status != "running") return std::nullopt;
  BotIntent intent = _skill_intent(frame, *observer, *command, std::nullopt);
  intent.debug_goal = request.target;
  return intent;
}

// Chooses where a travelling bot looks: a recent contact first, then a point ahead on the route,
// then the last such point for a short time. Points that are too near are passed over, since small
// steps would swing the view widely.
std::optional<Vector3> SimpleBotBrain::_travel_gaze(_BotState& state, const PlayerSnapshot& observer,
                                                    double now) const {
  if (state.contact_position) {
    // Recovers the time of the contact from its expiry. If contacts last 4 s and this one ends at
    // 20, it was seen at 16, and at 17.5 it is 1.5 s old. A negative age is rejected.
    const double seen_ago = now - (state.contact_until - _CONTACT_SECONDS);
    if (seen_ago >= 0.0 && seen_ago <= _CONTACT_GAZE_SECONDS &&
        path::planar_distance(observer.position, *state.contact_position) > TRAVEL_GAZE_MIN_DISTANCE)
      return state.contact_position;
  }
  // A negative index is raised to 0 first; converted directly to an unsigned type it would become
  // a huge one.
  if (std::optional<Vector3> ahead = path::gaze_waypoint(
          state.route, static_cast<std::size_t>(std::max(0, state.route_index)), observer.position)) {
    state.travel_gaze = ahead;
    state.travel_gaze_at = now;
    return ahead;
  }
  // Bridges short gaps in the route, such as a new plan, so the view does not drop and jump back.
  if (state.travel_gaze && now - state.travel_gaze_at <= TRAVEL_GAZE_MEMORY &&
      path::planar_distance(observer.position, *state.travel_gaze) > TRAVEL_GAZE_MIN_DISTANCE)
    return state.travel_gaze;
  return std::nullopt;
}

BehaviorMetrics behavior_metrics_snapshot(const SimpleBotBrain& brain) {
  return brain.cooperative ? brain.cooperative->metrics() : BehaviorMetrics{};
}

// Writes the metrics as a Python-style dictionary literal, with single quotes and the keys in a
// fixed order. Names and reasons are inserted as they stand, without escaping.
std::string format_behavior_metrics(const BehaviorMetrics& metrics) {
  if (!metrics.present) return "{}";
  // Renders pairs in the order given: a with 1 and b with 2 become {'a': 1, 'b': 2}, and an empty
  // list becomes {}.
  const auto counts = [](const std::vector<std::pair<std::string, std::int64_t>>& items) {
    std::string text = "{";
    for (std::size_t i = 0; i < items.size(); ++i)
      text += (i ? ", '" : "'") + items[i].first + "': " + std::to_string(items[i].second);
    return text + "}";
  };
  std::string events = "[";
  for (std::size_t i = 0; i < metrics.events.size(); ++i) {
    const TeamTaskEvent& event = metrics.events[i];
    // The explicit std::string is needed because two plain literals cannot be joined with +.
    events += std::string(i ? ", " : "") + "{'kind': '" + event.kind +
              "', 'task_id': " + std::to_string(event.task_id) + ", 'reason': '" + event.reason +
              "', 'at': " + py_float_repr(event.at) + "}";
  }
  events += "]";
  return "{'counters': " + counts(metrics.counters) + ", 'events': " + events +
         ", 'active_projects': " + std::to_string(metrics.active_projects) +
         ", 'project_kinds': " + counts(metrics.project_kinds) +
         ", 'active_lives': " + std::to_string(metrics.active_lives) + "}";
}

}  // namespace tf::bots
