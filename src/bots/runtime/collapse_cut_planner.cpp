/*
 * Finds the voxels that carry a player, whether walkers can reach that floor, and the cheapest
 * voxels to dig away so that it loses its link to the ground. z grows downward, so a floor has a
 * larger z than the body on it. The isolation flood finds its start through support_cells, while
 * the cut search takes its support from the caller. CollapsePlanJob runs its stages in a fixed
 * order, each building on the vertex lists left by the one before, and ends with a plan or with
 * none.
 */
#include "bots/runtime/collapse_cut_planner.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace tf::bots {

namespace {

constexpr std::array<std::array<int, 3>, 6> FACES{
    {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
constexpr std::array<std::array<int, 2>, 4> CARDINAL_STEPS{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

// Of the 26 cells around a voxel this keeps the 6 that share a face and the 12 that share an edge.
// The 8 corners, whose offsets sum to 3, are left out, so the array is filled exactly.
constexpr std::array<std::array<int, 3>, 18> make_neighbors_18() {
  std::array<std::array<int, 3>, 18> out{};
  int n = 0;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dz = -1; dz <= 1; ++dz) {
        const int manhattan = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy) + (dz < 0 ? -dz : dz);
        if (manhattan >= 1 && manhattan <= 2) out[n++] = {dx, dy, dz};
      }
    }
  }
  return out;
}
constexpr auto NEIGHBORS_18 = make_neighbors_18();

bool in_map_xy(int x, int y) {
  return x >= 0 && x < MAP_SIZE && y >= 0 && y < MAP_SIZE;
}

// y and z get ten bits each, so keys are unique only while both lie in 0 to 1023. Callers test
// bounds or solidity before packing. Cell (1, 2, 3) becomes 1048576 + 2048 + 3 = 1050627.
std::int64_t pack(const Cell& c) {
  return (static_cast<std::int64_t>(c.x) << 20) | (static_cast<std::int64_t>(c.y) << 10) | c.z;
}

int floor_int(double v) {
  return static_cast<int>(std::floor(v));
}

bool probe(const SolidProbe& solid, int x, int y, int z) {
  return solid && solid(x, y, z);
}

bool exposed(const SolidProbe& solid, const Cell& c) {
  if (!solid) return true;
  return std::any_of(FACES.begin(), FACES.end(),
                     [&](const auto& f) { return !solid(c.x + f[0], c.y + f[1], c.z + f[2]); });
}

}  // namespace

int chebyshev(const Cell& a, const Cell& b) {
  return std::max({std::abs(a.x - b.x), std::abs(a.y - b.y), std::abs(a.z - b.z)});
}

int floor_of(double eye_z) {
  return static_cast<int>(std::nearbyint(eye_z + PLAYER_SUPPORT_OFFSET));
}

// The corners of the footprint, 0.45 from the centre, fall in one, two or four columns: at x =
// 10.5 both sides land in column 10, at x = 10.2 in 9 and 10. The first level tried that has a
// solid cell in any of them wins, and only cells of that level are returned.
std::vector<Cell> support_cells(const SolidProbe& solid, const Vector3& position) {
  const int expected = floor_of(position.z);
  std::vector<std::pair<int, int>> columns;
  for (double ox : {-0.45, 0.45}) {
    for (double oy : {-0.45, 0.45}) {
      columns.emplace_back(floor_int(position.x + ox), floor_int(position.y + oy));
    }
  }
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  for (int offset : {0, 1, -1, 2, 3}) {
    const int z = expected + offset;
    if (z < 0 || z > 239) continue;
    std::vector<Cell> found;
    for (const auto& [x, y] : columns) {
      if (in_map_xy(x, y) && probe(solid, x, y, z)) found.push_back({x, y, z});
    }
    if (!found.empty()) return found;
  }
  return {};
}

// ---------------------------------------------------------------- isolation

