#pragma once

// Where a bot builds: small one-off projects (a sniper outpost, a construct
// cover, a short bridge, a landmine on the approach, a decorative block and
// the next run of a refuge's wall), each proposed as at most one costed site
// for one bot, or nothing. The finders read only the worker's collision world
// and their arguments; they never change the world, open a file or search a
// route, and each examines a fixed handful of spots near the bot.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "bots/records/perception_records.h"

namespace tf::bots {

inline constexpr int MAX_SITE_CANDIDATES = 12;
inline constexpr int MAX_PREFAB_ATTEMPTS = 12;
inline constexpr int MAX_WALK_CELLS = 16;
inline constexpr int MAX_FRIENDLIES = 32;
inline constexpr double MAX_PROJECT_BUILD_REACH = 6.0;
inline constexpr int RAMPART_HALF_WIDTH = 4;
inline constexpr int RAMPART_HEIGHT = 2;
inline constexpr int RAMPART_MAX_RUN = 9;

using Cell = VoxelCoordinate;
using CellSet = std::set<Cell>;

// One costed proposal. Exits, approach and landing are body positions.
struct ProjectSite {
  std::string kind{};
  Vector3 position{};
  Vector3 approach{};
  std::vector<Vector3> exits{};
  std::string prefab_name{};
  double yaw = 0.0;
  std::vector<Cell> cells{};
  int required_blocks = 0;
  int authored_blocks = 0;
  std::vector<Cell> support_cells{};
  std::optional<Vector3> landing{};
  int tool_id = -1;
  double estimated_seconds = 0.0;
  bool operator==(const ProjectSite&) const = default;
};

using PrefabGeometryMap = std::map<std::string, PrefabGeometry>;

// Shared tests of the finders, exposed for their own tests.
namespace site_detail {
// The planar unit heading from one point toward another, or nothing.
std::optional<Vector3> direction(const Vector3& from, const Vector3& to);
bool eligible(const PlayerSnapshot& player);
// The standing node of a point's column around its height (span 1, clearance 3).
std::optional<SurfaceNode> standing(const SimpleVoxelWorld& world, const Vector3& point, int vertical_span = 1);
// A level walk of at most 16 columns: two L-shaped tries, no jumps or drops.
bool walk_clear(const SimpleVoxelWorld& world, const Vector3& from, const Vector3& to, const CellSet& added = {});
// The points three blocks away, in cardinal order, that a level walk reaches.
std::vector<Vector3> exits(const SimpleVoxelWorld& world, const Vector3& position, const CellSet& added = {});
// Whether any of the first 33 bodies stands within the cells.
bool body_overlap(const CellSet& cells, std::span<const Vector3> positions);
// Line of sight within 96 blocks that no added cell interrupts.
bool ray_clear(const SimpleVoxelWorld& world, const Vector3& origin, const Vector3& target,
               const CellSet& added = {});
}  // namespace site_detail

std::optional<ProjectSite> find_sniper_outpost(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                               const Vector3& known_lane,
                                               std::span<const Vector3> friendly_positions = {},
                                               const CellSet& reserved_cells = {});
// `geometries` null: the world's own construct geometry.
std::optional<ProjectSite> find_prefab_cover(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                             const Vector3& known_lane, const PrefabGeometryMap* geometries = nullptr,
                                             bool rear = false, std::span<const Vector3> friendly_positions = {},
                                             const CellSet& reserved_cells = {});
std::optional<ProjectSite> find_bridge_project(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                               const Vector3& known_goal, const CellSet& reserved_cells = {});
std::optional<ProjectSite> find_mine_approach(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                              const Vector3& known_lane,
                                              std::span<const Vector3> friendly_positions = {},
                                              const CellSet& reserved_cells = {});
std::optional<ProjectSite> find_breach_project(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                               const Vector3& known_lane, const CellSet& reserved_cells = {});
std::optional<ProjectSite> find_decorative_site(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                                std::span<const Vector3> friendly_positions = {},
                                                const CellSet& reserved_cells = {});

// Ring columns of a refuge's wall, in ring order, each with the wall cells it
// still needs (z values, lowest first).
std::vector<std::pair<std::pair<int, int>, std::vector<int>>> rampart_cells(const SimpleVoxelWorld& world,
                                                                            const Vector3& centre,
                                                                            int half_width = RAMPART_HALF_WIDTH,
                                                                            int height = RAMPART_HEIGHT);
std::optional<ProjectSite> find_rampart_segment(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                                const Vector3& refuge,
                                                std::span<const Vector3> friendly_positions = {},
                                                const CellSet& reserved_cells = {},
                                                int half_width = RAMPART_HALF_WIDTH, int height = RAMPART_HEIGHT);

}  // namespace tf::bots
