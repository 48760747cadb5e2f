// Targets, team orders and goal selection: which enemy a bot fights, how a
// team order becomes its intent, and the one goal it travels to.

#include "bots/brain/simple_bot_brain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "bots/brain/brain_combat_tactics.h"
#include "bots/brain/brain_geometry.h"
#include "bots/brain/weapon_choice.h"
#include "bots/nav/path_following.h"
#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_identity.h"
#include "bots/strategy/mode_policy_memory.h"

namespace tf::bots {

namespace {

constexpr double MINING_SITE_ARRIVAL = 1.25;

// Target choice.
constexpr double FACING_FREE_DISTANCE = 20.0;
// Compared with the cosine of the horizontal angle between the bot's facing and the enemy. For a
// unit-length facing, -0.2 is about 101 degrees, so enemies slightly behind the shoulder still
// pass.
constexpr double FACING_MIN = -0.2;
constexpr double RECENT_HIT_SECONDS = 2.0;
constexpr double URGENT_DISTANCE = 4.5;
constexpr double URGENT_HIT_SECONDS = 1.0;

// Goal selection.
constexpr double COMMITTED_PRIORITY = 0.7;
constexpr double CHASE_ARRIVAL = 1.75;
constexpr double MIN_OBJECTIVE_ARRIVAL = 0.75;

// Flank approach.
constexpr double FLANK_MIN_AXIS = 140.0;
// The three "along" values are fractions of the line between the team anchors, 0 at the bot's own
// and 1 at the enemy's.
constexpr double FLANK_MAX_START_ALONG = 0.3;
constexpr double FLANK_START_ALONG = 0.1;
constexpr double FLANK_END_ALONG = 0.55;
constexpr double FLANK_SECONDS = 75.0;
constexpr double FLANK_ARRIVAL = 10.0;
constexpr double FLANK_MIN_COORDINATE = 16.0;
constexpr double FLANK_MAX_COORDINATE = 495.0;
constexpr int FLANK_SURFACE_SPAN = 48;

// Assault search.
constexpr double SEARCH_VERTICAL = 3.0;
constexpr double SEARCH_ARRIVED_SECONDS = 3.0;
constexpr double SEARCH_POINT_SECONDS = 45.0;
constexpr int SEARCH_SURFACE_SPAN = 12;
constexpr int SEARCH_SURFACE_CLEARANCE = 3;

// Squad-support fallback.
constexpr double SUPPORT_VERTICAL = 3.0;
constexpr double SUPPORT_NEW_POINT_DISTANCE = 8.0;
constexpr double SUPPORT_ANCHOR_MOVED = 16.0;
constexpr double SUPPORT_PROGRESS_STEP = 4.0;
constexpr double SUPPORT_DECISION_GAP = 1.0;
constexpr double SUPPORT_FAIL_SECONDS = 15.0;
constexpr double SUPPORT_CORRIDOR_WINDOW = 30.0;
constexpr double SUPPORT_FAILED_POINT_DISTANCE = 3.0;
constexpr double SUPPORT_REJECT_SECONDS = 30.0;
constexpr double ENEMY_SIDE_ARRIVAL = 5.0;
constexpr double ENEMY_SIDE_PRIORITY = 0.6;

// Roles that _select_goal turns into a flank or a search instead of a plain walk to the decision's
// position.
bool is_assault_role(const std::string& role) {
  return role == "vip_mop_up" || role == "arena_elimination_push" || role == "team_assault_enemy_side";
}

// Both numbers must match, so a player whose generation has changed counts as a new contact, not
// the one remembered.
bool same_life(const PlayerSnapshot& player, std::int64_t id, std::int64_t generation) {
  return player.player_id == id && player.generation == generation;
}

// Only the latest damage source is known, so an earlier attacker stops counting as soon as someone
// else hits the observer.
bool hit_within(const PlayerSnapshot& observer, const PlayerSnapshot& enemy, double now, double seconds) {
  if (observer.last_damage_source_id != enemy.player_id) return false;
  const double age = now - observer.last_damage_at;
  return age >= 0.0 && age <= seconds;
}

// Whether the mode lets a bot see `enemy` carrying one of its objectives.
bool marked_carrier(const PerceptionFrame& frame, const PlayerSnapshot& observer, const PlayerSnapshot& enemy,
                    const std::string& mode) {
  for (const ObjectiveSnapshot& objective : frame.objectives) {
    if (objective.carrier_id != enemy.player_id) continue;
    if (mode == "vip" && objective.kind == "vip" && objective.team != observer.team) return true;
    if ((mode == "ctf" || mode == "cctf") && objective.kind == "ctf_intel" && objective.team == observer.team)
      return true;
  }
  return false;
}

// Equal distances go to the lower id, which makes the choice independent of list order. An empty
// list gives null, and _visible_target relies on that to fall through to its next group.
const PlayerSnapshot* nearest_of(const std::vector<const PlayerSnapshot*>& players, const Vector3& from) {
  const PlayerSnapshot* best = nullptr;
  double best_distance = BRAIN_INF;
  for (const PlayerSnapshot* player : players) {
    const double distance = brain_distance(player->position, from);
    if (best == nullptr || distance < best_distance ||
        (distance == best_distance && player->player_id < best->player_id)) {
      best = player;
      best_distance = distance;
    }
  }
  return best;
}

LookIntent order_look(const Vector3& point) {
  LookIntent look;
  look.target = point;
  return look;
}

}  // namespace

// Filters the enemies that can be seen and fought, then picks by rank: urgent ones, marked
// carriers, the current contact, the nearest. The choice is written to the contact fields, which
// later calls use to stay on a target and _select_goal uses to chase one that has gone out of
// sight.
const PlayerSnapshot* SimpleBotBrain::_visible_target(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer, _BotState& state,
                                                      const std::optional<ModeBotDecision>& mode_decision) {
  if (!observer.can_shoot) return nullptr;
  const double now = frame.created_at;
  std::vector<const PlayerSnapshot*> candidates;
  for (const PlayerSnapshot& enemy : frame.players) {
    if (enemy.team == observer.team || !enemy.alive || !enemy.spawned || enemy.spawn_protected) continue;
    const double eye_distance = brain_distance(observer.eye, enemy.eye);
    if (!(eye_distance <= _VISUAL_RANGE)) continue;
    if (!mode_decision_allows_combat(mode_decision, observer, enemy, now)) continue;
    const double dx = enemy.eye.x - observer.eye.x;
    const double dy = enemy.eye.y - observer.eye.y;
    const double h = std::hypot(dx, dy);
    // Beyond the free distance an enemy behind the bot goes unnoticed, unless it hit the bot
    // lately or is already the contact. Facing (1, 0) with the enemy at dx = -30, dy = 0 gives -1,
    // below -0.2, so it is skipped. The test on h avoids dividing by zero for an enemy straight
    // above or below.
    if (h > 1e-6 && eye_distance > FACING_FREE_DISTANCE &&
        (observer.orientation.x * dx + observer.orientation.y * dy) / h < FACING_MIN &&
        !hit_within(observer, enemy, now, RECENT_HIT_SECONDS) &&
        !same_life(enemy, state.contact_id, state.contact_generation))
      continue;
    // The ray through the world comes last, so it is cast only for enemies that passed the other
    // tests.
    if (!world_->has_line_of_sight(observer.eye, enemy.eye)) continue;
    candidates.push_back(&enemy);
  }
  // Leaves the contact fields untouched, so the last seen position stays available until
  // contact_until passes.
  if (candidates.empty()) return nullptr;

  const PlayerSnapshot* current = nullptr;
  std::vector<const PlayerSnapshot*> marked;
  std::vector<const PlayerSnapshot*> urgent;
  const std::string mode = canonical_mode_id(frame.mode_id);
  for (const PlayerSnapshot* enemy : candidates) {
    if (same_life(*enemy, state.contact_id, state.contact_generation)) current = enemy;
    if (marked_carrier(frame, observer, *enemy, mode)) marked.push_back(enemy);
    if (brain_distance(enemy->position, observer.position) <= URGENT_DISTANCE ||
        hit_within(observer, *enemy, now, URGENT_HIT_SECONDS))
      urgent.push_back(enemy);
  }
  // A current contact that is itself urgent is kept even when another urgent enemy is nearer;
  // otherwise the aim could flip between two close enemies.
  const bool current_urgent = current != nullptr && std::find(urgent.begin(), urgent.end(), current) != urgent.end();
  const PlayerSnapshot* target = current_urgent ? current : nearest_of(urgent, observer.position);
  // A visible objective carrier outranks the current contact, so a bot breaks off an ordinary
  // fight for it, but not an urgent one.
  if (target == nullptr) target = nearest_of(marked, observer.position);
  if (target == nullptr) target = current;
  if (target == nullptr) target = nearest_of(candidates, observer.position);

  // Must compare before the contact is overwritten. acquired_at then marks when this target was
  // first picked and is not renewed while the same one is held.
  if (!same_life(*target, state.contact_id, state.contact_generation)) state.acquired_at = now;
  state.contact_id = target->player_id;
  state.contact_generation = target->generation;
  state.contact_position = target->position;
  state.contact_until = now + _CONTACT_SECONDS;
  return target;
}

// Asks the cooperative planner for an order and turns it into an intent. Empty means there is
// nothing to carry out: no planner, no order, no state for this life of the bot, or an order whose
// fight yielded no intent.
std::optional<BotIntent> SimpleBotBrain::_team_order(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer,
                                                     const PlayerSnapshot* target,
                                                     const std::optional<ModeBotDecision>& decision,
                                                     double now) {
  if (!cooperative) return std::nullopt;
  const std::optional<TacticalOrder> order = cooperative->order(frame, observer, target, decision);
  _BotState* state = state_of(observer.player_id, observer.generation);
  if (!order || state == nullptr) return std::nullopt;
  const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
  return _cooperative_intent(frame, observer, *state, profile, target, *order, now);
}

// Takes the first case that fits: an action to perform, a tool to hold, a position to hold with an
// enemy in view, a position to hold quietly, and finally travel to the goal. An order that carries
// an action therefore wins over its hold flag, even with an enemy visible.
std::optional<BotIntent> SimpleBotBrain::_cooperative_intent(const PerceptionFrame& frame,
                                                             const PlayerSnapshot& observer, _BotState& state,
                                                             const BotProfile& profile,
                                                             const PlayerSnapshot* visible,
                                                             const TacticalOrder& order, double now) {
  (void)profile;
  IntentParts parts;
  if (order.look) parts.look = order_look(*order.look);
  parts.debug_goal = order.goal;
  parts.debug_role = order.role;
  if (order.action.kind != BotActionKind::NONE) {
    parts.tool_id = order.action.tool_id;
    parts.action = order.action;
    parts.priority = order.urgent ? BotIntentPriority::SURVIVAL : BotIntentPriority::TRAVERSAL;
    return _intent(frame, std::move(parts));
  }
  // A negative tool id means the order names no tool; 0 is a valid one.
  if (order.tool_id >= 0) {
    parts.tool_id = order.tool_id;
    return _intent(frame, std::move(parts));
  }
  if (visible != nullptr && order.hold) {
    // The order is recast as a defensive mode decision so that the ordinary combat code can fight
    // around the held position.
    ModeBotDecision hold;
    hold.position = order.goal;
    hold.role = order.role;
    hold.sprint = false;
    hold.posture = ModeBotPosture::DEFEND;
    hold.arrival_radius = order.arrival_radius;
    std::optional<BotIntent> fight = _combat_intent(frame, observer, state, *visible, hold, now);
    if (!fight) return std::nullopt;
    const BotActionKind kind = fight->action.kind;
    // When combat only shoots, reloads or does nothing, its movement is replaced so the bot does
    // not leave its post; just the crouch survives. Other actions keep the movement that combat
    // chose for them.
    if (kind == BotActionKind::NONE || kind == BotActionKind::FIRE || kind == BotActionKind::RELOAD) {
      MovementIntent in_place;
      in_place.crouch = fight->movement.crouch;
      fight->movement = in_place;
      fight->debug_role = order.role;
      fight->debug_goal = order.goal;
    }
    return fight;
  }
  if (order.hold) {
    parts.tool_id = _weapon_tool(observer);
    return _intent(frame, std::move(parts));
  }
  // Task id and role are part of the key, so a new task gives a different goal even at the same
  // position.
  const _Goal goal{{std::string("cooperative"), order.task_id, order.role},
                   order.goal,
                   order.role,
                   order.arrival_radius,
                   false,
                   std::nullopt};
  return _travel_intent(frame, observer, state, goal, now);
}

// Returns an intent when there is mining to do now. Otherwise it rewrites the caller's decision to
// point at the mining site and returns empty, so the caller must go on with the changed decision
// and not a copy taken earlier.
std::optional<BotIntent> SimpleBotBrain::_mining_directive(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer, _BotState& state,
                                                           ModeBotDecision& decision, double now) {
  if (auto intent = _objective_mine_intent(frame, observer, state, now)) return intent;
  decision.position = _mine_site(frame, observer, state, now);
  decision.arrival_radius = MINING_SITE_ARRIVAL;
  return std::nullopt;
}

std::optional<BotIntent> SimpleBotBrain::_block_work_intent(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer, _BotState& state,
                                                            const ModeBotDecision& decision, double now) {
  return _objective_block_work_intent(frame, observer, state, now, decision);
}

std::optional<BotIntent> SimpleBotBrain::_deployable_intent(const PerceptionFrame& frame,
                                                            const PlayerSnapshot& observer, _BotState& state,
                                                            const std::optional<ModeBotDecision>& decision,
                                                            double now) {
  return _strategic_deploy_intent(frame, observer, state, now, decision);
}

// The arrival radius has a floor: a decision with radius 0 becomes a goal with 0.75, since a bot
// can hardly stop on an exact point.
_Goal SimpleBotBrain::_goal_from_mode_decision(const ModeBotDecision& decision) {
  return _Goal{{std::string("objective"), decision.role},
               decision.position,
               decision.role,
               std::max(MIN_OBJECTIVE_ARRIVAL, decision.arrival_radius),
               decision.sprint,
               decision.watch_position};
}

// Ranks the reasons to travel: a committed or high-priority objective, then the last seen enemy,
// then an ordinary decision. A decision passed in is used as it is; the mode policy is asked only
// when none was given. Empty means there is neither a decision nor a live contact.
std::optional<_Goal> SimpleBotBrain::_select_goal(const PerceptionFrame& frame,
                                                  const PlayerSnapshot& observer, _BotState& state,
                                                  const std::optional<ModeBotDecision>& given, double now) {
  std::optional<ModeBotDecision> decision = given;
  if (!decision) decision = mode_policy.decide(frame, observer);
  // A flank goes first while it has a point to offer; when it returns empty, the search takes
  // over.
  const auto assault = [&](const ModeBotDecision& chosen) -> std::optional<_Goal> {
    if (auto flank = _flank_approach_goal(frame, observer, state, now)) return flank;
    return _assault_search_goal(observer, state, chosen, now);
  };

  // At 0.7 or above the objective wins and a contact that has slipped out of sight is not chased.
  // A decision at 0.6 that is not committed gives way to the chase below.
  if (decision && (mode_objective_committed(decision) || decision->objective_priority >= COMMITTED_PRIORITY)) {
    if (is_assault_role(decision->role)) return assault(*decision);
    if (decision->role == "ctf_attack_intel" || decision->role == "classic_ctf_attack_intel") {
      if (auto flank = _flank_approach_goal(frame, observer, state, now)) return flank;
    }
    return _goal_from_mode_decision(*decision);
  }
  // The key holds the enemy's id and generation but not the position, so a refreshed sighting
  // moves the goal without changing its identity.
  if (state.contact_position && now < state.contact_until) {
    return _Goal{{std::string("contact"), state.contact_id, state.contact_generation},
                 *state.contact_position,
                 "chase_last_seen",
                 CHASE_ARRIVAL,
                 true,
                 std::nullopt};
  }
  if (!decision) return std::nullopt;
  // Has to run before the role test, because it can swap a squad-support decision for an assault
  // role, which then takes the flank or search path.
  const ModeBotDecision chosen = _optional_support_decision(frame, observer, state, *decision, now);
  if (is_assault_role(chosen.role)) return assault(chosen);
  return _goal_from_mode_decision(chosen);
}

// Decides once whether the bot takes a detour to the side of the line between the anchors, then
// hands out that point until the detour ends. Empty tells the caller to use its normal goal. A
// decision without a point means the detour was declined or is over, and nothing in this method
// reopens it.
std::optional<_Goal> SimpleBotBrain::_flank_approach_goal(const PerceptionFrame& frame,
                                                          const PlayerSnapshot& observer, _BotState& state,
                                                          double now) {
  if (state.flank_decided && !state.flank_point) return std::nullopt;
  const ObjectiveSnapshot* own = _objective(frame, observer, "team_anchor");
  const ObjectiveSnapshot* enemy = _enemy_objective(frame, observer, "team_anchor");
  // A missing anchor leaves flank_decided unset, so the question is asked again on a later call.
  // An axis that is too short settles it at once.
  if (own == nullptr || enemy == nullptr) return std::nullopt;
  const double axis_x = enemy->position.x - own->position.x;
  const double axis_y = enemy->position.y - own->position.y;
  const double axis_length = std::hypot(axis_x, axis_y);
  if (!(axis_length >= FLANK_MIN_AXIS)) {
    state.flank_decided = true;
    state.flank_point.reset();
    return std::nullopt;
  }
  // Projects the bot onto the axis. With anchors at (100, 256) and (400, 256), a bot at (160, 300)
  // gets 60 * 300 / 90000 = 0.2; its sideways offset does not count. The minimum axis length
  // checked above rules out a zero divisor.
  const double along = ((observer.position.x - own->position.x) * axis_x +
                        (observer.position.y - own->position.y) * axis_y) /
                       (axis_length * axis_length);

  if (!state.flank_decided) {
    state.flank_decided = true;
    const BotProfile profile = frame.profile ? *frame.profile : _fallback_profile(observer.player_id);
    // With all three traits at 0.5 this is 0.3 + 0.175 + 0.1 - 0.125 = 0.45, and the bot flanks if
    // its draw is no higher. Creativity and caution raise the chance, aggression lowers it. The
    // draws take only id, life and a salt, not the time or the position.
    const double appetite = 0.3 + 0.35 * profile.creativity + 0.2 * profile.caution - 0.25 * profile.aggression;
    const std::int64_t id = observer.player_id;
    const std::int64_t life = observer.life_id;
    if (along <= FLANK_MAX_START_ALONG && mix(id, life, 41) <= appetite) {
      int side = mix(id, life, 43) < 0.5 ? 1 : -1;
      const double unit_x = axis_x / axis_length;
      const double unit_y = axis_y / axis_length;
      // Up to three tries, switching side each time and using fresh salts, so a point off the map
      // or without a surface does not end the plan.
      for (int attempt = 0; attempt < 3; ++attempt, side = -side) {
        // The axis turned by a quarter gives the sideways direction. With anchors at (100, 256)
        // and (400, 256), side 1 and both draws at 0.5, lateral is 57 and stage 0.5, which puts
        // the point at (250, 313).
        const double lateral = side * (34.0 + 46.0 * mix(id, life, 47 + attempt));
        const double stage = 0.42 + 0.16 * mix(id, life, 53 + attempt);
        const double x = own->position.x + axis_x * stage - unit_y * lateral;
        const double y = own->position.y + axis_y * stage + unit_x * lateral;
        if (x < FLANK_MIN_COORDINATE || x > FLANK_MAX_COORDINATE || y < FLANK_MIN_COORDINATE ||
            y > FLANK_MAX_COORDINATE)
          continue;
        SurfaceQuery query;
        query.vertical_span = FLANK_SURFACE_SPAN;
        const std::optional<SurfaceNode> node =
            world_->surface(std::trunc(x), std::trunc(y), observer.position.z, query);
        if (!node) continue;
        state.flank_point = node->position();
        state.flank_until = now + FLANK_SECONDS;
        break;
      }
    }
  }
  if (!state.flank_point) return std::nullopt;
  // Until the bot has covered a tenth of the axis it follows its normal goal and the clock is
  // pushed forward, so time spent near its own anchor is not charged to the detour. Once started,
  // falling back below that mark no longer suspends it.
  if (!state.flank_started && along < FLANK_START_ALONG) {
    state.flank_until = now + FLANK_SECONDS;
    return std::nullopt;
  }
  state.flank_started = true;
  const bool fresh_contact = state.contact_position && now < state.contact_until;
  // Any one of these ends the detour: far enough forward, out of time, a live contact, or close to
  // the point. Clearing the point while flank_decided stays set makes the end final for the check
  // at the top.
  if (along >= FLANK_END_ALONG || now >= state.flank_until || fresh_contact ||
      path::planar_distance(observer.position, *state.flank_point) <= FLANK_ARRIVAL) {
    state.flank_point.reset();
    return std::nullopt;
  }
  return _Goal{{std::string("flank"), observer.life_id}, *state.flank_point, "tdm_flank_approach",
               FLANK_ARRIVAL, true, std::nullopt};
}

// Sends the bot to the decision's position first, then through a series of points on a circle
// around it. It moves on after staying at a point for three seconds, or after 45 seconds without
// managing that.
std::optional<_Goal> SimpleBotBrain::_assault_search_goal(const PlayerSnapshot& observer, _BotState& state,
                                                          const ModeBotDecision& decision, double now) {
  const Vector3 point = state.patrol_position.value_or(decision.position);
  const bool arrived = path::planar_distance(observer.position, point) <= decision.arrival_radius &&
                       std::abs(observer.position.z - point.z) <= SEARCH_VERTICAL;
  // Leaving the area clears the arrival time, so the three seconds must be unbroken.
  if (!arrived) {
    state.patrol_arrived_at.reset();
  } else if (!state.patrol_arrived_at) {
    state.patrol_arrived_at = now;
  }
  // The point's own clock runs only once there is a search point; before it
  // the bot first reaches the decision's position.
  const bool settled = state.patrol_arrived_at && now - *state.patrol_arrived_at >= SEARCH_ARRIVED_SECONDS;
  const bool overdue = state.patrol_position && now - state.patrol_started_at >= SEARCH_POINT_SECONDS;
  if (settled || overdue) {
    ++state.patrol_index;
    // Both clocks restart even if no new point is found below. The bot then keeps its old target
    // and waits out a full period before trying again.
    state.patrol_started_at = now;
    state.patrol_arrived_at.reset();
    // Spreads the team over three rings: ids 3, 4 and 5 search at 20, 26 and 32.
    const double radius = 20.0 + 6.0 * static_cast<double>(floor_mod(observer.player_id, 3));
    SurfaceQuery query;
    query.vertical_span = SEARCH_SURFACE_SPAN;
    query.clearance = SEARCH_SURFACE_CLEARANCE;
    for (int offset = 0; offset < 8; ++offset) {
      // Steps of 45 degrees, so the eight offsets cover the whole circle. Neighbouring ids start
      // 135 degrees apart, and each new index starts one step further round. Player 5 at index 1
      // begins at 16 steps, which is 0 degrees.
      const double angle =
          static_cast<double>(state.patrol_index + 3 * observer.player_id + offset) * std::numbers::pi / 4.0;
      const double x = std::clamp(std::trunc(decision.position.x + std::cos(angle) * radius), 1.0, 510.0);
      const double y = std::clamp(std::trunc(decision.position.y + std::sin(angle) * radius), 1.0, 510.0);
      if (const std::optional<SurfaceNode> node = world_->surface(x, y, decision.position.z, query)) {
        state.patrol_position = node->position();
        break;
      }
    }
  }
  // Still empty before the first search point, so the bot walks to the decision's own position.
  if (!state.patrol_position) return _goal_from_mode_decision(decision);
  // The index in the key makes each search point a new goal, even if two of them land on the same
  // spot.
  return _Goal{{std::string("assault_search"), static_cast<std::int64_t>(state.patrol_index)},
               *state.patrol_position,
               "team_assault_search",
               decision.arrival_radius,
               true,
               std::nullopt};
}

// Lets a bot give up on a squad-support point it cannot reach. It totals the time spent without
// getting closer and, once that counts as a failure, answers with an assault on the enemy anchor
// for a while. Decisions with other roles pass through unchanged.
ModeBotDecision SimpleBotBrain::_optional_support_decision(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer, _BotState& state,
                                                           const ModeBotDecision& decision, double now) {
  if (decision.role != "tdm_squad_support") return decision;
  const auto clear_progress = [&state] {
    state.support_no_progress_time = 0.0;
    state.support_failed_goal.reset();
    state.support_escape_attempted = false;
  };
  // Arrival wipes the whole record, including a running rejection, so old trouble does not count
  // against the next journey. A bot with wade set does not count as arrived, however close it is.
  if (!observer.wade && path::planar_distance(observer.position, decision.position) <= decision.arrival_radius &&
      std::abs(observer.position.z - decision.position.z) <= SUPPORT_VERTICAL) {
    state.support_retry_at = 0.0;
    state.support_rejected_goal.reset();
    state.support_progress_anchor.reset();
    state.support_best_distance = BRAIN_INF;
    state.support_last_decision_at.reset();
    state.support_failure_at = 0.0;
    clear_progress();
    state.corridor_failed_goal.reset();
    return decision;
  }
  // A rejection applies to a place. When the support point has moved 8 or more from the rejected
  // one, it is lifted early and the new point gets its own chance.
  if (state.support_rejected_goal &&
      brain_distance(decision.position, *state.support_rejected_goal) >= SUPPORT_NEW_POINT_DISTANCE) {
    state.support_retry_at = 0.0;
    state.support_rejected_goal.reset();
  }
  const bool rejected = now < state.support_retry_at;
  if (!rejected) {
    const double distance = brain_distance(observer.position, decision.position);
    // The point is compared with the stored anchor, not with the previous decision, so small
    // shifts add up until they reach 16. Then the journey counts as new and measuring starts over.
    if (!state.support_progress_anchor ||
        brain_distance(decision.position, *state.support_progress_anchor) >= SUPPORT_ANCHOR_MOVED) {
      state.support_progress_anchor = decision.position;
      state.support_best_distance = distance;
      // Progress is counted in steps from the best distance so far: with a best of 40 the bot must
      // come within 36. Swaying back and forth therefore does not reset the stall time.
      clear_progress();
    } else if (distance <= state.support_best_distance - SUPPORT_PROGRESS_STEP) {
      state.support_best_distance = distance;
      clear_progress();
    } else if (state.support_last_decision_at) {
      const double gap = now - *state.support_last_decision_at;
      // The index is checked against the route before it is used. A bot that is digging gets no
      // closer for a good reason, so that time is not held against it.
      const bool digging = state.route_index >= 0 && state.route_index < static_cast<int>(state.route.size()) &&
                           state.route[static_cast<std::size_t>(state.route_index)].affordance ==
                               MovementAffordance::BREACH;
      // Only gaps of up to a second are added. If the bot was busy with a chase or another
      // decision in between, the long gap is left out instead of being counted as a stall.
      if (gap >= 0.0 && gap <= SUPPORT_DECISION_GAP && !digging) state.support_no_progress_time += gap;
    }
  }
  state.support_last_decision_at = now;
  // Fifteen seconds of stalling are not enough by themselves. An escape must also have been tried,
  // and a failure recorded within the last 30 seconds at most 3 away from the present point, so an
  // old or distant failure does not condemn this one.
  const bool failed = state.support_no_progress_time >= SUPPORT_FAIL_SECONDS && state.support_escape_attempted &&
                      state.support_failed_goal &&
                      now - state.support_failure_at <= SUPPORT_CORRIDOR_WINDOW &&
                      brain_distance(decision.position, *state.support_failed_goal) <=
                          SUPPORT_FAILED_POINT_DISTANCE;
  if (!failed && !rejected) return decision;
  // Without an enemy anchor there is nowhere else to send the bot, so it keeps its support
  // decision. This comes before the rejection is recorded, so none is started in that case.
  const ObjectiveSnapshot* enemy_anchor = _enemy_objective(frame, observer, "team_anchor");
  if (enemy_anchor == nullptr) return decision;
  // Only a fresh failure sets the 30 seconds; calls made during the rejection do not extend it.
  // Clearing the anchor and progress means the next attempt at support is measured from the start.
  if (failed && !rejected) {
    state.support_retry_at = now + SUPPORT_REJECT_SECONDS;
    state.support_rejected_goal = decision.position;
    state.support_progress_anchor.reset();
    clear_progress();
  }
  // The role is one that is_assault_role accepts, so _select_goal goes on to the flank or search
  // with it. The engagement radius is carried over from the support decision.
  return make_mode_decision(enemy_anchor->position, "team_assault_enemy_side", ModeBotPosture::ASSAULT,
                            ENEMY_SIDE_PRIORITY, true, ENEMY_SIDE_ARRIVAL, decision.engagement_radius);
}

}  // namespace tf::bots
