// The brain's team-task coordinator over the cooperative layer, and its seat.

#include "bots/brain/brain_choose_coordinator.h"

#include "bots/strategy/standard_task_kinds.h"

#include <map>
#include <string>

#include "bots/brain/simple_bot_brain.h"

namespace tf::bots {

// Fits the cooperative behaviour layer to the brain's coordinator interface. Orders, resets and
// forgotten lives pass straight to the one behaviour object it owns, so the team state lives there
// and not in the adapter. metrics() copies that state into a plain report, and the brain builds
// the coordinator on its own collision world.
CooperativeCoordinator::CooperativeCoordinator(const SimpleVoxelWorld& world, CooperativeServices services)
    : behavior_(world, std::move(services)) {}

std::optional<TacticalOrder> CooperativeCoordinator::order(const PerceptionFrame& frame,
                                                           const PlayerSnapshot& observer,
                                                           const PlayerSnapshot* visible,
                                                           const std::optional<ModeBotDecision>& strategic) {
  return behavior_.decide(frame, observer, visible, strategic);
}

void CooperativeCoordinator::reset() { behavior_.reset(); }

void CooperativeCoordinator::forget(std::int64_t player_id, std::int64_t generation) {
  behavior_.forget(player_id, generation);
}

// Builds a fresh report on each call and leaves the team state unchanged.
BehaviorMetrics CooperativeCoordinator::metrics() const {
  BehaviorMetrics metrics;
  metrics.present = true;
  const TeamTasks& teams = behavior_.teams;
  for (const auto& [name, count] : teams.metrics) metrics.counters.emplace_back(name, count);
  for (const TeamEvent& event : teams.events)
    metrics.events.push_back({event.kind, event.task_id, event.reason, event.at});
  metrics.active_projects = static_cast<std::int64_t>(teams.projects.size());
  // Tallies projects by kind, in name order because the map is sorted: two projects of one kind
  // and one of another give two entries, 2 and 1.
  std::map<std::string, std::int64_t> kinds;
  for (const TeamProject& project : teams.projects) ++kinds[project.kind];
  metrics.project_kinds.assign(kinds.begin(), kinds.end());
  metrics.active_lives = static_cast<std::int64_t>(behavior_.lives.size());
  return metrics;
}

void SimpleBotBrain::_seat_cooperative() {
  // A reduced world without the collision world behind it gets no coordinator.
  if (auto* collision = dynamic_cast<CollisionBrainWorld*>(world_))
    cooperative = std::make_unique<CooperativeCoordinator>(collision->voxel_world(), standard_cooperative_services());
}

}  // namespace tf::bots
