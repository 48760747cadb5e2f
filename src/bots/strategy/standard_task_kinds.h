#pragma once

// Every task kind the bots play with, behind one TeamTaskKinds: support and
// teammate orders, terrain projects and schematic construction. Finders go
// to the kind that proposes them; the steps of a running task go to the kind
// that owns it.

#include <optional>
#include <string_view>

#include "bots/strategy/cooperative_behavior.h"
#include "bots/strategy/schematic_tasks.h"
#include "bots/strategy/support_tasks.h"
#include "bots/strategy/terrain_projects.h"

namespace tf::bots {

class StandardTaskKinds final : public TeamTaskKinds {
 public:
  std::optional<_Task> heal_task(Coordinator& coop, const TaskContext& context, bool self_only) override;
  std::optional<_Task> resupply_task(Coordinator& coop, const TaskContext& context) override;
  std::optional<_Task> sabotage_task(Coordinator& coop, const TaskContext& context) override;
  std::optional<_Task> project_task(Coordinator& coop, const TaskContext& context) override;
  std::optional<_Task> investigate_task(Coordinator& coop, const TaskContext& context) override;
  std::optional<_Task> schematic_task(Coordinator& coop, const TaskContext& context, bool critical,
                                      const std::optional<Vector3>& lane) override;
  std::optional<_Task> decoration_task(Coordinator& coop, const TaskContext& context) override;

  std::optional<TacticalOrder> project_support_order(Coordinator& coop, const TaskContext& context) override;
  std::optional<TacticalOrder> partner_order(Coordinator& coop, const TaskContext& context) override;
  std::optional<TacticalOrder> shelter_hold(Coordinator& coop, const TaskContext& context) override;

  bool schematic_allowed(Coordinator& coop, const TaskContext& context) override;
  bool site_finished(Coordinator& coop, const TaskContext& context, const _Task& task) override;

  std::optional<TacticalOrder> step(Coordinator& coop, const TaskContext& context) override;
  std::optional<TacticalOrder> schematic_step_result(Coordinator& coop, const TaskContext& context, bool success,
                                                     std::string_view reason) override;

 private:
  // The kind that runs tasks of `kind`, or null.
  TeamTaskKinds* owner_of(std::string_view kind);

  SupportTaskKinds support_;
  TerrainProjectKinds projects_;
  SchematicTaskKinds schematics_;
};

// The coordinator's services with every task kind, the behaviour memory of
// each life and the teams' schematic construction sites.
CooperativeServices standard_cooperative_services();

}  // namespace tf::bots
