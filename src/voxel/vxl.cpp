/*
 * Stores the voxel map and turns it into file bytes, column records and compressed chunks.
 * Solidity lives in one bit array, while colours live in two parallel pools in which each column
 * owns one slot, sorted by z. Loading measures the whole file first to fix its depth, then appends
 * the columns to the pools one after another. Edits change the bits and the slot through a few
 * private helpers, and a slot that outgrows its place moves to the pool's end until compaction
 * packs the pools again. Writing walks the solid runs of a column and rebuilds its spans from the
 * bits and colours together. The zlib helpers at the end work on plain bytes and know nothing of
 * the map.
 */
#include "voxel/vxl.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/abandonment.h"
#include "voxel/vxl_column.h"

namespace tf::voxel {

namespace {

constexpr std::uint64_t ALL_BITS = ~std::uint64_t{0};
// A column holds at most one entry per z, so a slot never needs more room than the map is high.
constexpr int MAX_SLOT_CAPACITY = MAP_HEIGHT;
// Dead pool entries left behind by relocated columns are reclaimed once they
// pass this many and make up half of the pool.
constexpr std::size_t COMPACT_GARBAGE_MIN = std::size_t{1} << 22;

// Bits z_top..z_bottom (inclusive) of word w.
std::uint64_t range_mask(int word, int z_top, int z_bottom) {
  // Both ends are clipped to the word and made relative to it. For z 60..70, word 0 yields bits
  // 60..63, word 1 yields bits 0..6, and the later words give lo > hi and so 0.
  const int lo = std::max(z_top, word * 64) - word * 64;
  const int hi = std::min(z_bottom, word * 64 + 63) - word * 64;
  if (lo > hi) return 0;
  // Shifting a 64-bit value by 64 is undefined, so a range reaching bit 63 takes the full mask
  // instead.
  const std::uint64_t upper = hi == 63 ? ALL_BITS : ((std::uint64_t{1} << (hi + 1)) - 1);
  return upper & (ALL_BITS << lo);
}

}  // namespace

// A file whose deepest z is 63 gets 239 - 63 = 176, which puts its lowest level on the bed. A
// column count that is no accepted square gives 0.
int vxl_depth_shift(const RawVxlSize& size) {
  if (square_map_edge(size.columns) == 0) return 0;
  return std::max(0, BED_Z - size.highest_z);
}

VXL::VXL() : solid_(static_cast<std::size_t>(MAP_COLUMNS) * WORDS_PER_COLUMN, 0), slots_(MAP_COLUMNS) {
  // Bed z 239 is bit 47 of word 3. It is solid but has no colour entry, so it reads as an implicit
  // cell.
  const std::uint64_t bed = std::uint64_t{1} << (BED_Z & 63);
  for (std::size_t col = 0; col < static_cast<std::size_t>(MAP_COLUMNS); ++col)
    solid_[col * WORDS_PER_COLUMN + (BED_Z >> 6)] = bed;
}

VXL VXL::from_bytes(ByteSpan bytes, Abandonment* job) {
  const RawVxlSize size = raw_vxl_size(bytes, job);
  if (size.columns == 0) throw VxlError("VXL data holds no columns");
  const int edge = square_map_edge(size.columns);
  if (edge == 0)
    throw VxlError(
        fmt::format("VXL data holds {} columns, not a square map of edge at most 512", size.columns));
  // Past this check the shift cannot be negative, and no z the size pass found can land below the
  // bed once shifted.
  if (size.highest_z > BED_Z)
    throw VxlError(fmt::format("VXL data references z {}, below the map's 240 levels", size.highest_z));
  VXL map;
  map.z_shift_ = vxl_depth_shift(size);
  // A stored colour takes four bytes of the file, so a quarter of its size is enough room for the
  // entries and the pools need not regrow while loading.
  map.pool_z_.reserve(bytes.size() / 4);
  map.pool_color_.reserve(bytes.size() / 4);
  // An edge of 256 gives origin 128, leaving 128 columns that hold only the bed on either side.
  const int origin = (MAP_EDGE - edge) / 2;
  std::size_t offset = 0;
  // Columns follow each other in the file with x running fastest and have no index, so each one
  // starts at the offset the previous one returned.
  for (int i = 0; i < edge * edge; ++i) {
    if (job != nullptr) job->check();
    map.load_column(bytes, offset, column_index(origin + i % edge, origin + i / edge), map.z_shift_);
  }
  return map;
}

// Fills a column that has no colours yet. Its entries go at the pool's end in the order of the
// spans, and find_color later relies on that order being ascending in z.
void VXL::load_column(ByteSpan bytes, std::size_t& offset, int col, int shift) {
  thread_local std::vector<SpanView> spans;
  offset = parse_column(bytes, offset, spans);
  ColorSlot& slot = slots_[col];
  slot.offset = static_cast<std::uint32_t>(pool_color_.size());
  auto add_colors = [&](int z0, int n, const std::uint8_t* words) {
    for (int i = 0; i < n; ++i) {
      pool_z_.push_back(static_cast<std::uint8_t>(z0 + i));
      pool_color_.push_back(read_u32le(words + 4 * i));
    }
  };
  for (const SpanView& s : spans) {
    const int top = s.header.top_count();
    const int start = s.header.top_start + shift;
    add_colors(start, top, s.top);
    if (s.header.length == 0) {
      // The last span has no bottom end of its own: its ground runs down to the bed. Without top
      // colours it adds nothing, and the column keeps just the bed the constructor set here.
      if (top > 0) set_solid_range(col, start, BED_Z);
      break;
    }
    const int end = s.bottom_end + shift;  // exclusive
    if (end > start) set_solid_range(col, start, end - 1);
    // Bottom colours are the last cells before the exclusive end. With end 60 and three colours
    // they cover z 57..59.
    add_colors(end - s.bottom_count, s.bottom_count, s.bottom);
  }
  const std::size_t count = pool_color_.size() - slot.offset;
  colors_ += count;
  slot.count = static_cast<std::uint16_t>(count);
  // Loaded slots are packed without spare room, so the first new colour in a column makes its slot
  // grow.
  slot.capacity = slot.count;
}

void VXL::set_solid_bit(int col, int z, bool solid) {
  std::uint64_t& word =
      solid_[static_cast<std::size_t>(col) * WORDS_PER_COLUMN + static_cast<std::size_t>(z >> 6)];
  const std::uint64_t bit = std::uint64_t{1} << (z & 63);
  word = solid ? (word | bit) : (word & ~bit);
}

// Only ever sets bits; cells that were already solid stay so, and colour entries are untouched.
void VXL::set_solid_range(int col, int z_top, int z_bottom) {
  for (int w = 0; w < WORDS_PER_COLUMN; ++w)
    solid_[static_cast<std::size_t>(col) * WORDS_PER_COLUMN + static_cast<std::size_t>(w)] |=
        range_mask(w, z_top, z_bottom);
}

int VXL::find_color(int col, int z) const {
  const ColorSlot& slot = slots_[col];
  const std::uint8_t* first = pool_z_.data() + slot.offset;
  const std::uint8_t* last = first + slot.count;
  // The binary search holds only while the slot's z values are sorted, which put_color and
  // erase_color preserve.
  const std::uint8_t* it = std::lower_bound(first, last, static_cast<std::uint8_t>(z));
  if (it == last || *it != z) return -1;
  // The result indexes the shared pools, not the slot, and is stale once a slot moves or the pool
  // is compacted.
  return static_cast<int>(slot.offset + static_cast<std::uint32_t>(it - first));
}

void VXL::put_color(int col, int z, std::uint32_t color) {
  if (const int at = find_color(col, z); at >= 0) {
    pool_color_[static_cast<std::size_t>(at)] = color;
    return;
  }
  ColorSlot& slot = slots_[col];
  if (slot.count == slot.capacity) {
    // Room doubles from a minimum of 4: a full slot of 5 grows to 10, and one of 150 stops at 240.
    const int grown = std::min(MAX_SLOT_CAPACITY, std::max(4, slot.count * 2));
    // The slot that ends the pool can grow where it is, since nothing lies behind it.
    if (slot.offset + slot.capacity == pool_color_.size()) {
      pool_z_.resize(slot.offset + static_cast<std::size_t>(grown));
      pool_color_.resize(slot.offset + static_cast<std::size_t>(grown));
    } else {
      const std::size_t fresh = pool_color_.size();
      pool_z_.resize(fresh + static_cast<std::size_t>(grown));
      pool_color_.resize(fresh + static_cast<std::size_t>(grown));
      std::copy_n(pool_z_.begin() + slot.offset, slot.count,
                  pool_z_.begin() + static_cast<std::ptrdiff_t>(fresh));
      std::copy_n(pool_color_.begin() + slot.offset, slot.count,
                  pool_color_.begin() + static_cast<std::ptrdiff_t>(fresh));
      // The old place is not reused, so its whole capacity, not just its count, becomes garbage.
      pool_garbage_ += slot.capacity;
      slot.offset = static_cast<std::uint32_t>(fresh);
    }
    slot.capacity = static_cast<std::uint16_t>(grown);
  }
  // These pointers must be taken after any resize above, which may have moved the pools' storage.
  std::uint8_t* zs = pool_z_.data() + slot.offset;
  std::uint32_t* colors = pool_color_.data() + slot.offset;
  int i = slot.count;
  // Entries with a larger z shift one place down to open the gap that keeps the slot sorted.
  // Inserting 12 into 10, 15, 20 moves 20, then 15.
  while (i > 0 && zs[i - 1] > z) {
    zs[i] = zs[i - 1];
    colors[i] = colors[i - 1];
    --i;
  }
  zs[i] = static_cast<std::uint8_t>(z);
  colors[i] = color;
  ++slot.count;
  ++colors_;
  // Compaction comes last because it replaces both pools and rewrites every offset, leaving the
  // pointers above invalid.
  if (pool_garbage_ > COMPACT_GARBAGE_MIN && pool_garbage_ * 2 > pool_color_.size()) compact_pool();
}

void VXL::erase_color(int col, int z) {
  const int at = find_color(col, z);
  if (at < 0) return;
  ColorSlot& slot = slots_[col];
  const std::size_t end = slot.offset + slot.count;
  // Closes the gap within the slot. The capacity stays, so the freed place serves a later
  // put_color and does not count as garbage.
  for (std::size_t i = static_cast<std::size_t>(at); i + 1 < end; ++i) {
    pool_z_[i] = pool_z_[i + 1];
    pool_color_[i] = pool_color_[i + 1];
  }
  --slot.count;
  --colors_;
}

// Copies the live entries column by column into fresh pools. Spare capacity is dropped along with
// the garbage, so a slot that gains a colour afterwards has to grow again.
void VXL::compact_pool() {
  std::vector<std::uint8_t> zs;
  std::vector<std::uint32_t> colors;
  zs.reserve(color_count());
  colors.reserve(color_count());
  for (ColorSlot& slot : slots_) {
    const std::size_t fresh = colors.size();
    zs.insert(zs.end(), pool_z_.begin() + slot.offset, pool_z_.begin() + slot.offset + slot.count);
    colors.insert(colors.end(), pool_color_.begin() + slot.offset,
                  pool_color_.begin() + slot.offset + slot.count);
    slot.offset = static_cast<std::uint32_t>(fresh);
    slot.capacity = slot.count;
  }
  pool_z_ = std::move(zs);
  pool_color_ = std::move(colors);
  pool_garbage_ = 0;
}

std::uint32_t VXL::get_color(int x, int y, int z) const {
  // Solidity is asked first, so 0 means no solid cell and a solid cell without an entry falls
  // through to the implicit colour.
  if (!get_solid(x, y, z)) return 0;
  const int at = find_color(column_index(x, y), z);
  return at >= 0 ? pool_color_[static_cast<std::size_t>(at)] : IMPLICIT_COLOR;
}

bool VXL::has_explicit_color(int x, int y, int z) const {
  return get_solid(x, y, z) && find_color(column_index(x, y), z) >= 0;
}

// Tests the position alone; a cell that is already solid passes too.
bool VXL::can_build(int x, int y, int z) const {
  return in_map(x, y, z) && z < BED_Z;
}

bool VXL::set_point(int x, int y, int z, std::uint32_t color) {
  if (!in_map(x, y, z)) return false;
  const int col = column_index(x, y);
  // Bit and entry change together: a colour entry belongs to a solid cell, and remove_cell drops
  // both for the same reason.
  set_solid_bit(col, z, true);
  put_color(col, z, color);
  return true;
}

bool VXL::color_block(int x, int y, int z, std::uint32_t color) {
  if (!get_solid(x, y, z)) return false;
  put_color(column_index(x, y), z, color);
  return true;
}

bool VXL::remove_cell(int x, int y, int z) {
  if (!get_solid(x, y, z) || z == BED_Z) return false;
  const int col = column_index(x, y);
  set_solid_bit(col, z, false);
  // An entry left behind would give the cell its old colour again if fill_column made it solid
  // later.
  erase_color(col, z);
  return true;
}

bool VXL::remove_point(int x, int y, int z) {
  return remove_cell(x, y, z);
}
// The same tests as in remove_point apply, so the bed stays and positions outside the map return
// false.
bool VXL::remove_point_nochecks(int x, int y, int z) {
  return remove_cell(x, y, z);
}

void VXL::fill_column(int x, int y, int z_top, int z_bottom) {
  // As unsigned numbers negative coordinates become huge, so one comparison covers both ends of
  // the range.
  if (static_cast<unsigned>(x) >= MAP_EDGE || static_cast<unsigned>(y) >= MAP_EDGE) return;
  z_top = std::max(z_top, 0);
  z_bottom = std::min(z_bottom, BED_Z);
  // An inverted or fully clipped range changes nothing. Cells that already carry a colour keep it.
  if (z_top <= z_bottom) set_solid_range(column_index(x, y), z_top, z_bottom);
}

int VXL::surface_z(int x, int y) const {
  if (static_cast<unsigned>(x) >= MAP_EDGE || static_cast<unsigned>(y) >= MAP_EDGE) return BED_Z;
  const std::uint64_t* bits = column_bits(x, y);
  for (int w = 0; w < WORDS_PER_COLUMN; ++w)
    if (bits[w] != 0) return w * 64 + std::countr_zero(bits[w]);
  return BED_Z;
}

std::optional<int> VXL::get_z(int x, int y, int start) const {
  if (static_cast<unsigned>(x) >= MAP_EDGE || static_cast<unsigned>(y) >= MAP_EDGE) return std::nullopt;
  start = std::max(start, 0);
  if (start >= MAP_HEIGHT) return std::nullopt;
  const std::uint64_t* bits = column_bits(x, y);
  for (int w = start >> 6; w < WORDS_PER_COLUMN; ++w) {
    std::uint64_t word = bits[w];
    // Clears the cells above start in its own word only. A start of 70 falls in word 1 and masks
    // off z 64..69.
    if (w == start >> 6) word &= ALL_BITS << (start & 63);
    if (word != 0) return w * 64 + std::countr_zero(word);
  }
  return std::nullopt;
}

bool VXL::clipbox(double x, double y, double z) const {
  // Must come before the casts below, since converting NaN or an infinity to int is undefined.
  // Such a point counts as blocked.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return true;
  if (x < 0.0 || x >= MAP_EDGE || y < 0.0 || y >= MAP_EDGE) return true;
  if (z < 0.0) return false;
  if (z >= MAP_HEIGHT) return true;
  int cell_z = static_cast<int>(std::floor(z));
  // A point in the bed's level is judged by the water plane's cell, so the bed alone does not
  // block it.
  if (cell_z == BED_Z) cell_z = WATER_Z;
  return get_solid(static_cast<int>(x), static_cast<int>(y), cell_z);
}

std::optional<Cell> VXL::get_random_pos(int x0, int y0, int x1, int y1,
                                        const std::function<std::uint32_t()>& next_u32) const {
  // Clamping to the edge itself, not one less, is right because x1 and y1 are exclusive.
  x0 = std::clamp(x0, 0, MAP_EDGE);
  x1 = std::clamp(x1, 0, MAP_EDGE);
  y0 = std::clamp(y0, 0, MAP_EDGE);
  y1 = std::clamp(y1, 0, MAP_EDGE);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  auto pick = [&](int lo, int hi) {
    const std::uint64_t span = static_cast<std::uint64_t>(hi - lo);
    // Scales a 32-bit draw onto the span without a division. With span 512, a draw of 0x80000000
    // gives 256, and the largest draw gives 511, so hi is never returned.
    return lo + static_cast<int>((static_cast<std::uint64_t>(next_u32()) * span) >> 32);
  };
  // Takes x first, then y, one draw each. Swapping them would change which column a given
  // generator sequence picks, while an empty rectangle uses no draws.
  const int x = pick(x0, x1);
  const int y = pick(y0, y1);
  return Cell{x, y, surface_z(x, y)};
}

// ---- writing --------------------------------------------------------------

namespace {

// A run of consecutive explicit cells; entry < 0 stands for one implicit
// cell written with IMPLICIT_COLOR (the format cannot start some spans on an
// implicit cell).
struct ColorRun {
  // World z of the first cell; lift is subtracted only when the header is written.
  int z = 0;
  int count = 0;
  int entry = -1;
};

// One span before encoding, in world z. The air field is where the gap above the span begins, and
// it equals start when the span continues solid ground.
struct OutSpan {
  int start = 0;
  int air = 0;
  ColorRun top;
  ColorRun bottom;
};

}  // namespace

namespace {

// First z at or after `z` whose solidity equals `solid`, or MAP_HEIGHT.
int next_with(const std::uint64_t* bits, int z, bool solid) {
  for (int w = z >> 6; w < VXL::WORDS_PER_COLUMN; ++w) {
    std::uint64_t word = solid ? bits[w] : ~bits[w];
    if (w == z >> 6) word &= ALL_BITS << (z & 63);
    // Inverting the last word also sets its bits for z 240..255, which are no cells, so the result
    // is capped at MAP_HEIGHT.
    if (word != 0) return std::min(MAP_HEIGHT, w * 64 + std::countr_zero(word));
  }
  return MAP_HEIGHT;
}

}  // namespace

// Works in two steps: each solid run a..b first becomes one or more spans, then the spans are
// encoded. The split must wait for the encoding because only the column's final span gets length
// 0.
int VXL::write_column_spans(int col, int lift, Bytes& out) const {
  thread_local std::vector<OutSpan> spans;
  thread_local std::vector<ColorRun> blocks;
  spans.clear();
  const ColorSlot& slot = slots_[col];
  const std::uint64_t* bits = &solid_[static_cast<std::size_t>(col) * WORDS_PER_COLUMN];
  std::size_t entry = slot.offset;
  const std::size_t entry_end = slot.offset + slot.count;
  int air = 0;
  for (int a = next_with(bits, 0, true); a < MAP_HEIGHT; a = next_with(bits, a, true)) {
    const int b = next_with(bits, a, false) - 1;
    // The bed is always solid, so the column's final run ends there, and it is the one written
    // without bottom colours.
    const bool last_run = b == BED_Z;
    // Such a cell would get a negative z in the file, which a header byte cannot hold.
    if (a < lift) throw VxlError(fmt::format("solid cell at z {} lies above the written depth", a));
    // Explicit colour blocks inside [a, b].
    blocks.clear();
    // The entry cursor only moves forward across the runs, which works because both the runs and
    // the slot's entries ascend in z.
    while (entry < entry_end && pool_z_[entry] <= b) {
      const int ez = pool_z_[entry];
      if (ez >= a) {
        if (!blocks.empty() && blocks.back().z + blocks.back().count == ez)
          ++blocks.back().count;
        else
          blocks.push_back({ez, 1, static_cast<int>(entry)});
      }
      ++entry;
    }
    const bool starts_explicit = !blocks.empty() && blocks.front().z == a;
    // A run starting at lift needs a top cell, or its top end would be -1. A last run without
    // colours needs one too, because the loader adds no ground for a final span without top
    // colours. A run of the bed alone is exempt from the second case.
    if (!starts_explicit && (a == lift || (last_run && blocks.empty() && a < BED_Z)))
      blocks.insert(blocks.begin(), ColorRun{a, 1, -1});
    std::size_t next = 0;
    OutSpan head{a, air, {a, 0, -1}, {}};
    if (!blocks.empty() && blocks.front().z == a) head.top = blocks[next++];
    spans.push_back(head);
    std::size_t stop = blocks.size();
    ColorRun bottom;
    // A block touching the run's underside becomes bottom colours, unless the head already took it
    // as its top. In a run 100..110 with colours at 100..101 and 110, the head gets two top cells
    // and one bottom cell.
    if (!last_run && stop > next && blocks[stop - 1].z + blocks[stop - 1].count - 1 == b)
      bottom = blocks[--stop];
    // Blocks inside the run each open a span whose air starts at its own top, so no gap appears
    // between them.
    for (; next < stop; ++next) spans.push_back(OutSpan{blocks[next].z, blocks[next].z, blocks[next], {}});
    // Bottom colours end where the next span's air begins, so they belong to the last span of this
    // run.
    spans.back().bottom = bottom;
    air = b + 1;
    a = b + 1;
  }

  auto put_run = [&](const ColorRun& run) {
    for (int i = 0; i < run.count; ++i)
      append_u32le(out,
                   run.entry < 0 ? IMPLICIT_COLOR : pool_color_[static_cast<std::size_t>(run.entry + i)]);
  };
  int highest = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const OutSpan& s = spans[i];
    const bool last = i + 1 == spans.size();
    // Length counts four-byte words: one for the header and one per colour. The example of two top
    // cells and one bottom cell gives 4.
    const int length = last ? 0 : 1 + s.top.count + s.bottom.count;
    const int top_start = s.start - lift;
    // With no top colours the end lies one above the start, which reads as a count of zero.
    const int top_end = s.start + s.top.count - 1 - lift;
    const int air_start = i == 0 ? 0 : s.air - lift;
    highest = std::max({highest, top_start, top_end, air_start});
    out.push_back(static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(top_start));
    out.push_back(static_cast<std::uint8_t>(top_end));
    out.push_back(static_cast<std::uint8_t>(air_start));
    put_run(s.top);
    if (!last) put_run(s.bottom);
  }
  return highest;
}

