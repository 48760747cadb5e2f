#pragma once

// The queue of received client frames, keyed by the client's frame label.
// The network callback records frames here; the tick consumes them in label
// order. The buffer owns only what the queue rules need; the owning player
// supplies liveness, the owner sequence and the world's topology version, and
// turns the verdicts it returns into anti-cheat reports.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "player/label_rings.h"

namespace tf {

using Vec3d = std::array<double, 3>;
using MovementFlags = std::array<bool, 8>;  // up, down, left, right, jump, crouch, sneak, sprint
using ActionFlags = std::array<bool, 9>;    // primary, secondary, zoom, can_pickup, can_display_weapon,
                                            // is_on_fire, is_weapon_deployed, hover, palette_enabled

inline constexpr std::size_t INPUT_HISTORY_LIMIT = 128;
inline constexpr long long INPUT_LABEL_AHEAD_OF_SERVER = 256;
inline constexpr long long INPUT_LABEL_AHEAD_OF_APPLIED = 64;
inline constexpr long long INPUT_REORDER_MAX_FRAMES = 10;
inline constexpr long long INPUT_REORDER_BUCKET_TICKS = 60;
inline constexpr long long INPUT_REORDER_WINDOW_TICKS = 1200;
inline constexpr std::size_t INPUT_REORDER_BUCKETS =
    INPUT_REORDER_WINDOW_TICKS / INPUT_REORDER_BUCKET_TICKS + 2;
inline constexpr std::size_t INPUT_QUEUE_DELAY_SAMPLES = 600;
inline constexpr std::size_t INPUT_REFILLED_LIMIT = 16;
inline constexpr std::array<std::size_t, 1> PRESS_LATCH_MOVEMENT_INDICES = {4};  // jump
inline constexpr std::array<std::size_t, 1> PRESS_LATCH_ACTION_INDICES = {7};    // hover

struct ReceivedInputFrame {
  MovementFlags movement_flags{};
  Vec3d orientation{};
  std::optional<ActionFlags> action_flags;
  std::optional<long long> received_server_tick;
  std::optional<long long> received_owner_sequence;
  long long received_input_sequence = 0;
  std::optional<std::uint64_t> topology_version;
};

// One frame as it came off the wire, with what the owner knows at receipt.
struct InputArrival {
  long long label = 0;
  MovementFlags movement_flags{};
  Vec3d orientation{};
  std::optional<ActionFlags> action_flags;
  std::optional<long long> received_server_tick;
  std::optional<long long> owner_sequence;  // already claimed by the owner
  std::optional<std::uint64_t> topology_version;
  bool alive_and_spawned = true;
  Vec3d current_orientation{};  // stands in for a bad aim before any frame was consumed
};

using InputQueue = LabelQueue<ReceivedInputFrame, INPUT_HISTORY_LIMIT>;

enum class InputVerdict { queued, not_buffered, stale, duplicate, refused_ahead };

struct LabelAheadReport {
  long long label = 0;
  long long server_tick = 0;
  std::optional<long long> applied;
  bool enforced = false;
};

struct InputRecordResult {
  bool fresh = true;
  InputVerdict verdict = InputVerdict::queued;
  bool orientation_nonfinite = false;
  std::optional<LabelAheadReport> label_ahead;
  bool salvaged = false;
  // A salvage in time replaced the last consumed aim; the pending aim blend
  // must be cancelled by the owner.
  bool aim_replaced = false;
};

struct InputBufferCounters {
  long long stale = 0;
  long long dropped = 0;
  long long overflow = 0;
  long long reordered = 0;
  long long salvaged = 0;
  long long presses_latched = 0;
};

struct InputQueueDelayStats {
  std::size_t samples = 0;
  std::optional<long long> p50;
  std::optional<long long> max;
};

struct InputBufferSettings {
  bool enforce_input_starvation = false;  // [anticheat]
  int movement_input_latch_frames = 1;    // [debug], 0 or 1
};

class ClientInputBuffer {
 public:
  explicit ClientInputBuffer(InputBufferSettings settings = {}) : settings_(settings) {}

