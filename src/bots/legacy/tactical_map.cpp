/*
 * Samples surface heights from the attached map into one summary per grid cell and answers height
 * queries from those summaries. attach queues the whole grid and mark_dirty queues single cells;
 * rebuild drains that queue within its budget. Queries never compute, so an unbuilt cell gives
 * nothing and a dirty one gives its previous value.
 */
#include "bots/legacy/tactical_map.h"

#include <algorithm>
#include <cmath>

#include "bots/nav/cell_coordinates.h"

namespace tf::bots {

namespace {

// Four offsets per axis, symmetric about the cell centre at 8; their 4 x 4 combinations must match
// the 16 slots in compute.
constexpr int SAMPLE_OFFSETS[] = {2, 6, 10, 14};
constexpr double HIGH_GROUND_DISTANCE_WEIGHT = 0.75;

// Rounds toward negative infinity, so with divisor 16 both -1 and -16 give -1, where plain
// division would put -1 in cell 0.
int floor_div(int value, int divisor) {
  return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

}  // namespace

TacticalMap::TacticalMap() {
  dirty_.reserve(CELL_COUNT);
}

void TacticalMap::attach(const CompactVoxelMap* map) {
  map_ = map;
  cells_.fill(std::nullopt);
  dirty_flags_.fill(false);
  dirty_.clear();
  if (map_ == nullptr) return;
  // Pushed in reverse because rebuild pops from the back: cell 0 comes out first, and cells marked
  // later go ahead of the backlog.
  for (int index = CELL_COUNT - 1; index >= 0; --index) {
    dirty_flags_[static_cast<std::size_t>(index)] = true;
    dirty_.push_back(index);
  }
}

void TacticalMap::mark_dirty(int x, int y) {
  if (x < 0 || y < 0 || x >= GRID * CELL || y >= GRID * CELL) return;
  const int index = (y / CELL) * GRID + x / CELL;
  bool& flag = dirty_flags_[static_cast<std::size_t>(index)];
  // The flag keeps an index from being queued twice, which bounds the queue at CELL_COUNT.
  if (flag) return;
  flag = true;
  dirty_.push_back(index);
}

int TacticalMap::rebuild(int budget) {
  if (map_ == nullptr) return 0;
  int computed = 0;
  while (computed < budget && !dirty_.empty()) {
    const int index = dirty_.back();
    dirty_.pop_back();
    dirty_flags_[static_cast<std::size_t>(index)] = false;
    compute(index);
    ++computed;
  }
  return computed;
}

void TacticalMap::compute(int index) {
  const int base_x = (index % GRID) * CELL;
  const int base_y = (index / GRID) * CELL;
  std::array<int, 16> samples{};
  std::size_t count = 0;
  for (int oy : SAMPLE_OFFSETS)
    for (int ox : SAMPLE_OFFSETS) samples[count++] = map_->surface_z(base_x + ox, base_y + oy);
  double sum = 0.0;
  for (int z : samples) sum += z;
  const double mean = sum / static_cast<double>(samples.size());
  double squares = 0.0;
  for (int z : samples) squares += (z - mean) * (z - mean);
  const int highest = *std::min_element(samples.begin(), samples.end());
  cells_[static_cast<std::size_t>(index)] =
      TacticalCell{mean, highest, std::sqrt(squares / static_cast<double>(samples.size()))};
}

std::optional<TacticalCell> TacticalMap::cell_at(const Vector3& point) const {
  const std::optional<int> x = cell_truncated(point.x);
  const std::optional<int> y = cell_truncated(point.y);
  if (!x || !y || *x < 0 || *y < 0 || *x >= GRID * CELL || *y >= GRID * CELL) return std::nullopt;
  return cells_[static_cast<std::size_t>((*y / CELL) * GRID + *x / CELL)];
}

std::optional<Vector3> TacticalMap::high_ground_near(const Vector3& point, int radius_cells) const {
  if (map_ == nullptr) return std::nullopt;
  const std::optional<int> x = cell_truncated(point.x);
  const std::optional<int> y = cell_truncated(point.y);
  if (!x || !y) return std::nullopt;
  const int cx = floor_div(*x, CELL);
  const int cy = floor_div(*y, CELL);
  // A negative radius becomes -1, which leaves the loops empty; the upper bound keeps cx + radius
  // small.
  const int radius = std::clamp(radius_cells, -1, GRID);
  std::optional<Vector3> best;
  double best_key = 0.0;
  for (int gy = std::max(0, cy - radius); gy <= std::min(GRID - 1, cy + radius); ++gy)
    for (int gx = std::max(0, cx - radius); gx <= std::min(GRID - 1, cx + radius); ++gx) {
      const std::optional<TacticalCell>& cell = cells_[static_cast<std::size_t>(gy * GRID + gx)];
      if (!cell) continue;
      const int distance = std::max(std::abs(gx - cx), std::abs(gy - cy));
      // Lower keys win: z 40 two cells away scores 41.5 and beats z 42 underfoot, but loses to z
      // 41 there.
      const double key = cell->highest_z + HIGH_GROUND_DISTANCE_WEIGHT * distance;
      if (best && !(key < best_key)) continue;
      best_key = key;
      best = Vector3{gx * CELL + 8.0, gy * CELL + 8.0, cell->highest_z - 2.25};
    }
  return best;
}

}  // namespace tf::bots
