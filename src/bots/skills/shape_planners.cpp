/*
 * Builds climb and bridge plans by repeating one kind of move along a single axis, column by
 * column, with no search. The pillar and staircase planners share repeat_move, which leaves each
 * step's legality to validate_move, while the two bridge planners read the voxels themselves.
 * Three planners keep whatever steps came before the first obstacle; find_gap_bridge is all or
 * nothing and answers with a plan when it reaches a landing. Heights are support cells whose z
 * grows downward, so z - 1 is the cell above a floor.
 */
#include "bots/skills/shape_planners.h"

#include <algorithm>
#include <cmath>

namespace tf::bots {

namespace {

constexpr double BRIDGE_STEP_COST = WALK_COST + BUILD_COST;

// The same move repeated from the start, the wallet growing with every dug
// cell, until `count` steps or the first impossible one.
std::optional<AscentPlan> repeat_move(const WorldReader& world, const NavNode& start, int count,
                                      StepKind kind, std::pair<int, int> axis,
                                      const ClimbAbilities& abilities) {
  // Plans of a fixed shape take no avoided cells, so cells that blocked an earlier skill do not
  // alter them.
  static const CellSet NO_AVOIDED_CELLS;
  AscentPlan plan;
  int wallet = abilities.blocks;
  NavNode node = start;
  double cost = 0.0;
  for (int i = 0; i < count; ++i) {
    const auto move =
        validate_move(world, abilities, node, kind, axis.first, axis.second, wallet, NO_AVOIDED_CELLS);
    if (!move) break;
    plan.steps.push_back(move->step());
    cost += move->cost;
    // The next validate_move sees the updated wallet. With 2 blocks, a step that spends 1 and digs
    // 2 leaves 3, while plan.blocks grows by the 1 spent and ignores what was dug.
    wallet += move->dug - move->spent;
    plan.blocks += move->spent;
    node = move->destination;
  }
  // A count of zero or less also ends here, so a returned plan has at least one step.
  if (plan.steps.empty()) return std::nullopt;
  plan.cost = round_cost(cost);
  return plan;
}

NavNode next_column(const NavNode& node, std::pair<int, int> axis, int support) {
  return {node.x + axis.first, node.y + axis.second, support};
}

bool any_solid(const WorldReader& world, int x, int y, int z_from, int z_to) {
  for (int z = z_from; z <= z_to; ++z)
    if (world.solid(x, y, z)) return true;
  return false;
}

}  // namespace

std::pair<int, int> dominant_axis(const Vector3& direction) {
  const double ax = std::fabs(direction.x);
  const double ay = std::fabs(direction.y);
  if (ax < 1e-6 && ay < 1e-6) return {1, 0};
  // The larger component is at least 1e-6 here, so its sign is well defined. (-3, 3) ties and
  // gives (-1, 0); (1, -4) falls through to (0, -1).
  if (ax >= ay) return {direction.x > 0.0 ? 1 : -1, 0};
  return {0, direction.y > 0.0 ? 1 : -1};
}

std::optional<AscentPlan> plan_pillar_up(const WorldReader& world, const NavNode& start, int levels,
                                         const ClimbAbilities& abilities) {
  // A zero axis keeps every step in the starting column.
  return repeat_move(world, start, levels, StepKind::PILLAR, {0, 0}, abilities);
}

std::optional<AscentPlan> plan_staircase_up(const WorldReader& world, const NavNode& start,
                                            const Vector3& direction, int levels,
                                            const ClimbAbilities& abilities) {
  return repeat_move(world, start, levels, StepKind::STAIR, dominant_axis(direction), abilities);
}

std::optional<AscentPlan> plan_fast_bridge(const WorldReader& world, const NavNode& start,
                                           const Vector3& direction, int length,
                                           const ClimbAbilities& abilities) {
  const std::pair<int, int> axis = dominant_axis(direction);
  AscentPlan plan;
  int wallet = abilities.blocks;
  NavNode node = start;
  double cost = 0.0;
  for (int i = 0; i < length; ++i) {
    const NavNode dest = next_column(node, axis, node.z);
    // The body needs the BODY_CELLS cells above the floor free; the floor cell itself is tested
    // separately below, since it may be solid or missing.
    if (!in_map(dest.x, dest.y) || any_solid(world, dest.x, dest.y, dest.z - BODY_CELLS, dest.z - 1)) break;
    ClimbStep step{StepKind::WALK, node, dest, {}, {}};
    if (world.solid(dest.x, dest.y, dest.z)) {
      cost += WALK_COST;
    } else {
      const VoxelCoordinate floor{dest.x, dest.y, dest.z};
      // Nothing is dug here, so the wallet can just shrink. With 2 blocks over a hole 5 cells wide
      // the plan ends after two bridge steps and is still returned.
      if (!abilities.can_build || wallet < 1 || !buildable(floor)) break;
      step.kind = StepKind::BRIDGE;
      step.build_cells.push_back(floor);
      --wallet;
      ++plan.blocks;
      cost += BRIDGE_STEP_COST;
    }
    plan.steps.push_back(std::move(step));
    node = dest;
  }
  if (plan.steps.empty()) return std::nullopt;
  plan.cost = round_cost(cost);
  return plan;
}

std::optional<AscentPlan> find_gap_bridge(const WorldReader& world, const Vector3& position,
                                          const Vector3& goal, const ClimbAbilities& abilities, int max_cells,
                                          int min_gap) {
  // With fewer blocks than min_gap, no gap wide enough to be accepted could be covered.
  if (!abilities.can_build || abilities.blocks < min_gap) return std::nullopt;
  const std::optional<NavNode> start = node_of(position);
  if (!start || start->z >= WATER_SUPPORT_Z || !world.solid(start->x, start->y, start->z))
    return std::nullopt;
  // An infinite or NaN heading must be refused here, because dominant_axis would still return some
  // axis for it.
  const Vector3 heading{goal.x - position.x, goal.y - position.y, 0.0};
  if (!std::isfinite(heading.x) || !std::isfinite(heading.y)) return std::nullopt;
  const std::pair<int, int> axis = dominant_axis(heading);
  const int s = start->z;

  std::vector<NavNode> lead_in;
  NavNode node = *start;
  // At most two level cells lead up to the edge. If the ground goes on past them, the first column
  // examined below is itself a landing with an empty gap, and the min_gap test ends the attempt.
  while (lead_in.size() < 2 && standable(world, next_column(node, axis, s))) {
    node = next_column(node, axis, s);
    lead_in.push_back(node);
  }

  // The loop examines one column more than it may fill, because the landing lies behind the last
  // gap cell: with 3 allowed it looks at 4 columns, three to fill and one to land on.
  const int allowed = std::min(max_cells, abilities.blocks);
  std::vector<NavNode> gap;
  NavNode column = node;
  for (int examined = 0; examined <= allowed; ++examined) {
    column = next_column(column, axis, s);
    const int x = column.x;
    const int y = column.y;
    if (!in_map(x, y)) return std::nullopt;
    // A level landing is preferred, then one a level higher (s - 1), then one a level lower.
    for (int landing : {s, s - 1, s + 1}) {
      if (!standable(world, {x, y, landing})) continue;
      if (static_cast<int>(gap.size()) < min_gap) return std::nullopt;
      AscentPlan plan;
      NavNode from = *start;
      for (const NavNode& walk : lead_in) {
        plan.steps.push_back({StepKind::WALK, from, walk, {}, {}});
        from = walk;
      }
      for (const NavNode& cell : gap) {
        plan.steps.push_back({StepKind::BRIDGE, from, cell, {}, {{cell.x, cell.y, cell.z}}});
        from = cell;
      }
      const NavNode land{x, y, landing};
      // The higher landing needs a stair step; the level and the lower one are walked onto.
      plan.steps.push_back({landing == s - 1 ? StepKind::STAIR : StepKind::WALK, from, land, {}, {}});
      plan.blocks = static_cast<int>(gap.size());
      // Each step is charged as a bridge step, walks included: 2 lead-in cells, 3 gap cells and
      // the landing cost 6 times BRIDGE_STEP_COST.
      plan.cost = round_cost(BRIDGE_STEP_COST * static_cast<double>(plan.steps.size()));
      return plan;
    }
    // Not a landing: the column must be open from the floor line up and deep
    // enough below it to be a real gap.
    if (any_solid(world, x, y, s - BODY_CELLS, s) || any_solid(world, x, y, s + 1, s + 2))
      return std::nullopt;
    gap.push_back({x, y, s});
  }
  return std::nullopt;
}

}  // namespace tf::bots
