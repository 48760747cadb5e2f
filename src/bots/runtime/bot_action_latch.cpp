/*
 * Each bot has a single latch, and its action passes three gates: _try_pending_action tests time,
 * facing and lane, _execute_pending queues it, and drain_actions checks it again before the
 * commit. The latched pointer is also the ticket: a queue entry counts only while the bot still
 * latches that very object, so clearing or replacing the latch voids it without touching the
 * queue. An accepted shot on a fresh lock keeps its latch and fires again after an interval, while
 * other commits clear it.
 */
#include "bots/runtime/bot_director.h"

// The action latch: a shot, swing or launch waits until the bot's view has
// converged on its goal, then queues; the fixed step commits at most one
// queued action per tick through the gateway. Every outcome is recorded on
// the controller for the bot's next perception frame. Also the bot's action
// buttons and the rule that strips weapon work while a carried objective
// forbids shooting.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "bots/runtime/bot_action_gateway.h"
#include "core/server.h"
#include "entities/deployable_stock_views.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "runtime/metrics.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// Added to the intent's expiry, so a view that converges slightly late can still release the
// action.
constexpr double LATCH_GRACE_SECONDS = 0.15;
// A swing may go out this much before the player's next_shot_time.
constexpr double SWING_CADENCE_GRACE = 1.0 / 60.0;
// A swing that must wait longer than this is dropped instead of held.
constexpr double MAX_SWING_WAIT = 0.25;
// A cosine: the view may be about 44 degrees off the target.
constexpr double MELEE_ALIGNMENT = 0.72;
constexpr double FIRE_LANE_PROBE_INTERVAL = 0.1;
constexpr double FIRE_LANE_PROBE_LENGTH = 128.0;
// Lower bound of the firing interval, and the interval itself when the tool has no hitscan
// profile.
constexpr double SHORTEST_FIRE_INTERVAL = 1.0 / 30.0;
constexpr long long LATCH_PRIMARY_HOLD_TICKS = 2;

using LatchKind = bots::BotActionKind;

bool is_weapon_action(LatchKind kind) {
  return kind == LatchKind::FIRE || kind == LatchKind::MELEE;
}

// These kinds need a visible target and a clear lane. A swing needs neither and is held to facing
// alone, plus the breach ray.
bool is_aimed_action(LatchKind kind) {
  return kind == LatchKind::FIRE || kind == LatchKind::ORIENTED;
}

std::int64_t latch_life_of(const Player& player) {
  return player.replication_generation;
}

}  // namespace

// ------------------------------------------------------------------ latch

void BotDirector::_latch_action(RuntimeBot& runtime, const bots::BotIntent& intent) {
  // A new object for each latch, even when the values are equal: drain_actions compares pointers
  // to tell this latch from an earlier one.
  runtime.pending_action = std::make_shared<const bots::BotAction>(intent.action);
  runtime.pending_action_life_id = intent.life_id;
  // Copied because the bot's intent may expire or change while the action waits; this point is
  // then what the aim falls back on.
  runtime.pending_action_look =
      intent.look ? std::optional<bots::Vector3>(intent.look->target) : std::nullopt;
  runtime.pending_action_visible = intent.look && intent.look->visible;
  runtime.pending_action_deadline = intent.expires_at + LATCH_GRACE_SECONDS;
  runtime.pending_action_priority = intent.priority;
  runtime.pending_action_secondary = intent.secondary_fire;
  runtime.pending_action_zoom = intent.zoom;
}

// Leaves the queue alone, since an entry without a matching latch is skipped on draining. The life
// id also stays, as it is read only while an action is latched.
void BotDirector::_clear_pending_action(RuntimeBot& runtime) {
  runtime.pending_action.reset();
  runtime.pending_action_look.reset();
  runtime.pending_action_visible = false;
  runtime.pending_action_deadline = 0.0;
  runtime.pending_action_priority = bots::BotIntentPriority::ROUTINE;
  runtime.pending_action_secondary = false;
  runtime.pending_action_zoom = false;
}

