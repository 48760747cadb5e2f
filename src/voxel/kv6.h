#pragma once

// KV6 voxel models: the construct models in the prefab folders. Only the
// stored surface voxels matter to the server; their file order is a model's
// block index, which clients count in too. A model file is outside input:
// the reader refuses anything malformed with Kv6Error and never reads past
// the bytes it was given.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace tf::voxel {

class Kv6Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest edge a model may have along any axis: bigger than the map, so
// no real model comes near it, small enough that the column tables stay small.
inline constexpr int KV6_MAX_EDGE = 1024;
// The most surface voxels one model may store (a full 512 x 512 slab twice over).
inline constexpr std::int64_t KV6_MAX_VOXELS = 1 << 20;
// Files above this size are refused before they are read.
inline constexpr std::uintmax_t KV6_MAX_FILE_BYTES = 16U << 20;

struct Kv6Point {
  int x = 0;
  int y = 0;
  int z = 0;  // grows downward, 0 is the model's top
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Kv6Point&, const Kv6Point&) = default;
};

class KV6 {
 public:
  int xsiz = 0;
  int ysiz = 0;
  int zsiz = 0;
  float xpiv = 0.0F;
  float ypiv = 0.0F;
  float zpiv = 0.0F;

  // The stored voxels in file order: x outer, y inner, z increasing.
  const std::vector<Kv6Point>& get_points() const { return points_; }
  std::size_t block_count() const { return points_.size(); }

  static KV6 from_bytes(std::span<const std::uint8_t> bytes);
  // Reads and parses a file; a missing, unreadable or oversized file is a Kv6Error too.
  static KV6 load(const std::filesystem::path& path);

 private:
  std::vector<Kv6Point> points_;
};

// A model file holding these voxels (sorted into file order, duplicates of
// one cell kept once) with the given edges and pivot. Throws Kv6Error when a
// voxel lies outside the edges or an edge is out of range.
std::vector<std::uint8_t> write_kv6(int xsiz, int ysiz, int zsiz, std::vector<Kv6Point> points,
                                    float xpiv = 0.0F, float ypiv = 0.0F, float zpiv = 0.0F);

}  // namespace tf::voxel
