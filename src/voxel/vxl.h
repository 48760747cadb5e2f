#pragma once

// The voxel map: 512 x 512 columns of 240 cells, z growing downward, z 239
// the indestructible bed. Solidity is one bit per cell (four 64-bit words a
// column), so the collision queries the mover and the tick ask are a bounds
// test and one bit test. Colours are kept only for cells that carry one, per
// column sorted by z, in two shared pools; a solid cell without an entry is
// an implicit interior cell.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "voxel/vxl_format.h"

namespace tf::voxel {

using Bytes = std::vector<std::uint8_t>;

struct Cell {
  int x = 0;
  int y = 0;
  int z = 0;
  auto operator<=>(const Cell&) const = default;
};

// A column by (x, y); ordered by x, then y.
using Column = std::pair<int, int>;

inline bool in_map(int x, int y, int z) {
  return static_cast<unsigned>(x) < MAP_EDGE && static_cast<unsigned>(y) < MAP_EDGE &&
         static_cast<unsigned>(z) < MAP_HEIGHT;
}

class VxlChunker;

class VXL {
 public:
  static constexpr int WORDS_PER_COLUMN = 4;
  // What an implicit interior cell reads as: an earth brown, with the top
  // bit that marks a stored colour.
  static constexpr std::uint32_t IMPLICIT_COLOR = 0x80674028;

  // An empty map: every column holds only the bed.
  VXL();

  // Loads map file bytes. A smaller square map is placed centred; every file
  // z moves down by max(0, 239 - deepest referenced z). Throws VxlError for
  // anything that is not a well-formed square map of edge at most 512. With
  // a `job`, looks at it at every column and throws JobAbandoned once it was
  // given up.
  static VXL from_bytes(ByteSpan bytes, Abandonment* job = nullptr);

  // The vertical shift the loader applied (0 for an empty map).
  int z_shift() const { return z_shift_; }

  bool get_solid(int x, int y, int z) const {
    if (!in_map(x, y, z)) return false;
    return (solid_[word_index(x, y, z)] >> (z & 63)) & 1U;
  }
  // The column's four solidity words (bit z of word z / 64); x and y must be in the map.
  const std::uint64_t* column_bits(int x, int y) const {
    return &solid_[static_cast<std::size_t>(column_index(x, y)) * WORDS_PER_COLUMN];
  }

  // The cell's colour word: 0 for air and outside the map, IMPLICIT_COLOR for
  // an implicit interior cell.
  std::uint32_t get_color(int x, int y, int z) const;
  bool has_explicit_color(int x, int y, int z) const;
  // Inside the map and above the bed.
  bool can_build(int x, int y, int z) const;

  // Makes the cell solid with an explicit colour. False outside the map.
  bool set_point(int x, int y, int z, std::uint32_t color);
  // Gives a solid cell an explicit colour; false for air or outside the map.
  bool color_block(int x, int y, int z, std::uint32_t color);
  // Makes the cell air. The bed is never removed. True when a solid cell went.
  bool remove_point(int x, int y, int z);
  bool remove_point_nochecks(int x, int y, int z);
  // Makes z_top..z_bottom of a column solid, as implicit cells (map building).
  void fill_column(int x, int y, int z_top, int z_bottom);

  // Top solid z of a column; 239 outside the map.
  int surface_z(int x, int y) const;
  // First solid z at or below `start`; none outside the map or below the bed.
  std::optional<int> get_z(int x, int y, int start = 0) const;

  // The player-collision probe at a point: outside x/y blocked, above the map
  // free, the bed tested as the water plane cell, below the map blocked.
  bool clipbox(double x, double y, double z) const;

  // A uniformly chosen column of the rectangle [x0, x1) x [y0, y1) (clipped
  // to the map) with its top solid z; none for an empty rectangle.
  std::optional<Cell> get_random_pos(int x0, int y0, int x1, int y1,
                                     const std::function<std::uint32_t()>& next_u32) const;

  // The map as file bytes. `lift` moves every z up by that many levels (a
  // 64-high file uses 176); `edge` writes only the centred edge x edge columns.
  // Throws VxlError when a solid cell lies above the lift.
  Bytes generate_vxl(int lift = 0, int edge = MAP_EDGE) const;

  // Per column: u32 LE x, u32 LE y and its spans in world z. Columns outside
  // the map are skipped.
  Bytes serialize_columns(std::span<const Column> columns) const;
  void append_column_record(int x, int y, Bytes& out) const;

  // The chunks of a full stream of the live map (the map transfer's last resort).
  VxlChunker get_chunker() const;

  std::size_t color_count() const { return colors_; }
  // Bytes held by the map's own storage.
  std::size_t memory_bytes() const;

 private:
  struct ColorSlot {
    std::uint32_t offset = 0;
    std::uint16_t count = 0;
    std::uint16_t capacity = 0;
  };

  static int column_index(int x, int y) { return (y << 9) | x; }
  static std::size_t word_index(int x, int y, int z) {
    return static_cast<std::size_t>(column_index(x, y)) * WORDS_PER_COLUMN + static_cast<std::size_t>(z >> 6);
  }
  void set_solid_bit(int col, int z, bool solid);
  void set_solid_range(int col, int z_top, int z_bottom);
  // Index of the colour entry of cell z in the column, or -1.
  int find_color(int col, int z) const;
  void put_color(int col, int z, std::uint32_t color);
  void erase_color(int col, int z);
  void compact_pool();
  void load_column(ByteSpan bytes, std::size_t& offset, int col, int shift);
  // Appends the column's spans; returns the deepest z its headers reference.
  int write_column_spans(int col, int lift, Bytes& out) const;
  bool remove_cell(int x, int y, int z);

  std::vector<std::uint64_t> solid_;
  std::vector<ColorSlot> slots_;
  std::vector<std::uint8_t> pool_z_;
  std::vector<std::uint32_t> pool_color_;
  std::size_t pool_garbage_ = 0;  // entries of slots abandoned by a move
  std::size_t colors_ = 0;
  int z_shift_ = 0;
};

// Depth rule of the loader: max(0, 239 - deepest z) for a square map of edge
// at most 512, else 0.
int vxl_depth_shift(const RawVxlSize& size);

// zlib at the given level, cut into pieces of `chunk_size` bytes (the last
// one shorter); empty input gives no chunks.
std::vector<Bytes> compress_and_cut(ByteSpan data, int level = 6, std::size_t chunk_size = 1024);
// One zlib stream of the data (empty input gives empty output).
Bytes zlib_compress(ByteSpan data, int level = 6);
// Inflates a zlib stream; throws VxlError when it is not one (test and tool use).
Bytes zlib_inflate(ByteSpan data);

class VxlChunker {
 public:
  explicit VxlChunker(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}
  const std::vector<Bytes>& iter() const { return chunks_; }

 private:
  std::vector<Bytes> chunks_;
};

}  // namespace tf::voxel