// An exact position outranks the look target, the same order in which _aim_for_intent steers the
// view.
std::optional<bots::Vector3> BotDirector::_pending_look_goal(const RuntimeBot& runtime) const {
  if (!runtime.pending_action) return std::nullopt;
  if (runtime.pending_action->position) return runtime.pending_action->position;
  return runtime.pending_action_look;
}

// ------------------------------------------------------------------ convergence

void BotDirector::_try_pending_action(RuntimeBot& runtime, double at) {
  // Must come before the latch is read, because it may clear it.
  _enforce_weapon_capability(runtime);
  if (!runtime.pending_action) return;
  const std::shared_ptr<const bots::BotAction> action = runtime.pending_action;
  Player& player = *runtime.player;
  // A negative life id matches any life; otherwise an action chosen before a respawn ends here.
  if (!player.alive || !player.spawned || at > runtime.pending_action_deadline ||
      (runtime.pending_action_life_id >= 0 && runtime.pending_action_life_id != latch_life_of(player))) {
    _clear_pending_action(runtime);
    return;
  }
  // The latch stays, so sustained fire resumes by itself once the interval is over.
  if (action->kind == LatchKind::FIRE && at < runtime.next_fire_at) return;
  if (action->kind == LatchKind::MELEE) {
    // With next_shot_time 10.0, a swing at 9.70 would wait 0.283 s and is dropped, one at 9.80
    // waits 0.183 s and stays latched, and one at 9.99 goes on to the facing test.
    const double wait = player.next_shot_time - SWING_CADENCE_GRACE - at;
    if (wait > MAX_SWING_WAIT) {
      _clear_pending_action(runtime);
      return;
    }
    if (wait > 0.0) return;
  }

  // The point to converge on: the action's own position, which counts as visible, else the live
  // look refined by the target lock, else the look stored with the latch.
  std::optional<bots::Vector3> reference;
  bool visible = false;
  if (action->position) {
    reference = action->position;
    visible = true;
  } else if (runtime.intent && runtime.intent->look && runtime.intent->expires_at > at) {
    reference = _live_aim_point(runtime, *runtime.intent->look, at).first;
    visible = runtime.intent->look->visible;
  } else {
    reference = runtime.pending_action_look;
    visible = runtime.pending_action_visible;
  }
  // Returning keeps the latch, so a target that reappears before the deadline can still be shot
  // at.
  if (is_aimed_action(action->kind) && !visible) return;
  // Nothing to turn towards, so there is nothing to wait for.
  if (!reference) {
    _execute_pending(runtime, action, at);
    return;
  }
  const Vec3d eye = player.eye();
  const bots::Vector3 delta{reference->x - eye[0], reference->y - eye[1], reference->z - eye[2]};
  const double distance = std::sqrt(delta.x * delta.x + delta.y * delta.y + delta.z * delta.z);
  if (!std::isfinite(distance)) return;
  // The eye is at the point: no direction exists, and the cosine below would divide by zero.
  if (distance <= 1e-6) {
    _execute_pending(runtime, action, at);
    return;
  }
  const Vec3d view = player.orientation();
  const double view_size = std::sqrt(view[0] * view[0] + view[1] * view[1] + view[2] * view[2]);
  // Written as a negation so that a NaN size returns here too.
  if (!(view_size > 1e-6)) return;
  const double cosine = (view[0] * delta.x + view[1] * delta.y + view[2] * delta.z) / (view_size * distance);
  if (cosine < _facing_threshold(runtime, *action, distance)) return;
  // The order matters: the lane test comes last because it may spend one of the ray probes that
  // the bots share, which a badly turned view should not use up.
  if (!_breach_ray_hits_target(runtime, *action)) return;
  if (is_aimed_action(action->kind) && !_fire_lane_clear(runtime, delta, distance, at)) return;
  _execute_pending(runtime, action, at);
}