IsolationJob::IsolationJob(SolidProbe solid, const Vector3& position, std::span<const Vector3> hunters,
                           int limit, double hunter_radius)
    : solid_(std::move(solid)), limit_(limit), hunter_radius_(hunter_radius) {
  // An empty probe or a player in mid-air yields no support, and the job ends at once as not
  // isolated. This also keeps an empty probe from reaching standable, which calls it unguarded.
  const std::vector<Cell> support = support_cells(solid_, position);
  if (support.empty()) {
    result_ = {false, 0, floor_of(position.z)};
    done_ = true;
    return;
  }
  floor_ = support.front().z;
  for (const Vector3& h : hunters) hunter_places_.push_back({floor_int(h.x), floor_int(h.y), floor_of(h.z)});
  const Cell start{support.front().x, support.front().y, floor_};
  seen_.insert(start);
  queue_.push_back(start);
}

bool IsolationJob::standable(int x, int y, int z) const {
  return in_map_xy(x, y) && z >= 0 && z <= 239 && solid_(x, y, z) && !solid_(x, y, z - 1) &&
         !solid_(x, y, z - 2);
}

// Cell differences are whole numbers, so the default radius of 1.5 accepts a hunter one column
// away on either axis, diagonals included, and one level up or down.
bool IsolationJob::meets_hunter(const Cell& place) const {
  return std::any_of(hunter_places_.begin(), hunter_places_.end(), [&](const Cell& h) {
    return h == place || (std::abs(h.x - place.x) <= hunter_radius_ &&
                          std::abs(h.y - place.y) <= hunter_radius_ && std::abs(h.z - place.z) <= 1);
  });
}

void IsolationJob::finish(bool isolated) {
  result_ = {isolated, static_cast<int>(seen_.size()), floor_};
  done_ = true;
  queue_.clear();
}

// Expands a bounded number of places, breadth first, and keeps the queue for the next call. The
// floor is isolated only when the queue runs dry; meeting a hunter or seeing more than limit_
// places ends the flood as not isolated.
bool IsolationJob::step() {
  int work = 0;
  while (!done_ && work < JOB_WORK_PER_STEP) {
    if (queue_.empty()) {
      finish(true);
      break;
    }
    const Cell place = queue_.front();
    queue_.pop_front();
    if (meets_hunter(place)) {
      finish(false);
      break;
    }
    for (const auto& [dx, dy] : CARDINAL_STEPS) {
      const int nx = place.x + dx;
      const int ny = place.y + dy;
      for (int level : {place.z, place.z - 1, place.z + 1}) {
        const Cell next{nx, ny, level};
        if (seen_.contains(next)) continue;
        // Before stepping up, the body rises by one in its own column, so the cell just above the
        // head must be free.
        if (level == place.z - 1 && solid_(place.x, place.y, place.z - 3)) continue;
        if (!standable(nx, ny, level)) continue;
        seen_.insert(next);
        queue_.push_back(next);
        break;
      }
    }
    ++work;
    if (static_cast<int>(seen_.size()) > limit_) finish(false);
  }
  return done_;
}

Isolation isolation(const SolidProbe& solid, const Vector3& position, std::span<const Vector3> hunters,
                    int limit, double hunter_radius) {
  IsolationJob job(solid, position, hunters, limit, hunter_radius);
  while (!job.step()) {
  }
  return job.result();
}

// ---------------------------------------------------------------- costs and floors

int dig_cost(const SolidProbe& solid, const Cell& cell, std::optional<int> ground_floor_z) {
  // Price of digging out one cell: 1 or 2 when a digger has a floor within claw reach,
  // UNREACHABLE_COST when none is found. Cells below the ground level get the infinite capacity,
  // which still fits an int.
  if (cell.z > GROUND_Z) return static_cast<int>(INFINITE_CAPACITY);
  int best = UNREACHABLE_COST;
  // Each free side is followed down to its first floor. For a cell at z 100 with air beside it, a
  // floor at 101 gives height 1 and price 1, one at 103 gives price 2, and one at 104 is out of
  // reach.
  for (const auto& f : FACES) {
    const int nx = cell.x + f[0];
    const int ny = cell.y + f[1];
    const int nz = cell.z + f[2];
    if (!in_map_xy(nx, ny) || nz < 0 || probe(solid, nx, ny, nz)) continue;
    std::optional<int> floor;
    for (int level = nz; level <= nz + 4 && level <= 239; ++level) {
      if (probe(solid, nx, ny, level)) {
        floor = level;
        break;
      }
    }
    if (!floor) continue;
    if (ground_floor_z && *floor < *ground_floor_z - 2) continue;
    const int height = *floor - cell.z;
    if (height > CLAW_REACH) continue;
    best = std::min(best, height <= 1 ? 1 : 2);
    if (best == 1) break;
  }
  if (best == UNREACHABLE_COST && ground_floor_z) {
    // A cell without an open stand may still be dug from the horde's floor when close to it: with
    // that floor at 100, cells from z 98 to 101 cost 2.
    const int rel = *ground_floor_z - cell.z;
    if (rel >= -1 && rel <= 2) best = 2;
  }
  return best;
}

