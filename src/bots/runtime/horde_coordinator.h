#pragma once

// The zombie horde's collective orders: every infected bot gets one survivor
// and one role, spread over the survivors with a load penalty and hysteresis,
// besieging an isolated survivor on the collapse cut, and escalated by a
// progress watchdog when it stops closing in. Pure computation over plain
// values and an optional solid probe; every tie goes to the lower player id.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/runtime/collapse_cut_planner.h"

namespace tf::bots {

// Index = role code, as the worker's zombie policy reads it.
inline constexpr std::array<std::string_view, 6> ROLE_NAMES{"hunt",  "flank",    "dig_root",
                                                            "climb", "surround", "tunnel"};
// The code of a role name; -1 for an unknown name.
int role_code(std::string_view role);

inline constexpr double PROGRESS_STEP = 1.5;
inline constexpr double STALL_SECONDS = 7.0;
inline constexpr double RECOVER_SECONDS = 10.0;
inline constexpr int MAX_STUCK_LEVEL = 3;
inline constexpr double PILE_RADIUS = 2.5;
inline constexpr double PILE_DEPTH = 3.0;
inline constexpr int MAX_DIGGERS = 6;
inline constexpr int MAX_CLIMBERS = 2;
inline constexpr double SURROUND_RADIUS = 7.0;
inline constexpr double TUNNEL_RANGE = 20.0;
inline constexpr double FLANK_MAX_RANGE = 48.0;

struct HordeMember {
  std::int64_t player_id = 0;
  Vector3 position;
  bool is_bot = true;
  bool can_dig = true;
  bool can_build = false;
};

struct SurvivorTarget {
  std::int64_t player_id = 0;
  Vector3 position;
};

struct SiegeInfo {
  bool isolated = false;
  int floor_z = 0;
  std::optional<CollapsePlan> plan;
  double analysed_at = 0.0;
};

struct HordeOrder {
  HordeOrder() = default;
  HordeOrder(std::int64_t zombie, std::int64_t target, std::string role_name, const Vector3& to,
             std::vector<Cell> dig = {}, std::optional<Cell> aim_at = std::nullopt)
      : zombie_id(zombie),
        target_id(target),
        role(std::move(role_name)),
        goal(to),
        cells(std::move(dig)),
        aim(aim_at) {}
  std::int64_t zombie_id = 0;
  std::int64_t target_id = 0;
  std::string role;
  Vector3 goal;
  std::vector<Cell> cells;
  std::optional<Cell> aim;
  int stuck_level = 0;
  int role_code() const { return bots::role_code(role); }
};

struct HordeMetrics {
  std::int64_t stuck_events = 0;
  std::int64_t tunnel_orders = 0;
  std::int64_t dig_orders = 0;
  std::int64_t surround_orders = 0;
  std::int64_t climb_orders = 0;
  int max_pile = 0;
  std::map<std::int64_t, int> piles;
};

class HordeCoordinator {
 public:
  std::map<std::int64_t, HordeOrder> plan(std::span<const HordeMember> zombies,
                                          std::span<const SurvivorTarget> survivors,
                                          const std::map<std::int64_t, SiegeInfo>& sieges, double now,
                                          const SolidProbe& solid = {});
  std::map<std::int64_t, std::int64_t> assign_targets(std::span<const HordeMember> zombies,
                                                      std::span<const SurvivorTarget> survivors);
  void reset();

  const HordeMetrics& metrics() const { return metrics_; }

 private:
  struct GoalKey {
    std::int64_t target_id = 0;
    std::string role;
    std::optional<Cell> aim;
    std::optional<std::array<int, 2>> goal_xy;
    bool operator==(const GoalKey&) const = default;
  };
  struct Progress {
    GoalKey goal_key;
    double best_distance = 0.0;
    double progress_at = 0.0;
    int level = 0;
    double level_since = 0.0;
    Vector3 anchor;
  };

  std::vector<HordeOrder> pursuit_orders(const SurvivorTarget& target,
                                         std::span<const HordeMember* const> group,
                                         const SolidProbe& solid) const;
  std::vector<HordeOrder> siege_orders(const SurvivorTarget& target,
                                       std::span<const HordeMember* const> group, const SiegeInfo& siege,
                                       const SolidProbe& solid);
  int watchdog(const HordeMember& bot, const Vector3& goal, const GoalKey& key, double now);
  HordeOrder escalate(HordeOrder order, const HordeMember& bot, const SurvivorTarget& target, int level,
                      const SolidProbe& solid) const;

  std::map<std::int64_t, std::int64_t> previous_targets_;
  std::map<std::int64_t, Progress> progress_;
  HordeMetrics metrics_;
};

// The point on a ring around `centre` for slot `slot` of `slots`, standing on `floor_z`.
Vector3 ring_point(const Vector3& centre, std::int64_t slot, std::int64_t slots, double radius, int floor_z,
                   double phase);
std::optional<Vector3> standable_near(const SolidProbe& solid, const Vector3& point, int floor_z,
                                      int span = 3);
int pile_count(const Vector3& target, std::span<const Vector3> hunters);
Vector3 dig_stand_spot(const SolidProbe& solid, const Cell& site, int floor_z,
                       std::optional<Vector3> away_from = std::nullopt);
std::vector<Cell> tunnel_cells(const SolidProbe& solid, const Vector3& start, const Vector3& target,
                               double length = 4.0);

}  // namespace tf::bots
