/*
 * Turns a perception frame into at most one intent for the bot that observed it. decide first
 * brings shared and per-bot memory up to date, then picks a target, and only then lets the rate
 * limit decide whether decide_stages runs. A Decision carries the target, mode decision, contact,
 * objective and stimulus from stage to stage, and the first stage that answers ends the run. Bots
 * share the voxel world, the random generator and the list of team reports, while a bot's own
 * memory sits in states_ under its player id and generation. Map reset and pruning come before the
 * state is fetched, because both can erase entries that a reference would point into.
 */
#include "bots/legacy/bot_brain.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "bots/legacy/brain_decision.h"
#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_policies.h"
#include "bots/strategy/mode_policy_memory.h"

namespace tf::bots {

namespace {

// Slack for rounding in throttled: a frame that falls this little short of the due time still
// counts as due.
constexpr double TIME_EPSILON = 1e-9;
constexpr double TEAM_REPORT_SPACING = 1.0;
constexpr double TEAM_REPORT_DELAY_MIN = 0.4;
constexpr double TEAM_REPORT_DELAY_MAX = 1.0;
constexpr double INVESTIGATION_PRIORITY_LIMIT = 0.7;  // a decision this pressing leaves contacts and crates
constexpr double FORTIFY_STATION_RADIUS = 3.5;
constexpr double FORTIFY_STATION_REACH_XY = 2.5;
constexpr double FORTIFY_STATION_REACH_Z = 3.0;
// A planar direction no longer than this counts as "the path gave no way" and makes
// objective_branch try a local route.
constexpr double LOCAL_ROUTE_FALLBACK_LENGTH = 0.1;
constexpr double DEBUG_PATH_LENGTH = 4.0;
constexpr std::string_view ZOMBIE_HUNT_PREFIX = "zombie_hunt_";

// The limit itself counts, so a priority of exactly 0.7 is pressing. No decision at all is never
// pressing.
bool pressing(const std::optional<ModeBotDecision>& decision) {
  return decision && decision->objective_priority >= INVESTIGATION_PRIORITY_LIMIT;
}

bool zombie_hunt(const std::optional<ModeBotDecision>& decision) {
  return decision && decision->role.starts_with(ZOMBIE_HUNT_PREFIX);
}

// Matches the generation as well as the id, so a frame meant for an earlier holder of the same id
// yields null and no decision.
const PlayerSnapshot* legacy_observer(const PerceptionFrame& frame) {
  for (const PlayerSnapshot& player : frame.players)
    if (player.player_id == frame.observer_id && player.generation == frame.observer_generation)
      return &player;
  return nullptr;
}

}  // namespace

// A rate of 0 or less gives interval 0, which turns throttling off; rates between 0 and 1 are
// raised to 1. So 8 Hz gives 0.125 s and 0.5 Hz gives 1 s. The token count starts full and is
// initialised from path_rate_, which must therefore stay declared before path_tokens_. World and
// clock are held by pointer and must outlive the brain.
BotBrain::BotBrain(WorkerVoxelWorld& world, std::int64_t seed, double decision_hz,
                   double path_requests_per_second, const Clock& clock, ObjectiveSource objectives)
    : world_(&world),
      clock_(&clock),
      objectives_(objectives ? std::move(objectives) : ObjectiveSource(objective_decision_for)),
      generator_(seed),
      decision_interval_(decision_hz > 0.0 ? 1.0 / std::max(1.0, decision_hz) : 0.0),
      path_rate_(std::max(1.0, path_requests_per_second)),
      path_tokens_(path_rate_),
      path_refill_at_(clock.monotonic()) {}

// The pointer leads into the map and holds until that bot's entry is erased by pruning, reset_bot
// or a map change.
const _BrainState* BotBrain::state_of(std::int64_t player_id, std::int64_t generation) const {
  const auto found = states_.find({player_id, generation});
  return found == states_.end() ? nullptr : &found->second;
}

// The generator is not reseeded here, so draws on the new map continue the old sequence.
void BotBrain::reset_for_map(std::int64_t map_epoch) {
  if (map_epoch == map_epoch_) return;
  map_epoch_ = map_epoch;
  states_.clear();
  fortify_sites_.clear();
  team_reports_.clear();
  last_report_at_.clear();
  team_oriented_gate_.clear();
  path_tokens_ = path_rate_;
  path_refill_at_ = clock_->monotonic();
}

void BotBrain::reset_navigation(std::int64_t player_id) {
  world_->reset_agent_navigation(player_id);
}

// The next frame of this bot starts from a blank state, since state_for creates the missing entry.
void BotBrain::reset_bot(std::int64_t player_id, std::int64_t generation) {
  states_.erase({player_id, generation});
  reset_navigation(player_id);
}

// Presence means being listed in the frame, dead or alive. The frame of one bot prunes the states
// of all, so a bot missing from another bot's player list loses its memory and its navigation.
void BotBrain::_prune_retired_states(const PerceptionFrame& frame) {
  std::set<Key> present;
  std::set<std::int64_t> ids;
  for (const PlayerSnapshot& player : frame.players) {
    present.insert({player.player_id, player.generation});
    ids.insert(player.player_id);
  }
  for (auto it = states_.begin(); it != states_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    // Copied before the erase, which destroys the key it comes from.
    const std::int64_t player_id = it->first.first;
    it = states_.erase(it);
    reset_navigation(player_id);
  }
  // Spacing entries carry player ids without generations, and go as soon as either the reporter or
  // the target has left.
  std::erase_if(last_report_at_, [&](const auto& entry) {
    return !ids.contains(entry.first.first) || !ids.contains(entry.first.second);
  });
}

// Memory lasts for one life within one mode epoch: a bot remembered with life 3 that shows up with
// life 4 starts blank. A negative stored life id means none was known, and does not force a reset
// by itself.
_BrainState& BotBrain::state_for(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  const auto found = states_.find({observer.player_id, observer.generation});
  if (found != states_.end()) {
    const _BrainState& state = found->second;
    const bool scope_changed =
        state.mode_epoch != frame.mode_epoch || (state.life_id >= 0 && state.life_id != observer.life_id);
    if (!scope_changed) return found->second;
    reset_navigation(observer.player_id);
  }
  _BrainState& state = states_[{observer.player_id, observer.generation}];
  state = _BrainState{};
  state.mode_epoch = frame.mode_epoch;
  state.life_id = observer.life_id;
  return state;
}

// Tests run from cheap to costly, with the line-of-sight query last. The returned pointers lead
// into frame.players and are valid only as long as the frame. Remembering any contact switches the
// cone to the alerted one.
std::vector<const PlayerSnapshot*> BotBrain::_visible_enemies(const PerceptionFrame& frame,
                                                              const PlayerSnapshot& observer,
                                                              const _BrainState& state) const {
  const double cone = state.contacts.empty() ? UNALERTED_FOV_COS : ALERTED_FOV_COS;
  const Vector3 forward = normalized_xy(observer.orientation.x, observer.orientation.y);
  std::vector<const PlayerSnapshot*> visible;
  for (const PlayerSnapshot& player : frame.players) {
    if (player.player_id == observer.player_id || player.team == observer.team) continue;
    if (!player.alive || !player.spawned) continue;
    // The negated comparison also rejects a distance that is not a number.
    if (!(_distance_squared(observer.eye, player.eye) <= VISUAL_RANGE * VISUAL_RANGE)) continue;
    const double dx = player.eye.x - observer.eye.x;
    const double dy = player.eye.y - observer.eye.y;
    const double planar = std::hypot(dx, dy);
    // The cone is measured in the horizontal plane only. With forward (1, 0) and an offset of (3,
    // 4) the planar distance is 5 and the cosine 3 / 5 = 0.6. An enemy straight above or below has
    // no bearing, so it skips the test and the division by zero.
    if (planar > 1e-6 && !((forward.x * dx + forward.y * dy) / planar >= cone)) continue;
    if (!world_->has_line_of_sight(observer.eye, player.eye)) continue;
    visible.push_back(&player);
  }
  return visible;
}

void BotBrain::_expire_contacts(_BrainState& state, double now) const {
  std::erase_if(state.contacts, [&](const LastSeenContact& contact) {
    if (!(contact.age(now) > CONTACT_LIFETIME)) return false;
    // Forgetting the target with its contact makes a later sighting of the same enemy a new
    // acquisition, with fresh draws for aim and reaction.
    if (state.target_id == contact.player_id) state.target_id.reset();
    return true;
  });
}

// Squared distances suffice for comparing; on a tie the earlier contact stays. Null when nothing
// is remembered.
const LastSeenContact* BotBrain::_best_contact(const _BrainState& state, const Vector3& position) const {
  const LastSeenContact* best = nullptr;
  double best_distance = 0.0;
  for (const LastSeenContact& contact : state.contacts) {
    const double distance = _distance_squared(contact.position, position);
    if (best == nullptr || distance < best_distance) {
      best = &contact;
      best_distance = distance;
    }
  }
  return best;
}

// Stores where the target stood at the sighting, not where it will be on delivery. A sighting at
// 10.0 with a draw of 0.5 gets a delay of 0.7 and is delivered from 10.7 on; the same pair can
// report again from 11.0. The delay is drawn only after the spacing test, so a refused report uses
// up no random number.
void BotBrain::_queue_team_report(const PlayerSnapshot& observer, const PlayerSnapshot& target, double now) {
  const std::pair<std::int64_t, std::int64_t> pair{observer.player_id, target.player_id};
  const auto last = last_report_at_.find(pair);
  if (last != last_report_at_.end() && now - last->second < TEAM_REPORT_SPACING) return;
  last_report_at_[pair] = now;
  const double delay = uniform(TEAM_REPORT_DELAY_MIN, TEAM_REPORT_DELAY_MAX);
  team_reports_.push_back({observer.team, observer.player_id, target.player_id, target.generation,
                           target.position, target.velocity, now + delay, now + delay + CONTACT_LIFETIME});
  // New reports are appended, so cutting from the front drops the oldest.
  if (team_reports_.size() > MAX_TEAM_REPORTS)
    team_reports_.erase(
        team_reports_.begin(),
        team_reports_.begin() + static_cast<std::ptrdiff_t>(team_reports_.size() - MAX_TEAM_REPORTS));
}

// A delivered report stays in the list until it expires, because each teammate picks it up during
// its own frame.
void BotBrain::_deliver_team_reports(const PlayerSnapshot& observer, _BrainState& state, double now) {
  std::erase_if(team_reports_, [&](const _TeamReport& report) { return report.expires_at <= now; });
  for (const _TeamReport& report : team_reports_) {
    if (report.team != observer.team || report.reporter_id == observer.player_id) continue;
    if (report.deliver_at > now) continue;
    const LastSeenContact* held = state.contact(report.target_id);
    // Fresher knowledge wins: a contact seen at 10.8 is not overwritten by a report due at 10.7.
    if (held != nullptr && held->seen_at >= report.deliver_at) continue;
    state.remember(
        {report.target_id, report.target_generation, report.position, report.velocity, report.deliver_at});
  }
}

// Takes the nearest unexpired stimulus that the bot did not cause itself; at equal distance the
// newer one wins.
const Stimulus* BotBrain::_best_stimulus(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         double now) const {
  const Stimulus* best = nullptr;
  double best_distance = 0.0;
  for (const Stimulus& stimulus : frame.stimuli) {
    if (!(stimulus.expires_at > now) || stimulus.source_id == observer.player_id) continue;
    const double distance = _distance_squared(stimulus.position, observer.position);
    if (best == nullptr || distance < best_distance ||
        (distance == best_distance && stimulus.created_at > best->created_at)) {
      best = &stimulus;
      best_distance = distance;
    }
  }
  return best;
}

const PlayerSnapshot* BotBrain::acquire_target(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                               _BrainState& state, const BotProfile& profile, double now) {
  const std::vector<const PlayerSnapshot*> visible = _visible_enemies(frame, observer, state);
  if (visible.empty()) return nullptr;
  const PlayerSnapshot* target = visible.front();
  double nearest = _distance_squared(target->position, observer.position);
  for (const PlayerSnapshot* enemy : visible) {
    const double distance = _distance_squared(enemy->position, observer.position);
    if (distance < nearest) {
      nearest = distance;
      target = enemy;
    }
  }
  // These draws happen once per acquisition, not per frame, so aim and reaction stay steady while
  // the target stays the same. At skill 0.5 the head is chosen with chance 0.04 + 0.07 = 0.11, and
  // extra reaction time comes with chance 0.175; at skill 1 these are 0.18 and 0.
  if (state.target_id != target->player_id) {
    state.target_id = target->player_id;
    state.acquired_at = now;
    state.aim_head = chance() < std::min(0.18, 0.04 + 0.14 * profile.skill);
    state.reaction_bonus = chance() < 0.35 * (1.0 - profile.skill) ? uniform(0.15, 0.4) : 0.0;
  }
  // Must run before remember below, which records the current velocity: this keeps the velocity of
  // the previous sighting. An unknown target, or one of another generation, gives zero.
  const LastSeenContact* known = state.contact(target->player_id);
  state.delayed_target_velocity =
      known != nullptr && known->generation == target->generation ? known->velocity : Vector3{};
  state.remember({target->player_id, target->generation, target->position, target->velocity, now});
  _queue_team_report(observer, *target, now);
  return target;
}

// Moves the due time as a side effect when it lets a decision through. Stepping from the due time
// rather than from now keeps the average rate when frames come late. At 8 Hz with 10.0 due, a
// frame at 10.03 sets 10.125; one at 10.6 is more than four intervals late and restarts from now
// at 10.725, which avoids a burst of catch-up decisions.
bool BotBrain::throttled(_BrainState& state, double now) const {
  if (now + TIME_EPSILON < state.next_decision_at) return true;
  if (decision_interval_ > 0.0) {
    if (state.next_decision_at <= 0.0 || now > state.next_decision_at + 4.0 * decision_interval_)
      state.next_decision_at = now + decision_interval_;
    else
      state.next_decision_at += decision_interval_;
  }
  return false;
}

std::optional<ModeBotDecision> BotBrain::_objective_decision(const PerceptionFrame& frame,
                                                             const PlayerSnapshot& observer) {
  return objectives_(frame, observer);
}

std::optional<BotIntent> BotBrain::decide(const PerceptionFrame& frame) {
  const PlayerSnapshot* found = legacy_observer(frame);
  if (found == nullptr || !found->alive || !found->spawned) return std::nullopt;
  const PlayerSnapshot& observer = *found;
  const double now = frame.created_at;
  if (frame.map_epoch != map_epoch_) reset_for_map(frame.map_epoch);
  _prune_retired_states(frame);
  _BrainState& state = state_for(frame, observer);
  const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(observer.player_id);

  // Feedback, progress, water recovery and target acquisition stand before the throttle, so they
  // run on frames that yield no decision too.
  _consume_action_feedback(observer, state, now);
  if (_record_progress(state, observer.position, now, observer.life_id)) reset_navigation(observer.player_id);

  Decision decision{frame, observer, state, profile, now};
  if (auto intent = water_recovery(decision)) return intent;
  _deliver_team_reports(observer, state, now);
  // Expiry precedes acquisition, so a stale contact neither widens alertness nor keeps its target
  // id.
  _expire_contacts(state, now);
  decision.target = acquire_target(frame, observer, state, profile, now);
  if (throttled(state, now)) return std::nullopt;
  return decide_stages(decision);
}

// The stages share d and depend on their order: later ones read the target, mode, contact and
// objective that earlier lines set. Retreats come before the mode strategy is even asked.
std::optional<BotIntent> BotBrain::decide_stages(Decision& d) {
  const PerceptionFrame& frame = d.frame;
  const PlayerSnapshot& observer = d.observer;
  _BrainState& state = d.state;
  if (auto intent = active_hazard_retreat(d)) return intent;
  if (auto intent = blast_retreat(d)) return intent;
  if (d.target == nullptr)
    if (auto intent = damage_reaction(d)) return intent;

  d.mode = _objective_decision(frame, observer);
  // The mode can forbid a fight. The enemy then stops being the target of this decision, but stays
  // in the contacts.
  if (d.target != nullptr && !mode_decision_allows_combat(d.mode, observer, *d.target, d.now))
    d.target = nullptr;
  if (!pressing(d.mode)) d.contact = _best_contact(state, observer.position);

  std::optional<Vector3> mode_objective;
  if (d.mode) {
    mode_objective = d.mode->position;
    // Arrival clears the objective so that the bot can do something else there. Zombie hunts keep
    // theirs even inside the radius.
    if (!zombie_hunt(d.mode) && _distance_squared(observer.position, *mode_objective) <=
                                    d.mode->arrival_radius * d.mode->arrival_radius)
      mode_objective.reset();
  }
  if (d.mode && d.mode->directive == "fortify") {
    d.fortify_site = fortify_site(d);
    if (d.fortify_site) {
      // The bot heads for its own point around the site. Being over 2.5 away in the plane or over
      // 3.0 in height counts as away; otherwise the objective is emptied, which at_station below
      // reads as having arrived.
      const Vector3 station = _formation_point(*d.fortify_site, observer.player_id, FORTIFY_STATION_RADIUS);
      const bool away = std::hypot(observer.position.x - station.x, observer.position.y - station.y) >
                            FORTIFY_STATION_REACH_XY ||
                        std::abs(observer.position.z - station.z) > FORTIFY_STATION_REACH_Z;
      mode_objective = away ? std::optional<Vector3>(station) : std::nullopt;
    }
  } else if (d.mode && mode_objective &&
             std::ranges::find(TACTICAL_REFINE_ROLES, std::string_view(d.mode->role)) !=
                 std::end(TACTICAL_REFINE_ROLES)) {
    // When no better ground is found, the original objective stands.
    if (auto refined = commanding_ground(d, *mode_objective)) mode_objective = refined;
  }

  std::optional<Vector3> resource;
  if (!zombie_hunt(d.mode) && !d.target && !pressing(d.mode)) resource = resource_goal(d);
  const std::string mode_role = d.mode ? d.mode->role : std::string{};
  const bool mode_sprint = d.mode && d.mode->sprint;
  // A negative carried id means empty hands. A bot that carries something keeps to the mode
  // objective instead of detouring for a resource.
  if (observer.carried_entity_id < 0 && resource) {
    d.objective = resource;
    d.role = "resource";
    d.sprint = false;
  } else {
    d.objective = mode_objective;
    d.role = mode_role;
    d.sprint = mode_sprint;
  }
  d.stimulus = _best_stimulus(frame, observer, d.now);

  // The branches below dereference the objective, contact or stimulus without a test, so choose
  // must name a branch only when its flag was true.
  const std::string_view branch = composer_.choose(d.target != nullptr, d.objective.has_value(),
                                                   d.contact != nullptr, d.stimulus != nullptr);
  if (branch == "engage") {
    if (is_zombie_class(observer.class_id))
      if (auto intent = stuck_recovery(d)) return intent;
    // An engagement without an answer falls through to the later stages.
    if (auto intent = engagement(d)) return intent;
  }
  if (auto intent = maintenance_reload(d)) return intent;
  if (!d.target && d.mode && d.mode->directive == "mine")
    if (auto intent = diamond_mining(d)) return intent;
  // An escape already under way is continued whatever the branch, so it is not abandoned halfway.
  if (branch == "sound" || branch == "objective" || branch == "investigate" || state.escape_build_cell ||
      state.route_escape_goal)
    if (auto intent = stuck_recovery(d)) return intent;
  if (auto intent = medic_support(d)) return intent;

  if (branch == "objective") return objective_branch(d);
  if (branch == "investigate") {
    const Vector3 goal = d.contact->position;
    const Vector3 movement = travel_direction(d, goal);
    if (auto intent = miner_demolition(d, movement)) return intent;
    if (auto intent = proactive_breach(d, movement)) return intent;
    return travel_intent(d, movement, goal, true, {});
  }
  if (branch == "sound") {
    const Vector3 goal = d.stimulus->position;
    return travel_intent(d, travel_direction(d, goal), goal, false, {});
  }
  // The resource case cannot reach this point with an objective branch chosen, as that branch has
  // already returned. Building comes first, then class actions, then holding the site; patrol
  // gives an intent whenever all of them decline.
  const bool at_station = d.fortify_site && !mode_objective;
  if (at_station)
    if (auto intent = fortify_build(d, *d.fortify_site)) return intent;
  if (auto intent = class_world_action(d, d.role)) return intent;
  if (at_station)
    if (auto intent = fortify_hold(d, *d.fortify_site)) return intent;
  return _patrol(frame, observer, state, d.now);
}

// Navigation is keyed by player id, the same key that reset_navigation clears. Although d is
// const, the bot's state is passed on as mutable.
Vector3 BotBrain::travel_direction(const Decision& d, const Vector3& goal) {
  return _path_direction(d.observer.position, goal, d.state, d.now, d.observer.player_id, d.observer.velocity,
                         _movement_abilities(d.observer));
}

// Takes the affordance from the state at the time of the call; the callers here work out the
// direction first.
BotIntent BotBrain::travel_intent(Decision& d, const Vector3& movement, const Vector3& goal, bool sprint,
                                  std::string role) {
  IntentParts parts;
  parts.movement.direction = movement;
  parts.movement.sprint = sprint;
  parts.movement.affordance = d.state.last_affordance;
  LookIntent look;
  look.target = _navigation_look(d.observer, movement, goal);
  parts.look = look;
  parts.debug_role = std::move(role);
  return _intent(d.frame, d.now, std::move(parts));
}

// Needs d.objective to be set. Breaching is tried with the final direction, after the local
// fallback, and plain travel guarantees an intent.
std::optional<BotIntent> BotBrain::objective_branch(Decision& d) {
  const Vector3 goal = *d.objective;
  Vector3 movement = travel_direction(d, goal);
  if (planar_length(movement) <= LOCAL_ROUTE_FALLBACK_LENGTH) movement = local_objective_route(d, goal);
  if (auto intent = proactive_breach(d, movement)) return intent;
  if (zombie_hunt(d.mode))
    if (auto intent = zombie_hunt_breach(d, goal)) return intent;
  return travel_intent(d, movement, goal, d.sprint, d.role);
}

BotIntent BotBrain::_intent(const PerceptionFrame& frame, double now, IntentParts parts) const {
  const PlayerSnapshot* observer = nullptr;
  for (const PlayerSnapshot& player : frame.players)
    if (player.player_id == frame.observer_id) {
      observer = &player;
      break;
    }
  BotIntent intent = intent_answering(frame);
  // Taking the latest of the three times keeps the lifetime from starting in the past: with the
  // clock at 100.2 and a frame from 100.15, it counts from 100.2.
  intent.created_at = std::max({clock_->monotonic(), frame.created_at, now});
  intent.expires_at = intent.created_at + INTENT_TTL_SECONDS;
  intent.tool_id = parts.tool_id;
  // An intent with neither tool nor action keeps the weapon in hand, provided the loadout contains
  // it. Otherwise the tool id stays negative.
  if (parts.tool_id < 0 && parts.action.kind == BotActionKind::NONE && observer != nullptr &&
      std::ranges::find(observer->loadout, observer->weapon_tool) != observer->loadout.end())
    intent.tool_id = observer->weapon_tool;
  const Vector3& direction = parts.movement.direction;
  if (observer != nullptr && planar_length(direction) > 1e-6) {
    const Vector3& from = observer->position;
    // For display, a line along the direction: from (10, 10, 5) with direction (1, 0, 0) it ends
    // at (14, 10, 5).
    intent.debug_path = {from,
                         {from.x + DEBUG_PATH_LENGTH * direction.x, from.y + DEBUG_PATH_LENGTH * direction.y,
                          from.z + DEBUG_PATH_LENGTH * direction.z}};
  }
  // The debug goal and path are read from parts before the moves below, which may leave its
  // members emptied.
  if (parts.look) intent.debug_goal = parts.look->target;
  intent.movement = std::move(parts.movement);
  intent.look = std::move(parts.look);
  intent.action = std::move(parts.action);
  intent.priority = parts.priority;
  intent.secondary_fire = parts.secondary_fire;
  intent.zoom = parts.zoom;
  intent.debug_role = std::move(parts.debug_role);
  return intent;
}

}  // namespace tf::bots
