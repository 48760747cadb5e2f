/*
 * Walks the raw column records of a VXL stream and answers questions about them without building a
 * map. parse_column does all the decoding and checking: it fills a caller's span list and returns
 * where the next column starts, so the stream-wide readers loop by feeding that offset back in. A
 * column's position follows only from its place in the stream, so columns are read in order from
 * byte 0. The SpanView pointers reach into the caller's bytes and last only as long as those do.
 */
#include "voxel/vxl_format.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/abandonment.h"
#include "voxel/vxl_column.h"

namespace tf::voxel {

std::size_t parse_column(ByteSpan bytes, std::size_t offset, std::vector<SpanView>& spans) {
  spans.clear();
  const std::size_t size = bytes.size();
  const std::uint8_t* data = bytes.data();
  std::size_t p = offset;
  int cursor = 0;  // first z this span may use (file z)
  for (;;) {
    // Testing p > size first keeps the unsigned subtraction from wrapping.
    if (p > size || size - p < 4) throw VxlError(fmt::format("truncated VXL span header at byte {}", p));
    SpanView view;
    view.header = RawSpan{data[p], data[p + 1], data[p + 2], data[p + 3]};
    const RawSpan& h = view.header;
    const int top = h.top_count();
    if (!spans.empty()) {
      // This header's air start closes the previous span's solid run.
      SpanView& prev = spans.back();
      const int prev_top_end = prev.header.top_start + prev.header.top_count();
      if (h.air_start - prev.bottom_count < prev_top_end)
        throw VxlError(fmt::format("invalid VXL span order at byte {}", p));
      // The next header's air start places a span's bottom colours, so each span is completed one
      // turn later. With length 4, a top run of 60 to 61 and a next air start of 70, one bottom
      // colour is left (4 - 1 - 2) and it lies at z 69.
      prev.bottom_end = h.air_start;
      cursor = h.air_start;
    }
    if (h.top_start < cursor) throw VxlError(fmt::format("invalid VXL span order at byte {}", p));
    view.top = data + p + 4;
    if (h.length == 0) {
      const std::size_t need = 4 + 4 * static_cast<std::size_t>(top);
      if (size - p < need) throw VxlError(fmt::format("truncated VXL colour run at byte {}", p));
      spans.push_back(view);
      return p + need;
    }
    if (h.length < 1 + top) throw VxlError(fmt::format("invalid VXL span length at byte {}", p));
    const std::size_t need = 4 * static_cast<std::size_t>(h.length);
    if (size - p < need) throw VxlError(fmt::format("truncated VXL span at byte {}", p));
    view.bottom_count = h.length - 1 - top;
    view.bottom = view.top + 4 * static_cast<std::size_t>(top);
    spans.push_back(view);
    p += need;
    cursor = h.top_start;
  }
}

std::size_t column_byte_length(ByteSpan bytes, std::size_t offset) {
  std::vector<SpanView> spans;
  return parse_column(bytes, offset, spans) - offset;
}

RawVxlSize raw_vxl_size(ByteSpan bytes, Abandonment* job) {
  RawVxlSize result;
  std::vector<SpanView> spans;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (job != nullptr) job->check();
    // Checked before parsing, so exactly 262144 columns pass and one more byte after them throws.
    if (result.columns >= MAP_COLUMNS) throw VxlError("VXL data holds more than 512 x 512 columns");
    offset = parse_column(bytes, offset, spans);
    for (const SpanView& s : spans) {
      const RawSpan& h = s.header;
      result.highest_z = std::max({result.highest_z, h.top_start, h.top_end, h.air_start});
    }
    ++result.columns;
  }
  return result;
}

int square_map_edge(int columns) {
  if (columns <= 0 || columns > MAP_COLUMNS) return 0;
  int edge = 1;
  while ((edge + 1) * (edge + 1) <= columns) ++edge;
  return edge * edge == columns ? edge : 0;
}

std::vector<MarkerCandidate> find_marker_voxels(ByteSpan bytes, Abandonment* job) {
  std::vector<MarkerCandidate> found;
  const int edge = square_map_edge(raw_vxl_size(bytes, job).columns);
  if (edge == 0) return found;
  // Smaller maps are centred: an edge of 256 gives origin 128, so x and y run from 128 to 383.
  const int origin = (MAP_EDGE - edge) / 2;
  std::vector<SpanView> spans;
  std::size_t offset = 0;
  for (int col = 0; col < edge * edge; ++col) {
    if (job != nullptr) job->check();
    offset = parse_column(bytes, offset, spans);
    const int x = origin + col % edge;
    const int y = origin + col / edge;
    auto consider = [&](int z, const std::uint8_t* p) {
      const std::uint32_t color = read_u32le(p);
      const std::uint32_t family = color & MARKER_FAMILY_MASK;
      if (family == MARKER_FAMILY_GREEN || family == MARKER_FAMILY_BLUE) found.push_back({x, y, z, color});
    };
    for (const SpanView& s : spans) {
      for (int i = 0; i < s.header.top_count(); ++i) consider(s.header.top_start + i, s.top + 4 * i);
      for (int i = 0; i < s.bottom_count; ++i) consider(s.bottom_end - s.bottom_count + i, s.bottom + 4 * i);
    }
  }
  return found;
}

}  // namespace tf::voxel
