/*
 * Decodes a VXL map into one bit mask per column and keeps running totals of solid cells and
 * non-empty chunks. parse_column_masks checks and places the columns, the UGCCapacity constructor
 * counts them once, and apply then adjusts the totals for each changed cell. The masks, the
 * per-chunk counts and the two totals describe the same cells, so they must change together.
 */
#include "creator/ugc_capacity.h"

#include <algorithm>
#include <cmath>

#include "creator/ugc_assets.h"

namespace tf {

namespace {

constexpr std::size_t UGC_MAP_COLUMNS = 512 * 512;

// One span header: N, S, E, A.
struct UgcSpanHeader {
  // Span size in four-byte words, header included; 0 marks the column's last span.
  std::uint8_t length;
  std::uint8_t top;
  // Last level of the coloured top run; a value below top means the span has no such run.
  std::uint8_t bottom;
  // First air level above this span, which is where the previous span's solid cells end.
  std::uint8_t air;
};

// The caller must have made sure that four bytes remain at `at`, as span indexing is not required
// to check.
UgcSpanHeader read_span_header(std::span<const std::uint8_t> raw, std::size_t at) {
  return {raw[at], raw[at + 1], raw[at + 2], raw[at + 3]};
}

}  // namespace

// Each column is walked twice. The first walk checks every offset, which is why the second reads
// the same headers without bounds tests.
std::vector<UGCColumnMask> parse_column_masks(std::span<const std::uint8_t> raw) {
  std::vector<UGCColumnMask> columns;
  int max_ref = 0;
  std::size_t at = 0;
  while (at < raw.size()) {
    if (columns.size() >= UGC_MAP_COLUMNS) throw UGCValueError("unsupported VXL dimensions");
    // First the column's extent and whether any span has a coloured top run.
    bool has_surface = false;
    std::size_t cursor = at;
    std::size_t end = at;
    while (true) {
      if (raw.size() - cursor < 4) throw UGCValueError("truncated VXL column data");
      const UgcSpanHeader span = read_span_header(raw, cursor);
      max_ref = std::max({max_ref, int(span.top), int(span.bottom), int(span.air)});
      if (span.bottom >= span.top) has_surface = true;
      if (span.length == 0) {
        // The last span has no length, so its size comes from its colours: top 10 and bottom 12
        // mean three colours plus the header, 4 * (12 - 10 + 2) = 16 bytes.
        const std::size_t skip = span.bottom >= span.top ? 4u * (span.bottom - span.top + 2u) : 4u;
        if (raw.size() - cursor < skip) throw UGCValueError("truncated VXL span");
        end = cursor + skip;
        break;
      }
      const std::size_t next = cursor + 4u * span.length;
      // next is compared with the size first, because the unsigned subtraction would wrap if next
      // lay beyond the end.
      if (next > raw.size() || raw.size() - next < 4) throw UGCValueError("truncated VXL span");
      cursor = next;
    }
    // Then the solid levels: each span from its top to the next span's air,
    // the last one down to the bottom.
    UGCColumnMask mask;
    cursor = at;
    while (true) {
      const UgcSpanHeader span = read_span_header(raw, cursor);
      if (span.length == 0) {
        // Without a coloured top run anywhere in the column the last span adds nothing, so a
        // single-span column of that kind stays empty.
        if (has_surface) {
          const int from = span.bottom >= span.top ? span.top : span.bottom + 1;
          for (int z = from; z < 256; ++z) mask.set(static_cast<std::size_t>(z));
        }
        break;
      }
      const std::size_t next = cursor + 4u * span.length;
      const int next_air = raw[next + 3];
      // With top 10 and the next span's air at 20, levels 10 to 19 become solid.
      for (int z = span.top; z < next_air; ++z) mask.set(static_cast<std::size_t>(z));
      cursor = next;
    }
    columns.push_back(mask);
    at = end;
  }

  const auto edge = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(columns.size()))));
  if (edge * edge != columns.size() || edge > 512 || max_ref > UGCCapacity::GRID_Z) {
    throw UGCValueError("unsupported VXL dimensions");
  }
  // Moves the deepest referenced level to 239: a map whose max_ref is 63 shifts down by 176. A
  // max_ref of 240 still passes the check above and gives no shift.
  const std::size_t shift = static_cast<std::size_t>(std::max(0, 239 - max_ref));
  UGCColumnMask kept;
  for (std::size_t z = 0; z < static_cast<std::size_t>(UGCCapacity::GRID_Z); ++z) kept.set(z);

  std::vector<UGCColumnMask> masks(UGC_MAP_COLUMNS);
  // Centres smaller maps: an edge of 256 gives an offset of 128, so the first column lands at
  // (128, 128).
  const std::size_t offset = (512 - edge) / 2;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t x = i % edge + offset;
    const std::size_t y = i / edge + offset;
    masks[x + 512 * y] = (columns[i] << shift) & kept;
  }
  return masks;
}