// Returns the least cosine between view and target that releases the action, so a higher value is
// stricter. A position must be met within the angle of a 0.45 half-width plus 0.03 rad: at
// distance 4.5 that is 0.0997 + 0.03, about 7.4 degrees.
double BotDirector::_facing_threshold(const RuntimeBot& runtime, const bots::BotAction& action,
                                      double distance) const {
  if (action.position) return std::cos(std::atan2(0.45, std::max(distance, 0.75)) + 0.03);
  // Up close the front half-circle is enough, and the demand then rises linearly: at distance 1.85
  // it is 0.72 * 0.65 / 1.3 = 0.36, about 69 degrees. It meets MELEE_ALIGNMENT at 2.5 without a
  // jump.
  if (action.kind == LatchKind::MELEE) {
    if (distance <= 1.2) return 0.0;
    if (distance <= 2.5) return MELEE_ALIGNMENT * (distance - 1.2) / 1.3;
    return MELEE_ALIGNMENT;
  }
  const double skill = runtime.profile.skill;
  // Low skill and noisy aim widen the tolerance, since such a bot might never settle on a narrow
  // one. At distance 10 without noise, skill 1 gives about 0.055 rad and skill 0 about 0.100. The
  // cap below keeps the cosine from going negative, which would allow shots backwards.
  const double budget = std::atan2(0.5, std::max(distance, 2.0)) * (0.9 + 0.9 * (1.0 - skill)) +
                        runtime.profile.aim_noise * 1.2 + 0.01;
  return std::cos(std::min(budget, std::numbers::pi / 2.0));
}

// Only a positioned swing during a breach is tested. The ray follows the actual view, so a swing
// waits while another cell is in front or the wanted one is beyond MELEE_RANGE. Without a map, or
// if the ray throws, the swing is held.
bool BotDirector::_breach_ray_hits_target(const RuntimeBot& runtime, const bots::BotAction& action) const {
  if (action.kind != LatchKind::MELEE || !action.position || !runtime.intent ||
      runtime.intent->movement.affordance != bots::MovementAffordance::BREACH)
    return true;
  const WorldManager* world = server.world_manager.get();
  if (world == nullptr || world->map == nullptr) return false;
  const Player& player = *runtime.player;
  const Vec3d eye = player.eye();
  const Vec3d view = player.orientation();
  try {
    const std::optional<voxel::Cell> hit =
        world->raycast(eye[0], eye[1], eye[2], view[0], view[1], view[2], game_constants().MELEE_RANGE);
    if (!hit) return false;
    // Compared as reals: a point's floor may lie beyond what an int holds.
    const bots::Vector3& cell = *action.position;
    return static_cast<double>(hit->x) == std::floor(cell.x) &&
           static_cast<double>(hit->y) == std::floor(cell.y) &&
           static_cast<double>(hit->z) == std::floor(cell.z);
  } catch (const std::exception&) {
    return false;
  }
}

// Rays are rationed twice, by an interval per bot and by a count for all bots in a tick. When no
// ray is due, or the target is within 2.0, the last stored answer stands.
bool BotDirector::_fire_lane_clear(RuntimeBot& runtime, const bots::Vector3& delta, double distance,
                                   double at) {
  if (distance > 2.0 && at >= runtime.next_wall_probe_at &&
      _wall_probes_this_tick < FIRE_LANE_PROBES_PER_TICK) {
    // Counted before the cast, so a ray that throws also uses up its share.
    ++_wall_probes_this_tick;
    runtime.next_wall_probe_at = at + FIRE_LANE_PROBE_INTERVAL;
    bool clear = true;
    const WorldManager* world = server.world_manager.get();
    if (world != nullptr && world->map != nullptr) {
      const Vec3d eye = runtime.player->eye();
      try {
        // Stops 1.0 short so that terrain touching the target does not count as cover: at distance
        // 40 the ray is 39 long, at 200 it is cut to 128. Unlike the breach ray, a failure here
        // counts as clear.
        clear = !world->raycast(eye[0], eye[1], eye[2], delta.x / distance, delta.y / distance,
                                delta.z / distance, std::min(distance - 1.0, FIRE_LANE_PROBE_LENGTH));
      } catch (const std::exception&) {
        clear = true;
      }
    }
    runtime.wall_probe_clear = clear;
  }
  return runtime.wall_probe_clear;
}

