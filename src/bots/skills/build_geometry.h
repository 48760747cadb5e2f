#pragma once

// The geometry under block-line building: an occupancy overlay that counts
// planned cells as built, the standing nodes of a builder's body, support of a
// cell, walking searches inside a stand region, and sight rays.
//
// A node (x, y, s) is a body standing in column (x, y) on the voxel z = s; its
// body fills s - 1 .. s - 3 and its eye (its position) is 2.25 above the
// support. Every search is bounded: a walking search reaches at most about
// WALK_LIMIT nodes and a ray takes at most RAY_STEPS voxel steps.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bots/nav/route_plan.h"
#include "bots/skills/climb_model.h"
#include "bots/skills/schematic.h"

namespace tf::bots::schematics {

using Node = NavNode;  // (x, y, support z)
using CellSet = std::unordered_set<Cell, CellHash>;

inline constexpr int MAX_LINE_CELLS = 8;
inline constexpr int SERVER_LINE_CELLS = 64;
inline constexpr double PLAN_REACH = 5.5;
inline constexpr double EYE_ABOVE_SUPPORT = 2.25;
inline constexpr int STAND_MARGIN = 4;
inline constexpr int MAX_PLAN_CELLS = 400;
inline constexpr int WALK_LIMIT = 2048;
inline constexpr double NEAREST_END = 0.9;
inline constexpr int ESCAPE_TRIALS = 12;
inline constexpr int RAY_STEPS = 64;

// The six face neighbours of a voxel.
inline constexpr std::array<Cell, 6> FACE_OFFSETS{
    {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};

struct NodeHash {
  std::size_t operator()(const Node& n) const noexcept { return CellHash{}(Cell{n.x, n.y, n.z}); }
};

// An occupancy with planned cells counted as built. The base is borrowed: a
// view lives for one planning call.
class VoxelView {
 public:
  explicit VoxelView(Occupancy base) : base_(base) {}

  bool solid(int x, int y, int z) const {
    if (!added_.empty() && x >= lo_.x && x <= hi_.x && y >= lo_.y && y <= hi_.y && z >= lo_.z && z <= hi_.z &&
        added_.contains(Cell{x, y, z})) {
      return true;
    }
    return base_(x, y, z);
  }
  bool operator()(int x, int y, int z) const { return solid(x, y, z); }

  void add(const Cell& cell);
  void add(std::span<const Cell> cells) {
    for (const Cell& cell : cells) add(cell);
  }
  // A new view over the same base with these cells added as well.
  VoxelView with_cells(std::span<const Cell> cells) const {
    VoxelView view = *this;
    view.add(cells);
    return view;
  }
  const CellSet& added() const { return added_; }
  Occupancy base() const { return base_; }

 private:
  Occupancy base_;
  CellSet added_;
  Cell lo_{};
  Cell hi_{};
};

// The stand region: the columns a builder may use (heights unbounded) and the
// band in which border stands are looked for.
struct Region {
  int x0 = 0;
  int x1 = 0;
  int y0 = 0;
  int y1 = 0;
  int z_top = 0;
  int z_bottom = 0;

  bool contains(int x, int y) const { return x0 <= x && x <= x1 && y0 <= y && y <= y1; }
  bool border(int x, int y) const { return x == x0 || x == x1 || y == y0 || y == y1; }
  // Every s from z_top to z_bottom (highest first) at which (x, y, s) is a stand.
  std::vector<Node> supports(Occupancy solid, int x, int y) const;
  ColumnBounds bounds() const { return {x0, x1, y0, y1}; }
  bool operator==(const Region&) const = default;
};

bool is_stand(Occupancy solid, const Node& node);
double distance(const Vector3& a, const Vector3& b);

// The stand under a body position: the point's column, and the support 2.25
// below it rounded half to even, then one lower, one higher and two lower.
std::optional<Node> node_for_position(Occupancy solid, const Vector3& point);

// In the build band and touching a solid or pending cell by a face.
bool supported(Occupancy solid, const Cell& cell, const CellSet& pending = {});
// Every cell still air, taken in order, is supported by the solid voxels and
// the earlier cells of the line.
bool line_valid(Occupancy solid, std::span<const Cell> cells);

// Walking steps from the nearest source, in the order nodes were reached.
// Nodes of the region's columns are indexed per column (a column holds few
// nodes), others by hash.
class WalkDistances {
 public:
  WalkDistances() = default;
  explicit WalkDistances(const Region& region);

  void add(const Node& node, int steps);
  std::optional<int> find(const Node& node) const;
  bool contains(const Node& node) const { return find(node).has_value(); }
  std::size_t size() const { return order_.size(); }
  const std::vector<std::pair<Node, int>>& reached() const { return order_; }

 private:
  std::optional<std::size_t> column_slot(int x, int y) const;

  std::vector<std::pair<Node, int>> order_;
  Region area_{};
  std::vector<int> column_last_;  // per region column: its latest entry + 1, 0 for none
  std::vector<int> column_prev_;  // per entry: the column's previous entry + 1, 0 for none
  std::unordered_map<Node, int, NodeHash> outside_;
};

Region region_for(const Placement& placement, int margin = STAND_MARGIN);
WalkDistances walk_distances(Occupancy solid, const Region& region, std::span<const Node> sources,
                             int limit = WALK_LIMIT);
// The nodes after `start` up to and including `goal`, or empty when the goal
// is the start or was not reached.
std::vector<Node> walk_path(Occupancy solid, const Region& region, const Node& start, const Node& goal,
                            int limit = WALK_LIMIT);
std::vector<Node> boundary_sources(Occupancy solid, const Region& region);
// The node is on the region's border or can walk to it.
bool escapes(Occupancy solid, const Region& region, const Node& node);

// A voxel walk from `origin` to the centre of `target`: clear when it gets
// there within RAY_STEPS steps without entering a solid voxel outside
// `ignore`. The origin's own voxel is never tested; the target may be solid.
bool ray_clear(Occupancy solid, const Vector3& origin, const Cell& target, const CellSet& ignore = {});

// A 32-bit hash of small integers, as a spread in 0.000 .. 0.999.
double build_jitter(std::span<const std::int64_t> values);

}  // namespace tf::bots::schematics
