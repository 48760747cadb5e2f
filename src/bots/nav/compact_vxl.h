#pragma once

// The bot worker's copy of a map: which voxels are solid and nothing else, one
// 240-bit mask per column, decoded from raw VXL bytes by the same rules as the
// server's own map reader (shallow maps moved down, small maps centred, solid
// below a column's last surface, colour-keyed markers with open space above
// removed). Later edits arrive one voxel at a time.

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "bots/records/map_records.h"

namespace tf::bots {

inline constexpr int MAP_SIZE = 512;
inline constexpr int MAP_HEIGHT = 240;
inline constexpr int MAP_AREA = MAP_SIZE * MAP_SIZE;
inline constexpr int FLOOR_BIT = MAP_HEIGHT - 1;  // z 239, the sea bed

// One column: bit z set means voxel z is solid; z 0 is the top.
struct ColumnMask {
  std::array<std::uint64_t, 4> words{};

  static ColumnMask sea_bed() {
    ColumnMask mask;
    mask.set(FLOOR_BIT);
    return mask;
  }
  bool test(int z) const { return (words[z >> 6] >> (z & 63)) & 1U; }
  void set(int z) { words[z >> 6] |= std::uint64_t{1} << (z & 63); }
  void reset(int z) { words[z >> 6] &= ~(std::uint64_t{1} << (z & 63)); }
  // Sets bits lo..hi-1, clamped to 0..239.
  void set_range(int lo, int hi);
  // The lowest set bit (the topmost solid voxel), MAP_HEIGHT when none.
  int lowest() const {
    for (int w = 0; w < 4; ++w)
      if (words[w] != 0) return w * 64 + std::countr_zero(words[w]);
    return MAP_HEIGHT;
  }
  bool operator==(const ColumnMask&) const = default;
};

class CompactVoxelMap {
 public:
  // Throws std::invalid_argument for bytes that are not a valid column stream.
  explicit CompactVoxelMap(ByteView raw_vxl);

  int source_z_shift() const { return source_z_shift_; }

  bool get_solid(int x, int y, int z) const {
    return in_map(x, y, z) && columns_[static_cast<std::size_t>(y * MAP_SIZE + x)].test(z);
  }
  // For a voxel the caller has already found inside the map.
  bool get_solid_in_map(int x, int y, int z) const {
    return columns_[static_cast<std::size_t>(y * MAP_SIZE + x)].test(z);
  }
  int surface_z(int x, int y) const {
    if (x < 0 || y < 0 || x >= MAP_SIZE || y >= MAP_SIZE) return MAP_HEIGHT;
    return columns_[static_cast<std::size_t>(y * MAP_SIZE + x)].lowest();
  }
  void set_solid(int x, int y, int z, bool value);
  void set_point(int x, int y, int z, int color = 0) {
    (void)color;
    set_solid(x, y, z, true);
  }
  void remove_point_nochecks(int x, int y, int z) { set_solid(x, y, z, false); }

  // The 262,144 masks, index y * 512 + x.
  std::span<const ColumnMask> iter_column_masks() const { return columns_; }

  static bool in_map(int x, int y, int z) {
    return x >= 0 && y >= 0 && z >= 0 && x < MAP_SIZE && y < MAP_SIZE && z < MAP_HEIGHT;
  }

 private:
  std::vector<ColumnMask> columns_;
  int source_z_shift_ = 0;
};

}  // namespace tf::bots
