/*
 * Finds a dry walking corridor across the map with a weighted A* search that can be spread over
 * many calls. The constructor checks the endpoints and queues the start; each advance expands a
 * bounded slice, and finish builds the waypoints and frees the working memory. A node is a column
 * index in flat mode, and in layered mode also carries its support height, so one column can hold
 * several floors. The open heap may contain outdated entries, which are recognised by comparing
 * their cost with the node table. A search that ends without a usable way is done with an empty
 * path.
 */
#include "bots/nav/surface_corridor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace tf::bots {

namespace {

// Levels at or below this are standable ground; 239 is the sea bed and 255
// means no dry support.
constexpr int CORRIDOR_WATER_LEVEL = 239;
// The largest support height a layered node id may carry.
constexpr int CORRIDOR_MAX_LEVEL = 255;
constexpr int CORRIDOR_CORNER_SPACING = 8;
// Used for both the step cost and the heuristic, so the estimate never exceeds the true cost
// before it is weighted.
constexpr double CORRIDOR_RISE_COST = 0.4;
// A weight above 1 pulls the search toward the goal with fewer expansions, at the price of a path
// that may cost up to a quarter more than the cheapest.
constexpr double CORRIDOR_HEURISTIC_WEIGHT = 1.25;
// Must be a power of two, because slots are picked with a mask of size minus one; doubling keeps
// it so.
constexpr std::size_t CORRIDOR_TABLE_START = 1024;

// x+1, y+1, x-1, y-1.
constexpr int CORRIDOR_NEIGHBOURS[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};

// The standard heap puts the greatest element on top, so the comparison is reversed to bring up
// the lowest priority. Ties go to the smaller node id, then the smaller cost, which keeps the
// order repeatable.
bool corridor_entry_after(const auto& a, const auto& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.node != b.node) return a.node > b.node;
  return a.cost > b.cost;
}

}  // namespace

// Open addressing over node ids, at most half full: the discovered limit caps
// the count, so the table never grows past twice that limit.
struct SurfaceCorridorSearch::NodeTable {
  // A negative node marks an empty slot; a negative parent marks the start.
  struct Slot {
    std::int64_t node = -1;
    std::int64_t parent = -1;
    double cost = 0.0;
    bool closed = false;
  };
  std::vector<Slot> slots = std::vector<Slot>(CORRIDOR_TABLE_START);
  int count = 0;

  // Takes the upper half of the product because its low bits depend only on the low bits of the
  // id. On a 512 by 512 map the floors of one column differ by multiples of 2^18 and would
  // otherwise collide.
  static std::size_t hash(std::int64_t node) {
    auto h = static_cast<std::uint64_t>(node) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> 32);
  }
  // Probing stops at the first empty slot, which the half-full limit guarantees to exist. The
  // returned pointer is valid only until the next insert.
  Slot* find(std::int64_t node) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(node) & mask;; i = (i + 1) & mask) {
      if (slots[i].node == node) return &slots[i];
      if (slots[i].node < 0) return nullptr;
    }
  }
  const Slot* find(std::int64_t node) const { return const_cast<NodeTable*>(this)->find(node); }
  // The node must not be in the table yet, as nothing here looks for a duplicate. With 1024 slots,
  // 512 nodes fit and the 513th doubles the table first.
  Slot& insert(std::int64_t node) {
    if (static_cast<std::size_t>(count + 1) * 2 > slots.size()) grow();
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash(node) & mask;
    while (slots[i].node >= 0) i = (i + 1) & mask;
    slots[i].node = node;
    ++count;
    return slots[i];
  }
  // Each node is placed anew because the wider mask changes its home slot.
  void grow() {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.size() * 2, Slot{});
    const std::size_t mask = slots.size() - 1;
    for (const Slot& s : old) {
      if (s.node < 0) continue;
      std::size_t i = hash(s.node) & mask;
      while (slots[i].node >= 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  }
};

SurfaceCorridorSearch::SurfaceCorridorSearch(std::vector<std::uint8_t> supports, int width, int height,
                                             std::int64_t start, std::int64_t target,
                                             std::span<const NodeEdge> blocked, SurfaceAt surface_at,
                                             int start_height, int target_height)
    : supports_(std::move(supports)),
      width_(width),
      height_(height),
      start_(start),
      target_(target),
      blocked_(blocked.begin(), blocked.end()),
      surface_at_(std::move(surface_at)) {
  // Computed in 64 bits so that large dimensions cannot overflow before they are compared.
  const std::int64_t area = static_cast<std::int64_t>(width) * height;
  if (width < 1 || height < 1 || static_cast<std::int64_t>(supports_.size()) != area || start < 0 ||
      start >= area || target < 0 || target >= area)
    throw std::invalid_argument("invalid surface corridor dimensions/endpoints");
  target_x_ = static_cast<int>(target % width);
  target_y_ = static_cast<int>(target / width);
  int start_level = supports_[static_cast<std::size_t>(start)];
  target_level_ = supports_[static_cast<std::size_t>(target)];
  // The flat supports know one height per column, so in layered mode the caller's heights decide
  // the levels and extend both ids.
  if (layered()) {
    start_level = start_height;
    target_level_ = target_height;
    // A height outside the column range has no node; it ends below like water.
    if (start_height >= 0 && start_height <= CORRIDOR_MAX_LEVEL) start_ = start + start_height * area;
    if (target_height >= 0 && target_height <= CORRIDOR_MAX_LEVEL) target_ = target + target_height * area;
  }
  table_ = std::make_unique<NodeTable>();
  // Both ends need dry ground. Otherwise the search is already done after construction, and the
  // first advance returns at once.
  if (start_level < 0 || target_level_ < 0 || start_level >= CORRIDOR_WATER_LEVEL ||
      target_level_ >= CORRIDOR_WATER_LEVEL) {
    finish(false);
    return;
  }
  table_->insert(start_).cost = 0.0;
  push({0.0, start_, 0.0});
}

