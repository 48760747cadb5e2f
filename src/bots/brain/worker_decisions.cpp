/*
 * Decides perception frames one at a time and keeps the planning budget and the timing figures
 * around them. A batch is sorted, the budget is refreshed from its frames, and then each frame
 * passes through decide_current_frame, which checks it against the world and brackets the brain's
 * decision with begin_planning and end_planning. Timings gather in a DecisionTiming until
 * log_worker_metrics prints and clears them.
 */
#include "bots/brain/worker_decisions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "base/pyfmt.h"

namespace tf::bots {

namespace {

Logger& worker_decision_logger() {
  static Logger& logger = get_logger("bots.worker");
  return logger;
}

}  // namespace

void DecisionTiming::record(double seconds) {
  // A non-finite duration is recorded as 0 and still counted, so one bad reading cannot turn the
  // total into NaN.
  const double ms = std::isfinite(seconds) ? std::max(0.0, seconds * 1000.0) : 0.0;
  if (samples_ms_.size() < sample_limit_) {
    samples_ms_.push_back(ms);
  } else {
    // Once full, the vector is a ring and next_ marks its oldest sample. With a limit of 4, the
    // fifth sample overwrites index 0 and the sixth index 1.
    samples_ms_[next_] = ms;
    next_ = (next_ + 1) % sample_limit_;
  }
  ++count_;
  total_ms_ += ms;
  max_ms_ = std::max(max_ms_, ms);
}

double DecisionTiming::p99_ms() const {
  if (samples_ms_.empty()) return 0.0;
  // Works on a copy because nth_element reorders its range, which would destroy the age order that
  // record relies on.
  std::vector<double> sorted = samples_ms_;
  // Nearest-rank percentile: 4096 samples give ceil(4055.04) = 4056, hence index 4055; 50 samples
  // give rank 50, which is the largest.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(sorted.size())));
  const std::size_t index = std::min(sorted.size() - 1, rank > 0 ? rank - 1 : 0);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
  return sorted[index];
}

std::string DecisionTiming::format() const {
  return fmt::format("mean={:.3f}ms p99={:.3f}ms max={:.3f}ms n={}", mean_ms(), p99_ms(), max_ms(), count_);
}

void DecisionTiming::clear() {
  samples_ms_.clear();
  // Must go back to 0 with the samples, or the refilled ring would start overwriting somewhere
  // other than at its oldest entry.
  next_ = 0;
  count_ = 0;
  total_ms_ = 0.0;
  max_ms_ = 0.0;
}

std::optional<BotIntent> decide_current_frame(BrainWorld& world, SimpleBotBrain& brain,
                                              const PerceptionFrame& frame) {
  if (frame.map_epoch != world.map_epoch() || frame.topology_version > world.topology_version())
    return std::nullopt;
  std::optional<PerceptionFrame> rebased;
  // The frame is copied only when its version lags behind; the caller's frame is left untouched.
  if (frame.topology_version < world.topology_version()) {
    rebased = frame;
    rebased->topology_version = world.topology_version();
  }
  const PerceptionFrame& decided = rebased ? *rebased : frame;
  world.begin_planning({frame.observer_id, frame.observer_generation}, frame.created_at);
  // Stays false when the brain returns no intent without throwing. An intent or a reset controller
  // sets it, and end_planning receives it in either case.
  bool release = false;
  std::optional<BotIntent> intent;
  try {
    intent = brain.decide(decided);
    release = intent.has_value();
  } catch (const std::exception& error) {
    worker_decision_logger().error("Bot {}/{} decision failed; resetting its controller\n{}",
                                   frame.observer_id, frame.observer_generation, error.what());
    brain.reset_bot(frame.observer_id, frame.observer_generation);
    release = true;
    intent.reset();
  }
  world.end_planning(release);
  return intent;
}

std::optional<BotIntent> decide_current_frame(SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                              const PerceptionFrame& frame) {
  CollisionBrainWorld view(world);
  return decide_current_frame(view, brain, frame);
}

// Leaves the budget as it was when no frame carries a finite time, since the waiting places could
// not be dated.
void refresh_planning_observers(BrainWorld& world, std::span<const PerceptionFrame> frames) {
  PlanningBudget* budget = world.planning_budget();
  if (budget == nullptr || frames.empty()) return;
  std::vector<ObserverKey> live;
  std::size_t roster = 0;
  double now = -std::numeric_limits<double>::infinity();
  for (const PerceptionFrame& frame : frames) {
    if (std::isfinite(frame.created_at)) now = std::max(now, frame.created_at);
    const PlayerSnapshot* self = frame_observer(frame);
    if (self != nullptr && self->alive && self->spawned)
      live.push_back({frame.observer_id, frame.observer_generation});
    const auto bots = std::count_if(frame.players.begin(), frame.players.end(),
                                    [](const PlayerSnapshot& player) { return player.is_bot; });
    // Frames may list different numbers of bots, so the largest single count is used, not the sum:
    // frames with 8, 8 and 7 bots give 8. The number of live observers is the lower bound.
    roster = std::max(roster, static_cast<std::size_t>(bots));
  }
  if (!std::isfinite(now)) return;
  budget->scale_for(static_cast<std::int64_t>(std::max(roster, live.size())));
  budget->refresh_waiters(live, now);
}

void refresh_planning_observers(SimpleVoxelWorld& world, std::span<const PerceptionFrame> frames) {
  CollisionBrainWorld view(world);
  refresh_planning_observers(view, frames);
}

std::vector<BotIntent> decide_batch_frames(SimpleBotBrain& brain, std::vector<PerceptionFrame>& frames,
                                           DecisionTiming* timing, const Clock& clock) {
  // Reorders the caller's vector in place; frames with equal ids keep their incoming order.
  std::stable_sort(frames.begin(), frames.end(), [](const PerceptionFrame& a, const PerceptionFrame& b) {
    return a.frame_id < b.frame_id;
  });
  BrainWorld& world = brain.world();
  refresh_planning_observers(world, frames);
  std::vector<BotIntent> intents;
  for (const PerceptionFrame& frame : frames) {
    const double started = timing != nullptr ? clock.monotonic() : 0.0;
    std::optional<BotIntent> intent = decide_current_frame(world, brain, frame);
    // Frames that decide_current_frame turns down are timed too, so the sample count can exceed
    // the number of intents.
    if (timing != nullptr) timing->record(clock.monotonic() - started);
    if (intent) intents.push_back(std::move(*intent));
  }
  return intents;
}

void log_worker_metrics(const PlanningBudget* budget, const BehaviorMetrics& behavior,
                        DecisionTiming& timing) {
  worker_decision_logger().info("AI planning budget: {}",
                                budget ? format_budget_snapshot(budget->snapshot()) : "{}");
  worker_decision_logger().info("AI behavior: {}", format_behavior_metrics(behavior));
  worker_decision_logger().info("AI decision timing: {}", timing.format());
  // Clearing after the line is written makes the next line cover only the decisions made since
  // this one.
  timing.clear();
}

}  // namespace tf::bots
