#pragma once

// The skill driver of a worker brain: starts terrain skills for its bots
// (climbing out of water, out of pits, across gaps and on request), keeps a
// started skill going one input frame per decision, re-plans failures and
// backs off after repeated ones. Searches run in short slices across
// decisions.

#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "bots/records/perception_records.h"
#include "bots/skills/ascent_search.h"
#include "bots/skills/locomotion_skill.h"

namespace tf::bots {

inline constexpr std::string_view DIRECTIVE_CLIMB = "climb";
inline constexpr std::string_view DIRECTIVE_PILLAR_UP = "pillar_up";
inline constexpr std::string_view DIRECTIVE_STAIRCASE_UP = "dig_staircase_up";
inline constexpr std::string_view DIRECTIVE_BRIDGE = "bridge";
bool is_skill_directive(std::string_view directive);

struct SkillRequest {
  std::string kind;
  std::optional<Vector3> target;
  std::optional<Vector3> direction;
  int levels = 0;
  int length = 0;

  static SkillRequest from_directive(std::string_view directive, const Vector3& position,
                                     const PlayerSnapshot& observer);
};

// The ground region a goal stands on when the atlas knows it as a region
// other than the main one; 0 otherwise (no atlas, no goal, the goal on main
// ground, in water or off the atlas).
std::uint32_t goal_ground_region(const WorldReader& world, const std::optional<Vector3>& goal);

// Seconds to swim to a bank that leads onto main ground (or onto the ground
// the goal stands on) and can be climbed without help; +inf when none is
// known. The body's column gives the bank.
double swim_seconds_to_shore(const WorldReader& world, const PlayerSnapshot& observer,
                             const std::optional<Vector3>& goal = std::nullopt);

struct SkillFailureRecord {
  double at = 0.0;
  std::int64_t player_id = 0;
  std::string purpose;
  std::string reason;
  int step_index = 0;
  int steps = 0;
  std::string step_kind;
  std::optional<NavNode> source;
  std::optional<NavNode> destination;
  Vector3 position;
  bool grounded = false;
  bool wading = false;
};

class LocomotionSkillDriver {
 public:
  static constexpr double SWIM_SECONDS_PER_CELL = 0.34;
  static constexpr double WATER_GRACE_SECONDS = 0.6;
  static constexpr int REPLAN_LIMIT = 3;
  static constexpr double BACKOFF_SECONDS = 8.0;
  static constexpr double STUCK_SECONDS = 6.0;
  // The purpose of a climb out of the water.
  static constexpr const char* CLIMB_OUT = "climb_out";
  static constexpr double STUCK_DISTANCE = 2.5;
  static constexpr double LOW_POCKET_SECONDS = 5.0;
  static constexpr int MAX_PLAN_EXPANSIONS = 2500;
  static constexpr int MAIN_GROUND_RADIUS = 28;
  static constexpr double SEARCH_SLICE = 0.012;
  static constexpr double SEARCH_GIVE_UP_SECONDS = 5.0;
  static constexpr double WATER_STALL_SECONDS = 4.0;
  static constexpr double DRY_STALL_SECONDS = 7.0;
  static constexpr std::size_t MAX_SLOTS = 256;
  static constexpr std::size_t MAX_RECORDS = 64;

  // The world must outlive the driver; `clock` times the search slices (the
  // system clock when null).
  explicit LocomotionSkillDriver(const WorldReader& world, const Clock* clock = nullptr);

  void reset();
  void forget(std::int64_t player_id, std::int64_t generation);
  // A skill runs for the observer's life, or a search for one is pending.
  bool active(const PlayerSnapshot& observer) const;
  // The skill running for the observer's life; null when none runs, also
  // while its search is still pending. The brain's decision order reads its
  // purpose: a climb out of the water goes on ahead of a fight, where other
  // skills give way to it.
  const LocomotionSkill* running(const PlayerSnapshot& observer) const;

  std::optional<SkillCommand> step(const PlayerSnapshot& observer, const BotProfile* profile, double now);
  std::optional<SkillCommand> consider_water(const PlayerSnapshot& observer, const BotProfile* profile, double now,
                                             const std::optional<Vector3>& goal, double swim_seconds,
                                             bool recovering);
  void left_water(const PlayerSnapshot& observer, std::optional<double> now = std::nullopt);
  std::optional<SkillCommand> consider_stuck(const PlayerSnapshot& observer, const BotProfile* profile, double now,
                                             const std::optional<Vector3>& goal);
  std::optional<SkillCommand> consider_gap(const PlayerSnapshot& observer, const BotProfile* profile, double now,
                                           const Vector3& goal, int max_cells = 16);
  std::optional<SkillCommand> request(const PlayerSnapshot& observer, const BotProfile* profile,
                                      const SkillRequest& request, double now);

  int counter(const std::string& name) const;
  const std::vector<SkillFailureRecord>& records() const { return records_; }
  std::size_t slot_count() const { return slots_.size(); }

 private:
  struct GoalSpec {
    enum class Kind { main, toward, request, bridge } kind = Kind::main;
    std::uint32_t region = 0;  // main: the ground region to climb onto, 0 for the map's main region
    Vector3 target;
    double radius = 0.0;
    SkillRequest request;
  };
  using Accept = std::function<bool(const AscentPlan&)>;
  struct PendingSearch {
    std::unique_ptr<AscentSearch> search;
    std::string purpose;
    GoalSpec goal;
    double started_at = 0.0;
    Accept accept;
    std::optional<GoalSpec> fallback;
  };
  struct Slot {
    std::int64_t life_id = 0;
    std::optional<LocomotionSkill> skill;
    std::optional<GoalSpec> goal;
    std::optional<SkillRequest> request;
    std::optional<PendingSearch> pending;
    int failures = 0;
    double retry_at = 0.0;
    std::optional<double> water_since;
    std::optional<double> dry_since;
    std::optional<Vector3> anchor;
    double anchor_at = 0.0;
    std::optional<double> low_since;
    std::map<VoxelCoordinate, double> avoid;
    int progress_index = -1;
    std::optional<Vector3> progress_position;
    double progress_at = 0.0;
  };
  using Key = std::pair<std::int64_t, std::int64_t>;

  Slot& slot(const PlayerSnapshot& observer);
  void count(const std::string& name);
  void record(const PlayerSnapshot& observer, double now, const LocomotionSkill& skill, const std::string& reason);
  std::optional<SkillCommand> start(Slot& slot, const PlayerSnapshot& observer, const BotProfile* profile,
                                    double now, AscentPlan plan, const std::string& purpose, GoalSpec goal);
  std::optional<SkillCommand> begin_search(Slot& slot, const PlayerSnapshot& observer, const BotProfile* profile,
                                           double now, const std::string& purpose, GoalSpec goal, Accept accept,
                                           std::optional<GoalSpec> fallback);
  std::optional<SkillCommand> advance(Slot& slot, const PlayerSnapshot& observer, const BotProfile* profile,
                                      double now);
  std::optional<AscentPlan> plan_request(const PlayerSnapshot& observer, const SkillRequest& request) const;
  std::optional<SkillCommand> run(Slot& slot, const PlayerSnapshot& observer, const BotProfile* profile, double now);

  const WorldReader* world_;
  const Clock* clock_;
  std::map<Key, Slot> slots_;
  std::list<Key> order_;
  std::map<std::string, int> counters_;
  std::vector<SkillFailureRecord> records_;
};

}  // namespace tf::bots
