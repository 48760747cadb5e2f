/*
 * Answers the geometry questions of building in a voxel world, seen only through a solid-cell
 * predicate: where a body can stand, whether placed cells hold on to something, where one can walk
 * and whether a cell is in sight. walk_distances, walk_path and escapes share one breadth-first
 * search, which grows a WalkDistances table inside a Region and differs only in its stop
 * condition. A node is the solid cell underfoot, and a smaller z is higher up.
 */
#include "bots/skills/build_geometry.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "bots/nav/cell_coordinates.h"

namespace tf::bots::schematics {

namespace {

constexpr std::array<Column, 4> WALK_DIRECTIONS{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

Cell offset(const Cell& c, const Cell& d) {
  return {c.x + d.x, c.y + d.y, c.z + d.z};
}

bool air_span(Occupancy solid, int x, int y, int z_from, int z_to) {
  for (int z = z_from; z <= z_to; ++z) {
    if (solid(x, y, z)) return false;
  }
  return true;
}

// The first qualifying level of the neighbour column (dx, dy): level, one up,
// one down, two down.
std::optional<Node> walk_step(Occupancy solid, const Region& region, const WalkDistances& known,
                              const Node& from, Column direction) {
  const int x = from.x + direction.first;
  const int y = from.y + direction.second;
  if (!region.contains(x, y)) return std::nullopt;
  const int s = from.z;
  // Levels already known are passed over, so a call returns at most one node, and always a new
  // one. From z 60 the order is 60, 59, 61, 62.
  for (const int level : {s, s - 1, s + 1, s + 2}) {
    const Node next{x, y, level};
    if (!is_stand(solid, next) || known.contains(next)) continue;
    // One up needs room to jump above the walker's head; a drop needs the
    // neighbour column open at the heights the body passes over at.
    if (level == s - 1 && solid(from.x, from.y, s - 4)) continue;
    // is_stand has already checked the three cells above the landing; this adds those higher up
    // that the body crosses first. Dropping from 60 to 62 also needs z 57 and 58 open.
    if (level > s && !air_span(solid, x, y, s - 3, level - 4)) continue;
    return next;
  }
  return std::nullopt;
}

// Breadth-first walking from the nodes already in `known` and `queue` until
// the queue empties, `limit` nodes are known or `visit` of a new node says
// stop (it returns true).
template <class Visit>
void walk_search(Occupancy solid, const Region& region, WalkDistances& known, std::deque<Node>& queue,
                 int limit, Visit&& visit) {
  // The limit is tested once per node taken, so up to three more can become known: a limit of 100
  // may end with 103.
  while (!queue.empty() && known.size() < static_cast<std::size_t>(limit)) {
    const Node node = queue.front();
    queue.pop_front();
    // Every queued node was added to the table first, so the lookup always succeeds.
    const int steps = *known.find(node);
    for (const Column& direction : WALK_DIRECTIONS) {
      const std::optional<Node> next = walk_step(solid, region, known, node, direction);
      if (!next) continue;
      known.add(*next, steps + 1);
      queue.push_back(*next);
      if (visit(*next, node)) return;
    }
  }
}

void seed_sources(Occupancy solid, const Region& region, std::span<const Node> sources, WalkDistances& known,
                  std::deque<Node>& queue) {
  for (const Node& source : sources) {
    // Sources outside the region, repeated or not standable are dropped silently; if none remain,
    // the search ends at once.
    if (!region.contains(source.x, source.y) || known.contains(source) || !is_stand(solid, source)) continue;
    known.add(source, 0);
    queue.push_back(source);
  }
}

}  // namespace

void VoxelView::add(const Cell& cell) {
  // The first cell sets both corners, as there are no earlier bounds to widen. The test must
  // therefore come before the insert.
  if (added_.empty()) {
    lo_ = hi_ = cell;
  } else {
    lo_ = {std::min(lo_.x, cell.x), std::min(lo_.y, cell.y), std::min(lo_.z, cell.z)};
    hi_ = {std::max(hi_.x, cell.x), std::max(hi_.y, cell.y), std::max(hi_.z, cell.z)};
  }
  added_.insert(cell);
}

std::vector<Node> Region::supports(Occupancy solid, int x, int y) const {
  std::vector<Node> found;
  for (int s = z_top; s <= z_bottom; ++s) {
    if (is_stand(solid, Node{x, y, s})) found.push_back(Node{x, y, s});
  }
  return found;
}

bool is_stand(Occupancy solid, const Node& node) {
  // Needs solid ground with three open cells above it: for z 60 these are 59, 58 and 57.
  return solid(node.x, node.y, node.z) && !solid(node.x, node.y, node.z - 1) &&
         !solid(node.x, node.y, node.z - 2) && !solid(node.x, node.y, node.z - 3);
}

double distance(const Vector3& a, const Vector3& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  const double dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::optional<Node> node_for_position(Occupancy solid, const Vector3& point) {
  const std::optional<int> x = cell_floored(point.x);
  const std::optional<int> y = cell_floored(point.y);
  const std::optional<int> expected = expected_support_z(point.z);
  if (!x || !y || !expected) return std::nullopt;
  // Tries the expected level, then one lower, one higher and two lower, so a position slightly off
  // the ground still finds its node: 60, 61, 59, 62.
  for (const int s : {*expected, *expected + 1, *expected - 1, *expected + 2}) {
    const Node node{*x, *y, s};
    if (is_stand(solid, node)) return node;
  }
  return std::nullopt;
}

// A cell holds when one of its faces touches a solid cell or one placed earlier in the same plan.
bool supported(Occupancy solid, const Cell& cell, const CellSet& pending) {
  if (cell.z < MIN_BUILD_Z || cell.z > MAX_BUILD_Z) return false;
  for (const Cell& face : FACE_OFFSETS) {
    const Cell next = offset(cell, face);
    if (pending.contains(next) || solid(next)) return true;
  }
  return false;
}

// The order of cells matters: a row leading out from a wall is valid from the wall outwards, but
// fails on its first cell when listed from the far end. Cells already solid are skipped, and an
// empty list is valid.
bool line_valid(Occupancy solid, std::span<const Cell> cells) {
  CellSet pending;
  for (const Cell& cell : cells) {
    if (solid(cell)) continue;
    if (!supported(solid, cell, pending)) return false;
    pending.insert(cell);
  }
  return true;
}

// Regions wider than this (a structure spread over the map) index by hash only.
constexpr long long MAX_INDEXED_COLUMNS = 1 << 16;

WalkDistances::WalkDistances(const Region& region) : area_(region) {
  const long long columns = static_cast<long long>(region.x1 - region.x0 + 1) * (region.y1 - region.y0 + 1);
  // An inverted or too large region leaves column_last_ empty, which sends every node to the hash
  // map. A region of 256 by 256 columns still just fits.
  if (region.x1 >= region.x0 && region.y1 >= region.y0 && columns <= MAX_INDEXED_COLUMNS) {
    column_last_.assign(static_cast<std::size_t>(columns), 0);
  }
}

std::optional<std::size_t> WalkDistances::column_slot(int x, int y) const {
  if (column_last_.empty() || !area_.contains(x, y)) return std::nullopt;
  return static_cast<std::size_t>(y - area_.y0) * static_cast<std::size_t>(area_.x1 - area_.x0 + 1) +
         static_cast<std::size_t>(x - area_.x0);
}

// Nodes of one column form a chain through order_, newest first, with links stored as index plus
// one so that 0 means the end. If a column's first node has index 4 and its second index 9, then
// column_last_ is 10, column_prev_[9] is 5 and column_prev_[4] is 0. A node added twice keeps its
// first distance.
void WalkDistances::add(const Node& node, int steps) {
  if (contains(node)) return;
  if (const std::optional<std::size_t> slot = column_slot(node.x, node.y)) {
    // Growing to the size of order_ also fills the gaps left by hashed nodes, keeping both arrays
    // aligned.
    column_prev_.resize(order_.size() + 1, 0);
    column_prev_[order_.size()] = column_last_[*slot];
    column_last_[*slot] = static_cast<int>(order_.size()) + 1;
  } else {
    outside_.emplace(node, steps);
  }
  order_.emplace_back(node, steps);
}

std::optional<int> WalkDistances::find(const Node& node) const {
  if (const std::optional<std::size_t> slot = column_slot(node.x, node.y)) {
    for (int entry = column_last_[*slot]; entry != 0;
         entry = column_prev_[static_cast<std::size_t>(entry - 1)]) {
      const auto& [known, steps] = order_[static_cast<std::size_t>(entry - 1)];
      if (known.z == node.z) return steps;
    }
    // No need to look in outside_: add chose by the same slot test, so an indexed column has no
    // nodes there.
    return std::nullopt;
  }
  const auto it = outside_.find(node);
  if (it == outside_.end()) return std::nullopt;
  return it->second;
}

Region region_for(const Placement& placement, int margin) {
  const ColumnBounds b = placement.bounds(margin);
  const int ground_z = placement.ground_z();
  int z_top = ground_z - 2;
  if (!placement.cells.empty()) {
    // The highest cell is the one with the smallest z.
    int highest = placement.cells.begin()->first.z;
    for (const auto& [cell, token] : placement.cells) highest = std::min(highest, cell.z);
    z_top = highest - 1;
  }
  // Keeps the region off the outermost map columns, and its top at 4 or deeper so that a stand
  // test there reads no higher than z 1. With ground 50 and the highest cell at 45, the levels run
  // from 44 to 53, or to MAX_BUILD_Z if that is smaller.
  return Region{std::max(b.x0, 1),  std::min(b.x1, MAP_SIZE - 2),
                std::max(b.y0, 1),  std::min(b.y1, MAP_SIZE - 2),
                std::max(z_top, 4), std::min(ground_z + 3, MAX_BUILD_Z)};
}

WalkDistances walk_distances(Occupancy solid, const Region& region, std::span<const Node> sources,
                             int limit) {
  WalkDistances known(region);
  std::deque<Node> queue;
  seed_sources(solid, region, sources, known, queue);
  walk_search(solid, region, known, queue, limit, [](const Node&, const Node&) { return false; });
  return known;
}

std::vector<Node> walk_path(Occupancy solid, const Region& region, const Node& start, const Node& goal,
                            int limit) {
  // An empty path means either already there or no way found, so callers must tell the two apart.
  // A path found leaves out the start and ends with the goal.
  if (start == goal) return {};
  WalkDistances known(region);
  std::deque<Node> queue;
  std::unordered_map<Node, Node, NodeHash> came_from;
  known.add(start, 0);
  queue.push_back(start);
  // A node becomes known only once, so stopping when the goal becomes known
  // gives the same chain as stopping when it leaves the queue.
  walk_search(solid, region, known, queue, limit, [&](const Node& next, const Node& from) {
    came_from.emplace(next, from);
    return next == goal;
  });
  if (!known.contains(goal)) return {};
  std::vector<Node> path;
  // Every known node except the start has an entry in came_from, so at() cannot throw on the way
  // back.
  for (Node at = goal; at != start; at = came_from.at(at)) path.push_back(at);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<Node> boundary_sources(Occupancy solid, const Region& region) {
  std::vector<Node> nodes;
  auto take = [&](int x, int y) {
    const std::vector<Node> found = region.supports(solid, x, y);
    nodes.insert(nodes.end(), found.begin(), found.end());
  };
  for (int x = region.x0; x <= region.x1; ++x) {
    take(x, region.y0);
    take(x, region.y1);
  }
  // Leaves out the corners, which the first loop has taken.
  for (int y = region.y0 + 1; y <= region.y1 - 1; ++y) {
    take(region.x0, y);
    take(region.x1, y);
  }
  return nodes;
}

bool escapes(Occupancy solid, const Region& region, const Node& node) {
  // A border column counts as out even if the node is not standable. Inside the region, a node
  // that cannot be stood on seeds nothing and gives false, as does running into WALK_LIMIT.
  if (region.border(node.x, node.y)) return true;
  WalkDistances known(region);
  std::deque<Node> queue;
  seed_sources(solid, region, std::span<const Node>(&node, 1), known, queue);
  bool out = false;
  walk_search(solid, region, known, queue, WALK_LIMIT, [&](const Node& next, const Node&) {
    out = region.border(next.x, next.y);
    return out;
  });
  return out;
}

// Steps from cell to cell along the line to the target's centre. The origin's own cell is not
// tested for solidity, and neither is the target, so a solid target can be seen.
bool ray_clear(Occupancy solid, const Vector3& origin, const Cell& target, const CellSet& ignore) {
  const std::optional<int> ox = cell_floored(origin.x);
  const std::optional<int> oy = cell_floored(origin.y);
  const std::optional<int> oz = cell_floored(origin.z);
  if (!ox || !oy || !oz) return false;
  const Vector3 centre = cell_center(target);
  const std::array<double, 3> from{origin.x, origin.y, origin.z};
  const std::array<double, 3> component{centre.x - origin.x, centre.y - origin.y, centre.z - origin.z};
  std::array<int, 3> voxel{*ox, *oy, *oz};
  std::array<int, 3> step{};
  std::array<double, 3> crossing{};
  std::array<double, 3> increment{};
  constexpr double never = std::numeric_limits<double>::infinity();
  for (std::size_t axis = 0; axis < 3; ++axis) {
    step[axis] = component[axis] > 0 ? 1 : -1;
    // An axis with almost no movement is never due for a crossing, which also avoids dividing by
    // nearly zero.
    if (std::fabs(component[axis]) < 1e-12) {
      crossing[axis] = never;
      increment[axis] = never;
      continue;
    }
    const double boundary = step[axis] > 0 ? voxel[axis] + 1.0 : static_cast<double>(voxel[axis]);
    // Crossings are fractions of the whole ray. From x 2.3 to a centre at 5.5, the first boundary
    // at 3 lies at 0.7 / 3.2, about 0.219, and each further one follows after 0.3125.
    crossing[axis] = (boundary - from[axis]) / component[axis];
    increment[axis] = 1.0 / std::fabs(component[axis]);
  }
  auto at_target = [&] { return voxel[0] == target.x && voxel[1] == target.y && voxel[2] == target.z; };
  for (int i = 0; i < RAY_STEPS; ++i) {
    if (at_target()) return true;
    // The nearest boundary is crossed next; ties go to x, then y, then z, so a ray through an edge
    // visits one fixed side cell.
    std::size_t axis = 2;
    if (crossing[0] <= crossing[1] && crossing[0] <= crossing[2]) {
      axis = 0;
    } else if (crossing[1] <= crossing[2]) {
      axis = 1;
    }
    voxel[axis] += step[axis];
    crossing[axis] += increment[axis];
    if (at_target()) return true;
    const Cell here{voxel[0], voxel[1], voxel[2]};
    if (solid(here) && !ignore.contains(here)) return false;
  }
  // A target not reached within RAY_STEPS counts as hidden.
  return false;
}

// The same values in the same order always give the same result, from 0 to 0.999 in steps of a
// thousandth. Only the low 32 bits of each value take part, and the unsigned product wraps by
// definition.
double build_jitter(std::span<const std::int64_t> values) {
  std::uint32_t hash = 2654435769u;
  for (const std::int64_t value : values) {
    hash ^= static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
    hash *= 16777619u;
  }
  return static_cast<double>(hash % 1000u) / 1000.0;
}

}  // namespace tf::bots::schematics