int horde_floor(const SolidProbe& solid, const Vector3& position, std::span<const Vector3> hunters,
                double radius) {
  // The median floor of the hunters in range decides, so one straggler on a roof does not move the
  // result. An even count takes the lower floor of the middle pair: 60 and 70 give 70.
  std::vector<int> floors;
  for (const Vector3& h : hunters) {
    if (std::hypot(h.x - position.x, h.y - position.y) <= radius) floors.push_back(floor_of(h.z));
  }
  if (!floors.empty()) {
    std::sort(floors.begin(), floors.end());
    return floors[floors.size() / 2];
  }
  const int start = floor_of(position.z);
  std::vector<int> samples;
  for (double ring : {6.0, 10.0}) {
    for (int k = 0; k < 8; ++k) {
      const double angle = k * M_PI / 4.0;
      const int x = floor_int(position.x + ring * std::cos(angle));
      const int y = floor_int(position.y + ring * std::sin(angle));
      if (!in_map_xy(x, y)) continue;
      int sample = 239;
      for (int z = std::max(start, 0); z <= 239; ++z) {
        if (probe(solid, x, y, z)) {
          sample = z;
          break;
        }
      }
      samples.push_back(sample);
    }
  }
  if (samples.empty()) return start;
  std::sort(samples.begin(), samples.end());
  // The upper quartile leans towards the deeper floors: with all sixteen samples on the map it
  // takes index 12.
  return samples[3 * samples.size() / 4];
}

// ---------------------------------------------------------------- collapse cut

CollapsePlanJob::CollapsePlanJob(SolidProbe solid, std::span<const Cell> support,
                                 std::optional<int> ground_floor_z, int node_limit, int max_cost,
                                 CostFn cost_fn)
    : solid_(std::move(solid)),
      ground_floor_z_(ground_floor_z),
      node_limit_(node_limit),
      max_cost_(max_cost),
      cost_fn_(std::move(cost_fn)),
      deep_(ground_floor_z ? *ground_floor_z + 3 : 239) {
  // sources_ keeps each given cell once for the plan, but only solid cells that do not count as
  // ground become vertices. They take the first source_count_ indices, and later stages recognise
  // a source by that range alone.
  for (const Cell& c : support) {
    if (std::find(sources_.begin(), sources_.end(), c) == sources_.end()) sources_.push_back(c);
  }
  for (const Cell& c : sources_) {
    if (!probe(solid_, c.x, c.y, c.z) || is_ground_cell(c) || index_.contains(pack(c))) continue;
    index_.emplace(pack(c), static_cast<int>(vertices_.size()));
    vertices_.emplace_back(c);
  }
  source_count_ = static_cast<int>(vertices_.size());
  if (vertices_.empty()) deliver_nothing();
}

// A horde floor at 60 puts deep_ at 63, so everything from z 63 down counts as anchored and the
// cut stays above it.
bool CollapsePlanJob::is_ground_cell(const Cell& cell) const {
  return cell.z > GROUND_Z || cell.z >= deep_;
}

void CollapsePlanJob::deliver_nothing() {
  result_.reset();
  stage_ = Stage::DONE;
  vertices_.clear();
  index_.clear();
  search_queue_.clear();
}

bool CollapsePlanJob::step() {
  switch (stage_) {
    case Stage::EXPLORE:
      explore_step();
      break;
    case Stage::CAPACITIES:
      capacities_step();
      break;
    case Stage::SYMMETRY:
      symmetry_step();
      break;
    case Stage::FLOW:
      flow_step();
      break;
    case Stage::DONE:
      break;
  }
  return done();
}

