// The per-tick step of a player. A human's body advances by exactly one
// fixed step per client frame label, in label order, with that frame's input
// taken from the input buffer (or, for a lost frame, the held input); an
// empty buffer freezes the body. Two frames go in one tick only while a
// backlog is worked off and nothing can change between them. A bot takes one
// step per tick with the input its director set.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/pyfmt.h"
#include "combat/anticheat.h"
#include "core/server.h"
#include "core/server_world.h"
#include "discovery/discovery_services.h"
#include "session/world_mutations.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "session/connection.h"
#include "voxel/player_mover.h"

namespace tf {
namespace {

constexpr double SIMULATION_STRETCH_GAP_SECONDS = 1.0;
// Two nearly opposite aims add up to almost nothing, and dividing by that length would give a
// meaningless direction. At or below this floor the blend is skipped and the earlier aim stands.
constexpr double AIM_BLEND_FLOOR = 0.000001;
constexpr double AT_REST_SPEED = 0.0000001;
// Compared with a squared distance, so it means 4 units without taking a root. An offset of (3, 2,
// 0) gives 13 and blocks pairing, while (4, 0, 0) gives exactly 16 and does not.
constexpr double IDLE_PAIR_CLEARANCE_SQUARED = 16.0;
constexpr std::size_t CROUCH = 5;
constexpr std::size_t JUMP = 4;
// Indexes the action flags, unlike CROUCH and JUMP, which index the movement flags. Mixing the two
// arrays compiles without complaint and reads the wrong button.
constexpr std::size_t HOVER = 7;
// Action flags an idle client may hold while its queue is worked off in pairs:
// can pick up, can display weapon, palette enabled.
constexpr std::array<std::size_t, 3> IDLE_ACTION_INDICES = {3, 4, 8};

// The defaults here apply only to a player without a server; otherwise settings_of overwrites
// every field.
struct TickSettings {
  int gap_fill_limit = 8;
  bool latch = true;
  double starvation_timeout = 8.0;
  int airborne_ticks = 24;
  bool enforce_starvation = false;
  int backlog_cap = 6;
  bool enforce_backlog = false;
  int report_window = 60;
};

TickSettings settings_of(const TumbleforgeServer* server) {
  TickSettings settings;
  if (server == nullptr) return settings;
  const ServerConfig& config = server->config;
  // Zero turns gap filling off, so a lost label is then simply jumped over. The upper clamp bounds
  // how many steps a client can be given for frames it never delivered.
  settings.gap_fill_limit = std::clamp(config.input_gap_fill_limit, 0, 9);
  settings.latch = config.movement_input_latch_frames >= 1;
  settings.starvation_timeout = config.anticheat.starvation_timeout_seconds;
  settings.airborne_ticks = config.anticheat.starvation_airborne_ticks;
  settings.enforce_starvation = config.anticheat.enforce_input_starvation;
  // At least 1, because drop_backlog_frames uses this as the number to keep and consume_one
  // afterwards needs a frame in the queue.
  settings.backlog_cap = std::max(1, config.anticheat.backlog_max_frames);
  settings.enforce_backlog = config.anticheat.enforce_input_backlog;
  // One second's worth of ticks, so a backlog must last longer than a second before it is
  // reported.
  settings.report_window = std::max(1, server->tick_rate);
  return settings;
}

bool any_set(const MovementFlags& flags) {
  return std::any_of(flags.begin(), flags.end(), [](bool b) { return b; });
}

bool action_set(const std::optional<ActionFlags>& actions, std::size_t index) {
  return actions && (*actions)[index];
}

Vec3f to_float(const Vec3d& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// Sets and clears the buffered-application mark around one application, so
// that held or replayed buttons never count as fresh crouch presses.
class BufferedApplication {
 public:
  explicit BufferedApplication(Player& player) : player_(player) { player_._applying_buffered_frame = true; }
  // Runs on an exception too, so a throwing update_input cannot leave the mark set for later
  // input.
  ~BufferedApplication() { player_._applying_buffered_frame = false; }
  BufferedApplication(const BufferedApplication&) = delete;
  BufferedApplication& operator=(const BufferedApplication&) = delete;

 private:
  Player& player_;
};

void apply_movement(Player& player, const MovementFlags& m) {
  BufferedApplication mark(player);
  player.update_input(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
}

void apply_actions(Player& player, const ActionFlags& a) {
  player.update_action_input(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
}

void apply_aim(Player& player, const Vec3d& aim) {
  player.set_orientation_vector(aim[0], aim[1], aim[2]);
}

class TickStep {
 public:
  TickStep(Player& player, double dt, double now)
      : player_(player), buffer_(player._input_buffer), server_(player.server()),
        settings_(settings_of(server_)), dt_(dt), now_(now) {}

  void run();

 private:
  bool silence_disconnected();
  bool airborne_starvation_step();
  bool backlog_allows_second_frame();
  bool pair_test() const;
  bool idle_pair_test();
  void drop_backlog_frames(std::size_t keep);
  void consume_one();
  void refill();
  void record_eye(long long label, const Vec3d& aim);
  void move_cursor(long long label, bool synthesized);

  Player& player_;
  ClientInputBuffer& buffer_;
  // Must stay declared before settings_: members are initialised in declaration order, and
  // settings_ is built from this pointer.
  TumbleforgeServer* server_;
  TickSettings settings_;
  double dt_;
  double now_;
};

void TickStep::run() {
  if (silence_disconnected()) return;

  // Frames at or below the cursor have already been stepped, refilled or passed over. They have to
  // go before the queue is tested for emptiness, or stale labels would reach consume_one, which
  // measures gaps upward from the cursor.
  if (player_.last_applied_input_loop) buffer_.drop_at_or_below(*player_.last_applied_input_loop);
  player_._sync_input_counters();

  if (buffer_.queue().empty()) {
    ++player_.input_counters.starved_ticks;
    ++player_._starved_streak;
    player_._backlog_over_ticks = 0;
    // A frozen body still finishes its reload on time.
    if (!airborne_starvation_step()) player_._advance_reload_and_announce(now_);
    return;
  }
  player_._starved_streak = 0;

  // Decided before the first step because pair_test looks for the cursor's next two labels, and
  // consume_one moves the cursor.
  const bool second = backlog_allows_second_frame();
  consume_one();
  // The first step may have killed or despawned the player, so that is checked again. Requiring
  // the very next label keeps the second call from turning into a refill.
  if (second && player_.alive && player_.spawned && player_.last_applied_input_loop &&
      buffer_.contains(*player_.last_applied_input_loop + 1)) {
    consume_one();
  }
}

// The first thing for a live human every tick. A visit more than a second
// after the previous one (a map change, a death) starts a new stretch, so
// the pause itself never counts as silence.
bool TickStep::silence_disconnected() {
  if (!player_._last_simulated_at || now_ - *player_._last_simulated_at > SIMULATION_STRETCH_GAP_SECONDS) {
    player_._starvation_baseline = now_;
  }
  // Written before the early return below, so stretches are still tracked while the timeout is
  // switched off.
  player_._last_simulated_at = now_;
  if (settings_.starvation_timeout <= 0.0 || server_ == nullptr) return false;

  // The latest of three signs counts, and a client that has sent nothing contributes minus
  // infinity. With data at 100, a baseline of 95 and a spawn at 90, silence runs from 100, and an
  // 8 second timeout is reached at 108 exactly, since only smaller values pass.
  const double last_sign =
      std::max({player_._last_client_data_at.value_or(-std::numeric_limits<double>::infinity()),
                player_._starvation_baseline, player_.spawned_at});
  const double silent = now_ - last_sign;
  if (silent < settings_.starvation_timeout) {
    player_._starvation_timeout_flagged = false;
    return false;
  }
  // One report per silence. The flag is cleared above once silence is again shorter than the
  // timeout.
  if (player_._starvation_timeout_flagged) return false;
  player_._starvation_timeout_flagged = true;
  anticheat::report(server_, &player_, "input_starvation_timeout", settings_.enforce_starvation,
                    {{"seconds", py_round(silent, 2)}});
  if (!settings_.enforce_starvation) return false;
  player_.disconnect(ERROR_TIMEOUT);
  // Tells run to stop, so a player who has just been disconnected is not stepped.
  return true;
}

// A body that stopped sending in mid-air: reported once per stall; enforced,
// it falls with neutral input instead of hanging in the air.
bool TickStep::airborne_starvation_step() {
  // With a limit of 24, the first 23 starved ticks leave the body frozen. Tick 24 reports, and
  // when enforced it and the later starved ticks each take a step while the body stays airborne
  // and out of wading. A limit of zero or less disables this.
  const int limit = settings_.airborne_ticks;
  if (limit <= 0 || player_._starved_streak < limit) return false;
  if (!player_.airborne || player_.wade) return false;
  if (player_._starved_streak == limit) {
    anticheat::report(server_, &player_, "input_starvation_airborne", settings_.enforce_starvation,
                      {{"ticks", player_._starved_streak}});
  }
  if (!settings_.enforce_starvation) return false;
  MovementFlags neutral{};
  // Crouch is carried over so that losing the connection does not make the body stand up in
  // mid-fall.
  neutral[CROUCH] = player_.input.crouch;
  apply_movement(player_, neutral);
  // Hover is not among the eight movement flags, so neutral movement alone would leave it held.
  player_.input.hover = false;
  player_.update(dt_);
  return true;
}

bool TickStep::backlog_allows_second_frame() {
  if (server_ == nullptr) return false;
  // Independent of the backlog counters: an idle player may pair frames long before the delay
  // reaches the cap.
  if (idle_pair_test()) return true;
  const ReceivedInputFrame& head = buffer_.queue().begin()->second;
  if (!head.received_server_tick) return false;
  const int cap = settings_.backlog_cap;
  // Ticks the oldest queued frame has waited since it arrived.
  const long long delay = server_->loop_count - *head.received_server_tick;

  if (player_._backlog_catchup) {
    // Catch-up starts above the cap but ends only at half of it, which keeps it from switching on
    // and off around one value. With a cap of 6 it starts at a delay of 7 or more and stops at 3.
    if (delay <= std::max(1, cap / 2)) {
      player_._backlog_catchup = false;
      player_._backlog_over_ticks = 0;
      return false;
    }
  } else {
    if (delay <= cap) {
      player_._backlog_over_ticks = 0;
      return false;
    }
    ++player_._backlog_over_ticks;
    // With a window of 60, the 61st consecutive tick over the cap gets past this line. One tick at
    // or below the cap restarts the count.
    if (player_._backlog_over_ticks <= settings_.report_window) return false;
    anticheat::report(server_, &player_, "input_backlog", settings_.enforce_backlog,
                      {{"delay", delay}, {"depth", static_cast<long long>(buffer_.queue().size())}});
    if (!settings_.enforce_backlog) {
      player_._backlog_over_ticks = 0;  // reported again after another window
      return false;
    }
    player_._backlog_catchup = true;
  }
  if (pair_test()) return true;
  // When a pair is not allowed, the queue is cut to the cap instead, and the tick still takes its
  // single step from what remains.
  drop_backlog_frames(static_cast<std::size_t>(cap));
  return false;
}

// Two frames in one tick only when nothing can change state between them.
bool TickStep::pair_test() const {
  const std::optional<long long> applied = player_.last_applied_input_loop;
  if (!applied) return false;
  const auto& queue = buffer_.queue();
  // Both labels must directly follow the cursor. A hole between them needs a refill, which is not
  // an ordinary pair.
  const auto first = queue.find(*applied + 1);
  const auto second = queue.find(*applied + 2);
  if (first == queue.end() || second == queue.end()) return false;
  const ReceivedInputFrame& a = first->second;
  const ReceivedInputFrame& b = second->second;
  // Both frames must carry the world's current topology version; a frame stamped with another
  // version is stepped alone.
  if (server_ != nullptr && server_->world_manager) {
    const std::uint64_t version = server_->world_manager->topology_version;
    if (a.topology_version != version || b.topology_version != version) return false;
  }
  if (server_ != nullptr && server_->world_mutations && server_->world_mutations->pending_count() > 0)
    return false;
  if (!player_._pending_explosion_impulses.empty()) return false;
  if (player_._flight_activity() || !player_._parachute_physics_schedule.empty()) return false;
  // With a jetpack or parachute equipped, a jump press rules out the pair. The pending packet is
  // checked as well, because with the latch on its buttons drive the first of the two steps.
  if (player_.jetpack_id != 0 || player_.parachute_id != 0) {
    const auto& latched = buffer_.pending_packet();
    if (a.movement_flags[JUMP] || b.movement_flags[JUMP] || (latched && latched->first[JUMP])) return false;
  }
  return !action_set(a.action_flags, HOVER) && !action_set(b.action_flags, HOVER);
}

// A stock client standing idle works its queue off two frames per tick.
bool TickStep::idle_pair_test() {
  if (player_.is_bot || player_.connection == nullptr || player_.connection->flight_profile_capable) return false;
  // Needs three frames or more, so at least one is left for the next tick after a pair is taken.
  if (buffer_.queue().size() <= 2) return false;
  if (!player_.grounded || player_.wade || player_.jetpack_id != 0) return false;
  if (std::fabs(player_.vx) > AT_REST_SPEED || std::fabs(player_.vy) > AT_REST_SPEED ||
      std::fabs(player_.vz) > AT_REST_SPEED) {
    return false;
  }
  // Buttons waiting in the pending packet or the press latches would act during the coming steps,
  // even if both queued frames are empty.
  const auto& latched = buffer_.pending_packet();
  if (latched && any_set(latched->first)) return false;
  if (any_set(buffer_.press_latch_movement())) return false;
  const ActionFlags& latched_actions = buffer_.press_latch_actions();
  if (std::any_of(latched_actions.begin(), latched_actions.end(), [](bool b) { return b; })) return false;
  const InputState& in = player_.input;
  if (in.up || in.down || in.left || in.right || in.jump || in.crouch || in.sprint || in.hover) return false;
  // Also establishes that the cursor is set and both labels are queued, which the dereference and
  // the at() calls below depend on.
  if (!pair_test()) return false;

  const long long applied = *player_.last_applied_input_loop;
  const ReceivedInputFrame& a = buffer_.queue().at(applied + 1);
  const ReceivedInputFrame& b = buffer_.queue().at(applied + 2);
  if (any_set(a.movement_flags) || any_set(b.movement_flags)) return false;
  const std::optional<ReceivedInputFrame>& consumed = buffer_.last_consumed();
  const std::optional<ActionFlags> consumed_actions = consumed ? consumed->action_flags : std::nullopt;
  // Equal to each other and to the last consumed frame means no action button is pressed or
  // released across the pair. Absent flags match only absent flags.
  if (a.action_flags != b.action_flags || a.action_flags != consumed_actions) return false;
  if (a.action_flags) {
    for (std::size_t i = 0; i < a.action_flags->size(); ++i) {
      const bool allowed =
          std::find(IDLE_ACTION_INDICES.begin(), IDLE_ACTION_INDICES.end(), i) != IDLE_ACTION_INDICES.end();
      if ((*a.action_flags)[i] && !allowed) return false;
    }
  }

  // Another body close by could collide with the player, so pairing also requires clear space
  // around it.
  std::vector<voxel::CollisionBody> rows;
  player_._build_player_collision_positions(rows);
  for (const voxel::CollisionBody& row : rows) {
    const double dx = row.x - player_.x, dy = row.y - player_.y, dz = row.z - player_.z;
    if (dx * dx + dy * dy + dz * dz < IDLE_PAIR_CLEARANCE_SQUARED) return false;
  }
  return true;
}

// Enforced catch-up only: the oldest frames are passed over without a step.
void TickStep::drop_backlog_frames(std::size_t keep) {
  while (buffer_.queue().size() > keep) {
    std::optional<std::pair<long long, ReceivedInputFrame>> next = buffer_.pop_lowest();
    if (!next) break;
    const auto& [label, frame] = *next;
    buffer_.mark_dropped(label, frame);
    // A push due on a passed-over frame lands there, without a step.
    player_._apply_explosion_impulses_through(frame.received_input_sequence);
    // The cursor advances as if the label had been stepped, so a late copy of it is discarded at
    // the start of a later tick. With 9 consecutive labels queued and 6 kept, it moves up by 3.
    player_.last_applied_input_loop = label;
    player_.last_applied_input_synthesized = false;
    // Action changes are still applied, since a press or release carried by a skipped frame would
    // otherwise be lost. Its movement buttons and aim are not.
    if (frame.action_flags) apply_actions(player_, *frame.action_flags);
  }
  player_._sync_input_counters();
}

void TickStep::move_cursor(long long label, bool synthesized) {
  player_.last_applied_input_loop = label;
  player_.last_applied_input_synthesized = synthesized;
}

void TickStep::record_eye(long long label, const Vec3d& aim) {
  player_.label_timelines.record_simulated(label, to_float(player_.eye()), to_float(aim));
}

// Requires a non-empty queue. Takes exactly one step: either the oldest queued frame, or one
// missing label in front of it while that frame stays queued.
void TickStep::consume_one() {
  const long long lowest = buffer_.queue().begin()->first;
  const std::optional<long long> applied = player_.last_applied_input_loop;
  const int gap_limit = settings_.gap_fill_limit;
  // With a limit of 8 and the cursor at 100, a lowest label of 101 is stepped directly, 102 to 109
  // refill label 101 first, and 110 is jumped to without filling. A gap of three labels therefore
  // takes three calls before the real frame is reached.
  if (gap_limit > 0 && applied && lowest - *applied > 1 && lowest - *applied <= gap_limit + 1) {
    refill();
    return;
  }

  auto [label, frame] = *buffer_.pop_lowest();
  if (frame.received_server_tick && server_ != nullptr) {
    buffer_.add_queue_delay_sample(server_->loop_count, *frame.received_server_tick);
  }
  player_._current_input_receive_sequence = frame.received_input_sequence;
  player_._current_input_owner_sequence = frame.received_owner_sequence;

  // With the latch on, the step for label L moves with the buttons and aim
  // of frame L - 1 (crouch excepted) and ends facing frame L's aim.
  const std::optional<ReceivedInputFrame>& previous = buffer_.last_consumed();
  MovementFlags movement = frame.movement_flags;
  Vec3d aim = frame.orientation;
  if (settings_.latch) {
    const auto& latched = buffer_.pending_packet();
    movement = latched ? latched->first : MovementFlags{};
    // Crouch comes from this frame itself, so it acts one label earlier than the other buttons.
    movement[CROUCH] = frame.movement_flags[CROUCH];
    player_._applied_input_source_loop = latched ? std::optional<long long>(latched->second) : std::nullopt;
    if (previous) {
      aim = previous->orientation;
      // The first real frame after a refill moves along the middle of the old and new aims,
      // softening the turn the lost frames hid. Aims (1, 0, 0) and (0, 1, 0) sum to length 1.414
      // and give about (0.707, 0.707, 0).
      if (player_._orientation_after_synth) {
        const Vec3d sum = {aim[0] + frame.orientation[0], aim[1] + frame.orientation[1],
                           aim[2] + frame.orientation[2]};
        const double length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
        if (length > AIM_BLEND_FLOOR) aim = {sum[0] / length, sum[1] / length, sum[2] / length};
      }
    }
  } else {
    player_._applied_input_source_loop = label;
  }
  player_._orientation_after_synth = false;

  buffer_.mark_applied(label, frame);
  move_cursor(label, false);

  // Presses rescued from a late frame count once.
  if (buffer_.press_latch_movement()[JUMP]) movement[JUMP] = true;
  // Emptied whether or not jump was set; other rescued movement buttons are discarded here.
  buffer_.take_press_latch_movement();
  std::optional<ActionFlags> actions = frame.action_flags;
  // Without action flags the action latch is left untouched, so a rescued hover press waits for a
  // frame that has them.
  if (actions) {
    if (buffer_.take_press_latch_actions()[HOVER]) (*actions)[HOVER] = true;
  }

  apply_aim(player_, aim);
  apply_movement(player_, movement);
  if (actions) apply_actions(player_, *actions);

  // Stored only after the previous packet was read above; any earlier and the step would move with
  // its own buttons instead of the last frame's.
  buffer_.set_pending_packet(frame.movement_flags, label);
  ++player_.input_counters.applied;
  // Before update, so a push that falls due with this frame is part of this step's motion.
  player_._apply_explosion_impulses_through(frame.received_input_sequence);

  try {
    player_.update(dt_);
  } catch (...) {
    // Even a failed step must leave the body facing this frame's aim, not the older one it moved
    // with.
    apply_aim(player_, frame.orientation);
    throw;
  }
  apply_aim(player_, frame.orientation);
  // Taken after the step, so the label maps to where the eye ended up.
  record_eye(label, frame.orientation);
}

// One lost label, stepped with the held buttons and the last known aim.
void TickStep::refill() {
  // The only caller has already checked that the cursor is set.
  const long long label = *player_.last_applied_input_loop + 1;
  const auto& latched = buffer_.pending_packet();
  const MovementFlags movement = latched ? latched->first : MovementFlags{};
  const std::optional<ReceivedInputFrame>& previous = buffer_.last_consumed();
  const Vec3d aim = previous ? previous->orientation : player_.orientation();

  buffer_.set_last_applied(label);
  move_cursor(label, true);
  // Makes the next real frame blend its aim with the last one known.
  player_._orientation_after_synth = true;
  buffer_.note_refilled(label, movement, previous ? previous->action_flags : std::nullopt);

  apply_aim(player_, aim);
  apply_movement(player_, movement);
  ++player_.input_counters.synthesized;
  player_.update(dt_);
  record_eye(label, aim);
}

}  // namespace

void Player::simulate_tick(double dt) {
  record_lag_sample();
  if (!alive || !spawned) return;
  if (is_bot) {
    update(dt);
    return;
  }
  // The step returns nothing, so a starved tick is recognised below by this counter having moved.
  const long long starved_before = input_counters.starved_ticks;
  TickStep(*this, dt, _monotonic()).run();
  TumbleforgeServer* host = server();
  if (host != nullptr && host->config.debug_selfrow && host->debug_parity) {
    const bool starved = input_counters.starved_ticks != starved_before;
    std::optional<std::vector<bool>> flags;
    // A starved tick writes no flags at all, which keeps it distinct from a tick with every button
    // released.
    if (!starved) flags = std::vector<bool>{input.up, input.down, input.left, input.right,
                                            input.jump, input.crouch, input.sneak, input.sprint};
    host->debug_parity->write_input_sample(*this, last_applied_input_loop, flags, starved,
                                           last_applied_input_synthesized);
  }
}

// ------------------------------------------------------------------ lag compensation samples

HitboxState Player::lag_hitbox_state() const {
  HitboxState state;
  state.x = x, state.y = y, state.z = z;
  state.o_x = o_x, state.o_y = o_y, state.o_z = o_z;
  state.live = alive && spawned;
  // A body that is dead or not spawned is recorded as not crouched, whatever its last input was.
  state.crouch = state.live && hitbox_crouched();
  state.life = replication_generation;
  return state;
}

void Player::record_lag_sample(std::optional<long long> tick) {
  try {
    long long at = 0;
    if (tick) {
      at = *tick;
    } else if (const TumbleforgeServer* owner = server()) {
      // simulate_tick samples before moving the body, so the position still belongs to the
      // previous tick: at loop count 501 the sample is stored under 500.
      at = owner->loop_count - 1;
    } else {
      return;
    }
    if (!_lag_history) _lag_history.emplace();
    _lag_history->record(at, lag_hitbox_state());
  } catch (...) {
    // A sample that cannot be taken is skipped; the shot falls back to the live body.
  }
}

}  // namespace tf