// ------------------------------------------------------------------ queue and commit

void BotDirector::_execute_pending(RuntimeBot& runtime, const std::shared_ptr<const bots::BotAction>& action,
                                   double at) {
  // The latch is kept, so the action can be offered again until its deadline.
  if (_reconnect_count) return;
  if (!_started) {
    _commit_pending_action(runtime, action, at);
    return;
  }
  // One entry per bot: repeated calls while an action waits add nothing, and the first queueing
  // time is kept.
  const int id = runtime.player->id;
  const bool queued = std::any_of(_pending_gateway_actions.begin(), _pending_gateway_actions.end(),
                                  [&](const QueuedBotAction& entry) { return entry.player_id == id; });
  if (!queued) _pending_gateway_actions.push_back({id, runtime.generation, action, at});
}

void BotDirector::_drop_queued_action(int player_id) {
  std::erase_if(_pending_gateway_actions,
                [&](const QueuedBotAction& entry) { return entry.player_id == player_id; });
}

// The limit counts entries taken, stale ones included, so a limit of 1 with a stale entry in front
// commits nothing and returns 0. A negative limit takes none.
int BotDirector::drain_actions(int limit) {
  if (_reconnect_count) return 0;
  int committed = 0;
  for (int taken = 0; taken < std::max(0, limit) && !_pending_gateway_actions.empty(); ++taken) {
    // Taken out before the commit, which may itself erase entries from this queue.
    const QueuedBotAction entry = std::move(_pending_gateway_actions.front());
    _pending_gateway_actions.pop_front();
    const auto found = _runtime.find(entry.player_id);
    if (found == _runtime.end()) continue;
    RuntimeBot& runtime = found->second;
    // The generation catches an id that now belongs to another bot.
    if (runtime.generation != entry.generation || !_runtime_is_live(runtime)) continue;
    // A pointer comparison: the latch was cleared or replaced after this entry was queued.
    if (runtime.pending_action != entry.action) continue;
    const Player& player = *runtime.player;
    if (!player.alive || !player.spawned) continue;
    if (runtime.pending_action_life_id >= 0 && runtime.pending_action_life_id != latch_life_of(player))
      continue;
    // The commit time never precedes the queueing time. The count below rises even if the gateway
    // refuses.
    _commit_pending_action(runtime, entry.action, std::max(entry.queued_at, now()));
    ++committed;
  }
  return committed;
}