// Emits columns in the order from_bytes reads them, x fastest within y. A lift of 176 writes the
// bed's level 239 as 63.
Bytes VXL::generate_vxl(int lift, int edge) const {
  if (lift < 0 || lift > BED_Z) throw VxlError(fmt::format("invalid VXL lift {}", lift));
  if (edge < 1 || edge > MAP_EDGE) throw VxlError(fmt::format("invalid VXL edge {}", edge));
  Bytes out;
  out.reserve(static_cast<std::size_t>(edge) * edge * 8 + color_count() * 4);
  const int origin = (MAP_EDGE - edge) / 2;
  int highest = 0;
  for (int y = origin; y < origin + edge; ++y)
    for (int x = origin; x < origin + edge; ++x)
      highest = std::max(highest, write_column_spans(column_index(x, y), lift, out));
  // Readers place a file by its deepest referenced z. Should no span reach
  // the bed's level, the first span's air start (which no reader uses for
  // cells) carries it, so the file loads back at the same depth.
  if (!out.empty() && highest < BED_Z - lift) out[3] = static_cast<std::uint8_t>(BED_Z - lift);
  return out;
}

void VXL::append_column_record(int x, int y, Bytes& out) const {
  if (static_cast<unsigned>(x) >= MAP_EDGE || static_cast<unsigned>(y) >= MAP_EDGE) return;
  append_u32le(out, static_cast<std::uint32_t>(x));
  append_u32le(out, static_cast<std::uint32_t>(y));
  // Lift 0 keeps world z and rules out the error for cells above the written depth.
  write_column_spans(column_index(x, y), 0, out);
}

