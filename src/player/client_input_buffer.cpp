/*
 * Takes client frames that may come late, twice or out of order and hands them to the simulation
 * by label. A frame enters through record, which rejects what can't be queued and stores the rest;
 * pop_lowest gives out the lowest label, and mark_applied or mark_dropped moves the applied cursor
 * that later arrivals are judged against. Input assumed for a lost label is kept by note_refilled,
 * and salvage uses it to recover aim and presses if the real frame still turns up.
 */
#include "player/client_input_buffer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tf {
namespace {

bool all_finite(const Vec3d& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

}  // namespace

// Arrival order is observed first, even for a dead player, because a detected counter restart
// lowers the applied label and so decides whether this frame is stale. Only a frame that ends up
// queued takes a receive sequence number.
InputRecordResult ClientInputBuffer::record(const InputArrival& arrival) {
  InputRecordResult result;
  result.fresh = observe_arrival_order(arrival.label, arrival.received_server_tick);
  if (!arrival.alive_and_spawned) {
    result.verdict = InputVerdict::not_buffered;
    return result;
  }
  if (last_applied_ && arrival.label <= *last_applied_) {
    result.salvaged = salvage(arrival, result.aim_replaced);
    ++counters_.stale;
    ++counters_.dropped;
    result.verdict = InputVerdict::stale;
    return result;
  }
  if (queue_.contains(arrival.label)) {
    ++counters_.stale;
    ++counters_.dropped;
    result.verdict = InputVerdict::duplicate;
    return result;
  }
  result.label_ahead = far_ahead(arrival.label, arrival.received_server_tick);
  // Without enforcement the report is still returned, but the frame goes on into the queue.
  if (result.label_ahead && result.label_ahead->enforced) {
    result.verdict = InputVerdict::refused_ahead;
    return result;
  }

  ReceivedInputFrame frame;
  frame.movement_flags = arrival.movement_flags;
  frame.orientation = arrival.orientation;
  if (!all_finite(frame.orientation)) {
    result.orientation_nonfinite = true;
    frame.orientation = last_consumed_ ? last_consumed_->orientation : arrival.current_orientation;
  }
  frame.action_flags = arrival.action_flags;
  frame.received_server_tick = arrival.received_server_tick;
  frame.received_owner_sequence = arrival.owner_sequence;
  frame.received_input_sequence = ++receive_sequence_;
  frame.topology_version = arrival.topology_version;
  const std::size_t overflowed = queue_.put(arrival.label, frame);
  counters_.overflow += static_cast<long long>(overflowed);
  counters_.dropped += static_cast<long long>(overflowed);
  return result;
}

// A label up to 10 behind the newest counts as reordered; further back means the counter
// restarted. With newest 500, label 492 is 8 late and goes into a bucket, while 480 is 20 late,
// rebases and returns true.
bool ClientInputBuffer::observe_arrival_order(long long label, std::optional<long long> received_tick) {
  if (!newest_label_ || label > *newest_label_) {
    newest_label_ = label;
    return true;
  }
  const long long late = *newest_label_ - label;
  if (late > INPUT_REORDER_MAX_FRAMES) {
    rebase_newest(label);
    return true;
  }
  if (late == 0) return false;
  ++counters_.reordered;
  const long long tick = received_tick.value_or(0);
  if (!reorder_buckets_.empty() && reorder_buckets_.back().tick <= tick &&
      tick - reorder_buckets_.back().tick < INPUT_REORDER_BUCKET_TICKS) {
    reorder_buckets_.back().late = std::max(reorder_buckets_.back().late, late);
  } else {
    reorder_buckets_.push_back({tick, late});  // pushes out the oldest when full
  }
  return false;
}

// The client's frame counter jumped back (a restart or a clock reset). The
// applied label, the queue and the refills follow the new counter; otherwise
// every later frame would sit at or below the old applied label and be
// dropped as stale until the counter caught up again.
void ClientInputBuffer::rebase_newest(long long label) {
  newest_label_ = label;
  // One below the label, so the frame being recorded passes the stale check: label 100 sets the
  // cursor to 99.
  if (last_applied_ && *last_applied_ >= label) last_applied_ = label - 1;
  counters_.dropped += static_cast<long long>(queue_.erase_from(label));
  refilled_.erase_from(label);
}

bool ClientInputBuffer::salvage(const InputArrival& arrival, bool& aim_replaced) {
  const auto refill = refilled_.find(arrival.label);
  if (refill == refilled_.end()) return false;
  // Copied because the entry is erased next. The erase lets each refill be salvaged once, so a
  // second late copy finds nothing.
  const RefilledInput assumed = refill->second;
  refilled_.erase(arrival.label);
  ++counters_.salvaged;

  // In time, the pending buttons and the aim can still be replaced whole. Otherwise the movement
  // part carries over only a press that nothing else holds.
  const bool in_time = settings_.movement_input_latch_frames == 1 && last_applied_ == arrival.label;
  if (in_time) {
    if (all_finite(arrival.orientation)) {
      if (!last_consumed_) last_consumed_.emplace();
      last_consumed_->orientation = arrival.orientation;
      aim_replaced = true;
    }
    pending_packet_ = std::make_pair(arrival.movement_flags, arrival.label);
  } else {
    for (std::size_t index : PRESS_LATCH_MOVEMENT_INDICES) {
      const bool latched_down = pending_packet_ && pending_packet_->first[index];
      // A jump already held by the assumed input, the pending buttons or a queued frame is not
      // latched, or one press could act twice.
      if (arrival.movement_flags[index] && !assumed.movement[index] && !latched_down &&
          !queued_has_movement(index)) {
        press_latch_movement_[index] = true;
        ++counters_.presses_latched;
      }
    }
  }
  if (arrival.action_flags) {
    // Hover is tested against the last consumed actions, since the pending packet carries movement
    // buttons only.
    for (std::size_t index : PRESS_LATCH_ACTION_INDICES) {
      const bool assumed_down = assumed.actions && (*assumed.actions)[index];
      const bool consumed_down =
          last_consumed_ && last_consumed_->action_flags && (*last_consumed_->action_flags)[index];
      if ((*arrival.action_flags)[index] && !assumed_down && !consumed_down && !queued_has_action(index)) {
        press_latch_actions_[index] = true;
        ++counters_.presses_latched;
      }
    }
  }
  return true;
}

// A label must pass both limits to be reported. At server tick 1000, label 1257 exceeds 1256; with
// 1200 applied it is within 1264 and passes, with 1190 applied it exceeds 1254 and is reported.
// With nothing applied, the server limit alone decides.
std::optional<LabelAheadReport> ClientInputBuffer::far_ahead(long long label,
                                                             std::optional<long long> received_tick) const {
  if (!received_tick) return std::nullopt;
  if (label <= *received_tick + INPUT_LABEL_AHEAD_OF_SERVER) return std::nullopt;
  if (last_applied_ && label <= *last_applied_ + INPUT_LABEL_AHEAD_OF_APPLIED) return std::nullopt;
  return LabelAheadReport{label, *received_tick, last_applied_, settings_.enforce_input_starvation};
}

bool ClientInputBuffer::queued_has_movement(std::size_t index) const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [index](const auto& entry) { return entry.second.movement_flags[index]; });
}

