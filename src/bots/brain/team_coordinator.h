#pragma once

// The brain's seat for the team-task coordinator, and the behaviour metrics
// that a worker host reads from it after every batch.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bots/records/intent_records.h"
#include "bots/records/perception_records.h"
#include "bots/strategy/mode_decision.h"
#include "bots/strategy/team_tasks.h"

namespace tf::bots {

struct TeamTaskEvent {
  std::string kind;
  std::int64_t task_id = 0;
  std::string reason;
  double at = 0.0;
  bool operator==(const TeamTaskEvent&) const = default;
};

// Fresh copies of the coordinator's books; `present` is false for a brain
// without a coordinator, which reports an empty mapping.
struct BehaviorMetrics {
  bool present = false;
  std::vector<std::pair<std::string, std::int64_t>> counters;
  std::vector<TeamTaskEvent> events;  // oldest first, at most 256
  std::int64_t active_projects = 0;
  std::vector<std::pair<std::string, std::int64_t>> project_kinds;
  std::int64_t active_lives = 0;
  bool operator==(const BehaviorMetrics&) const = default;
};

// The mapping as the worker logs it: "{}" without a coordinator.
std::string format_behavior_metrics(const BehaviorMetrics& metrics);

// What the brain asks of the coordinator: an order for one bot, which the
// brain turns into that bot's intent, given the visible enemy (or none) and
// its mode decision.
class TeamCoordinator {
 public:
  virtual ~TeamCoordinator() = default;
  virtual std::optional<TacticalOrder> order(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                             const PlayerSnapshot* visible,
                                             const std::optional<ModeBotDecision>& strategic) = 0;
  virtual void reset() = 0;
  virtual void forget(std::int64_t player_id, std::int64_t generation) = 0;
  virtual BehaviorMetrics metrics() const = 0;
};

}  // namespace tf::bots