Bytes VXL::serialize_columns(std::span<const Column> columns) const {
  Bytes out;
  for (const auto& [x, y] : columns) append_column_record(x, y, out);
  return out;
}

// The whole stream is compressed as one piece before it is cut, so a receiver must join the chunks
// in order to inflate them.
VxlChunker VXL::get_chunker() const {
  Bytes stream;
  stream.reserve(static_cast<std::size_t>(MAP_COLUMNS) * 16 + color_count() * 4);
  for (int y = 0; y < MAP_EDGE; ++y)
    for (int x = 0; x < MAP_EDGE; ++x) append_column_record(x, y, stream);
  return VxlChunker(compress_and_cut(stream));
}

std::size_t VXL::memory_bytes() const {
  // Counts reserved capacity rather than used entries, so spare room and garbage in the pools are
  // included.
  return solid_.capacity() * sizeof(std::uint64_t) + slots_.capacity() * sizeof(ColorSlot) +
         pool_z_.capacity() + pool_color_.capacity() * sizeof(std::uint32_t);
}

// ---- zlib format ----------------------------------------------------------

// libdeflate writes the same zlib format several times faster than zlib and
// a little smaller; every reader inflates it as before. Reading stays on zlib.
Bytes zlib_compress(ByteSpan data, int level) {
  if (data.empty()) return {};
  struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(std::clamp(level, 0, 12)));
  if (!compressor) throw VxlError("zlib compression failed");
  // The bound covers the worst case for this input size, and the buffer is trimmed to the real
  // size afterwards.
  Bytes out(libdeflate_zlib_compress_bound(compressor.get(), data.size()));
  const std::size_t size =
      libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  if (size == 0) throw VxlError("zlib compression failed");
  out.resize(size);
  return out;
}

