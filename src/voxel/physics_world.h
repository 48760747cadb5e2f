#pragma once

// The physics world over a map: gravity and the accurate hitscan. Movers are
// made for one world; a new map gets a new world, so a mover can tell a map
// change by the world it holds.

#include <memory>
#include <optional>
#include <vector>

#include "voxel/vxl.h"

namespace tf::voxel {

struct Vec3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct HitscanHit {
  double distance = 0.0;  // along the normalised direction
  Cell cell;
  // Face of the hit cell the ray entered through: 0/1 its low/high x side,
  // 2/3 y, 4/5 z; -1 when the ray starts inside the cell.
  int face = -1;
};

class World {
 public:
  static constexpr double DEFAULT_GRAVITY = 1.0;
  // Longest trace served; keeps one call's work bounded whatever is asked.
  static constexpr double MAX_TRACE_DISTANCE = 2048.0;

  explicit World(std::shared_ptr<const VXL> map) : map_(std::move(map)) {}

  const std::shared_ptr<const VXL>& map() const { return map_; }

  // Gravity lives on a 1/64 grid (rounded half to even); non-finite values are ignored.
  void set_gravity(double g);
  double get_gravity() const { return gravity_; }

  // The first solid cell along the ray within max_distance, or none. The
  // direction need not be unit length; non-finite input or a zero direction
  // gives none. `allow_outside` is accepted for the callers' signature; rays
  // never report cells outside the map.
  std::optional<HitscanHit> hitscan_accurate(const Vec3& origin, const Vec3& direction, double max_distance,
                                             bool allow_outside = false) const;

 private:
  std::shared_ptr<const VXL> map_;
  double gravity_ = DEFAULT_GRAVITY;
};

// The face-connected cells from the first cell to the second, both included:
// the cells the segment between their centres passes through, one face step
// at a time (on an exact edge or corner crossing x steps before y before z).
// Lines longer than MAX_CUBE_LINE_CELLS give an empty list.
inline constexpr int MAX_CUBE_LINE_CELLS = 4096;
std::vector<Cell> cube_line(int x1, int y1, int z1, int x2, int y2, int z2);

}  // namespace tf::voxel