void BotDirector::_commit_pending_action(RuntimeBot& runtime,
                                         const std::shared_ptr<const bots::BotAction>& pending, double at) {
  // Held here: `pending` may be the bot's own latch, which the commit clears.
  const std::shared_ptr<const bots::BotAction> held = pending;
  const bots::BotAction& action = *held;
  // Asked again because the bot may have picked up an objective since the action was queued.
  if (is_weapon_action(action.kind) && !_enforce_weapon_capability(runtime)) return;
  const double started = now();
  const bool accepted = _execute_task_action(runtime, action);
  _record_section("bots_gateway", (now() - started) * 1000.0);
  _record_action_result(runtime, action, accepted, at);
  if (action.kind == LatchKind::FIRE && accepted) _apply_recoil(runtime);

  // A lock confirmed recently enough lets one latched shot repeat without a new intent. A refused
  // shot is not sustained and loses its latch.
  const bool sustained = action.kind == LatchKind::FIRE && accepted && runtime.lock_player_id >= 0 &&
                         at - runtime.lock_confirmed_at <= bots::LOCK_LEASE_SECONDS;
  if (sustained) {
    const WeaponProfile* profile = find_hitscan_profile(runtime.player->tool);
    double interval = std::max(profile != nullptr ? profile->fire_interval : 0.0, SHORTEST_FIRE_INTERVAL);
    // The pause is added after the last shot of a burst: with burst 3, interval 0.1 and pause 0.4,
    // the waits are 0.1, 0.1 and 0.5, and the next shot starts a new count.
    if (action.burst > 0) {
      if (runtime.burst_remaining <= 0) runtime.burst_remaining = action.burst;
      --runtime.burst_remaining;
      if (runtime.burst_remaining == 0) interval += std::max(0.0, action.burst_pause);
    }
    runtime.next_fire_at = at + interval;
  } else if (runtime.pending_action == held) {
    _clear_pending_action(runtime);
  }
  if (accepted) {
    // The maximum keeps a longer hold from being cut short. A commit at loop 100 holds the button
    // through 102, so it can be released from 103 on.
    runtime.action_primary_until_loop =
        std::max(runtime.action_primary_until_loop, server.loop_count + LATCH_PRIMARY_HOLD_TICKS);
    runtime.action_primary_kind = action.kind;
    // The commit runs outside the bot's motor pass, which comes only every
    // few ticks: press the button now so the next world updates show the
    // shot; _release_primary_hold lets go of it once the hold has run out.
    _set_action_state(runtime, true, runtime.action_secondary, runtime.action_zoom, runtime.action_hover);
  }
}

void BotDirector::_release_primary_hold(RuntimeBot& runtime) {
  if (!runtime.action_primary || server.loop_count <= runtime.action_primary_until_loop) return;
  _set_action_state(runtime, false, runtime.action_secondary, runtime.action_zoom, runtime.action_hover);
}

// Runs a positive request id at most once per life, so a repeated request cannot place or spend
// something twice; ids of 0 or below go straight to the gateway each time.
bool BotDirector::_execute_task_action(RuntimeBot& runtime, const bots::BotAction& action) {
  Player& player = *runtime.player;
  if (action.request_id <= 0) return gateway->execute(player, action);
  const std::int64_t life = latch_life_of(player);
  // A new life starts its numbering afresh, so the old answers and high-water mark must go.
  if (runtime.committed_request_life != life) {
    runtime.committed_requests.clear();
    runtime.committed_request_life = life;
    runtime.committed_request_high_water = 0;
  }
  const std::pair<std::int64_t, std::int64_t> key{life, action.request_id};
  for (const auto& [remembered, answer] : runtime.committed_requests) {
    if (remembered == key) return answer;
  }
  // An id at or below the mark that is no longer remembered is refused, not run again. After 5 and
  // 7, a repeated 5 gets its stored answer while 6 gets false.
  if (action.request_id <= runtime.committed_request_high_water) return false;
  const bool answer = gateway->execute(player, action);
  // Raised for refusals too: trying again takes a higher id.
  runtime.committed_request_high_water = action.request_id;
  runtime.committed_requests.emplace_back(key, answer);
  while (runtime.committed_requests.size() > COMMITTED_REQUEST_LIMIT) runtime.committed_requests.pop_front();
  return answer;
}