void CollapsePlanJob::explore_step() {
  int work = 0;
  // vertices_ is its own queue: new cells are appended while cursor_ walks on, which gives a
  // breadth-first order.
  while (cursor_ < vertices_.size() && work < JOB_WORK_PER_STEP) {
    const std::size_t v = cursor_++;
    // Beyond the node limit the structure is unknown, so a vertex not yet expanded is taken as
    // anchored, and the cut must separate the support from that border too.
    if (static_cast<int>(vertices_.size()) >= node_limit_) {
      vertices_[v].touches_sink = true;
      continue;
    }
    vertices_[v].expanded = true;
    // The cell is copied because emplace_back below may move vertices_; the vertex is indexed anew
    // at each use for the same reason.
    const Cell cell = vertices_[v].cell;
    for (const auto& o : NEIGHBORS_18) {
      const Cell n{cell.x + o[0], cell.y + o[1], cell.z + o[2]};
      if (!in_map_xy(n.x, n.y) || n.z < 0) continue;
      const std::int64_t key = pack(n);
      if (auto it = index_.find(key); it != index_.end()) {
        vertices_[v].neighbours.push_back(it->second);
      } else if (ground_.contains(key)) {
        vertices_[v].touches_sink = true;
      } else if (!solid_(n.x, n.y, n.z)) {
        continue;
      } else if (is_ground_cell(n)) {
        ground_.insert(key);
        vertices_[v].touches_sink = true;
      } else {
        const int index = static_cast<int>(vertices_.size());
        index_.emplace(key, index);
        vertices_.emplace_back(n);
        vertices_[v].neighbours.push_back(index);
      }
    }
    ++work;
  }
  if (cursor_ < vertices_.size()) return;
  const bool any_sink =
      std::any_of(vertices_.begin(), vertices_.end(), [](const Vertex& v) { return v.touches_sink; });
  if (!any_sink) {
    deliver_nothing();
    return;
  }
  ground_.clear();
  cursor_ = 0;
  stage_ = Stage::CAPACITIES;
}

void CollapsePlanJob::capacities_step() {
  const std::size_t end = std::min(vertices_.size(), cursor_ + JOB_WORK_PER_STEP);
  for (; cursor_ < end; ++cursor_) {
    Vertex& v = vertices_[cursor_];
    if (static_cast<int>(cursor_) < source_count_) {
      // This keeps the player's own blocks out of the cut: at the default budget the search gives
      // up long before one could fill.
      v.capacity = INFINITE_CAPACITY;
    } else {
      const int cost = cost_fn_ ? cost_fn_(v.cell) : dig_cost(solid_, v.cell, ground_floor_z_);
      v.capacity = std::max(1, cost);
    }
  }
  if (cursor_ < vertices_.size()) return;
  cursor_ = 0;
  stage_ = Stage::SYMMETRY;
}

void CollapsePlanJob::symmetry_step() {
  // First sweep: expanded vertices join their unexpanded neighbours' lists.
  // Second sweep: each edge learns its place in the neighbour's list.
  const std::size_t n = vertices_.size();
  // cursor_ runs through both sweeps: with 10 vertices, 13 means vertex 3 in the second. The first
  // must be complete by then, because it lengthens lists that edge_flow and reverse have to match
  // slot for slot.
  const std::size_t end = std::min(2 * n, cursor_ + 96);
  for (; cursor_ < end; ++cursor_) {
    if (cursor_ < n) {
      const Vertex& v = vertices_[cursor_];
      if (!v.expanded) continue;
      for (int u : v.neighbours) {
        if (!vertices_[u].expanded) vertices_[u].neighbours.push_back(static_cast<int>(cursor_));
      }
      continue;
    }
    const int index = static_cast<int>(cursor_ - n);
    Vertex& v = vertices_[index];
    v.edge_flow.assign(v.neighbours.size(), 0);
    v.reverse.clear();
    for (int u : v.neighbours) {
      const auto& list = vertices_[u].neighbours;
      v.reverse.push_back(static_cast<int>(std::find(list.begin(), list.end(), index) - list.begin()));
    }
  }
  if (cursor_ < 2 * n) return;
  stage_ = Stage::FLOW;
}