// Defined here, where NodeTable is complete, as the header's unique_ptr needs it.
SurfaceCorridorSearch::~SurfaceCorridorSearch() = default;
SurfaceCorridorSearch::SurfaceCorridorSearch(SurfaceCorridorSearch&&) noexcept = default;
SurfaceCorridorSearch& SurfaceCorridorSearch::operator=(SurfaceCorridorSearch&&) noexcept = default;

int SurfaceCorridorSearch::level_of(std::int64_t node) const {
  if (!layered()) return supports_[static_cast<std::size_t>(node)];
  return static_cast<int>(node / (static_cast<std::int64_t>(width_) * height_));
}

// On a 512 by 512 map, column 1000 at support 200 becomes 1000 + 200 * 262144 = 52429800; level_of
// divides by the area to get 200 back.
std::int64_t SurfaceCorridorSearch::node_of(int x, int y, int support) const {
  const std::int64_t column = static_cast<std::int64_t>(y) * width_ + x;
  if (!layered()) return column;
  return column + static_cast<std::int64_t>(support) * width_ * height_;
}

// In flat mode z is ignored, so an edge excluded at one height is excluded for the whole column
// pair.
std::optional<std::int64_t> SurfaceCorridorSearch::node_of_cell(const VoxelCoordinate& cell) const {
  if (cell.x < 0 || cell.y < 0 || cell.x >= width_ || cell.y >= height_) return std::nullopt;
  if (layered() && (cell.z < 0 || cell.z > CORRIDOR_MAX_LEVEL)) return std::nullopt;
  return node_of(cell.x, cell.y, cell.z);
}

// Grid steps left plus the height difference: from (10, 10) at 60 to (13, 14) at 62 it is 3 + 4 +
// 0.4 * 2 = 7.8.
double SurfaceCorridorSearch::heuristic(int x, int y, int support) const {
  return std::abs(x - target_x_) + std::abs(y - target_y_) +
         CORRIDOR_RISE_COST * std::abs(support - target_level_);
}

// Falls back to zero once the search is done, because finish frees the table; cost_of has no
// answer then either.
int SurfaceCorridorSearch::discovered() const {
  return table_ ? table_->count : 0;
}

std::optional<double> SurfaceCorridorSearch::cost_of(std::int64_t node) const {
  if (!table_) return std::nullopt;
  const NodeTable::Slot* slot = table_->find(node);
  if (slot == nullptr) return std::nullopt;
  return slot->cost;
}

// Edges are directed: blocking one way leaves the way back open.
bool SurfaceCorridorSearch::is_blocked(std::int64_t source, std::int64_t target) const {
  return !blocked_.empty() && blocked_.contains({source, target});
}

// May be called between slices. Parents already recorded over the edge are not undone; build_path
// checks for them at the end.
void SurfaceCorridorSearch::exclude_edge(const VoxelCoordinate& source, const VoxelCoordinate& target) {
  // An end outside the map names no node, so no way can use the edge.
  const std::optional<std::int64_t> from = node_of_cell(source);
  const std::optional<std::int64_t> to = node_of_cell(target);
  if (from && to) blocked_.insert({*from, *to});
}

// A cheaper way to a known node adds a second entry instead of changing the first.
void SurfaceCorridorSearch::push(const OpenEntry& entry) {
  open_.push_back(entry);
  std::push_heap(open_.begin(), open_.end(), corridor_entry_after<OpenEntry, OpenEntry>);
}

// The open list must not be empty; advance checks this before calling.
SurfaceCorridorSearch::OpenEntry SurfaceCorridorSearch::pop() {
  std::pop_heap(open_.begin(), open_.end(), corridor_entry_after<OpenEntry, OpenEntry>);
  const OpenEntry entry = open_.back();
  open_.pop_back();
  return entry;
}

