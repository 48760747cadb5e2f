#include "world/collapse.h"

#include "world/world_manager.h"

namespace tf {

CollapseChunks WorldManager::find_unsupported_chunks(std::span<const voxel::Cell> removed_positions) const {
  if (!map || removed_positions.empty()) return {};
  const voxel::VXL& cells = *map;
  return tf::find_unsupported_chunks(removed_positions,
                                     [&cells](int x, int y, int z) { return cells.get_solid(x, y, z); });
}

}  // namespace tf
