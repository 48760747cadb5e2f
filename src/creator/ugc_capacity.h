#pragma once

// The retail editor's voxel capacity: the editor stops adding voxels once
// its map holds at least 2,800,000 solid cells in at least 3,200 non-empty
// chunks of 16 x 16 x 16 cells. UGCCapacity mirrors both counters for the map
// being edited: built once from the map file's bytes, then kept current one
// committed cell at a time, in constant time per change.

#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tf {

// Bit z is set when cell (x, y, z) is solid; z grows downward. Only the low
// 240 bits are ever set.
using UGCColumnMask = std::bitset<256>;

class UGCCapacity {
 public:
  static constexpr int WORLD_XY = 512;
  static constexpr int GRID_Z = 240;
  static constexpr int CHUNK = 16;
  static constexpr int CHUNKS_Z = 15;
  static constexpr int CHUNK_COUNT = 32 * 32 * 15;
  static constexpr long long SOLID_LIMIT = 2800000;
  static constexpr long long CHUNK_LIMIT = 3200;

  // Exactly 512 x 512 masks, indexed x + 512 * y; throws UGCValueError.
  explicit UGCCapacity(std::vector<UGCColumnMask> masks);
  // Throws UGCValueError for malformed map bytes.
  static UGCCapacity from_vxl(std::span<const std::uint8_t> raw);

  static int chunk_index(int x, int y, int z) { return (x >> 4) + 32 * ((y >> 4) + 32 * (z >> 4)); }

  // One committed cell state; repeats and cells outside the grid change nothing.
  void apply(int x, int y, int z, bool solid);
  bool has_space() const { return !(solid_count_ >= SOLID_LIMIT && chunk_count_ >= CHUNK_LIMIT); }
  bool is_solid(int x, int y, int z) const;

  long long solid_count() const { return solid_count_; }
  long long chunk_count() const { return chunk_count_; }

 private:
  std::vector<UGCColumnMask> masks_;
  std::vector<std::uint16_t> chunks_;
  long long solid_count_ = 0;
  long long chunk_count_ = 0;
};

// The solid cells of every column of a map file, placed as the loaded map
// has them (small maps centred, the deepest level referenced at 239).
// Throws UGCValueError ("truncated VXL column data", "truncated VXL span",
// "unsupported VXL dimensions").
std::vector<UGCColumnMask> parse_column_masks(std::span<const std::uint8_t> raw);

}  // namespace tf
