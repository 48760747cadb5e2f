#pragma once

// The VXL map file: a headerless run of column records, rows of y outer and
// x inner. Each column is a list of spans with a four-byte header
// (length in words or 0 for the last span, top-run start, top-run end, air
// start) followed by colour words. These helpers read the raw bytes without
// building a map; every read is bounds-checked and a fault throws VxlError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tf {
class Abandonment;
}  // namespace tf

namespace tf::voxel {

inline constexpr int MAP_EDGE = 512;
inline constexpr int MAP_HEIGHT = 240;
inline constexpr int MAP_COLUMNS = MAP_EDGE * MAP_EDGE;
inline constexpr int WATER_Z = 238;
inline constexpr int BED_Z = 239;
inline constexpr int EMPTY_MAP_TOP = 239;

class VxlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using ByteSpan = std::span<const std::uint8_t>;

struct RawVxlSize {
  int columns = 0;
  int highest_z = 0;  // largest of bytes 1, 2 and 3 over every span header
};

// Counts the columns and the deepest referenced z. Throws VxlError on a
// truncated or malformed stream. With a `job`, looks at it at every column
// (JobAbandoned once it was given up); so do the other readers that take one.
RawVxlSize raw_vxl_size(ByteSpan bytes, Abandonment* job = nullptr);

// A colour voxel of a file that may be a light marker: the green (0x00F000)
// or blue (0x0000F0) family after masking with 0xF0F0F0.
struct MarkerCandidate {
  int x = 0;
  int y = 0;
  int z = 0;  // file z
  std::uint32_t color = 0;
};

inline constexpr std::uint32_t MARKER_FAMILY_MASK = 0xF0F0F0;
inline constexpr std::uint32_t MARKER_FAMILY_GREEN = 0x00F000;
inline constexpr std::uint32_t MARKER_FAMILY_BLUE = 0x0000F0;

// Candidates in file order (columns in stream order, then z ascending).
// Throws VxlError on a malformed stream.
std::vector<MarkerCandidate> find_marker_voxels(ByteSpan bytes, Abandonment* job = nullptr);

// Edge of a square map with this many columns, or 0 when the count is not
// the square of an edge in 1..512.
int square_map_edge(int columns);

// One span as read from a file, with z still in file coordinates.
struct RawSpan {
  int length = 0;     // byte 0, in words
  int top_start = 0;  // byte 1
  int top_end = 0;    // byte 2
  int air_start = 0;  // byte 3
  int top_count() const { return top_end >= top_start ? top_end - top_start + 1 : 0; }
};

// Byte length of the column that starts at `offset`, validating its spans
// (header, lengths and colour runs inside the stream). Throws VxlError.
std::size_t column_byte_length(ByteSpan bytes, std::size_t offset);

inline std::uint32_t read_u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void append_u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

}  // namespace tf::voxel