  InputRecordResult record(const InputArrival& arrival);
  void configure(const InputBufferSettings& settings) { settings_ = settings; }

  // Removes every queued label at or below `label`, counting each stale and
  // dropped; answers how many.
  int drop_at_or_below(long long label);
  bool contains(long long label) const { return queue_.contains(label); }

  // Consumption side, driven by the per-tick simulation.
  std::optional<std::pair<long long, ReceivedInputFrame>> pop_lowest();
  void mark_applied(long long label, const ReceivedInputFrame& frame);
  // A refilled label moves the cursor without touching what was consumed.
  void set_last_applied(long long label) { last_applied_ = label; }
  // The buttons the next step holds (the latched buttons) and their label.
  void set_pending_packet(const MovementFlags& movement, long long label) {
    pending_packet_ = std::make_pair(movement, label);
  }
  // A backlog frame worked off without a step: the cursor passes it, its
  // buttons become the latched ones and its aim the last consumed aim.
  void mark_dropped(long long label, const ReceivedInputFrame& frame);
  // Each returns the latched presses and clears them.
  MovementFlags take_press_latch_movement();
  ActionFlags take_press_latch_actions();
  // The simulation refilled a lost label with the input it assumed.
  void note_refilled(long long label, const MovementFlags& movement,
                     const std::optional<ActionFlags>& actions);
  void add_queue_delay_sample(long long server_tick, long long received_tick);
  void clear_pending_packet();
  void clear_press_latches();
  // A new life starts with an empty queue, no cursor and nothing consumed;
  // the client's clock is still followed.
  void reset_for_spawn();

  long long reorder_spread_frames(long long now_tick);
  InputQueueDelayStats queue_delay_stats() const;

  const InputQueue& queue() const { return queue_; }
  const InputBufferCounters& counters() const { return counters_; }
  std::optional<long long> newest_label() const { return newest_label_; }
  std::optional<long long> last_applied_label() const { return last_applied_; }
  const std::optional<ReceivedInputFrame>& last_consumed() const { return last_consumed_; }
  const std::optional<std::pair<MovementFlags, long long>>& pending_packet() const { return pending_packet_; }
  const MovementFlags& press_latch_movement() const { return press_latch_movement_; }
  const ActionFlags& press_latch_actions() const { return press_latch_actions_; }
  long long receive_sequence() const { return receive_sequence_; }

 private:
  // No member initialisers: the rings below value-initialise their storage
  // while this class is still incomplete.
  struct ReorderBucket {
    long long tick;
    long long late;
  };
  struct RefilledInput {
    MovementFlags movement;
    std::optional<ActionFlags> actions;
  };

  bool observe_arrival_order(long long label, std::optional<long long> received_tick);
  void rebase_newest(long long label);
  bool salvage(const InputArrival& arrival, bool& aim_replaced);
  std::optional<LabelAheadReport> far_ahead(long long label, std::optional<long long> received_tick) const;
  bool queued_has_movement(std::size_t index) const;
  bool queued_has_action(std::size_t index) const;

  InputBufferSettings settings_;
  InputQueue queue_;
  LabelQueue<RefilledInput, INPUT_REFILLED_LIMIT> refilled_;
  std::optional<long long> newest_label_;
  std::optional<long long> last_applied_;
  std::optional<ReceivedInputFrame> last_consumed_;
  std::optional<std::pair<MovementFlags, long long>> pending_packet_;
  MovementFlags press_latch_movement_{};
  ActionFlags press_latch_actions_{};
  FixedRing<ReorderBucket, INPUT_REORDER_BUCKETS> reorder_buckets_;
  FixedRing<long long, INPUT_QUEUE_DELAY_SAMPLES> queue_delays_;
  long long receive_sequence_ = 0;
  InputBufferCounters counters_;
};

}  // namespace tf