UGCCapacity::UGCCapacity(std::vector<UGCColumnMask> masks) : masks_(std::move(masks)), chunks_(CHUNK_COUNT, 0) {
  if (masks_.size() != UGC_MAP_COLUMNS) throw UGCValueError("capacity model needs 512x512 columns");
  UGCColumnMask layer_bits;
  for (int z = 0; z < CHUNK; ++z) layer_bits.set(static_cast<std::size_t>(z));
  for (std::size_t i = 0; i < masks_.size(); ++i) {
    UGCColumnMask& mask = masks_[i];
    // Masks can also come directly from a caller, so levels from 240 up are cleared before
    // counting.
    for (std::size_t z = GRID_Z; z < mask.size(); ++z) mask.reset(z);
    if (mask.none()) continue;
    solid_count_ += static_cast<long long>(mask.count());
    const int x = static_cast<int>(i % 512);
    const int y = static_cast<int>(i / 512);
    for (int layer = 0; layer < CHUNKS_Z; ++layer) {
      const auto cells = ((mask >> static_cast<std::size_t>(layer * CHUNK)) & layer_bits).count();
      // A full chunk holds 16 * 16 * 16 = 4096 cells, which fits the 16-bit counter.
      if (cells != 0) chunks_[static_cast<std::size_t>(chunk_index(x, y, layer * CHUNK))] += static_cast<std::uint16_t>(cells);
    }
  }
  chunk_count_ = std::count_if(chunks_.begin(), chunks_.end(), [](std::uint16_t n) { return n != 0; });
}

UGCCapacity UGCCapacity::from_vxl(std::span<const std::uint8_t> raw) { return UGCCapacity(parse_column_masks(raw)); }

void UGCCapacity::apply(int x, int y, int z, bool solid) {
  if (x < 0 || x >= WORLD_XY || y < 0 || y >= WORLD_XY || z < 0 || z >= GRID_Z) return;
  UGCColumnMask& mask = masks_[static_cast<std::size_t>(x + WORLD_XY * y)];
  const auto bit = static_cast<std::size_t>(z);
  // Leaving on an unchanged state keeps repeats from being counted twice and the chunk counter
  // from dropping below zero.
  if (mask.test(bit) == solid) return;
  std::uint16_t& chunk = chunks_[static_cast<std::size_t>(chunk_index(x, y, z))];
  if (solid) {
    mask.set(bit);
    ++solid_count_;
    // The old value 0 means this cell is the chunk's first; in the removal branch, reaching 0
    // means the last one has gone.
    if (chunk++ == 0) ++chunk_count_;
  } else {
    mask.reset(bit);
    --solid_count_;
    if (--chunk == 0) --chunk_count_;
  }
}

bool UGCCapacity::is_solid(int x, int y, int z) const {
  if (x < 0 || x >= WORLD_XY || y < 0 || y >= WORLD_XY || z < 0 || z >= GRID_Z) return false;
  return masks_[static_cast<std::size_t>(x + WORLD_XY * y)].test(static_cast<std::size_t>(z));
}

}  // namespace tf
