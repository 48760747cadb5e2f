#pragma once

// The native navigation-mesh binding the legacy world can steer with: tiles
// built from exposed voxel floors and a crowd of steered agents. Native axes
// are (x, up, y): a body point (x, y, z) is passed as (x, -(z + 2.25), y) and
// a floor cell at z has height -z. No implementation ships with the server;
// without one the world steers with its own A* alone.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tf::bots {

struct NativePoint {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;
  bool operator==(const NativePoint&) const = default;
};

class RecastNavigator {
 public:
  virtual ~RecastNavigator() = default;

  virtual bool ready() const = 0;
  // True when the tile now exists. The bounds cover the tile's own columns,
  // the geometry also a 2-column border; triangles index vertices (3 floats).
  virtual bool build_tile(int tile_x, int tile_y, const std::vector<float>& vertices,
                          const std::vector<int>& triangles, const std::array<float, 3>& bmin,
                          const std::array<float, 3>& bmax) = 0;
  // True when the tile is now empty.
  virtual bool remove_tile(int tile_x, int tile_y) = 0;
  // A steering vector in native axes for the agent, created at `start` when
  // new. The three scalars (4.5, 12.0, 0.2 from the world) tune the binding's
  // own steering.
  virtual std::vector<double> crowd_steer(std::int64_t agent_id, const NativePoint& start,
                                          const NativePoint& end, const NativePoint& velocity, double speed,
                                          double acceleration, double horizon) = 0;
  virtual void remove_crowd_agent(std::int64_t agent_id) = 0;
  virtual int tile_count() const = 0;
};

// Makes one navigator per map load; empty, or throwing, when the binding
// cannot be loaded.
using RecastNavigatorFactory = std::function<std::unique_ptr<RecastNavigator>()>;

}  // namespace tf::bots
