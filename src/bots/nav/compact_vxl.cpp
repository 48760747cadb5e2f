/*
 * Turns a raw VXL column stream into one solidity mask per map column. A first walk over the span
 * headers counts the columns and finds the deepest z, which gives the constructor the map's edge
 * and how far down to move it. A second, stricter walk sets the solid bits and collects marker
 * voxels, which are cleared only after every column is decoded. Bytes that fail a check end in
 * std::invalid_argument, so no half-decoded map is left behind. Single-voxel edits then go through
 * set_solid.
 */
#include "bots/nav/compact_vxl.h"

#include <algorithm>
#include <stdexcept>

namespace tf::bots {
namespace {

struct VxlStreamMeasure {
  std::size_t columns = 0;
  int highest_z = 0;
};

// Walks the span headers only. A header past the end, or a walk that does not
// end exactly at the end, measures as no columns at all.
VxlStreamMeasure measure_vxl_stream(ByteView bytes) {
  VxlStreamMeasure m;
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    while (true) {
      // The position is compared with the size first because the subtraction is unsigned and would
      // wrap once a header count has jumped past the end.
      if (pos > size || size - pos < 4) return {};
      const int n = bytes[pos];
      m.highest_z = std::max({m.highest_z, int(bytes[pos + 1]), int(bytes[pos + 2]), int(bytes[pos + 3])});
      if (n == 0) {
        const int top = bytes[pos + 2] >= bytes[pos + 1] ? bytes[pos + 2] - bytes[pos + 1] + 1 : 0;
        // A zero count ends the column, so its length comes from the top run: start 60 and end 62
        // give 3 colours, and 4 + 12 = 16 bytes are skipped.
        pos += 4 + 4 * static_cast<std::size_t>(top);
        break;
      }
      pos += 4 * static_cast<std::size_t>(n);
    }
    if (pos > size) return {};
    // More columns than a map holds can never be a square of edge 512 or less.
    if (++m.columns > static_cast<std::size_t>(MAP_AREA)) return {};
  }
  return m;
}

// Reads four bytes, lowest first, without a bounds check; the constructor checks each colour run
// against the stream before scanning it.
std::uint32_t vxl_color_at(ByteView bytes, std::size_t pos) {
  return static_cast<std::uint32_t>(bytes[pos]) | static_cast<std::uint32_t>(bytes[pos + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[pos + 2]) << 16 | static_cast<std::uint32_t>(bytes[pos + 3]) << 24;
}

// The blue and the green colour-key families mark voxels the editor placed.
bool is_marker_color(std::uint32_t color) {
  // Only the high four bits of the three low bytes count, so 0x050AF8 gives 0x0000F0 and matches,
  // whatever the top byte holds.
  const std::uint32_t key = color & 0xF0F0F0U;
  return key == 0x0000F0U || key == 0x00F000U;
}

struct MarkerVoxel {
  int x;
  int y;
  int z;
};

}  // namespace

void ColumnMask::set_range(int lo, int hi) {
  lo = std::max(lo, 0);
  hi = std::min(hi, MAP_HEIGHT);
  // Fills one 64-bit word per turn. For 60..69, word 0 gets 4 bits shifted up by 60 and word 1
  // gets 6 bits at its bottom. An empty or reversed range writes nothing.
  for (int w = lo >> 6; lo < hi; ++w) {
    const int end = std::min(hi, (w + 1) * 64);
    const int count = end - lo;
    // A full word is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t bits = count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1);
    words[w] |= bits << (lo & 63);
    lo = end;
  }
}

CompactVoxelMap::CompactVoxelMap(ByteView raw_vxl) {
  const VxlStreamMeasure measure = measure_vxl_stream(raw_vxl);
  int edge = 0;
  while (static_cast<std::size_t>(edge + 1) * static_cast<std::size_t>(edge + 1) <= measure.columns) ++edge;
  if (measure.columns == 0 || static_cast<std::size_t>(edge) * edge != measure.columns || edge > MAP_SIZE)
    throw std::invalid_argument("invalid VXL column stream");
  // Moves the deepest z named in the headers down to 239: with 63 as the deepest, the shift is
  // 176. A map that already reaches 239 or beyond is not moved.
  const int shift = std::max(0, FLOOR_BIT - measure.highest_z);
  source_z_shift_ = shift;
  columns_.assign(MAP_AREA, ColumnMask::sea_bed());

  // A 256-column edge is centred with an offset of 128; columns outside the source square keep
  // only their sea bed.
  const int offset = (MAP_SIZE - edge) / 2;
  const std::size_t size = raw_vxl.size();
  std::vector<MarkerVoxel> markers;
  std::size_t pos = 0;
  for (int sy = 0; sy < edge; ++sy) {
    for (int sx = 0; sx < edge; ++sx) {
      const int x = sx + offset;
      const int y = sy + offset;
      ColumnMask mask = ColumnMask::sea_bed();
      bool had_top = false;
      auto remember_markers = [&](std::size_t colors_at, int count, int first_z) {
        for (int i = 0; i < count; ++i) {
          const int z = first_z + i;
          if (z >= 0 && z < MAP_HEIGHT &&
              is_marker_color(vxl_color_at(raw_vxl, colors_at + 4 * std::size_t(i))))
            markers.push_back({x, y, z});
        }
      };
      while (true) {
        // The earlier checks keep pos at or below size, so this subtraction cannot wrap.
        if (size - pos < 4) throw std::invalid_argument("truncated VXL span header");
        const int n = raw_vxl[pos];
        const int top_start = raw_vxl[pos + 1];
        const int top_end = raw_vxl[pos + 2];
        const int top = top_end >= top_start ? top_end - top_start + 1 : 0;
        const std::size_t colors_at = pos + 4;
        if (size - colors_at < 4 * static_cast<std::size_t>(top))
          throw std::invalid_argument("truncated VXL top colors");
        mask.set_range(top_start + shift, top_start + shift + top);
        remember_markers(colors_at, top, top_start + shift);
        had_top = had_top || top > 0;
        if (n == 0) {
          // Below the last surface everything is solid down to the bed, but only if some span in
          // this column had top colours.
          if (had_top) mask.set_range(top_end + 1 + shift, MAP_HEIGHT);
          pos = colors_at + 4 * static_cast<std::size_t>(top);
          break;
        }
        // The count is in 4-byte units and includes the header: a count of 6 with 3 top colours
        // leaves 2 bottom colours.
        const int bottom = n - 1 - top;
        const std::size_t next = pos + 4 * static_cast<std::size_t>(n);
        const std::size_t bottom_at = colors_at + 4 * static_cast<std::size_t>(top);
        if (bottom < 0 || next > size || size - next < 4 ||
            bottom_at + 4 * static_cast<std::size_t>(bottom) != next)
          throw std::invalid_argument("invalid VXL bottom span");
        const int next_air_start = raw_vxl[next + 3];
        // The bottom run ends just above the next span's air. With air from 80 and 2 colours it
        // covers 78 and 79, while the uncoloured cells between the two runs are filled as solid
        // too.
        const int bottom_start = next_air_start - bottom;
        if (bottom_start < top_end + 1) throw std::invalid_argument("overlapping VXL spans");
        mask.set_range(top_end + 1 + shift, next_air_start + shift);
        remember_markers(bottom_at, bottom, bottom_start + shift);
        pos = next;
      }
      columns_[static_cast<std::size_t>(y * MAP_SIZE + x)] = mask;
    }
  }
  if (pos != size) throw std::invalid_argument("trailing VXL data");

  // Judged on the decoded map first, so removing one marker never exposes
  // another below it.
  std::vector<MarkerVoxel> removed;
  // get_solid answers false above z 0, so a marker at z 0 or 1 finds open space there.
  for (const MarkerVoxel& m : markers)
    if (get_solid(m.x, m.y, m.z) && !get_solid(m.x, m.y, m.z - 1) && !get_solid(m.x, m.y, m.z - 2))
      removed.push_back(m);
  for (const MarkerVoxel& m : removed) set_solid(m.x, m.y, m.z, false);
}

void CompactVoxelMap::set_solid(int x, int y, int z, bool value) {
  // Edits outside the map are dropped, which also keeps the column index and the mask's word index
  // in range.
  if (!in_map(x, y, z)) return;
  ColumnMask& mask = columns_[static_cast<std::size_t>(y * MAP_SIZE + x)];
  if (value)
    mask.set(z);
  else
    mask.reset(z);
}

}  // namespace tf::bots
