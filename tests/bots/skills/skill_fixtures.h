#pragma once

// Generated worlds for the terrain skill tests: level ground at one height
// everywhere, with columns raised, lowered or flooded and single cells set,
// and an atlas built from the same cells when a test needs one.

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "bots/nav/navigation_atlas.h"
#include "bots/skills/climb_model.h"

namespace tf::bots::test {

inline constexpr int GROUND = 200;
inline constexpr int SEA_BED = 239;
inline constexpr int WATER = 239;  // a column top at the sea bed: open water

class GridWorld final : public WorldReader {
 public:
  explicit GridWorld(int ground = GROUND) : ground_(ground) {}

  bool solid(int x, int y, int z) const override {
    if (!in_map(x, y) || z < 0 || z >= 240) return true;
    if (auto it = cells_.find({x, y, z}); it != cells_.end()) return it->second;
    return z >= top(x, y);
  }
  std::optional<double> block_health(int x, int y, int z) const override {
    if (auto it = health_.find({x, y, z}); it != health_.end()) return it->second;
    return std::nullopt;
  }
  const NavigationAtlas* atlas() const override { return atlas_ ? &*atlas_ : nullptr; }

  int top(int x, int y) const {
    auto it = tops_.find({x, y});
    return it != tops_.end() ? it->second : ground_;
  }
  // The column's topmost solid cell becomes `z` (solid from there down).
  GridWorld& column(int x, int y, int z) {
    tops_[{x, y}] = z;
    return *this;
  }
  GridWorld& set(int x, int y, int z, bool is_solid) {
    cells_[{x, y, z}] = is_solid;
    return *this;
  }
  GridWorld& fill(int x, int y, int z_from, int z_to, bool is_solid) {
    for (int z = z_from; z <= z_to; ++z) set(x, y, z, is_solid);
    return *this;
  }
  GridWorld& health(int x, int y, int z, double value) {
    health_[{x, y, z}] = value;
    return *this;
  }
  // An atlas of the square 0..edge-1 on both axes, built from these cells.
  GridWorld& with_atlas(int edge = 64) {
    std::vector<ColumnMask> masks;
    masks.reserve(static_cast<std::size_t>(edge * edge));
    for (int y = 0; y < edge; ++y)
      for (int x = 0; x < edge; ++x) {
        ColumnMask mask;
        for (int z = 0; z < 240; ++z)
          if (solid(x, y, z)) mask.set(z);
        masks.push_back(mask);
      }
    atlas_ = NavigationAtlas::from_masks(masks, edge, edge);
    return *this;
  }
  GridWorld& with_atlas(NavigationAtlas atlas) {
    atlas_ = std::move(atlas);
    return *this;
  }

 private:
  int ground_;
  std::map<std::pair<int, int>, int> tops_;
  std::map<VoxelCoordinate, bool> cells_;
  std::map<VoxelCoordinate, double> health_;
  std::optional<NavigationAtlas> atlas_;
};

// The 1 x 1 pit five deep in level ground: its floor is the support GROUND + 5.
inline constexpr int PIT_X = 20;
inline constexpr int PIT_Y = 20;
inline constexpr NavNode PIT_FLOOR{PIT_X, PIT_Y, GROUND + 5};

inline GridWorld pit_world() {
  GridWorld world;
  world.column(PIT_X, PIT_Y, GROUND + 5);
  world.with_atlas();
  return world;
}

// Dig profiles made by hand so that the prices are easy to follow.
inline DigProfile digger(DigPattern pattern, double block_damage = 5.0, double fire_interval = 0.1) {
  DigProfile p;
  p.tool_id = 2;
  p.damage_type = 0;  // no random cube extra
  p.block_damage = block_damage;
  p.pattern = pattern;
  p.fire_interval = fire_interval;
  return p;
}
// Two swings per map block: not an instant digger.
inline DigProfile spade() {
  return digger(DIG_COLUMN, 2.5, 0.1);
}

inline ClimbAbilities builder(int blocks) {
  return ClimbAbilities(std::nullopt, blocks, true);
}
inline ClimbAbilities digging(const DigProfile& profile, int blocks = 0) {
  return ClimbAbilities(profile, blocks, blocks > 0);
}
inline ClimbAbilities nothing() {
  return ClimbAbilities();
}

}  // namespace tf::bots::test
