#pragma once

// The world as the terrain skill planners read it: occupancy of integer
// cells, the health a dig must beat where the world records one, and the
// navigation atlas where it carries one. The worker's collision world is the
// one real reader; a search wraps it in a cache so that a search resumed over
// several decisions keeps the answers it read first.

#include <cstdint>
#include <optional>
#include <vector>

#include "bots/nav/navigation_atlas.h"

namespace tf::bots {

class SimpleVoxelWorld;

class WorldReader {
 public:
  virtual ~WorldReader() = default;
  // Whether a cell is solid; cells outside the map read as solid.
  virtual bool solid(int x, int y, int z) const = 0;
  // The health of a cell when the world records healths, else nothing.
  virtual std::optional<double> block_health(int x, int y, int z) const {
    (void)x, (void)y, (void)z;
    return std::nullopt;
  }
  // The world's navigation atlas, or null when it carries none.
  virtual const NavigationAtlas* atlas() const { return nullptr; }
  // Whether the world holds the map's voxels at all.
  virtual bool has_occupancy() const { return true; }
};

// The worker's collision world seen as a reader. It refers to the world and
// must not outlive it.
class CollisionWorldReader final : public WorldReader {
 public:
  explicit CollisionWorldReader(const SimpleVoxelWorld& world) : world_(&world) {}
  bool solid(int x, int y, int z) const override;
  std::optional<double> block_health(int x, int y, int z) const override;
  const NavigationAtlas* atlas() const override;
  bool has_occupancy() const override;

 private:
  const SimpleVoxelWorld* world_;
};

// A map from 26-bit keys to small values, open addressing with linear
// probing; grows before it is half full. The search's node table and its
// occupancy cache both use it, so neither allocates per query.
class CellKeyTable {
 public:
  static constexpr std::int32_t MISSING = -1;

  explicit CellKeyTable(std::uint32_t initial_capacity = 4096);
  // The value of a key, or MISSING.
  std::int32_t find(std::uint32_t key) const;
  // Sets the value of a key (a new key or an existing one).
  void put(std::uint32_t key, std::int32_t value);
  std::uint32_t size() const { return size_; }

 private:
  struct Slot {
    std::uint32_t key = 0;  // key + 1; 0 marks an empty slot
    std::int32_t value = 0;
  };
  // Fibonacci hashing: the product's high bits depend on every key bit.
  std::uint32_t home(std::uint32_t key) const { return (key * 2654435761U) >> shift_; }
  void grow();

  std::vector<Slot> slots_;
  std::uint32_t mask_ = 0;
  std::uint32_t shift_ = 32;
  std::uint32_t size_ = 0;
};

// The packed key of a map cell or standing node: x and y in 0..511, z in
// 0..255; nothing for any other triple.
inline std::optional<std::uint32_t> cell_key(int x, int y, int z) {
  if (static_cast<unsigned>(x) >= 512U || static_cast<unsigned>(y) >= 512U ||
      static_cast<unsigned>(z) >= 256U)
    return std::nullopt;
  return static_cast<std::uint32_t>(x) | static_cast<std::uint32_t>(y) << 9 |
         static_cast<std::uint32_t>(z) << 18;
}

// Occupancy memoised for the life of one search; block health and the atlas
// pass straight through. Cells outside the map are not cached (they are
// solid for good).
class CachedWorldReader final : public WorldReader {
 public:
  explicit CachedWorldReader(const WorldReader& world) : world_(&world), cache_(16384) {}
  bool solid(int x, int y, int z) const override;
  std::optional<double> block_health(int x, int y, int z) const override {
    return world_->block_health(x, y, z);
  }
  const NavigationAtlas* atlas() const override { return world_->atlas(); }

 private:
  const WorldReader* world_;
  mutable CellKeyTable cache_;
};

}  // namespace tf::bots
