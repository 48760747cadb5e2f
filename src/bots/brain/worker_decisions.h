#pragma once

// How both worker hosts decide frames: one frame under planning attribution,
// the planning budget prepared for a batch, a batch's kept frames in
// ascending frame id, and the timing of every decision for the metrics log.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bots/brain/simple_bot_brain.h"

namespace tf::bots {

// Times decisions between two metrics lines; keeps at most `sample_limit`
// (SAMPLE_LIMIT unless told otherwise) samples for the percentile, while
// count, mean and maximum cover all.
class DecisionTiming {
 public:
  static constexpr std::size_t SAMPLE_LIMIT = 4096;

  explicit DecisionTiming(std::size_t sample_limit = SAMPLE_LIMIT)
      : sample_limit_(std::max<std::size_t>(1, sample_limit)) {}

  void record(double seconds);
  std::int64_t count() const { return count_; }
  double mean_ms() const { return count_ > 0 ? total_ms_ / static_cast<double>(count_) : 0.0; }
  double max_ms() const { return max_ms_; }
  double p99_ms() const;
  // "mean=0.120ms p99=0.900ms max=1.500ms n=42"
  std::string format() const;
  void clear();

 private:
  std::size_t sample_limit_;
  std::vector<double> samples_ms_;
  std::size_t next_ = 0;
  std::int64_t count_ = 0;
  double total_ms_ = 0.0;
  double max_ms_ = 0.0;
};

// Nothing for a frame of another map epoch or of a newer terrain version than
// the world's; a frame of older terrain is decided as of the world's version.
// A decision that throws is logged, resets only that bot and yields nothing.
std::optional<BotIntent> decide_current_frame(BrainWorld& world, SimpleBotBrain& brain,
                                              const PerceptionFrame& frame);
std::optional<BotIntent> decide_current_frame(SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                              const PerceptionFrame& frame);

// Scales the world's planning budget to the bots of the frames and keeps the
// waiting places of the live observers at the newest frame's time.
void refresh_planning_observers(BrainWorld& world, std::span<const PerceptionFrame> frames);
void refresh_planning_observers(SimpleVoxelWorld& world, std::span<const PerceptionFrame> frames);

// The kept frames of one batch (at most one per bot life): refreshes the
// planning observers, then decides the frames in ascending frame id. Every
// decision is timed on `clock` when `timing` is given.
std::vector<BotIntent> decide_batch_frames(SimpleBotBrain& brain, std::vector<PerceptionFrame>& frames,
                                           DecisionTiming* timing = nullptr,
                                           const Clock& clock = system_clock());

// The three metrics lines of a worker: the planning budget's counters, the
// behaviour metrics and the decision timing, which it then clears.
void log_worker_metrics(const PlanningBudget* budget, const BehaviorMetrics& behavior,
                        DecisionTiming& timing);

}  // namespace tf::bots