void CollapsePlanJob::start_search() {
  const std::size_t nodes = 2 * vertices_.size();
  parent_.assign(nodes, -1);
  reached_.assign(nodes, 0);
  search_queue_.clear();
  sink_parent_ = -1;
  for (int s = 0; s < source_count_; ++s) {
    reached_[2 * s] = 1;
    search_queue_.push_back(2 * s);
  }
  searching_ = true;
}

// Maximum flow by shortest augmenting paths, the Edmonds-Karp method. Each voxel is an entry and
// an exit joined by an edge with its digging price, so the limit sits on voxels and not on the
// contacts between them. An unfinished search resumes in the next call.
void CollapsePlanJob::flow_step() {
  if (!searching_) start_search();
  int steps = 0;
  while (!search_queue_.empty() && steps < FLOW_SEARCH_STEPS) {
    const int node = search_queue_.front();
    search_queue_.pop_front();
    ++steps;
    const int v = node / 2;
    const Vertex& vertex = vertices_[v];
    auto visit = [&](int next) {
      if (reached_[next]) return;
      reached_[next] = 1;
      parent_[next] = node;
      search_queue_.push_back(next);
    };
    if (node % 2 == 0) {
      if (vertex.capacity - vertex.flow > 0) visit(node + 1);
      for (std::size_t k = 0; k < vertex.neighbours.size(); ++k) {
        const int u = vertex.neighbours[k];
        // Flow that a neighbour's exit sends into this entry can be taken back, so that exit is
        // reachable against the flow.
        if (vertices_[u].edge_flow[vertex.reverse[k]] > 0) visit(2 * u + 1);
      }
    } else {
      if (vertex.touches_sink) {
        sink_parent_ = node;
        augment();
        // The search must stop here: augment changes the flows and may clear vertices_, which the
        // reference above points into.
        return;
      }
      if (vertex.flow > 0) visit(node - 1);
      for (int u : vertex.neighbours) visit(2 * u);
    }
  }
  if (search_queue_.empty()) finish_cut();
}

void CollapsePlanJob::augment() {
  searching_ = false;
  // One unit over the budget is enough to prove the cut too dear. With a budget of 48 and a flow
  // of 45, a path adds at most 4, and the total of 49 ends the job.
  std::int64_t bottleneck = max_cost_ + 1 - total_flow_;
  auto edge_index = [&](int from_vertex, int to_vertex) {
    const auto& list = vertices_[from_vertex].neighbours;
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), to_vertex) - list.begin());
  };
  for (int node = sink_parent_; parent_[node] >= 0; node = parent_[node]) {
    const int prev = parent_[node];
    const int a = prev / 2;
    const int b = node / 2;
    if (a == b) {
      const Vertex& v = vertices_[a];
      bottleneck = std::min(bottleneck, prev % 2 == 0 ? v.capacity - v.flow : v.flow);
    } else if (prev % 2 == 0) {
      bottleneck = std::min(bottleneck, vertices_[b].edge_flow[edge_index(b, a)]);
    }
  }
  for (int node = sink_parent_; parent_[node] >= 0; node = parent_[node]) {
    const int prev = parent_[node];
    const int a = prev / 2;
    const int b = node / 2;
    if (a == b) {
      vertices_[a].flow += prev % 2 == 0 ? bottleneck : -bottleneck;
    } else if (prev % 2 == 0) {
      vertices_[b].edge_flow[edge_index(b, a)] -= bottleneck;
    } else {
      vertices_[a].edge_flow[edge_index(a, b)] += bottleneck;
    }
  }
  total_flow_ += bottleneck;
  if (total_flow_ > max_cost_) deliver_nothing();
}

