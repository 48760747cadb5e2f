/*
 * Turns KV6 bytes into a list of coloured voxels, and such a list back into bytes. The layout is a
 * 32 byte header, then three tables: 8 byte voxel records, a 32 bit count for each x slice and a
 * 16 bit count for each column. The records hold no x or y, so the reader walks the counts beside
 * the records to place each voxel. load bounds a file's size and hands its bytes to from_bytes;
 * write_kv6 sorts its points into the order that this walk expects.
 */
#include "voxel/kv6.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/file_streams.h"

namespace tf::voxel {
namespace {

constexpr std::size_t KV6_HEADER_BYTES = 32;
constexpr std::size_t KV6_RECORD_BYTES = 8;

// Little-endian reader over bytes it does not own. The read methods and seek check nothing, so a
// caller must cover a whole stretch with need before reading it.
class Kv6Cursor {
 public:
  explicit Kv6Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  void need(std::size_t count, const char* what) const {
    // The subtraction is unsigned, so at_ must not lie past the end. Comparing this way round
    // keeps a huge count from wrapping a sum of at_ and count.
    if (bytes_.size() - at_ < count) throw Kv6Error(fmt::format("KV6 file ends inside its {}", what));
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
    at_ += 4;
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  float f32() { return std::bit_cast<float>(u32()); }
  std::uint16_t u16() {
    const auto v = static_cast<std::uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
    at_ += 2;
    return v;
  }
  std::uint8_t u8() { return bytes_[at_++]; }
  std::size_t at() const { return at_; }
  void seek(std::size_t at) { at_ = at; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Zero is a legal edge: such a model has no cells, and passes as long as it stores no voxels.
void check_edge(std::int64_t edge, const char* axis) {
  if (edge < 0 || edge > KV6_MAX_EDGE)
    throw Kv6Error(fmt::format("KV6 {} of {} is outside 0..{}", axis, edge, KV6_MAX_EDGE));
}

}  // namespace

KV6 KV6::from_bytes(std::span<const std::uint8_t> bytes) {
  Kv6Cursor in(bytes);
  in.need(KV6_HEADER_BYTES, "header");
  if (std::memcmp(bytes.data(), "Kvxl", 4) != 0) throw Kv6Error("not a KV6 file (no Kvxl magic)");
  in.seek(4);
  KV6 model;
  model.xsiz = in.i32();
  model.ysiz = in.i32();
  model.zsiz = in.i32();
  check_edge(model.xsiz, "xsiz");
  check_edge(model.ysiz, "ysiz");
  check_edge(model.zsiz, "zsiz");
  model.xpiv = in.f32();
  model.ypiv = in.f32();
  model.zpiv = in.f32();
  const std::int64_t count = in.i32();
  if (count < 0 || count > KV6_MAX_VOXELS)
    throw Kv6Error(fmt::format("KV6 voxel count {} is outside 0..{}", count, KV6_MAX_VOXELS));

  // Every table must be present before anything is allocated for it.
  const auto xs = static_cast<std::size_t>(model.xsiz);
  const auto columns = xs * static_cast<std::size_t>(model.ysiz);
  const std::size_t records_at = in.at();
  const std::size_t xlen_at = records_at + static_cast<std::size_t>(count) * KV6_RECORD_BYTES;
  const std::size_t ylen_at = xlen_at + xs * 4;
  // One check covers all three tables. With edges 2 and 3 along x and y and 5 voxels they take 5 *
  // 8 + 2 * 4 + 6 * 2 = 60 bytes after the header. Extra bytes behind the tables are ignored.
  in.need(ylen_at + columns * 2 - records_at, "voxel tables");

  in.seek(xlen_at);
  std::vector<std::uint32_t> xlen(xs);
  std::uint64_t xlen_total = 0;
  // Summed in 64 bits, so slice lengths that would wrap a 32 bit total back to count are still
  // refused.
  for (auto& n : xlen) xlen_total += (n = in.u32());
  if (xlen_total != static_cast<std::uint64_t>(count))
    throw Kv6Error(
        fmt::format("KV6 slice lengths add up to {}, not the {} voxels stored", xlen_total, count));

  model.points_.reserve(static_cast<std::size_t>(count));
  // Two places advance in turn: the cursor stays in the column counts, while record remembers
  // where the next voxel record starts.
  std::size_t record = records_at;
  for (int x = 0; x < model.xsiz; ++x) {
    std::uint64_t slice_total = 0;
    for (int y = 0; y < model.ysiz; ++y) {
      const std::uint16_t n = in.u16();
      slice_total += n;
      // Stops before reading the records of an overlong column; the check after the loop then
      // reports the mismatch. As the slice lengths add up to count, this also keeps the record
      // reads inside the record table.
      if (slice_total > xlen[static_cast<std::size_t>(x)]) break;
      const std::size_t resume = in.at();
      in.seek(record);
      for (std::uint16_t i = 0; i < n; ++i) {
        Kv6Point p;
        p.b = in.u8();
        p.g = in.u8();
        p.r = in.u8();
        (void)in.u8();  // shading, unused
        p.z = in.u16();
        (void)in.u8();  // visible faces
        (void)in.u8();  // normal index
        // x and y come from the loops and are in range already; z is the one coordinate taken from
        // the file.
        if (p.z >= model.zsiz)
          throw Kv6Error(fmt::format("KV6 voxel at z {} lies below the model's {} layers", p.z, model.zsiz));
        p.x = x;
        p.y = y;
        model.points_.push_back(p);
      }
      record = in.at();
      in.seek(resume);
    }
    if (slice_total != xlen[static_cast<std::size_t>(x)])
      throw Kv6Error(fmt::format("KV6 column lengths of slice {} disagree with its length {}", x,
                                 xlen[static_cast<std::size_t>(x)]));
  }
  return model;
}

KV6 KV6::load(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw Kv6Error(fmt::format("cannot read {}: {}", path.string(), error.message()));
  if (size > KV6_MAX_FILE_BYTES)
    throw Kv6Error(fmt::format("{} is {} bytes, more than a model may hold", path.string(), size));
  // A regular file only, whose open never waits: a pipe put at the name
  // since its size was taken would hold the model's load.
  const std::optional<std::string> text =
      read_file_at_most(path, KV6_MAX_FILE_BYTES, error, FileKinds::regular_only);
  if (!text) throw Kv6Error(fmt::format("cannot read {}: {}", path.string(), error.message()));
  return from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

std::vector<std::uint8_t> write_kv6(int xsiz, int ysiz, int zsiz, std::vector<Kv6Point> points, float xpiv,
                                    float ypiv, float zpiv) {
  check_edge(xsiz, "xsiz");
  check_edge(ysiz, "ysiz");
  check_edge(zsiz, "zsiz");
  for (const Kv6Point& p : points) {
    if (p.x < 0 || p.x >= xsiz || p.y < 0 || p.y >= ysiz || p.z < 0 || p.z >= zsiz)
      throw Kv6Error(fmt::format("voxel ({}, {}, {}) lies outside the model", p.x, p.y, p.z));
  }
  const auto cell_order = [](const Kv6Point& a, const Kv6Point& b) {
    return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
  };
  // The stable sort keeps points of one cell in the caller's order, so unique, which drops all but
  // the first of equal neighbours, keeps the colour given first.
  std::stable_sort(points.begin(), points.end(), cell_order);
  points.erase(std::unique(points.begin(), points.end(),
                           [](const Kv6Point& a, const Kv6Point& b) {
                             return a.x == b.x && a.y == b.y && a.z == b.z;
                           }),
               points.end());
  if (static_cast<std::int64_t>(points.size()) > KV6_MAX_VOXELS)
    throw Kv6Error("too many voxels for one model");
  std::vector<std::uint8_t> out{'K', 'v', 'x', 'l'};
  put_u32(out, static_cast<std::uint32_t>(xsiz));
  put_u32(out, static_cast<std::uint32_t>(ysiz));
  put_u32(out, static_cast<std::uint32_t>(zsiz));
  put_u32(out, std::bit_cast<std::uint32_t>(xpiv));
  put_u32(out, std::bit_cast<std::uint32_t>(ypiv));
  put_u32(out, std::bit_cast<std::uint32_t>(zpiv));
  put_u32(out, static_cast<std::uint32_t>(points.size()));
  std::vector<std::uint32_t> xlen(static_cast<std::size_t>(xsiz));
  // Sixteen bits are enough, as a column has at most KV6_MAX_EDGE different cells once duplicates
  // are gone. The index x * ysiz + y is the order from_bytes reads in: with ysiz 10, column (2, 3)
  // is entry 23.
  std::vector<std::uint16_t> ylen(static_cast<std::size_t>(xsiz) * static_cast<std::size_t>(ysiz));
  for (const Kv6Point& p : points) {
    out.insert(out.end(), {p.b, p.g, p.r, 128});
    out.push_back(static_cast<std::uint8_t>(p.z));
    out.push_back(static_cast<std::uint8_t>(p.z >> 8));
    out.insert(out.end(), {63, 0});
    ++xlen[static_cast<std::size_t>(p.x)];
    auto& column =
        ylen[static_cast<std::size_t>(p.x) * static_cast<std::size_t>(ysiz) + static_cast<std::size_t>(p.y)];
    if (column == 0xFFFF) throw Kv6Error("too many voxels in one column");
    ++column;
  }
  for (std::uint32_t n : xlen) put_u32(out, n);
  for (std::uint16_t n : ylen) {
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  }
  return out;
}

}  // namespace tf::voxel
