#pragma once

// The short, personal tasks of the cooperative layer and the two orders a
// bot without a task takes from its teammates: healing (a medpack set down
// for a wounded teammate or itself, or a walk onto a team pack), resupply at
// a visible crate, sabotage of an enemy turret or radar station in sight,
// investigating a remembered contact, guarding or following through a
// teammate's project, and keeping station beside a partner.

#include <array>
#include <optional>
#include <string_view>

#include "bots/strategy/cooperative_behavior.h"

namespace tf::bots {

inline constexpr int HEAL_BELOW_HEALTH = 80;
inline constexpr double PATIENT_RANGE = 24.0;
inline constexpr double PACK_NEAR_PATIENT = 8.0;
inline constexpr double HEAL_CLAIM_SECONDS = 10.0;
inline constexpr double HEAL_CLAIM_RENEWAL = 3.0;
inline constexpr double HEAL_LEASE = 12.0;
inline constexpr double RESUPPLY_LEASE = 12.0;
inline constexpr double SABOTAGE_LEASE = 6.0;
inline constexpr int SUPPLY_SCAN_ENTITIES = 96;
inline constexpr double SUPPLY_RANGE = 32.0;
inline constexpr double SABOTAGE_RANGE = 40.0;
inline constexpr double DEVICE_FRIENDLY_RADIUS = 6.0;
inline constexpr double DEFAULT_REACTION_TIME = 0.3;
inline constexpr double AVOIDED_PENALTY = 0.7;  // a memory penalty at which a place is left alone
inline constexpr double SUPPORT_RANGE = 24.0;
inline constexpr int MAX_PROJECT_SUPPORTERS = 3;
inline constexpr double SUPPORT_ATTACHMENT = 2.0;
inline constexpr double MIN_SUPPORT_TEAMWORK = 0.4;
inline constexpr double PARTNER_CHOICE_RANGE = 18.0;
inline constexpr double PARTNER_KEEP_RANGE = 24.0;
inline constexpr double PARTNER_STALL = 7.0;
inline constexpr double PARTNER_PAUSE = 10.0;

// The supply measures of a bot: health, blocks, clip + reserve, and the sum
// of its deployable stock.
std::array<int, 4> _supplies(const PlayerSnapshot& player);

class SupportTaskKinds : public TeamTaskKinds {
 public:
  // "heal", "resupply", "sabotage" and "investigate": the kinds step() serves.
  static bool owns_kind(std::string_view kind);

  // `self_only`: the bot itself is the only possible patient.
  std::optional<_Task> heal_task(Coordinator& coop, const TaskContext& context, bool self_only) override;
  std::optional<_Task> resupply_task(Coordinator& coop, const TaskContext& context) override;
  std::optional<_Task> sabotage_task(Coordinator& coop, const TaskContext& context) override;
  std::optional<_Task> investigate_task(Coordinator& coop, const TaskContext& context) override;

  std::optional<TacticalOrder> project_support_order(Coordinator& coop, const TaskContext& context) override;
  std::optional<TacticalOrder> partner_order(Coordinator& coop, const TaskContext& context) override;

  std::optional<TacticalOrder> step(Coordinator& coop, const TaskContext& context) override;

 private:
  std::optional<TacticalOrder> heal_step(Coordinator& coop, const TaskContext& context);
  std::optional<TacticalOrder> resupply_step(Coordinator& coop, const TaskContext& context);
  std::optional<TacticalOrder> sabotage_step(Coordinator& coop, const TaskContext& context);
  std::optional<TacticalOrder> investigate_step(Coordinator& coop, const TaskContext& context);
};

}  // namespace tf::bots