void SurfaceCorridorSearch::advance() {
  if (done_) return;
  for (int slice = 0; slice < CORRIDOR_SLICE_EXPANSIONS; ++slice) {
    if (open_.empty() || expansions_ >= CORRIDOR_MAX_EXPANSIONS) {
      finish(false);
      return;
    }
    const OpenEntry entry = pop();
    // Outdated entries count as well, so both the slice and the total limit bound the pops and not
    // just the useful ones.
    ++expansions_;
    NodeTable::Slot* current = table_->find(entry.node);
    // The entry carries a copy of the cost stored with it, so exact comparison is correct. A node
    // queued at 12.4 and again at 11 has 11 in the table, and the 12.4 entry is skipped.
    if (current == nullptr || current->closed || current->cost != entry.cost) continue;
    current->closed = true;
    if (entry.node == target_) {
      finish(true);
      return;
    }
    const std::int64_t column =
        layered() ? entry.node % (static_cast<std::int64_t>(width_) * height_) : entry.node;
    const int x = static_cast<int>(column % width_);
    const int y = static_cast<int>(column / width_);
    const int level = level_of(entry.node);
    const double cost = entry.cost;
    for (const auto& [dx, dy] : CORRIDOR_NEIGHBOURS) {
      const int nx = x + dx;
      const int ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_) continue;
      int support = 0;
      // Layered mode looks for a support near the current level, so the search can stay under a
      // roof.
      if (layered()) {
        const std::optional<int> found = surface_at_(nx, ny, level);
        if (!found) continue;
        support = *found;
      } else {
        support = supports_[static_cast<std::size_t>(ny) * width_ + nx];
      }
      const int rise = support - level;
      // Smaller values are higher up, so this allows climbing two and dropping one: from 60,
      // supports 58 to 61 pass while 57 and 62 do not.
      if (support >= CORRIDOR_WATER_LEVEL || rise < -2 || rise > 1) continue;
      const std::int64_t neighbour = node_of(nx, ny, support);
      NodeTable::Slot* known = table_->find(neighbour);
      // Closed nodes are never reopened, even if the weighted order would later offer a cheaper
      // way.
      if (known != nullptr && known->closed) continue;
      if (is_blocked(entry.node, neighbour)) continue;
      // A level step costs 1, a climb of two costs 1.8.
      const double candidate = cost + 1.0 + CORRIDOR_RISE_COST * std::abs(rise);
      if (known != nullptr && !(candidate < known->cost)) continue;
      if (known == nullptr) {
        // Reaching the limit ends the whole search without a path instead of skipping this
        // neighbour.
        if (table_->count >= CORRIDOR_MAX_DISCOVERED) {
          finish(false);
          return;
        }
        // The table may grow here, which moves `current`; it is not used below.
        known = &table_->insert(neighbour);
      }
      known->cost = candidate;
      known->parent = entry.node;
      push({candidate + CORRIDOR_HEURISTIC_WEIGHT * heuristic(nx, ny, support), neighbour, candidate});
    }
  }
}

// Follows the parents back from the target, so it has to run while the table still exists. An
// early return leaves the path empty even though the target was reached.
void SurfaceCorridorSearch::build_path() {
  std::vector<std::int64_t> nodes;
  for (std::int64_t node = target_;;) {
    nodes.push_back(node);
    if (node == start_) break;
    const NodeTable::Slot* slot = table_->find(node);
    if (slot == nullptr || slot->parent < 0)
      return;  // cannot happen: every costed node but the start has one
    node = slot->parent;
  }
  std::reverse(nodes.begin(), nodes.end());
  // Catches edges excluded after the search had already used them.
  for (std::size_t i = 1; i < nodes.size(); ++i)
    if (is_blocked(nodes[i - 1], nodes[i])) return;

  const std::int64_t area = static_cast<std::int64_t>(width_) * height_;
  struct CorridorPoint {
    int x, y, level;
  };
  std::vector<CorridorPoint> points;
  points.reserve(nodes.size());
  for (std::int64_t node : nodes) {
    const std::int64_t column = layered() ? node % area : node;
    points.push_back({static_cast<int>(column % width_), static_cast<int>(column / width_), level_of(node)});
  }
  // Waypoints sit at the column's centre, 2.25 above the support: (10, 20) at level 60 gives
  // (10.5, 20.5, 57.75).
  const auto corner = [](const CorridorPoint& p) { return Vector3{p.x + 0.5, p.y + 0.5, p.level - 2.25}; };
  std::size_t last = 0;
  path_.push_back(corner(points.front()));
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    const CorridorPoint& before = points[i - 1];
    const CorridorPoint& here = points[i];
    const CorridorPoint& after = points[i + 1];
    // On a straight level run of 20 nodes this keeps nodes 0, 8, 16 and the last, 19.
    const bool spaced = i - last >= CORRIDOR_CORNER_SPACING;
    const bool turn = here.x - before.x != after.x - here.x || here.y - before.y != after.y - here.y;
    // Compares with both neighbours, so the nodes on either side of a height step are kept and the
    // change stays within one block of travel.
    const bool level_change = here.level != before.level || here.level != after.level;
    if (spaced || turn || level_change) {
      path_.push_back(corner(here));
      last = i;
    }
  }
  // When start and target are the same node, the path is that single point.
  if (points.size() > 1) path_.push_back(corner(points.back()));
}

// The path is built first because the table it reads is released below.
void SurfaceCorridorSearch::finish(bool reached) {
  if (reached) build_path();
  done_ = true;
  open_.clear();
  open_.shrink_to_fit();
  table_.reset();
}

}  // namespace tf::bots
