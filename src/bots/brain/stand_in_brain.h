#pragma once

// Stub for the bot worker brain: a stand-in decision maker until the real
// brain lands. Each live bot walks the route toward the nearest enemy and
// looks at him (only looks, without a map); its role is "stand-in".

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "bots/nav/simple_navigation.h"
#include "bots/records/intent_records.h"
#include "bots/records/perception_records.h"

namespace tf::bots {

inline constexpr double STAND_IN_INTENT_LIFETIME = 0.4;
inline constexpr char STAND_IN_ROLE[] = "stand-in";

// Counters of the brain's decisions, name and value in a fixed order.
using BehaviorMetrics = std::vector<std::pair<std::string, std::int64_t>>;

class SimpleBotBrain {
 public:
  SimpleBotBrain(SimpleVoxelWorld& world, double decision_hz, const Clock& clock = system_clock());

  // Forgets every bot of the previous map when the epoch differs.
  void reset_for_map(std::int64_t map_epoch);
  // Forgets one bot's controller after its decision failed.
  void reset_bot(const ObserverKey& bot);
  // One intent for the frame's observer, or nothing when it is not alive and spawned.
  std::optional<BotIntent> decide(const PerceptionFrame& frame);

  std::size_t roster() const { return controllers_.size(); }
  BehaviorMetrics metrics() const;

 private:
  struct Controller {
    std::int64_t decisions = 0;
  };

  SimpleVoxelWorld* world_;
  double decision_hz_;
  const Clock* clock_;
  std::int64_t map_epoch_ = -1;
  std::map<std::pair<std::int64_t, std::int64_t>, Controller> controllers_;
  std::int64_t decisions_ = 0;
  std::int64_t routed_ = 0;
  std::int64_t unrouted_ = 0;
  std::int64_t failures_ = 0;
};

// The observer's own entry of a frame, or null.
const PlayerSnapshot* frame_observer(const PerceptionFrame& frame);

// Nothing for a frame of another map epoch or of a newer terrain version than
// the world's. A failed decision resets that bot's controller and logs it.
std::optional<BotIntent> decide_current_frame(SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                              const PerceptionFrame& frame);
// Tells the world's planning budget which bots are live waiters at the newest
// frame's time, after scaling it to the roster.
void refresh_planning_observers(SimpleVoxelWorld& world, std::span<const PerceptionFrame> frames,
                                std::size_t roster = 0);
// "name=value, ..." of the brain's counters.
std::string format_behavior_metrics(const BehaviorMetrics& metrics);

}  // namespace tf::bots
