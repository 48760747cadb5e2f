/*
 * Searches the voxel world around a bot for a spot worth a small building or digging job and
 * returns it as a ProjectSite, or nullopt when no spot passes. The finders run cheap checks on
 * tools, blocks and body state first, then test a short fixed set of candidates against terrain,
 * reserved cells and, where they are passed in, friends' bodies. Walks and sight lines go through
 * site_detail, whose functions take a set of added cells, so a structure can be judged before it
 * exists. The world is read and not edited, so a site describes the terrain as it was during the
 * call.
 */
#include "bots/skills/project_sites.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "gamedata/enums.h"
#include "terrain/dig_profiles.h"

namespace tf::bots {

namespace {

// Longest sight line that ray_clear will judge; the sniper search uses the same 96 as its upper
// lane distance.
constexpr double MAX_RAY_DISTANCE = 96.0;
// Z grows downward, so "above" means a smaller z. A body on support cell 100 has its origin at
// 97.75, which floors to 97, and its three cells are 97, 98 and 99.
constexpr double PLAYER_SUPPORT_OFFSET = 2.25;  // a standing body's origin above its support
constexpr std::array<std::pair<int, int>, 4> CARDINALS = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
constexpr std::array<std::array<int, 3>, 6> FACES = {
    {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};

double distance(const Vector3& a, const Vector3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}
// Run before coordinates are turned into cells, because converting NaN or infinity to int is
// undefined in C++.
bool finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
Vector3 centre_of(const Cell& c) { return {c.x + 0.5, c.y + 0.5, c.z + 0.5}; }

bool has_tool(const PlayerSnapshot& player, int tool) {
  return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}
// The z limits are tighter than the map's own height: a cell at z 0 or at 239 and deeper is
// refused for building, and find_mine_approach applies the same band to the ground it wants solid.
bool in_build_band(const Cell& c) { return c.x >= 0 && c.x < MAP_SIZE && c.y >= 0 && c.y < MAP_SIZE && c.z >= 1 && c.z <= 238; }

// The spot at (forward, side) along a heading, at the bot's height.
Vector3 spot(const Vector3& origin, const Vector3& heading, double forward, double side) {
  // The side axis is the heading turned a quarter: (-heading.y, heading.x). With heading (0, 1),
  // forward 3 and side 2 give x - 2 and y + 3. The heading must be a planar unit vector, as
  // direction() returns, or the offsets stop being in cells.
  return {origin.x + forward * heading.x - side * heading.y, origin.y + forward * heading.y + side * heading.x,
          origin.z};
}

// Clamping keeps first() within the span, since asking for more elements than a span holds is
// undefined.
std::span<const Vector3> first_friends(std::span<const Vector3> friends) {
  return friends.first(std::min<std::size_t>(friends.size(), MAX_FRIENDLIES));
}

// The bot's own body first, then the first 32 friends.
std::vector<Vector3> bodies(const PlayerSnapshot& player, std::span<const Vector3> friends) {
  // One body plus the friends gives at most MAX_FRIENDLIES + 1 entries, which is the count
  // body_overlap is prepared to read.
  std::vector<Vector3> out{player.position};
  for (const Vector3& f : first_friends(friends)) out.push_back(f);
  return out;
}

// Covers the support cell (dz 0) as well as the three cells the body fills, so a spot is refused
// both when someone plans to use its space and when someone plans to use its floor.
bool body_cells_reserved(const SurfaceNode& node, const CellSet& reserved) {
  for (int dz = 0; dz <= 3; ++dz)
    if (reserved.contains({node.x, node.y, node.z - dz})) return true;
  return false;
}

// One L-shaped walk at a fixed support level; `x_first` picks the leg order.
bool walk_once(const SimpleVoxelWorld& world, const SurfaceNode& start, const SurfaceNode& goal, bool x_first,
               const CellSet& added) {
  // The surface query sees the existing world alone, so planned cells need their own test: a
  // column is blocked when an added cell lies in one of the three cells above the support.
  const auto blocked = [&](int x, int y, int z) {
    for (int dz = 1; dz <= 3; ++dz)
      if (added.contains({x, y, z - dz})) return true;
    return false;
  };
  int x = start.x;
  int y = start.y;
  const int level = start.z;
  const SurfaceQuery exact{0, 3, false};
  const double player_z = level - PLAYER_SUPPORT_OFFSET;
  for (int leg = 0; leg < 2; ++leg) {
    // True for leg 0 when x_first is set and for leg 1 when it is not, so the two legs cover both
    // axes in the chosen order.
    const bool along_x = (leg == 0) == x_first;
    // A reference to x or y, so stepping it moves the real position and the second leg starts
    // where the first one ended.
    int& moving = along_x ? x : y;
    const int target = along_x ? goal.x : goal.y;
    while (moving != target) {
      moving += moving < target ? 1 : -1;
      // Each column entered must offer a support at exactly the starting level. A step of one cell
      // up or down ends the walk, so slopes and stairs count as not clear.
      const std::optional<SurfaceNode> node = world.surface_cell(x, y, player_z, exact);
      if (!node || node->z != level || blocked(x, y, level)) return false;
    }
  }
  // The loop compares the columns with the start level, not with the goal node itself. This last
  // test rejects a goal whose support was found at another height, including one in the start's
  // own column.
  return goal.z == level;
}

}  // namespace

namespace site_detail {

// Gives the planar unit heading with z 0, so height differences do not shorten it. Points less
// than about 1e-6 apart in plan have no usable heading and yield nullopt, which also avoids
// dividing by zero. The negated comparison lets a NaN length fail too.
std::optional<Vector3> direction(const Vector3& from, const Vector3& to) {
  if (!finite(from) || !finite(to)) return std::nullopt;
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double planar = std::hypot(dx, dy);
  if (!(planar > 1e-6)) return std::nullopt;
  return Vector3{dx / planar, dy / planar, 0.0};
}

// The finders measure levels from the body's support, so a body that is airborne or wading gives
// no sound reference height. Position and eye are checked for finiteness here, which lets the
// finders use both without testing again.
bool eligible(const PlayerSnapshot& player) {
  return player.alive && player.spawned && player.grounded && !player.wade && finite(player.position) &&
         finite(player.eye);
}

// Finds the support under a body placed at the point, using the point's z as the reference height.
// The span is handed to the query as its vertical allowance; the rampart code passes 2 to tolerate
// a refuge given at a slightly different height.
std::optional<SurfaceNode> standing(const SimpleVoxelWorld& world, const Vector3& point, int vertical_span) {
  if (!finite(point)) return std::nullopt;
  return world.surface(std::floor(point.x), std::floor(point.y), point.z, SurfaceQuery{vertical_span, 3, false});
}

// Tests a flat walk between two points by trying both L-shaped routes, x first and then y first.
// One clear route is enough, but a path that would need more than one corner is reported as not
// clear. Pass planned cells in `added` to learn whether a structure would close the way.
bool walk_clear(const SimpleVoxelWorld& world, const Vector3& from, const Vector3& to, const CellSet& added) {
  const std::optional<SurfaceNode> start = standing(world, from);
  const std::optional<SurfaceNode> goal = standing(world, to);
  if (!start || !goal) return false;
  // Manhattan distance equals the number of steps either L takes, so this bounds the surface
  // queries per route: a goal 3 cells along x and 4 along y costs at most 7.
  if (std::abs(start->x - goal->x) + std::abs(start->y - goal->y) > MAX_WALK_CELLS) return false;
  // walk_once tests the columns it enters but not the one it leaves, so planned cells inside the
  // starting body's own space have to be caught here.
  for (int dz = 1; dz <= 3; ++dz)
    if (added.contains({start->x, start->y, start->z - dz})) return false;
  return walk_once(world, *start, *goal, true, added) || walk_once(world, *start, *goal, false, added);
}

// Tries a three-cell walk in the four axis directions and returns the end points that can be
// reached, so the result holds zero to four entries. Callers use its size as a measure of how open
// a spot is, and pass a footprint to see what would remain after building.
std::vector<Vector3> exits(const SimpleVoxelWorld& world, const Vector3& position, const CellSet& added) {
  std::vector<Vector3> out;
  for (const auto& [dx, dy] : CARDINALS) {
    const Vector3 point{position.x + 3.0 * dx, position.y + 3.0 * dy, position.z};
    if (walk_clear(world, position, point, added)) out.push_back(point);
  }
  return out;
}

// Treats a body as its column plus the eight around it, three cells tall, and reports whether
// planned cells touch that box. The one-cell margin keeps a block from landing against a body that
// stands near a cell edge.
bool body_overlap(const CellSet& cells, std::span<const Vector3> positions) {
  if (cells.empty()) return false;
  const std::size_t count = std::min<std::size_t>(positions.size(), MAX_FRIENDLIES + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const Vector3& p = positions[i];
    // Bounds the values before the casts below, since a double too large for int makes the
    // conversion undefined. Such a position is skipped and does not count as an overlap.
    if (!finite(p) || std::abs(p.x) > 1e6 || std::abs(p.y) > 1e6 || std::abs(p.z) > 1e6) continue;
    const int bx = static_cast<int>(std::floor(p.x));
    const int by = static_cast<int>(std::floor(p.y));
    const int bz = static_cast<int>(std::floor(p.z));
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = 0; dz <= 2; ++dz)
          if (cells.contains({bx + dx, by + dy, bz + dz})) return true;
  }
  return false;
}

// Judges a sight line in two passes: the world's own line of sight first, then samples along the
// segment against the planned cells. With an empty `added` the second pass is skipped.
bool ray_clear(const SimpleVoxelWorld& world, const Vector3& origin, const Vector3& target, const CellSet& added) {
  const double length = distance(origin, target);
  if (!(length <= MAX_RAY_DISTANCE)) return false;
  if (!world.has_line_of_sight(origin, target)) return false;
  if (added.empty()) return true;
  // Four samples per unit of length: a 10-unit ray gives 40 steps and 39 samples, spaced 0.25
  // apart. The end points are not sampled, so a planned cell does not block merely by holding the
  // origin or the target.
  const int steps = std::max(1, static_cast<int>(std::ceil(4.0 * length)));
  for (int n = 1; n < steps; ++n) {
    const double t = static_cast<double>(n) / steps;
    const Cell c{static_cast<int>(std::floor(origin.x + (target.x - origin.x) * t)),
                 static_cast<int>(std::floor(origin.y + (target.y - origin.y) * t)),
                 static_cast<int>(std::floor(origin.z + (target.z - origin.z) * t))};
    if (added.contains(c)) return false;
  }
  return true;
}

}  // namespace site_detail

using namespace site_detail;

// Scores up to MAX_SITE_CANDIDATES spots around the bot and keeps the best one that can see the
// lane, can be walked to and has at least two ways out. The site lists no cells, since an outpost
// is a place to stand and nothing is built.
std::optional<ProjectSite> find_sniper_outpost(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                               const Vector3& known_lane, std::span<const Vector3> friendly_positions,
                                               const CellSet& reserved_cells) {
  if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
  // The heading also validates known_lane: a non-finite lane point gives no heading and ends the
  // search before distances are taken.
  const std::optional<Vector3> heading = direction(player.position, known_lane);
  if (!heading || !eligible(player)) return std::nullopt;
  if (!has_tool(player, SNIPER_TOOL) && !has_tool(player, SNIPER2_TOOL)) return std::nullopt;
  const double lane_distance = distance(player.eye, known_lane);
  if (!(lane_distance >= 12.0 && lane_distance <= 96.0)) return std::nullopt;

  // Pairs of (forward, side) in cells. On equal scores the earlier entry stays, and the first is
  // the bot's own spot.
  static constexpr std::array<std::pair<double, double>, MAX_SITE_CANDIDATES> SPOTS = {
      {{0, 0}, {0, 3}, {0, -3}, {3, 0}, {-3, 0}, {3, 3}, {3, -3}, {-3, 3}, {-3, -3}, {0, 6}, {0, -6}, {-6, 0}}};
  // The eye's offset from the body is carried to the candidate, so the sight test uses the height
  // the bot has now, in its present stance.
  const Vector3 eye_offset{player.eye.x - player.position.x, player.eye.y - player.position.y,
                           player.eye.z - player.position.z};
  std::optional<ProjectSite> best;
  double best_score = 0.0;
  for (const auto& [forward, side] : SPOTS) {
    const std::optional<SurfaceNode> node = standing(world, spot(player.position, *heading, forward, side));
    if (!node) continue;
    const Vector3 position = node->position();
    if (!walk_clear(world, player.position, position) || body_cells_reserved(*node, reserved_cells)) continue;
    const auto friends = first_friends(friendly_positions);
    if (std::any_of(friends.begin(), friends.end(), [&](const Vector3& f) { return distance(f, position) < 2.0; }))
      continue;
    const Vector3 eye{position.x + eye_offset.x, position.y + eye_offset.y, position.z + eye_offset.z};
    std::vector<Vector3> ways = exits(world, position);
    if (ways.size() < 2 || !ray_clear(world, eye, known_lane)) continue;
    int cover = 0;
    // Counts solid cells two away along each axis, at the height just above the support. Leaving
    // the neighbouring cell out of the test credits low walls that still leave room to stand
    // beside them.
    for (const auto& [dx, dy] : CARDINALS)
      if (world.solid_cell(node->x + 2 * dx, node->y + 2 * dy, node->z - 1)) ++cover;
    // Cover dominates: two covered sides, three exits and a 5-unit walk score 6 + 0.75 - 0.5 =
    // 6.25, so one more covered side outweighs 30 units of extra walking.
    const double score =
        3.0 * cover + 0.25 * static_cast<double>(ways.size()) - 0.1 * distance(player.position, position);
    if (best && score <= best_score) continue;
    best_score = score;
    best = ProjectSite{.kind = "outpost", .position = position, .approach = position, .exits = std::move(ways)};
  }
  return best;
}

// Tries the bot's first three prefabs in four rotations on both sides, and keeps the placement
// that needs the fewest new blocks. The bot builds from where it stands, so reach, sight and exits
// are all measured from its current position. A placement must shield the chest without closing
// the view to the lane.
std::optional<ProjectSite> find_prefab_cover(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                             const Vector3& known_lane, const PrefabGeometryMap* geometries,
                                             bool rear, std::span<const Vector3> friendly_positions,
                                             const CellSet& reserved_cells) {
  if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
  const std::optional<Vector3> heading = direction(player.position, known_lane);
  // The map pointer is tested here because the surface comparison in the loop dereferences it.
  if (!heading || !eligible(player) || !has_tool(player, PREFAB_TOOL) || world.map() == nullptr)
    return std::nullopt;
  const PrefabGeometryMap& shapes = geometries != nullptr ? *geometries : world.prefab_geometry();
  const std::vector<Vector3> all_bodies = bodies(player, friendly_positions);
  const auto friends = first_friends(friendly_positions);
  const int block_limit = std::min(128, player.blocks);

  std::optional<ProjectSite> best;
  int attempts = 0;
  const std::size_t names = std::min<std::size_t>(player.prefabs.size(), 3);
  for (std::size_t n = 0; n < names; ++n) {
    // Shapes are looked up by a lower-case key cut to 64 characters, while the site returns the
    // name as the player's list spells it.
    std::string key = player.prefabs[n].substr(0, 64);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto found = shapes.find(key);
    if (found == shapes.end()) continue;
    const PrefabGeometry& shape = found->second;
    // The full block count has to be affordable, even if part of the shape would fall into solid
    // ground and need fewer new blocks.
    if (shape.block_count < 1 || shape.block_count > block_limit) continue;
    for (int quarter = 0; quarter < 4; ++quarter) {
      const auto& [low, high] = shape.bounds_by_yaw[static_cast<std::size_t>(quarter)];
      // A shape whose lowest and highest z coincide is a single layer and is skipped; wide shapes
      // are skipped as well.
      if (high.z - low.z < 1 || high.x - low.x > 8 || high.y - low.y > 8) continue;
      for (const int sign : {-1, 1}) {
        // Counted per placement, before any terrain query, so this caps the costly work. Reaching
        // the cap returns the best found so far, which may be nothing.
        if (++attempts > MAX_PREFAB_ATTEMPTS) return best;
        // Rear cover sits 4 behind the bot and 1 to either side; forward cover sits 2 ahead and 4
        // to either side, which leaves the straight line to the lane open.
        const Vector3 centre = rear ? spot(player.position, *heading, -4.0, 1.0 * sign)
                                    : spot(player.position, *heading, 2.0, 4.0 * sign);
        // Shifts the anchor so the middle of the shape's bounds falls on the wanted centre. With
        // centre 50.5 and bounds 0 to 4 the anchor is 48.5, which rounds to 48 under the default
        // half-to-even mode.
        const double fx = std::nearbyint(centre.x - (low.x + high.x) / 2.0);
        const double fy = std::nearbyint(centre.y - (low.y + high.y) / 2.0);
        // Keeps the int casts in range; the negated form rejects NaN too.
        if (!(std::abs(fx) < MAP_SIZE * 2.0) || !(std::abs(fy) < MAP_SIZE * 2.0)) continue;
        const int ax = static_cast<int>(fx);
        const int ay = static_cast<int>(fy);
        const std::optional<SurfaceNode> node =
            world.surface_cell(ax, ay, player.position.z, SurfaceQuery{1, 3, false});
        // The support near the bot's height must also be what the map reports as the column's
        // surface, so a floor found at another level of the same column is refused.
        if (!node || world.map()->surface_z(ax, ay) != node->z) continue;
        // Places the shape's lowest layer, the one with the largest z, directly on the support.
        // With support 100 and high.z 2 the anchor z is 97, and the bottom cells land at 99.
        const Cell anchor{ax, ay, node->z - high.z - 1};
        if (distance(Vector3{double(anchor.x), double(anchor.y), double(anchor.z)}, player.eye) >
            MAX_PROJECT_BUILD_REACH)
          continue;
        std::vector<Cell> cells;
        CellSet footprint;
        bool refused = false;
        for (const Cell& c : shape.cells_by_yaw[static_cast<std::size_t>(quarter)]) {
          const Cell placed{c.x + anchor.x, c.y + anchor.y, c.z + anchor.z};
          if (!in_build_band(placed) || reserved_cells.contains(placed)) {
            refused = true;
            break;
          }
          cells.push_back(placed);
          footprint.insert(placed);
        }
        if (refused || body_overlap(footprint, all_bodies)) continue;
        // Cells that are already solid cost nothing, so this count is what the site requires and
        // what the candidates compete on. Zero means the cover already stands.
        const int fresh = static_cast<int>(
            std::count_if(cells.begin(), cells.end(), [&](const Cell& c) { return !world.solid_cell(c.x, c.y, c.z); }));
        if (fresh == 0 || !ray_clear(world, player.eye, known_lane, footprint)) continue;
        const Vector3 chest{player.position.x, player.position.y, player.position.z + 1.0};
        // Mirrors the chest through the prefab's centre, so the segment crosses the middle of the
        // shape at constant height. From chest x 10 with centre x 14 it ends at 18.
        const Vector3 across{2.0 * centre.x - chest.x, 2.0 * centre.y - chest.y, chest.z};
        // The line must be open today and closed by the footprint. Otherwise the prefab would
        // either duplicate existing cover or leave a gap where it matters.
        if (!ray_clear(world, chest, across) || ray_clear(world, chest, across, footprint)) continue;
        // Collects existing solid cells that share a face with the footprint. An empty set means
        // the structure would hang free, and the candidate is dropped below; the set also removes
        // duplicates shared by several cells.
        CellSet supports;
        for (const Cell& c : cells)
          for (const auto& f : FACES) {
            const Cell s{c.x + f[0], c.y + f[1], c.z + f[2]};
            if (s.x >= 0 && s.x < MAP_SIZE && s.y >= 0 && s.y < MAP_SIZE && s.z >= 0 && s.z < MAP_HEIGHT &&
                world.solid_cell(s.x, s.y, s.z))
              supports.insert(s);
          }
        std::vector<Vector3> ways = exits(world, player.position, footprint);
        if (supports.empty() || ways.size() < 2) continue;
        // A friend within 10 units must keep at least one way out once the prefab stands; friends
        // further away are not tested.
        if (std::any_of(friends.begin(), friends.end(), [&](const Vector3& f) {
              return distance(f, player.position) < 10.0 && exits(world, f, footprint).empty();
            }))
          continue;
        // Ties keep the earlier placement, so the order of the player's prefab list decides
        // between equals.
        if (best && fresh >= best->required_blocks) continue;
        best = ProjectSite{.kind = rear ? "rear_cover" : "cover",
                           .position = {double(anchor.x), double(anchor.y), double(anchor.z)},
                           .approach = player.position,
                           .exits = std::move(ways),
                           .prefab_name = player.prefabs[n],
                           .yaw = quarter * std::numbers::pi / 2.0,
                           .cells = std::move(cells),
                           .required_blocks = fresh,
                           .authored_blocks = shape.block_count,
                           .support_cells = {supports.begin(), supports.end()}};
      }
    }
  }
  return best;
}

// Turns a water crossing reported by the world into a straight row of floor cells, then checks
// that the far side can be stood on and left. The row has to be payable in full from the blocks
// the bot carries.
std::optional<ProjectSite> find_bridge_project(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                               const Vector3& known_goal, const CellSet& reserved_cells) {
  const std::optional<Vector3> heading = direction(player.position, known_goal);
  if (!heading || !eligible(player) || !has_tool(player, BLOCK_TOOL)) return std::nullopt;
  // The search may look one cell past the block count, up to 7. The count test further down still
  // refuses a line that needs more blocks than the bot has.
  const int reach = std::clamp(player.blocks + 1, 0, 7);
  const auto line = world.water_bridge_line(player.position, *heading, 6, reach);
  if (!line) return std::nullopt;
  const auto& [first, last] = *line;
  if (first.z < 1 || first.z > 238 || last.z != first.z) return std::nullopt;
  int sx = (last.x > first.x) - (last.x < first.x);
  int sy = (last.y > first.y) - (last.y < first.y);
  if (sx != 0 && sy != 0) return std::nullopt;  // a floor line runs along one axis
  // A one-cell line has no direction of its own, so the heading's larger component supplies one.
  // Without it the landing column would be the bridge cell itself.
  if (sx == 0 && sy == 0) {
    if (std::abs(heading->x) >= std::abs(heading->y))
      sx = heading->x < 0 ? -1 : 1;
    else
      sy = heading->y < 0 ? -1 : 1;
  }
  // Both ends count: from x 10 to x 13 is 4 cells. The landing is then looked for in column 14,
  // and the support behind the first cell is column 9.
  const int count = std::abs(last.x - first.x) + std::abs(last.y - first.y) + 1;
  std::vector<Cell> cells;
  for (int i = 0; i < count; ++i) cells.push_back({first.x + i * sx, first.y + i * sy, first.z});
  const std::optional<SurfaceNode> landing = world.surface_cell(last.x + sx, last.y + sy, player.position.z,
                                                                SurfaceQuery{0, 3, false});
  if (!landing || count > player.blocks) return std::nullopt;
  if (std::any_of(cells.begin(), cells.end(), [&](const Cell& c) { return reserved_cells.contains(c); }))
    return std::nullopt;
  const Vector3 landed = landing->position();
  // Two more cells past the landing must be walkable, so the bridge does not lead onto an isolated
  // ledge.
  const Vector3 far_exit{landed.x + 2.0 * sx, landed.y + 2.0 * sy, landed.z};
  if (!walk_clear(world, landed, far_exit)) return std::nullopt;
  return ProjectSite{.kind = "bridge",
                     .position = {double(first.x), double(first.y), double(first.z)},
                     .approach = player.position,
                     .exits = {player.position, far_exit},
                     .cells = std::move(cells),
                     .required_blocks = count,
                     .support_cells = {Cell{first.x - sx, first.y - sy, first.z}},
                     .landing = landed};
}

// Returns the first spot in the list that passes, with no scoring, so the order of SPOTS is the
// preference: straight behind the bot, then behind and to the side, then level with it.
std::optional<ProjectSite> find_mine_approach(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                              const Vector3& known_lane, std::span<const Vector3> friendly_positions,
                                              const CellSet& reserved_cells) {
  if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
  const std::optional<Vector3> heading = direction(player.position, known_lane);
  if (!heading || !has_tool(player, LANDMINE_TOOL) || !eligible(player)) return std::nullopt;
  // Carrying the tool is not enough; the stock entry for it must show at least one left.
  if (std::none_of(player.deployable_stock.begin(), player.deployable_stock.end(),
                   [](const ToolCount& t) { return t.tool == LANDMINE_TOOL && t.count > 0; }))
    return std::nullopt;
  static constexpr std::array<std::pair<double, double>, 5> SPOTS = {{{-7, 0}, {-6, 3}, {-6, -3}, {0, 7}, {0, -7}}};
  const auto friends = first_friends(friendly_positions);
  if (exits(world, player.position).size() < 2) return std::nullopt;  // the same for every spot
  for (const auto& [forward, side] : SPOTS) {
    const std::optional<SurfaceNode> node = standing(world, spot(player.position, *heading, forward, side));
    if (!node) continue;
    const Vector3 position = node->position();
    if (!walk_clear(world, player.position, position)) continue;
    if (exits(world, position).size() < 2) continue;
    // Wants a solid block of ground three cells wide each way and three deep, starting at the
    // support and going down. One hollow, reserved or out-of-band cell among the 27 rejects the
    // spot.
    bool thick = true;
    for (int dx = -1; dx <= 1 && thick; ++dx)
      for (int dy = -1; dy <= 1 && thick; ++dy)
        for (int dz = 0; dz <= 2 && thick; ++dz) {
          const Cell c{node->x + dx, node->y + dy, node->z + dz};
          thick = in_build_band(c) && !reserved_cells.contains(c) && world.solid_cell(c.x, c.y, c.z);
        }
    if (!thick) continue;
    // The support's z is its upper face, so the mine point lies on the ground at the centre of the
    // cell, unlike `position`, which is a body origin.
    const Vector3 mine{node->x + 0.5, node->y + 0.5, double(node->z)};
    if (std::any_of(friends.begin(), friends.end(), [&](const Vector3& f) { return distance(f, mine) < 6.0; }))
      continue;
    return ProjectSite{.kind = "mine_approach",
                       .position = mine,
                       .approach = position,
                       .exits = {player.position},
                       .support_cells = {Cell{node->x, node->y, node->z}}};
  }
  return std::nullopt;
}

// Walks a straight level tunnel of at most six cells along the heading's main axis, simulating
// which cells the digging would remove. It ends with a site once open ground is reached beyond the
// first dug wall. Leaving the map margin, losing the floor or exceeding the dig limits abandons
// the project instead of trying another line.
std::optional<ProjectSite> find_breach_project(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                               const Vector3& known_lane, const CellSet& reserved_cells) {
  constexpr int MAX_REMOVED = 64;
  constexpr double MAX_WORK_SECONDS = 8.0;
  const std::optional<Vector3> heading = direction(player.position, known_lane);
  if (!heading || !eligible(player)) return std::nullopt;
  const std::optional<SurfaceNode> start = standing(world, player.position);
  const std::span<const int> tools(player.loadout.data(), std::min<std::size_t>(player.loadout.size(), 16));
  const std::optional<DigProfile> profile = best_navigation_dig_profile(tools);
  if (!start || !profile) return std::nullopt;
  const bool along_x = std::abs(heading->x) >= std::abs(heading->y);
  const int sx = along_x ? (heading->x < 0 ? -1 : 1) : 0;
  const int sy = along_x ? 0 : (heading->y < 0 ? -1 : 1);
  const double planar = std::hypot(known_lane.x - player.position.x, known_lane.y - player.position.y);
  // Stops short of the lane: a planar distance of 3.7 gives 3 steps, and one below 1 gives none,
  // so no site is returned.
  const int limit = static_cast<int>(std::min(6.0, std::trunc(planar)));
  const int support = start->z;
  const Vector3 origin = start->position();

  CellSet removed;
  std::vector<Cell> supports;
  std::optional<Cell> first_target;
  Vector3 approach = origin;
  double work = 0.0;
  for (int step = 1; step <= limit; ++step) {
    const int x = start->x + step * sx;
    const int y = start->y + step * sy;
    if (x < 1 || x >= MAP_SIZE - 1 || y < 1 || y >= MAP_SIZE - 1 || support < 4 || support > 238)
      return std::nullopt;
    // The floor has to exist already under every column of the tunnel, since the project digs and
    // does not build.
    if (!world.solid_cell(x, y, support)) return std::nullopt;
    supports.push_back({x, y, support});
    std::vector<VoxelCoordinate> blockers;
    // Looks at the three body cells above the support. Cells taken out by an earlier swing count
    // as open although the world still holds them, because a dig pattern can reach into the next
    // column.
    for (int z = support - 3; z <= support - 1; ++z)
      if (world.solid_cell(x, y, z) && !removed.contains({x, y, z})) blockers.push_back({x, y, z});
    const Vector3 destination{x + 0.5, y + 0.5, support - PLAYER_SUPPORT_OFFSET};
    if (blockers.empty()) {
      // Before the first wall, open columns just move the working position forward, so `approach`
      // ends up as the last open column in front of it.
      if (!first_target) {
        approach = destination;
        continue;
      }
      const Vector3 far_exit{destination.x + 2.0 * sx, destination.y + 2.0 * sy, destination.z};
      // These queries read the unchanged world, so a column that is open only in the simulation
      // does not qualify as a landing. The loop then goes on to the next column.
      if (!standing(world, destination) || !walk_clear(world, destination, far_exit)) continue;
      return ProjectSite{.kind = "breach",
                         .position = centre_of(*first_target),
                         .approach = approach,
                         .exits = {origin, far_exit},
                         .cells = {removed.begin(), removed.end()},
                         .support_cells = std::move(supports),
                         .landing = destination,
                         .tool_id = profile->tool_id,
                         .estimated_seconds = work};
    }
    // At most three aimed targets per column. Blockers still left after that end the project.
    for (int target_round = 0; target_round < 3 && !blockers.empty(); ++target_round) {
      const ClearanceTarget aim = world.clearance_target(blockers, support, *profile);
      if (!aim.target || aim.swings <= 0) return std::nullopt;
      const std::vector<::tf::Cell> footprint =
          melee_dig_positions(::tf::Cell{aim.target->x, aim.target->y, aim.target->z}, profile->pattern);
      // The whole footprint is checked, not just the blockers: a swing that would cut the floor
      // level, leave the map or hit a reserved cell ends the project.
      for (const ::tf::Cell& c : footprint)
        if (c.x < 0 || c.x >= MAP_SIZE || c.y < 0 || c.y >= MAP_SIZE || c.z < 1 || c.z >= support ||
            reserved_cells.contains({c.x, c.y, c.z}))
          return std::nullopt;
      // Swings strike the footprint together, so the toughest blocker sets the number and the
      // counts are not added up. Blockers needing 2 and 4 swings cost 4; at an interval of 0.5
      // that is 2 of the 8 seconds allowed.
      int swings = 0;
      for (const VoxelCoordinate& b : blockers)
        if (std::any_of(footprint.begin(), footprint.end(),
                        [&](const ::tf::Cell& c) { return c.x == b.x && c.y == b.y && c.z == b.z; }))
          swings = std::max(swings, profile->swings_for_health(world.block_health(b.x, b.y, b.z)));
      // Records every solid cell the pattern hits, including those outside the tunnel, so the
      // site's cell list and the 64-cell limit reflect the real damage.
      for (const ::tf::Cell& c : footprint)
        if (world.solid_cell(c.x, c.y, c.z)) removed.insert({c.x, c.y, c.z});
      if (!first_target) first_target = *aim.target;
      work += profile->fire_interval * swings;
      if (static_cast<int>(removed.size()) > MAX_REMOVED || work > MAX_WORK_SECONDS) return std::nullopt;
      std::erase_if(blockers, [&](const VoxelCoordinate& b) { return removed.contains(b); });
    }
    if (!blockers.empty()) return std::nullopt;
  }
  return std::nullopt;
}

// Offers one block on the ground at a corner three cells out diagonally, taking the first corner
// that harms nobody's movement. The bot must keep at least three ways out.
std::optional<ProjectSite> find_decorative_site(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                                std::span<const Vector3> friendly_positions,
                                                const CellSet& reserved_cells) {
  if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
  if (!eligible(player) || player.blocks <= 0 || !has_tool(player, BLOCK_TOOL)) return std::nullopt;
  const std::vector<Vector3> all_bodies = bodies(player, friendly_positions);
  const auto friends = first_friends(friendly_positions);
  static constexpr std::array<std::pair<int, int>, 4> CORNERS = {{{3, 3}, {3, -3}, {-3, 3}, {-3, -3}}};
  for (const auto& [dx, dy] : CORNERS) {
    const Vector3 corner{player.position.x + dx, player.position.y + dy, player.position.z};
    const std::optional<SurfaceNode> node = standing(world, corner);
    if (!node || !walk_clear(world, player.position, node->position())) continue;
    const Cell block{node->x, node->y, node->z - 1};
    if (reserved_cells.contains(block) || !in_build_band(block)) continue;
    const CellSet added{block};
    if (body_overlap(added, all_bodies)) continue;
    std::vector<Vector3> ways = exits(world, player.position, added);
    if (ways.size() < 3) continue;
    // Unlike the cover search, this asks for a remaining exit for each friend regardless of
    // distance, so a friend who has none to begin with rules out the corner as well.
    if (std::any_of(friends.begin(), friends.end(), [&](const Vector3& f) { return exits(world, f, added).empty(); }))
      continue;
    return ProjectSite{.kind = "decoration",
                       .position = {double(block.x), double(block.y), double(block.z)},
                       .approach = player.position,
                       .exits = std::move(ways),
                       .cells = {block},
                       .required_blocks = 1,
                       .support_cells = {Cell{node->x, node->y, node->z}}};
  }
  return std::nullopt;
}

namespace {

// One column of the ring. The inward normal points from its side toward the centre, and
// find_rampart_segment steps along it to find a place to stand.
struct RingColumn {
  int x = 0;
  int y = 0;
  int side = 0;
  int inward_x = 0;
  int inward_y = 0;
};

// The ring's columns in ring order: four sides, each with its inward normal.
std::vector<RingColumn> ring_columns(int cx, int cy, int h) {
  // Each loop leaves out corners already added, so no column appears twice and a corner belongs to
  // the side that came first. Half width 2 gives 5 + 4 + 4 + 3 = 16 columns, or 8 * h in general.
  std::vector<RingColumn> out;
  for (int x = cx - h; x <= cx + h; ++x) out.push_back({x, cy - h, 0, 0, 1});
  for (int y = cy - h + 1; y <= cy + h; ++y) out.push_back({cx + h, y, 1, -1, 0});
  for (int x = cx + h - 1; x >= cx - h; --x) out.push_back({x, cy + h, 2, 0, -1});
  for (int y = cy + h - 1; y >= cy - h + 1; --y) out.push_back({cx - h, y, 3, 1, 0});
  return out;
}

// Lists the empty cells one column needs to reach `height` cells above the level `top`, from the
// bottom up. Empty means the column needs nothing or cannot be used.
std::vector<int> needed_cells(const SimpleVoxelWorld& world, int x, int y, int top, int height) {
  int floor = -1;
  // Scans downward from three above `top`, so the first solid cell met is the highest one in that
  // window.
  for (int z = std::max(1, top - 3); z <= std::min(237, top + 3); ++z)
    if (world.solid_cell(x, y, z)) {
      floor = z;
      break;
    }
  // Gives up on ground that is missing or three below `top`, and on ground already at wall height.
  // With top 100, height 3 and floor 101 the cells are 100, 99, 98 and 97; a floor at 97 needs
  // none.
  if (floor < 0 || floor >= top + 3 || floor <= top - height) return {};
  std::vector<int> out;
  for (int z = floor - 1; z >= top - height; --z)
    if (z >= 1 && z <= 237 && !world.solid_cell(x, y, z)) out.push_back(z);
  return out;
}

}  // namespace

// Collects the unfinished columns of a square wall around the centre, in ring order. An empty
// result means either that no support was found at the centre or that nothing is left to build.
std::vector<std::pair<std::pair<int, int>, std::vector<int>>> rampart_cells(const SimpleVoxelWorld& world,
                                                                            const Vector3& centre, int half_width,
                                                                            int height) {
  std::vector<std::pair<std::pair<int, int>, std::vector<int>>> out;
  half_width = std::clamp(half_width, 1, 16);
  height = std::clamp(height, 1, 16);
  const std::optional<SurfaceNode> node = standing(world, centre, 2);
  if (!node) return out;
  for (const RingColumn& c : ring_columns(node->x, node->y, half_width)) {
    if (c.x < 1 || c.x >= MAP_SIZE - 1 || c.y < 1 || c.y >= MAP_SIZE - 1) continue;
    std::vector<int> needed = needed_cells(world, c.x, c.y, node->z, height);
    if (!needed.empty()) out.push_back({{c.x, c.y}, std::move(needed)});
  }
  return out;
}

// Picks one short straight run of blocks from the unfinished ring, preferring the lowest layer and
// then the shortest way to the working spot. A call covers a single run; calling again after it is
// built finds the next one, because the needs are read from the world each time.
std::optional<ProjectSite> find_rampart_segment(const SimpleVoxelWorld& world, const PlayerSnapshot& player,
                                                const Vector3& refuge, std::span<const Vector3> friendly_positions,
                                                const CellSet& reserved_cells, int half_width, int height) {
  if (friendly_positions.size() > MAX_FRIENDLIES) return std::nullopt;
  if (!eligible(player) || !has_tool(player, BLOCK_TOOL) || player.blocks < 2) return std::nullopt;
  half_width = std::clamp(half_width, 1, 16);
  height = std::clamp(height, 1, 16);
  const std::optional<SurfaceNode> refuge_node = standing(world, refuge, 2);
  if (!refuge_node) return std::nullopt;
  const auto ring = rampart_cells(world, refuge, half_width, height);
  if (ring.empty()) return std::nullopt;
  std::map<std::pair<int, int>, const std::vector<int>*> needs;
  // Stores pointers into `ring`, which must stay alive and unchanged for as long as `needs` is
  // used.
  for (const auto& [column, cells] : ring) needs[column] = &cells;

  std::set<std::pair<int, int>> occupied;
  for (const Vector3& body : bodies(player, friendly_positions)) {
    if (!finite(body) || std::abs(body.x) > 1e6 || std::abs(body.y) > 1e6) continue;
    // Marks the columns a body of half width 0.45 touches: at x 10.3 that is columns 9 and 10. The
    // mark holds for the whole column, whatever the height.
    for (int x = int(std::floor(body.x - 0.45)); x <= int(std::floor(body.x + 0.45)); ++x)
      for (int y = int(std::floor(body.y - 0.45)); y <= int(std::floor(body.y + 0.45)); ++y) occupied.insert({x, y});
  }
  const auto needs_cell = [&](int x, int y, int z) {
    const auto it = needs.find({x, y});
    return it != needs.end() && std::find(it->second->begin(), it->second->end(), z) != it->second->end();
  };
  const int run_limit = std::min(RAMPART_MAX_RUN, player.blocks);
  const std::vector<RingColumn> columns = ring_columns(refuge_node->x, refuge_node->y, half_width);

  struct Best {
    int layer;
    double distance;
    std::vector<Cell> run;
    Vector3 approach;
  };
  std::optional<Best> best;
  for (int side = 0; side < 4; ++side) {
    std::vector<RingColumn> side_columns;
    // Descending order visits the largest z first, which is the lowest layer.
    std::set<int, std::greater<>> layers;
    for (const RingColumn& c : columns)
      if (c.side == side) {
        side_columns.push_back(c);
        if (const auto it = needs.find({c.x, c.y}); it != needs.end()) layers.insert(it->second->begin(), it->second->end());
      }
    for (const int layer : layers) {
      std::vector<std::vector<Cell>> runs(1);
      for (const RingColumn& c : side_columns) {
        // Requiring a solid cell underneath makes the wall grow from the ground up and gives every
        // placed block a support.
        const bool buildable = needs_cell(c.x, c.y, layer) && world.solid_cell(c.x, c.y, layer + 1) &&
                               !reserved_cells.contains({c.x, c.y, layer}) && !occupied.contains({c.x, c.y});
        // A gap or a full run starts a new one. With a limit of 3, five buildable columns in a row
        // become runs of 3 and 2; the empty runs left by gaps are skipped later.
        if (buildable && static_cast<int>(runs.back().size()) < run_limit) {
          runs.back().push_back({c.x, c.y, layer});
        } else {
          runs.emplace_back();
          if (buildable) runs.back().push_back({c.x, c.y, layer});
        }
      }
      const RingColumn& normal = side_columns.front();
      for (const std::vector<Cell>& run : runs) {
        if (run.empty()) continue;
        const Cell& middle = run[run.size() / 2];
        std::optional<Vector3> approach;
        // Tries to stand two cells inside the ring first, then one, then three, measured from the
        // middle of the run. The spot counts only if the centre of each cell in the run is within
        // build reach.
        for (const int depth : {2, 1, 3}) {
          const std::optional<SurfaceNode> stand =
              world.surface_cell(middle.x + depth * normal.inward_x, middle.y + depth * normal.inward_y,
                                 refuge_node->position().z, SurfaceQuery{2, 3, false});
          if (!stand) continue;
          const Vector3 body = stand->position();
          if (std::all_of(run.begin(), run.end(),
                          [&](const Cell& c) { return distance(body, centre_of(c)) <= MAX_PROJECT_BUILD_REACH; })) {
            approach = body;
            break;
          }
        }
        if (!approach) continue;
        const double away = distance(player.position, *approach);
        // The lowest layer is the largest z.
        if (!best || layer > best->layer || (layer == best->layer && away < best->distance))
          best = Best{layer, away, run, *approach};
      }
      if (best) break;
    }
  }
  if (!best) return std::nullopt;
  std::vector<Cell> supports;
  // The supports are the cells directly beneath the run, which were required to be solid when it
  // was chosen.
  for (const Cell& c : best->run) supports.push_back({c.x, c.y, c.z + 1});
  return ProjectSite{.kind = "rampart",
                     .position = centre_of(best->run.front()),
                     .approach = best->approach,
                     .cells = best->run,
                     .required_blocks = static_cast<int>(best->run.size()),
                     .support_cells = std::move(supports),
                     .tool_id = BLOCK_TOOL,
                     .estimated_seconds = 2.0};
}

}  // namespace tf::bots
