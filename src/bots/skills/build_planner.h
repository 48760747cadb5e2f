#pragma once

// Turning a placement into build steps the gameplay server accepts: single
// blocks and straight block lines (the block tool's drag), each supported in
// line order when its turn comes, each with a stand from which a builder who
// walked in from the site's edge reaches and sees both ends and can walk out
// again afterwards. Foundations go first, then the structure layer by layer.
//
// The planner keeps inside narrower limits than the server: at most
// MAX_LINE_CELLS cells a line, both ends within PLAN_REACH of the eye, no
// planned cell in the builder's own column, and at most MAX_PLAN_CELLS cells
// a plan. The same functions serve decision time over the live occupancy.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bots/skills/build_geometry.h"
#include "bots/skills/schematic.h"

namespace tf::bots::schematics {

struct BuildStep {
  int index = 0;
  std::vector<Cell> cells;  // line order: the first is the drag start and the supported end
  std::string_view color;   // palette token shared by every cell
  std::optional<Vector3> stand;
  bool foundation = false;

  const Cell& start() const { return cells.front(); }
  const Cell& end() const { return cells.back(); }
  bool is_line() const { return cells.size() > 1; }
  bool operator==(const BuildStep&) const = default;
};

struct BuildPlan {
  Placement placement;
  std::vector<BuildStep> steps;
  std::vector<Cell> unbuildable;  // ascending
  ColumnBounds region;
  double estimated_seconds = 0.0;
  int walk_cells = 0;
  std::map<Cell, int> cell_step;  // which step builds each cell

  bool feasible() const { return unbuildable.empty() && !steps.empty(); }
  int cost() const;
  std::vector<const BuildStep*> lines() const;
  std::vector<const BuildStep*> singles() const;
  int line_cells() const;
};

struct StandChoice {
  Node node;
  int steps = 0;  // walking steps from the sources
  bool operator==(const StandChoice&) const = default;
};

struct StandOptions {
  std::vector<Node> sources;  // empty: the region's border stands
  double reach = PLAN_REACH;
  CellSet avoid_cells;
  ColumnSet avoid_columns;
  std::optional<ColumnSet> allowed_columns;  // none: every column
  std::optional<std::pair<double, double>> prefer;
  std::optional<int> ground_z;
  bool require_escape = true;
  std::int64_t seed = 0;
  const WalkDistances* distances = nullptr;  // walking steps already worked out
};

// The best stand for one step given as its cells in line order, or none.
std::optional<StandChoice> find_stand(Occupancy solid, std::span<const Cell> cells, const Region& region,
                                      const StandOptions& options = {});

// A candidate run: cells on one axis in placement order, all one colour and
// all foundation or all structure.
struct CandidateRun {
  std::vector<Cell> cells;
  std::string_view color;
  bool foundation = false;
};

// Every run that could be built now from the cells still to build.
std::vector<CandidateRun> candidate_runs(const std::map<Cell, std::string_view>& remaining, Occupancy solid,
                                         int max_line, const std::set<Cell>& foundation);

struct PlanOptions {
  int max_line = MAX_LINE_CELLS;
  double reach = PLAN_REACH;
  bool prefer_occupant = false;
  std::int64_t seed = 0;
  bool require_stands = true;
};

// Throws std::invalid_argument "line length outside the server limit" for a
// max_line outside 1 .. SERVER_LINE_CELLS.
BuildPlan plan_build(Occupancy solid, const Placement& placement, const PlanOptions& options = {});

// The step's cells still air, in line order.
std::vector<Cell> step_remaining(Occupancy solid, const BuildStep& step);
// Cells remain and the drag start is solid already or supported now.
bool step_ready(Occupancy solid, const BuildStep& step);
int placement_cells_left(Occupancy solid, const BuildPlan& plan);

// Every broken rule of a plan replayed over the occupancy, in step order;
// empty when the plan is sound.
std::vector<std::string> validate_plan(Occupancy solid, const BuildPlan& plan, int max_line = MAX_LINE_CELLS,
                                       double reach = PLAN_REACH);

}  // namespace tf::bots::schematics
