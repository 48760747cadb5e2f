/*
 * Forwards the coordinator's calls to three member objects that hold the real logic for support,
 * terrain and schematic work. Calls that propose a task or a standing order have a fixed
 * destination, while work on a running task is routed by the task's kind string through one
 * lookup. The classes behind it therefore need kind names that don't overlap. The factory at the
 * end bundles this dispatcher with the memory and site makers a coordinator is built from.
 */
#include "bots/strategy/standard_task_kinds.h"

#include <memory>

#include "bots/strategy/behavior_life_memory.h"

namespace tf::bots {

// Asks each class in turn and the first claim wins, so a new kind must be listed in its class's
// owns_kind or its tasks get no owner. The pointer refers to a member and lives as long as this
// object.
TeamTaskKinds* StandardTaskKinds::owner_of(std::string_view kind) {
  if (SupportTaskKinds::owns_kind(kind)) return &support_;
  if (TerrainProjectKinds::owns_kind(kind)) return &projects_;
  if (SchematicTaskKinds::owns_kind(kind)) return &schematics_;
  return nullptr;
}

std::optional<_Task> StandardTaskKinds::heal_task(Coordinator& coop, const TaskContext& context, bool self_only) {
  return support_.heal_task(coop, context, self_only);
}

std::optional<_Task> StandardTaskKinds::resupply_task(Coordinator& coop, const TaskContext& context) {
  return support_.resupply_task(coop, context);
}

std::optional<_Task> StandardTaskKinds::sabotage_task(Coordinator& coop, const TaskContext& context) {
  return support_.sabotage_task(coop, context);
}

std::optional<_Task> StandardTaskKinds::project_task(Coordinator& coop, const TaskContext& context) {
  return projects_.project_task(coop, context);
}

std::optional<_Task> StandardTaskKinds::investigate_task(Coordinator& coop, const TaskContext& context) {
  return support_.investigate_task(coop, context);
}

std::optional<_Task> StandardTaskKinds::schematic_task(Coordinator& coop, const TaskContext& context,
                                                       bool critical, const std::optional<Vector3>& lane) {
  return schematics_.schematic_task(coop, context, critical, lane);
}

std::optional<_Task> StandardTaskKinds::decoration_task(Coordinator& coop, const TaskContext& context) {
  return projects_.decoration_task(coop, context);
}

std::optional<TacticalOrder> StandardTaskKinds::project_support_order(Coordinator& coop,
                                                                      const TaskContext& context) {
  return support_.project_support_order(coop, context);
}

std::optional<TacticalOrder> StandardTaskKinds::partner_order(Coordinator& coop, const TaskContext& context) {
  return support_.partner_order(coop, context);
}

std::optional<TacticalOrder> StandardTaskKinds::shelter_hold(Coordinator& coop, const TaskContext& context) {
  return schematics_.shelter_hold(coop, context);
}

bool StandardTaskKinds::schematic_allowed(Coordinator& coop, const TaskContext& context) {
  return schematics_.schematic_allowed(coop, context);
}

// A kind without an owner counts as not finished.
bool StandardTaskKinds::site_finished(Coordinator& coop, const TaskContext& context, const _Task& task) {
  TeamTaskKinds* owner = owner_of(task.kind);
  return owner != nullptr && owner->site_finished(coop, context, task);
}

// Having no task and having a task of unknown kind both give no order.
std::optional<TacticalOrder> StandardTaskKinds::step(Coordinator& coop, const TaskContext& context) {
  if (!context.life.task) return std::nullopt;
  TeamTaskKinds* owner = owner_of(context.life.task->kind);
  return owner != nullptr ? owner->step(coop, context) : std::nullopt;
}

// Skips the kind lookup: the result goes to the schematic class whatever task the life holds.
std::optional<TacticalOrder> StandardTaskKinds::schematic_step_result(Coordinator& coop,
                                                                      const TaskContext& context, bool success,
                                                                      std::string_view reason) {
  return schematics_.schematic_step_result(coop, context, success, reason);
}

// The task kinds are created here, while memory and sites are passed as factories that the
// receiver calls itself.
CooperativeServices standard_cooperative_services() {
  CooperativeServices services;
  services.kinds = std::make_shared<StandardTaskKinds>();
  services.make_memory = make_behavior_memory;
  services.make_sites = make_schematic_site_book;
  return services;
}

}  // namespace tf::bots
