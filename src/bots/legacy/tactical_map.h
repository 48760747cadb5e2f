#pragma once

// A coarse summary of the terrain's height for the legacy brain: 32 x 32
// cells of 16 x 16 columns, each holding the mean and the highest of 16
// sampled surface heights and their roughness. Kept up incrementally: only
// dirty cells are recomputed, a bounded number per pass, on the worker's own
// thread. Heights are z values, so the smaller z is the higher ground.

#include <array>
#include <optional>
#include <vector>

#include "bots/nav/compact_vxl.h"
#include "bots/records/map_records.h"

namespace tf::bots {

struct TacticalCell {
  double mean_z = 0.0;
  int highest_z = 0;       // the smallest sampled z
  double roughness = 0.0;  // population standard deviation of the samples
  bool operator==(const TacticalCell&) const = default;
};

class TacticalMap {
 public:
  static constexpr int GRID = 32;
  static constexpr int CELL = 16;
  static constexpr int CELL_COUNT = GRID * GRID;
  static constexpr int DEFAULT_REBUILD_BUDGET = 64;

  TacticalMap();

  // Binds the map (which must outlive the binding; nullptr for none) and
  // schedules every cell for a rebuild.
  void attach(const CompactVoxelMap* map);
  void mark_dirty(int x, int y);
  int pending_cells() const { return static_cast<int>(dirty_.size()); }
  // Recomputes up to `budget` dirty cells; returns how many.
  int rebuild(int budget = DEFAULT_REBUILD_BUDGET);
  std::optional<TacticalCell> cell_at(const Vector3& point) const;
  // The standing point over the highest sample of the best nearby cell, each
  // cell's height weighed against 0.75 per cell of distance.
  std::optional<Vector3> high_ground_near(const Vector3& point, int radius_cells = 2) const;

 private:
  void compute(int index);

  const CompactVoxelMap* map_ = nullptr;
  std::array<std::optional<TacticalCell>, CELL_COUNT> cells_;
  std::array<bool, CELL_COUNT> dirty_flags_{};
  std::vector<int> dirty_;
};

}  // namespace tf::bots