void BotDirector::_record_action_result(RuntimeBot& runtime, const bots::BotAction& action, bool accepted,
                                        double at) {
  runtime.feedback_action_kind = std::string(bots::bot_action_kind_value(action.kind));
  runtime.feedback_action_accepted = accepted;
  runtime.feedback_action_position = action.position;
  runtime.feedback_action_frame = runtime.last_action_frame;
  runtime.feedback_action_at = at;
  // Actions without a request leave the last task answer standing.
  if (action.request_id <= 0) return;
  runtime.feedback_request_id = action.request_id;
  runtime.feedback_task_accepted = accepted;
  runtime.feedback_task_at = at;
  // Acceptance is tested first, as using up the last item also leaves the stock at 0. The tool
  // range is checked before the id is narrowed to int.
  if (accepted) {
    runtime.feedback_reason = "accepted";
  } else if (action.kind == LatchKind::DEPLOY && action.tool_id >= 0 && action.tool_id <= 255 &&
             deployable_stock(*runtime.player, static_cast<int>(action.tool_id)) <= 0) {
    runtime.feedback_reason = "no_stock";
  } else {
    runtime.feedback_reason = "service_rejected";
  }
}

// ------------------------------------------------------------------ weapon capability and buttons

bool BotDirector::_enforce_weapon_capability(RuntimeBot& runtime) {
  // Returns true when weapons are allowed. Otherwise it strips weapon work from latch, queue,
  // intent and buttons together, since any one left over could still lead to a shot. Without a
  // mode, a burdensome pickup forbids shooting.
  Player& player = *runtime.player;
  if (!player.pickup_burdensome || (server.mode && server.mode->shoot_with_intel)) return true;
  // Noted before the latch is cleared, because the button rule below still needs it.
  const bool latched_weapon = runtime.pending_action && is_weapon_action(runtime.pending_action->kind);
  if (latched_weapon) _clear_pending_action(runtime);
  std::erase_if(_pending_gateway_actions, [&](const QueuedBotAction& entry) {
    return entry.player_id == player.id && entry.action && is_weapon_action(entry.action->kind);
  });
  bool intent_weapon = false;
  if (runtime.intent) {
    bots::BotIntent& intent = *runtime.intent;
    intent_weapon = is_weapon_action(intent.action.kind);
    // A breach with no action yet can still carry aim, a tool or buttons. These are stripped, but
    // the movement stays, so the bot keeps its route.
    const bool armed_breach = intent.action.kind == LatchKind::NONE &&
                              intent.movement.affordance == bots::MovementAffordance::BREACH &&
                              (intent.look || intent.tool_id >= 0 || intent.secondary_fire || intent.zoom);
    if (intent_weapon || armed_breach) {
      intent.action = bots::BotAction{};
      intent.look.reset();
      intent.tool_id = -1;
      intent.secondary_fire = false;
      intent.zoom = false;
    }
  }
  // Buttons are released only if weapon work or a weapon or spade is involved, so the press of a
  // deployed item can run its course. Hover is always kept.
  if (latched_weapon || intent_weapon || runtime.burst_remaining > 0 ||
      is_weapon_action(runtime.action_primary_kind) || player.is_weapon_tool() || player.is_spade_tool()) {
    runtime.action_primary_until_loop = -1;
    runtime.action_primary_kind = LatchKind::NONE;
    _set_action_state(runtime, false, false, false, runtime.action_hover);
  }
  // Clears the firing rhythm and the lock, so a later shot neither inherits an old wait nor counts
  // as sustained on the old target.
  runtime.burst_remaining = 0;
  runtime.next_fire_at = 0.0;
  runtime.lock_player_id = -1;
  return false;
}

// Passes input on only when something changed. The display flag is compared too, as a death or
// spawn changes it while the buttons stay the same.
void BotDirector::_set_action_state(RuntimeBot& runtime, bool primary, bool secondary, bool zoom,
                                    bool hover) {
  Player& player = *runtime.player;
  const bool display = player.alive && player.spawned;
  if (primary == runtime.action_primary && secondary == runtime.action_secondary &&
      zoom == runtime.action_zoom && hover == runtime.action_hover &&
      player.input.can_display_weapon == display)
    return;
  runtime.action_primary = primary;
  runtime.action_secondary = secondary;
  runtime.action_zoom = zoom;
  runtime.action_hover = hover;
  player.update_action_input(primary, secondary, zoom, false, display, false, false, hover, false);
}

}  // namespace tf