bool ClientInputBuffer::queued_has_action(std::size_t index) const {
  return std::any_of(queue_.begin(), queue_.end(), [index](const auto& entry) {
    return entry.second.action_flags && (*entry.second.action_flags)[index];
  });
}

std::optional<std::pair<long long, ReceivedInputFrame>> ClientInputBuffer::pop_lowest() {
  if (queue_.empty()) return std::nullopt;
  return queue_.pop_front();
}

void ClientInputBuffer::mark_applied(long long label, const ReceivedInputFrame& frame) {
  last_applied_ = label;
  last_consumed_ = frame;
}

void ClientInputBuffer::mark_dropped(long long label, const ReceivedInputFrame& frame) {
  last_applied_ = label;
  pending_packet_ = std::make_pair(frame.movement_flags, label);
  // If nothing was consumed yet an empty frame is made; otherwise only the aim changes and earlier
  // action flags stay.
  if (!last_consumed_) last_consumed_.emplace();
  last_consumed_->orientation = frame.orientation;
  ++counters_.dropped;
}

int ClientInputBuffer::drop_at_or_below(long long label) {
  int removed = 0;
  while (!queue_.empty() && queue_.front().first <= label) {
    queue_.pop_front();
    ++counters_.stale;
    ++counters_.dropped;
    ++removed;
  }
  return removed;
}

MovementFlags ClientInputBuffer::take_press_latch_movement() {
  return std::exchange(press_latch_movement_, MovementFlags{});
}

ActionFlags ClientInputBuffer::take_press_latch_actions() {
  return std::exchange(press_latch_actions_, ActionFlags{});
}

void ClientInputBuffer::note_refilled(long long label, const MovementFlags& movement,
                                      const std::optional<ActionFlags>& actions) {
  refilled_.put(label, RefilledInput{movement, actions});  // the lowest label goes beyond the bound
}

void ClientInputBuffer::add_queue_delay_sample(long long server_tick, long long received_tick) {
  queue_delays_.push_back(std::max(0LL, server_tick - received_tick));
}

void ClientInputBuffer::clear_pending_packet() {
  pending_packet_.reset();
}

void ClientInputBuffer::clear_press_latches() {
  press_latch_movement_ = {};
  press_latch_actions_ = {};
}

// The newest label, reorder buckets, delay samples and counters carry over into the new life.
void ClientInputBuffer::reset_for_spawn() {
  queue_.clear();
  refilled_.clear();
  clear_pending_packet();
  clear_press_latches();
  last_applied_.reset();
  last_consumed_.reset();
  receive_sequence_ = 0;
}

long long ClientInputBuffer::reorder_spread_frames(long long now_tick) {
  // A bucket ages from its first tick: one opened at 100 still counts at 1300 and goes at 1301.
  while (!reorder_buckets_.empty() && now_tick - reorder_buckets_.front().tick > INPUT_REORDER_WINDOW_TICKS) {
    reorder_buckets_.pop_front();
  }
  long long spread = 0;
  for (const ReorderBucket& bucket : reorder_buckets_) spread = std::max(spread, bucket.late);
  return spread;
}

InputQueueDelayStats ClientInputBuffer::queue_delay_stats() const {
  InputQueueDelayStats stats;
  stats.samples = queue_delays_.size();
  if (queue_delays_.empty()) return stats;
  std::array<long long, INPUT_QUEUE_DELAY_SAMPLES> sorted;
  const auto last = std::copy(queue_delays_.begin(), queue_delays_.end(), sorted.begin());
  std::sort(sorted.begin(), last);
  // An even count takes the upper middle: 1, 2, 3, 9 has four samples, so sorted[2] gives 3.
  stats.p50 = sorted[stats.samples / 2];
  stats.max = *(last - 1);
  return stats;
}

}  // namespace tf
