#pragma once

// Small collision worlds for the route and query tests: a flat square of
// ground centred in the 512 x 512 map, sea bed all around, with cells drawn
// on top as snapshot changes.

#include <cstdint>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "nav_fixtures.h"

namespace tf::bots::test {

inline constexpr int FIELD_EDGE = 160;
inline constexpr int FIELD_ORIGIN = (MAP_SIZE - FIELD_EDGE) / 2;  // 176
inline constexpr int FIELD_TOP = 200;

// The raw bytes of the flat field: ground from FIELD_TOP down, and one
// sea-bed column in the corner so the map keeps its full depth.
inline const Bytes& flat_field_vxl() {
  static const Bytes bytes =
      square_vxl(FIELD_EDGE, {{0, FIELD_TOP, FIELD_TOP, 0, {STONE}}}, 0, {{0, 239, 239, 0, {STONE}}});
  return bytes;
}

inline MapSnapshot field_snapshot(std::vector<VoxelChange> cells = {}, std::int64_t epoch = 1,
                                  std::int64_t version = 0) {
  MapSnapshot snapshot;
  snapshot.map_epoch = epoch;
  snapshot.topology_version = version;
  snapshot.raw_vxl = flat_field_vxl();
  snapshot.changed_cells = std::move(cells);
  return snapshot;
}

// Cells to make a column's ground top z instead of FIELD_TOP.
inline void set_ground(std::vector<VoxelChange>& cells, int x, int y, int top) {
  for (int z = std::min(top, FIELD_TOP); z < std::max(top, FIELD_TOP); ++z) cells.push_back({x, y, z, z >= top});
}

// Cells that turn a field column into open water (only the sea bed left).
inline void dig_pit(std::vector<VoxelChange>& cells, int x, int y) {
  for (int z = FIELD_TOP; z < 239; ++z) cells.push_back({x, y, z, false});
}

inline VoxelChange solid_cell(int x, int y, int z) { return {x, y, z, true}; }
inline VoxelChange air_cell(int x, int y, int z) { return {x, y, z, false}; }

// Open sea over the whole 512 x 512 map: only the sea bed is solid.
inline const Bytes& open_sea_vxl() {
  static const Bytes bytes = square_vxl(MAP_SIZE, {{0, 239, 239, 0, {STONE}}});
  return bytes;
}

// Level ground at z 200 over the whole 512 x 512 map but for the corner
// column (0, 0), which keeps the map at its full depth.
inline const Bytes& full_field_vxl() {
  static const Bytes bytes =
      square_vxl(MAP_SIZE, {{0, FIELD_TOP, FIELD_TOP, 0, {STONE}}}, 0, {{0, 239, 239, 0, {STONE}}});
  return bytes;
}

inline MapSnapshot snapshot_of(const Bytes& vxl, std::vector<VoxelChange> cells = {}) {
  MapSnapshot snapshot;
  snapshot.map_epoch = 1;
  snapshot.topology_version = 0;
  snapshot.raw_vxl = vxl;
  snapshot.changed_cells = std::move(cells);
  return snapshot;
}

// A bank in open sea: solid from `top` down to the sea bed.
inline void raise_bank(std::vector<VoxelChange>& cells, int x, int y, int top) {
  for (int z = top; z < 239; ++z) cells.push_back({x, y, z, true});
}

}  // namespace tf::bots::test
