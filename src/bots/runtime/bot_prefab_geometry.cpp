/*
 * Turns a list of construct names into block offsets for four yaw turns, with a bounding box for
 * each turn. A name is lowered, checked against the names already seen and looked up in the
 * registry; a model that passes the size check is then rotated point by point. Results keep the
 * input order, and a skipped name leaves no placeholder, so result indexes need not match input
 * indexes.
 */
#include "bots/runtime/bot_prefab_geometry.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "bots/skills/bot_prefab_table.h"
#include "constructs/prefab_geometry.h"
#include "constructs/prefab_registry.h"

namespace tf::bots {
namespace {

std::string lowered_name(std::string_view text) {
  std::string out(text);
  // The cast matters because std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::vector<PrefabGeometry> load_bot_prefab_geometry(std::span<const std::string> names) {
  std::vector<PrefabGeometry> out;
  std::set<std::string> seen;
  const std::shared_ptr<PrefabRegistry> registry = get_registry();
  // A repeated name still uses up one of the examined names.
  for (const std::string& raw : names.first(std::min(names.size(), BOT_PREFAB_GEOMETRY_NAME_LIMIT))) {
    std::string name = lowered_name(raw);
    // Recorded before the lookup, so a repeat of a name without a model costs no second lookup.
    if (!seen.insert(name).second) continue;
    const std::shared_ptr<const PrefabModel> model = registry->get(name);
    if (!model) continue;
    const std::vector<voxel::Kv6Point>& points = model->get_points();
    // Ruling out empty models here also makes cells.front() below valid.
    if (points.empty() || points.size() > static_cast<std::size_t>(BOT_PREFAB_GEOMETRY_CELL_LIMIT)) continue;
    PrefabGeometry geometry;
    geometry.name = std::move(name);
    geometry.block_count = static_cast<int>(points.size());
    for (int yaw = 0; yaw < 4; ++yaw) {
      auto& cells = geometry.cells_by_yaw[static_cast<std::size_t>(yaw)];
      cells.reserve(points.size());
      for (const voxel::Kv6Point& p : points) {
        const PrefabOffset d = rotate_z_axis(p.x, p.y, p.z, yaw);
        cells.push_back({d[0], d[1], d[2]});
      }
      VoxelCoordinate low = cells.front();
      VoxelCoordinate high = cells.front();
      for (const VoxelCoordinate& c : cells) {
        low = {std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
        high = {std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
      }
      // Both corners are inclusive: each extreme is the coordinate of some cell.
      geometry.bounds_by_yaw[static_cast<std::size_t>(yaw)] = {low, high};
    }
    out.push_back(std::move(geometry));
  }
  return out;
}

std::vector<std::string> bot_prefab_names() {
  std::vector<std::string> names;
  for (const auto& [name, blocks] : BOT_PREFAB_BLOCK_COUNTS) names.emplace_back(name);
  return names;
}

}  // namespace tf::bots