// The last search found no way to the ground, so voxels with a reached entry and an unreached exit
// are full. By the max-flow min-cut theorem they form a cheapest cut, and their prices add up to
// the flow.
void CollapsePlanJob::finish_cut() {
  std::vector<Cell> cut;
  std::int64_t cost = 0;
  int reached_entries = 0;
  for (std::size_t v = 0; v < vertices_.size(); ++v) {
    if (!reached_[2 * v]) continue;
    ++reached_entries;
    if (!reached_[2 * v + 1]) {
      cut.push_back(vertices_[v].cell);
      cost += vertices_[v].capacity;
    }
  }
  if (cut.empty()) {
    deliver_nothing();
    return;
  }
  std::sort(cut.begin(), cut.end());
  CollapsePlan plan;
  plan.support = sources_;
  plan.sites = claw_sites(cut, solid_);
  plan.cost = static_cast<int>(cost);
  plan.falling = std::max(0, reached_entries - static_cast<int>(cut.size()));
  plan.explored = static_cast<int>(vertices_.size());
  plan.cut = std::move(cut);
  // The shared cleanup also clears result_, so the plan can only be stored after it.
  deliver_nothing();
  result_ = std::move(plan);
}

std::optional<CollapsePlan> plan_collapse(const SolidProbe& solid, std::span<const Cell> support,
                                          std::optional<int> ground_floor_z, int node_limit, int max_cost,
                                          const CostFn& cost_fn) {
  CollapsePlanJob job(solid, support, ground_floor_z, node_limit, max_cost, cost_fn);
  while (!job.step()) {
  }
  return job.result();
}

// ---------------------------------------------------------------- claw sites and the reference fall

std::vector<Cell> claw_sites(std::span<const Cell> cut, const SolidProbe& solid) {
  // Greedy cover: a site covers the cut cells at most one step away on each axis, and the next
  // site is the one that covers most of what remains, ties going to the deeper cell. Three exposed
  // cells in a row count 2, 3 and 2, so the middle one suffices.
  std::vector<Cell> remaining(cut.begin(), cut.end());
  std::sort(remaining.begin(), remaining.end());
  std::vector<Cell> candidates;
  for (const Cell& c : remaining) {
    if (exposed(solid, c)) candidates.push_back(c);
  }
  auto covered_count = [&](const Cell& c) {
    return std::count_if(remaining.begin(), remaining.end(),
                         [&](const Cell& r) { return chebyshev(c, r) <= 1; });
  };
  std::vector<Cell> sites;
  while (!remaining.empty()) {
    std::vector<Cell> pool;
    for (const Cell& c : candidates) {
      if (covered_count(c) > 0) pool.push_back(c);
    }
    // When no exposed cell covers what is left, a buried one is taken. Either way a site covers at
    // least one remaining cell, so the loop ends.
    if (pool.empty()) pool = remaining;
    const Cell* best = nullptr;
    long best_count = -1;
    for (const Cell& c : pool) {
      const long count = covered_count(c);
      if (count > best_count || (count == best_count && c.z > best->z)) {
        best = &c;
        best_count = count;
      }
    }
    const Cell site = *best;
    sites.push_back(site);
    std::erase_if(remaining, [&](const Cell& r) { return chebyshev(site, r) <= 1; });
  }
  return sites;
}

bool falls_after(const SolidProbe& solid, std::span<const Cell> removed, std::span<const Cell> support,
                 int limit) {
  // Floods from the support through the same 18 neighbours as the planner. Passing the ground
  // level or seeing more than limit cells counts as still standing; a flood that runs dry, or has
  // no cell to start from, counts as a fall.
  const std::set<Cell> gone(removed.begin(), removed.end());
  auto present = [&](const Cell& c) { return probe(solid, c.x, c.y, c.z) && !gone.contains(c); };
  std::vector<Cell> stack;
  std::set<Cell> seen;
  for (const Cell& c : support) {
    if (present(c) && seen.insert(c).second) stack.push_back(c);
  }
  if (stack.empty()) return true;
  while (!stack.empty()) {
    const Cell c = stack.back();
    stack.pop_back();
    if (c.z > GROUND_Z || static_cast<int>(seen.size()) > limit) return false;
    for (const auto& o : NEIGHBORS_18) {
      const Cell n{c.x + o[0], c.y + o[1], c.z + o[2]};
      if (n.z >= 0 && !seen.contains(n) && present(n)) {
        seen.insert(n);
        stack.push_back(n);
      }
    }
  }
  return true;
}

}  // namespace tf::bots
