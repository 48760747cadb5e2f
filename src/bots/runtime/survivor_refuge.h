#pragma once

// The survivors' refuge in a zombie round: a high, flat, dry column near the
// survivors and away from the infected, elected one grid candidate per step
// from column heights alone, and the test of whether the infected reached it.

#include <functional>
#include <optional>
#include <span>

#include "bots/records/map_records.h"

namespace tf::bots {

// The z of a column's highest solid voxel (smaller is higher).
using SurfaceFn = std::function<int(int, int)>;
// The walkable-region label of a column, 0 for none. Empty means no regions.
using RegionFn = std::function<int(int, int)>;

inline constexpr int WATER_SURFACE_Z = 238;
inline constexpr double PLAYER_ABOVE_SURFACE = 2.25;
inline constexpr double REFUGE_SEARCH_RADIUS = 56.0;
inline constexpr int REFUGE_GRID_STEP = 4;
inline constexpr int REFUGE_MAX_CANDIDATES = 1200;
inline constexpr double REFUGE_EXCLUDE_RADIUS = 12.0;

class RefugeElection {
 public:
  RefugeElection(SurfaceFn surface_z, std::span<const Vector3> survivors,
                 std::span<const Vector3> zombies = {}, std::span<const Vector3> exclude = {},
                 RegionFn region_of = {}, double search_radius = REFUGE_SEARCH_RADIUS,
                 int step = REFUGE_GRID_STEP, int max_candidates = REFUGE_MAX_CANDIDATES);
  // Examines at most one candidate; true once the result is ready.
  bool step();
  bool done() const { return done_; }
  const std::optional<Vector3>& result() const { return best_; }
  int candidates() const { return counted_; }

 private:
  void examine(int gx, int gy);
  bool advance();

  SurfaceFn surface_z_;
  std::vector<Vector3> exclude_;
  RegionFn region_of_;
  std::vector<int> allowed_regions_;
  double search_radius_;
  int grid_step_;
  int max_candidates_;
  double centre_x_ = 0.0;
  double centre_y_ = 0.0;
  std::optional<std::pair<double, double>> zombie_centre_;
  double from_survivors_ = 0.0;
  int x_begin_ = 0, x_end_ = 0, y_begin_ = 0, y_end_ = 0;
  int gx_ = 0, gy_ = 0;
  int counted_ = 0;
  bool done_ = false;
  std::optional<double> best_score_;
  std::optional<Vector3> best_;
};

std::optional<Vector3> elect_refuge(const SurfaceFn& surface_z, std::span<const Vector3> survivors,
                                    std::span<const Vector3> zombies = {},
                                    std::span<const Vector3> exclude = {}, const RegionFn& region_of = {},
                                    double search_radius = REFUGE_SEARCH_RADIUS, int step = REFUGE_GRID_STEP,
                                    int max_candidates = REFUGE_MAX_CANDIDATES);

bool refuge_breached(const Vector3& refuge, std::span<const Vector3> zombies, double radius = 6.0,
                     double height_tolerance = 3.0);

}  // namespace tf::bots
