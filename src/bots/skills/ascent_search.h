#pragma once

// The climb search: a bounded, weighted A* over standing nodes whose edges
// are the priced moves of climb_model.h, carrying the blocks left on each
// path (its wallet). A search is resumable: `advance` spends one wall-clock
// slice and keeps everything for the next call, so one bot's search can be
// spread over several decisions.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "bots/skills/climb_model.h"

namespace tf::bots {

inline constexpr int ASCENT_RADIUS = 18;
inline constexpr int ASCENT_MAX_EXPANSIONS = 2500;
inline constexpr double ASCENT_SLICE = 0.015;
inline constexpr double ASCENT_MIN_SLICE = 0.0005;
inline constexpr double ASCENT_ONE_SHOT_BUDGET = 0.06;
inline constexpr int ASCENT_CLOCK_STRIDE = 32;  // loop iterations per clock read

// What is left of a climb: horizontal cells to go and levels to climb.
struct GoalEstimate {
  double horizontal = 0.0;
  int levels = 0;
  auto operator<=>(const GoalEstimate&) const = default;
};

// The end condition of a climb: near a point ("toward") or onto the map's
// main ground ("main_ground").
class AscentGoal {
 public:
  // Within `radius` of the target's column and at most one level below it.
  static AscentGoal toward(const Vector3& target, double radius = 1.5);
  // A column of the atlas's main region near the start, at its primary
  // support or one level off; nothing without an atlas, without a main
  // region or without such a column within `radius`. A nonzero `region`
  // takes that region's columns instead of the main region's (the ground a
  // bot is heading for, on a map that water parts into several).
  static std::optional<AscentGoal> main_ground(const WorldReader& world, const NavNode& start,
                                               int radius = ASCENT_RADIUS, int candidates = 12,
                                               std::uint32_t region = 0);

  bool is_goal(const NavNode& node) const;
  GoalEstimate estimate(const NavNode& node) const;
  std::string_view label() const { return label_; }
  // A target without a cell (non-finite or huge): no node can meet it.
  bool unreachable() const { return unreachable_; }

 private:
  struct Column {
    int x;
    int y;
    int support;
  };

  enum class Kind : std::uint8_t { toward, main_ground };

  AscentGoal() = default;
  GoalEstimate main_ground_estimate(const NavNode& node) const;

  Kind kind_ = Kind::toward;
  std::string label_;
  bool unreachable_ = false;
  // toward
  double target_x_ = 0.0;
  double target_y_ = 0.0;
  int target_support_ = 0;
  double radius_ = 0.0;
  // main_ground: the square of goal columns (primary support, or -1) and
  // the nearest of them, with the estimate memo of every node asked.
  int box_x_ = 0;
  int box_y_ = 0;
  int box_width_ = 0;
  int box_height_ = 0;
  std::vector<std::int16_t> box_support_;
  std::vector<Column> nearest_;
  mutable CellKeyTable memo_index_{256};
  mutable std::vector<GoalEstimate> memo_;
};

enum class AscentStatus : std::uint8_t { pending, found, failed };

// "pending", "found" or "failed".
std::string_view ascent_status_name(AscentStatus status);

struct AscentOptions {
  int radius = ASCENT_RADIUS;  // half-width of the square of columns around the start
  int max_expansions = ASCENT_MAX_EXPANSIONS;
  bool allow_swim = true;
  StepKindSet allowed_kinds;  // empty: every kind
  CellSet avoid;
  const Clock* clock = nullptr;  // times the slices; the system clock when null
};

class AscentSearch {
 public:
  // The search reads `world` through its own cache and must not outlive it.
  AscentSearch(const WorldReader& world, const NavNode& start, AscentGoal goal,
               const ClimbAbilities& abilities, AscentOptions options = {});

  // One slice of at least 0.0005 s; the clock is read every 32nd loop
  // iteration. After "found", plan() holds the plan.
  AscentStatus advance(double time_budget = ASCENT_SLICE);
  AscentStatus status() const { return status_; }
  const std::optional<AscentPlan>& plan() const { return plan_; }
  int expansions() const { return expansions_; }
  const AscentGoal& goal() const { return goal_; }

 private:
  struct NodeRecord {
    NavNode node;
    double cost = 0.0;
    int wallet = 0;
    std::int32_t parent = -1;  // record index
    ClimbMove step;            // the move into this node; unset for the start
  };
  struct OpenEntry {
    double priority;
    double cost;
    std::uint32_t counter;
    std::int32_t record;
  };

  double heuristic(const NavNode& node) const;
  void expand(std::int32_t index);
  void consider(std::int32_t from, const ClimbMove& move);
  std::int32_t record_of(const NavNode& node);
  AscentPlan reconstruct(std::int32_t goal_index) const;

  CachedWorldReader world_;
  NavNode start_;
  AscentGoal goal_;
  ClimbAbilities abilities_;
  AscentOptions options_;
  const Clock* clock_;
  double level_price_;
  bool cube_digger_;

  std::vector<NodeRecord> records_;
  CellKeyTable index_;
  std::vector<OpenEntry> open_;
  std::uint32_t counter_ = 0;
  int expansions_ = 0;
  std::optional<AscentPlan> plan_;
  AscentStatus status_ = AscentStatus::pending;
};

// A one-shot search: one slice of `time_budget`; the plan when it was found
// within it, otherwise nothing.
std::optional<AscentPlan> plan_ascent(const WorldReader& world, const NavNode& start, AscentGoal goal,
                                      const ClimbAbilities& abilities, AscentOptions options = {},
                                      double time_budget = ASCENT_ONE_SHOT_BUDGET);

// A cheap estimate in seconds of climbing onto main ground within `radius`
// (or onto a given nonzero region's ground); infinite when no such ground is
// known or the body can neither dig nor build.
double quick_climb_estimate(const WorldReader& world, const NavNode& start, const ClimbAbilities& abilities,
                            int radius = 12, std::uint32_t region = 0);

}  // namespace tf::bots
