#pragma once

// The legacy worker's local voxel rules: which solid cell a body can stand on
// (never the sea bed unless water is allowed), and whether the body, as wide
// as the gameplay motor's, can take one immediate step of a given kind. Works
// only through an occupancy query and never changes a map.
//
// z grows downward; a body at height h expects its support at round(h + 2.25)
// (halves to even) and fills the two cells above the support.

#include <functional>
#include <optional>

#include "bots/nav/route_plan.h"
#include "bots/records/intent_records.h"
#include "bots/records/map_records.h"

namespace tf::bots {

inline constexpr int MAP_X = 512;
inline constexpr int MAP_Y = 512;
inline constexpr int MAP_Z = 240;
inline constexpr double PLAYER_STANDING_OFFSET = 2.25;
inline constexpr int WATERBED_SUPPORT_Z = 239;

// One body-clear support.
struct SurfaceSample {
  int x = 0;
  int y = 0;
  int support_z = 0;
  bool water = false;  // the sea bed
  bool head_clear = true;

  // The standing anchor over the support.
  Vector3 player_position() const { return {x + 0.5, y + 0.5, support_z - PLAYER_STANDING_OFFSET}; }
  NavNode node() const { return {x, y, support_z}; }
  bool operator==(const SurfaceSample&) const = default;
};

// The planar unit vector (dx, dy, 0), or zero for a length of at most 1e-6.
Vector3 normalized_xy(double dx, double dy);
bool is_zero_xy(const Vector3& direction);

// (x, y, z) -> solid.
using OccupancyQuery = std::function<bool(int, int, int)>;

class VoxelTerrain {
 public:
  explicit VoxelTerrain(OccupancyQuery query) : query_(std::move(query)) {}

  // Fail-closed: outside the map, without a query, or when the query throws.
  bool solid(int x, int y, int z) const;

  // The body-clear support of column (x, y) nearest to the one a body at
  // `body_height` expects, within `vertical_span`, the higher one on a tie.
  std::optional<SurfaceSample> classify(int x, int y, double body_height, bool allow_water = false,
                                        int vertical_span = 3, int clearance = 2) const;
  std::optional<NavNode> standing_node(int x, int y, double body_height, bool allow_water = false,
                                       int vertical_span = 3, int clearance = 2) const;

  // The gameplay motor's body-width probe of one step of the given kind.
  bool direction_is_traversable(const Vector3& start, const Vector3& direction, MovementAffordance edge_kind,
                                bool allow_water = false) const;
  // Dry ground with a surface for `distance` ahead: braking room before water
  // or a void.
  bool dry_corridor_is_traversable(const Vector3& start, const Vector3& direction,
                                   double distance = 1.5) const;

 private:
  bool probes_supported(const Vector3& start, const Vector3& direction, const Vector3& shoulder,
                        double distance, int expected, int climb, int drop, bool allow_water) const;

  OccupancyQuery query_;
};

}  // namespace tf::bots