// Needs a chunk_size above zero, because the loop advances by it. A packed size of 2500 with the
// default gives pieces of 1024, 1024 and 452 bytes.
std::vector<Bytes> compress_and_cut(ByteSpan data, int level, std::size_t chunk_size) {
  std::vector<Bytes> chunks;
  const Bytes packed = zlib_compress(data, level);
  for (std::size_t at = 0; at < packed.size(); at += chunk_size) {
    const std::size_t n = std::min(chunk_size, packed.size() - at);
    chunks.emplace_back(packed.begin() + static_cast<std::ptrdiff_t>(at),
                        packed.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return chunks;
}

Bytes zlib_inflate(ByteSpan data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) throw VxlError("zlib inflate init failed");
  Bytes out;
  std::uint8_t buffer[1 << 16];
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Runs until zlib reports the stream's end; bytes after that point are not looked at.
  while (rc != Z_STREAM_END) {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw VxlError("not a complete zlib stream");
    }
    out.insert(out.end(), buffer, buffer + (sizeof buffer - zs.avail_out));
    // Input used up with room left in the buffer means the stream was cut short. A full buffer
    // instead may hide pending output, so the loop goes round once more.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      // The state must be released before each throw, as z_stream has no destructor to do it.
      inflateEnd(&zs);
      throw VxlError("not a complete zlib stream");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace tf::voxel
