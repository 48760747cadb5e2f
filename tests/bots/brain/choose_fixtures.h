/*
 * Offers a flat voxel world that a test shapes by adding cells to `built` or `carved`, so that
 * solidity and sight depend on actual cells rather than on a flag. Lines of sight sample the same
 * solidity test that the brain queries, so one edit changes both. Planning and surface queries
 * stay simple and ignore the edits, and planning windows are not recorded.
 */
#pragma once

// A small voxel world for the choosing stages' tests: ground from GROUND_Z
// down, plus cells made solid or carved out one by one; sight lines and
// surfaces follow the cells.

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "bots/brain/brain_world.h"
#include "bots/records/perception_records.h"
#include "brain_fixtures.h"

namespace tf::bots::test {

class CellWorld final : public DryScriptedWorld {
 public:
  static constexpr int GROUND_Z = 200;

  bool solid(int x, int y, int z) const override {
    // Everything outside the map counts as solid, so rays and searches stop at its border.
    if (x < 0 || y < 0 || z < 0 || x > 511 || y > 511 || z > 239) return true;
    const VoxelCoordinate cell{x, y, z};
    // Carving is tested first and therefore wins over both the ground and a built cell at the same
    // place.
    if (carved.contains(cell)) return false;
    return z >= GROUND_Z || built.contains(cell);
  }
  std::int64_t map_epoch() const override { return 1; }
  std::int64_t topology_version() const override { return 0; }
  void begin_planning(const ObserverKey&, double) override {}
  void end_planning(bool) override {}
  RoutePlan plan(const Vector3& start, const Vector3& goal, const RouteOptions&) override {
    RoutePlan route;
    const double length = std::hypot(goal.x - start.x, goal.y - start.y);
    // No direction can be formed between points in the same column, so the route stays empty.
    if (length < 1e-6) return route;
    RouteStep step;
    step.waypoint = {start.x + (goal.x - start.x) / length, start.y + (goal.y - start.y) / length, start.z};
    route.steps.push_back(step);
    return route;
  }
  // Tests points 0.1 apart strictly between the two ends. A line of 3.0 takes 30 samples and
  // checks 0.1 to 2.9. Lines shorter than 0.2 have nothing to check and count as clear, which also
  // covers equal points.
  bool has_line_of_sight(const Vector3& origin, const Vector3& target) const override {
    const double length = std::sqrt((target.x - origin.x) * (target.x - origin.x) +
                                    (target.y - origin.y) * (target.y - origin.y) +
                                    (target.z - origin.z) * (target.z - origin.z));
    const int samples = static_cast<int>(length / 0.1);
    for (int i = 1; i < samples; ++i) {
      const double t = i * 0.1 / length;
      if (solid_at(origin.x + (target.x - origin.x) * t, origin.y + (target.y - origin.y) * t,
                   origin.z + (target.z - origin.z) * t))
        return false;
    }
    return true;
  }
  std::optional<SurfaceNode> surface(double x, double y, double, const SurfaceQuery&) const override {
    // Answers ground level for each column, whatever was built or carved there.
    return SurfaceNode{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)), GROUND_Z};
  }

  std::set<VoxelCoordinate> built;
  std::set<VoxelCoordinate> carved;
};

inline constexpr double CELL_STANDING_Z = CellWorld::GROUND_Z - 2.25;

}  // namespace tf::bots::test
