#pragma once

// The team-task coordinator behind the brain's seat: the cooperative layer
// on the worker's collision world.

#include <memory>

#include "bots/brain/team_coordinator.h"
#include "bots/strategy/cooperative_behavior.h"

namespace tf::bots {

class CooperativeCoordinator final : public TeamCoordinator {
 public:
  explicit CooperativeCoordinator(const SimpleVoxelWorld& world, CooperativeServices services = {});

  std::optional<TacticalOrder> order(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                     const PlayerSnapshot* visible,
                                     const std::optional<ModeBotDecision>& strategic) override;
  void reset() override;
  void forget(std::int64_t player_id, std::int64_t generation) override;
  BehaviorMetrics metrics() const override;

  CooperativeBehavior& behavior() { return behavior_; }

 private:
  CooperativeBehavior behavior_;
};

}  // namespace tf::bots
