#pragma once

// The zombie horde's orders for one objective rebuild: survivors and infected
// read from the running Zombie mode, per-survivor isolation tests and collapse
// cuts advanced by resumable jobs within a time budget per call, roles from
// the horde coordinator, and one "zombie_order" objective per infected bot.
// Gameplay thread only.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "bots/records/perception_records.h"
#include "bots/runtime/horde_coordinator.h"

namespace tf {
class BaseMode;
class WorldManager;
}  // namespace tf

namespace tf::bots {

inline constexpr const char* ZOMBIE_ORDER_KIND = "zombie_order";
inline constexpr double SIEGE_BUDGET_SECONDS = 0.001;
inline constexpr double ISOLATION_TTL = 2.5;
inline constexpr double ANALYSIS_RANGE = 48.0;
inline constexpr double PLAN_TTL = 6.0;
inline constexpr double PLAN_MOVE_TOLERANCE = 2.0;

// One player as the siege reads him from the mode.
struct SiegePlayer {
  std::int64_t player_id = 0;
  Vector3 position;  // eye position
  bool alive = true;
  bool spawned = true;
  bool is_bot = true;
  std::vector<int> loadout;
};

// What the service needs of a Zombie round.
struct SiegeRound {
  const void* mode_identity = nullptr;
  std::string map_name;
  bool active = false;
  std::vector<SiegePlayer> survivors;  // the living survivors, in the mode's order
  std::vector<SiegePlayer> zombies;    // every connected infected player
};

struct SiegeStats {
  std::int64_t analyses = 0;
  std::int64_t plans = 0;
  std::int64_t plans_found = 0;
  std::int64_t isolated = 0;
  int max_pile = 0;
  std::int64_t orders = 0;
};

struct SiegeDebugRow {
  std::int64_t zombie = 0;
  std::int64_t target = 0;
  std::string role;
  int cells = 0;
  int stuck = 0;
};

// The round of a Zombie mode, or nothing for every other mode.
std::optional<SiegeRound> read_siege_round(BaseMode* mode, const WorldManager* world);

class ZombieSiegeService {
 public:
  // The clock is the monotonic time of the analyses; the budget clock
  // measures the per-call budget (both default to the system clock).
  explicit ZombieSiegeService(double budget_seconds = SIEGE_BUDGET_SECONDS, const Clock* clock = nullptr,
                              const Clock* budget_clock = nullptr);

  // Never throws: a failure is logged at most once a minute and answered by
  // a reset and no orders.
  std::vector<ObjectiveSnapshot> objectives(BaseMode* mode, const WorldManager* world,
                                            std::optional<double> now = std::nullopt);
  // The same over an already-read round (nothing: not a Zombie mode) and a
  // solid probe (empty: no terrain).
  std::vector<ObjectiveSnapshot> objectives_for(const std::optional<SiegeRound>& round,
                                                const SolidProbe& solid,
                                                std::optional<double> now = std::nullopt);
  void reset();
  std::vector<SiegeDebugRow> debug_rows() const;

  HordeCoordinator coordinator;
  double budget_seconds;
  std::map<std::int64_t, HordeOrder> last_orders;
  SiegeStats stats;

  std::size_t analysis_count() const { return analyses_.size(); }
  bool has_analysis(std::int64_t survivor_id) const { return analyses_.contains(survivor_id); }
  const SiegeInfo* siege_of(std::int64_t survivor_id) const;
  bool job_running() const { return job_ != nullptr; }

 private:
  struct Analysis {
    Vector3 position;
    SiegeInfo info;
    double isolation_at = 0.0;
    double plan_at = -std::numeric_limits<double>::infinity();
  };
  struct Job {
    std::int64_t survivor_id = 0;
    Vector3 position;
    bool plan_stage = false;
    std::variant<IsolationJob, CollapsePlanJob> work;
    int floor_z = 0;
  };

  std::vector<ObjectiveSnapshot> run(const std::optional<SiegeRound>& round, const SolidProbe& solid,
                                     double now);
  void advance(std::span<const SurvivorTarget> survivors, std::span<const Vector3> hunters,
               const SolidProbe& solid, double now);
  std::unique_ptr<Job> next_job(std::span<const SurvivorTarget> survivors, std::span<const Vector3> hunters,
                                const SolidProbe& solid, double now);
  std::unique_ptr<Job> plan_job(std::int64_t survivor_id, const Vector3& position, const SolidProbe& solid);
  void record(Job& job, std::span<const Vector3> hunters, const SolidProbe& solid, double now);

  const Clock& clock_;
  const Clock& budget_clock_;
  std::optional<std::pair<const void*, std::string>> epoch_;
  std::map<std::int64_t, Analysis> analyses_;
  std::unique_ptr<Job> job_;
  std::deque<std::int64_t> queue_;
  double last_failure_log_ = -std::numeric_limits<double>::infinity();
};

// The largest pile of hunters under any of the targets; 0 without targets.
int piles_now(std::span<const Vector3> targets, std::span<const Vector3> hunters);

}  // namespace tf::bots
