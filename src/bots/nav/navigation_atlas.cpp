/*
 * Builds a per-column summary of a map's ground and water from its solidity masks, and answers
 * point queries from it. Columns are first classed as dry, water or neither; dry ones are then
 * joined into regions, measured for distance from their edges and checked for narrow places. Water
 * columns are linked step by step to a dry bank in three passes of rising bank limits. These
 * stages share parallel arrays indexed y * width + x, and each reads what earlier ones wrote, so
 * their order matters. Queries only read the arrays, and validate checks that they agree with one
 * another.
 */
#include "bots/nav/navigation_atlas.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <stdexcept>

namespace tf::bots {
namespace {

// Distances are stored in 16 bits; the flood stops extending here so that adding one cannot wrap
// to 0, which means unrouted.
constexpr int MAX_WATER_DISTANCE = 65535;
// The bank-rise limits of the three water passes: the climbable banks first,
// then banks a short build away, then any bank.
constexpr int WATER_PASS_LIMITS[] = {MAX_NATIVE_WATER_BANK_RISE, 16, MAP_HEIGHT};

[[noreturn]] void atlas_invalid(const char* text) {
  throw std::invalid_argument(text);
}

// The four neighbours of a column in the fixed order x+1, x-1, y+1, y-1.
template <class F>
void for_each_atlas_neighbour(int width, int height, int index, F&& visit) {
  const int x = index % width;
  const int y = index / width;
  if (x + 1 < width) visit(index + 1);
  if (x > 0) visit(index - 1);
  if (y + 1 < height) visit(index + width);
  if (y > 0) visit(index - width);
}

// Bits shifted toward higher z by k (1 or 2): bit z of the result is bit z - k.
std::array<std::uint64_t, 4> shift_toward_bed(const std::array<std::uint64_t, 4>& w, int k) {
  // Bits leaving the top of one word enter the bottom of the next: with k 1, z 63 lands on z 64. A
  // k of 0 would shift by 64, which is undefined.
  return {w[0] << k, (w[1] << k) | (w[0] >> (64 - k)), (w[2] << k) | (w[1] >> (64 - k)),
          (w[3] << k) | (w[2] >> (64 - k))};
}

}  // namespace

NavigationAtlas::NavigationAtlas(int width_, int height_, int water_support_)
    : width(width_), height(height_), water_support(water_support_) {
  if (width < 1 || height < 1) atlas_invalid("navigation atlas dimensions must be positive");
  if (water_support < 2 || water_support > MAP_HEIGHT - 1)
    atlas_invalid("navigation atlas water support is invalid");
  // The product is taken in 64 bits before it is used as an int, so oversized dimensions are
  // refused rather than overflowing.
  if (static_cast<std::int64_t>(width) * height > std::int64_t{1} << 30)
    atlas_invalid("navigation atlas dimensions are too large");
  const auto n = static_cast<std::size_t>(area());
  // Every column starts with no support, region or route. Later stages rely on this: a 0 in
  // regions, clearance or water_distance means not yet visited.
  primary_support.assign(n, NO_SUPPORT);
  layer_count.assign(n, 0);
  flags.assign(n, ColumnFlag::NONE);
  clearance.assign(n, 0);
  regions.assign(n, 0);
  water_next.assign(n, NO_INDEX);
  water_goal.assign(n, NO_INDEX);
  water_distance.assign(n, 0);
}

NavigationAtlas NavigationAtlas::from_vxl(const CompactVoxelMap& vxl) {
  return from_masks(vxl.iter_column_masks(), DEFAULT_MAP_SIZE, DEFAULT_MAP_SIZE, DEFAULT_WATER_SUPPORT);
}

// Needs exactly one mask per column in row order and throws otherwise. Clearance reads regions,
// chokepoints read the main-ground flag and clearance, and the water passes read the supports, so
// the calls cannot be reordered freely.
NavigationAtlas NavigationAtlas::from_masks(std::span<const ColumnMask> masks, int width, int height,
                                            int water_support) {
  NavigationAtlas atlas(width, height, water_support);
  if (masks.size() < static_cast<std::size_t>(atlas.area()))
    atlas_invalid("navigation atlas received too few columns");
  if (masks.size() > static_cast<std::size_t>(atlas.area()))
    atlas_invalid("navigation atlas received too many columns");
  atlas.classify_columns(masks);
  atlas.label_regions();
  atlas.measure_clearance();
  atlas.mark_chokepoints();
  for (int limit : WATER_PASS_LIMITS) atlas.route_water(limit);
  return atlas;
}

// Finds all supports of a column at once with bit operations. The topmost becomes the primary
// support; the rest only add to the layer count.
void NavigationAtlas::classify_columns(std::span<const ColumnMask> masks) {
  for (int i = 0; i < area(); ++i) {
    std::array<std::uint64_t, 4> solid = masks[static_cast<std::size_t>(i)].words;
    // The last word covers z 192..255, so its low 48 bits are kept and the 16 beyond the map's
    // height are cleared.
    solid[3] &= (std::uint64_t{1} << (MAP_HEIGHT - 192)) - 1;  // bits 0..239 only
    const auto above1 = shift_toward_bed(solid, 1);
    const auto above2 = shift_toward_bed(solid, 2);
    // A support stands at z >= 2 with air in the two cells above it; water
    // under an overhang is no layer.
    std::array<std::uint64_t, 4> dry;
    // A solid cell stays only if the cells one and two above it are air. Solid runs 60..62 and
    // 80..100 leave 60 and 80, giving two layers with 60 as primary.
    for (int w = 0; w < 4; ++w) dry[w] = solid[w] & ~above1[w] & ~above2[w];
    // z 0 and 1 lack two cells above them inside the map, so they cannot be supports.
    dry[0] &= ~std::uint64_t{3};
    // Taken from the solid bits, since the water level is removed from the dry layers next. It
    // matters only when the column has no dry layer.
    const bool water_cell_solid = (solid[water_support >> 6] >> (water_support & 63)) & 1U;
    dry[water_support >> 6] &= ~(std::uint64_t{1} << (water_support & 63));
    int count = 0;
    int top = -1;
    for (int w = 0; w < 4; ++w) {
      if (dry[w] == 0) continue;
      // Words are scanned from the top of the map down, so the first set bit found is the highest
      // support.
      if (top < 0) top = w * 64 + std::countr_zero(dry[w]);
      count += std::popcount(dry[w]);
    }
    const auto c = static_cast<std::size_t>(i);
    if (top >= 0) {
      primary_support[c] = static_cast<std::uint8_t>(top);
      layer_count[c] = static_cast<std::uint8_t>(std::min(count, 255));
      flags[c] = ColumnFlag::DRY | (count > 1 ? ColumnFlag::LAYERED : ColumnFlag::NONE);
    } else if (water_cell_solid) {
      // A column with neither a dry support nor a solid cell at water level keeps no flags and
      // takes no part in regions or routes.
      flags[c] = ColumnFlag::WATER;
    }
  }
}

namespace {

// Two columns join when both are dry and their primary supports differ by at most 2: 60 and 62
// connect, 60 and 63 do not. The test is symmetric and ignores lower layers.
bool atlas_dry_connected(const NavigationAtlas& atlas, int a, int b) {
  const auto ua = static_cast<std::size_t>(a);
  const auto ub = static_cast<std::size_t>(b);
  return (atlas.flags[ua] & ColumnFlag::DRY) && (atlas.flags[ub] & ColumnFlag::DRY) &&
         std::abs(int(atlas.primary_support[ua]) - int(atlas.primary_support[ub])) <= 2;
}

}  // namespace

// Floods outward from each dry column that has no region yet, taking columns in index order, then
// flags the largest region as main ground.
void NavigationAtlas::label_regions() {
  // The entry for id 0 is a placeholder, so a region's id is also its index here and 0 stays free
  // for no region.
  std::vector<std::uint32_t> sizes{0};
  std::vector<int> queue;
  queue.reserve(static_cast<std::size_t>(area()));
  for (int start = 0; start < area(); ++start) {
    if (!(flags[static_cast<std::size_t>(start)] & ColumnFlag::DRY) ||
        regions[static_cast<std::size_t>(start)] != 0)
      continue;
    const auto id = static_cast<std::uint32_t>(sizes.size());
    sizes.push_back(0);
    queue.clear();
    queue.push_back(start);
    regions[static_cast<std::size_t>(start)] = id;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const int current = queue[head];
      ++sizes[id];
      for_each_atlas_neighbour(width, height, current, [&](int next) {
        if (regions[static_cast<std::size_t>(next)] == 0 && atlas_dry_connected(*this, current, next)) {
          // The id is written when a column is queued, not when it is visited, so no column is
          // queued or counted twice.
          regions[static_cast<std::size_t>(next)] = id;
          queue.push_back(next);
        }
      });
    }
  }
  region_count = static_cast<std::uint32_t>(sizes.size() - 1);
  // With no dry ground there is no main region, and entry 1 of the sizes would not exist.
  if (region_count == 0) return;
  std::uint32_t best = 1;
  // The strict comparison gives a tie to the lower id, the region met first in index order.
  for (std::uint32_t id = 2; id <= region_count; ++id)
    if (sizes[id] > sizes[best]) best = id;
  main_region_id = best;
  for (int i = 0; i < area(); ++i)
    if (regions[static_cast<std::size_t>(i)] == best)
      flags[static_cast<std::size_t>(i)] |= ColumnFlag::MAIN_GROUND;
}

// Floods inward from the edges of each region. On an isolated flat 5 by 5 patch the outer ring
// gets 1, the next ring 2 and the centre 3.
void NavigationAtlas::measure_clearance() {
  std::vector<int> queue;
  for (int i = 0; i < area(); ++i) {
    if (regions[static_cast<std::size_t>(i)] == 0) continue;
    int connected = 0;
    for_each_atlas_neighbour(width, height, i,
                             [&](int next) { connected += atlas_dry_connected(*this, i, next); });
    // An edge is a column missing any of its four connections, whether through a drop, water or
    // the map border. All edges are queued before the flood, so each column gets its distance to
    // the nearest one.
    if (connected < 4) {
      clearance[static_cast<std::size_t>(i)] = 1;
      queue.push_back(i);
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const int current = queue[head];
    // Saturates at 255 to fit the byte and is never 0, so a visited column is not queued again.
    const int next_value = std::min(255, clearance[static_cast<std::size_t>(current)] + 1);
    for_each_atlas_neighbour(width, height, current, [&](int next) {
      if (clearance[static_cast<std::size_t>(next)] == 0 && atlas_dry_connected(*this, current, next)) {
        clearance[static_cast<std::size_t>(next)] = static_cast<std::uint8_t>(next_value);
        queue.push_back(next);
      }
    });
  }
}

void NavigationAtlas::mark_chokepoints() {
  for (int i = 0; i < area(); ++i) {
    const auto c = static_cast<std::size_t>(i);
    // A column with two or fewer connections already has clearance 1, so this test only spares the
    // neighbour count for inner ground.
    if (!(flags[c] & ColumnFlag::MAIN_GROUND) || clearance[c] > 2) continue;
    int degree = 0;
    for_each_atlas_neighbour(width, height, i,
                             [&](int next) { degree += atlas_dry_connected(*this, i, next); });
    // Two connections fit the middle of a one-wide strip, and equally the outer corner of a flat
    // area; a dead end has one.
    if (degree <= 2) flags[c] |= ColumnFlag::CHOKEPOINT;
  }
}

// Routes the water columns that still have no route to banks within the given rise. Routes from
// earlier passes are never replaced, so water joined to a low bank keeps that route even if a
// higher bank is nearer.
void NavigationAtlas::route_water(int bank_rise_limit) {
  auto on_border = [&](int index) {
    const int x = index % width;
    const int y = index / width;
    return x == 0 || y == 0 || x == width - 1 || y == height - 1;
  };
  std::vector<int> queue;
  for (int i = 0; i < area(); ++i) {
    const auto c = static_cast<std::size_t>(i);
    if (!(flags[c] & ColumnFlag::WATER) || water_distance[c] != 0) continue;
    int best = NO_INDEX;
    int best_rise = 0;
    for_each_atlas_neighbour(width, height, i, [&](int next) {
      const auto n = static_cast<std::size_t>(next);
      // Dry columns on the map's border are not accepted as banks.
      if (!(flags[n] & ColumnFlag::DRY) || on_border(next)) return;
      const int rise = std::abs(int(primary_support[n]) - water_support);
      // The smallest difference in height wins, above or below water level; a tie keeps the
      // neighbour visited first.
      if (rise <= bank_rise_limit && (best == NO_INDEX || rise < best_rise)) {
        best = next;
        best_rise = rise;
      }
    });
    if (best == NO_INDEX) continue;
    water_next[c] = best;
    water_goal[c] = best;
    // Distance 1 means the next step is the bank itself, so next and goal are the same column. The
    // shore flag goes on that dry bank, not on the water.
    water_distance[c] = 1;
    flags[static_cast<std::size_t>(best)] |= ColumnFlag::SHORE;
    queue.push_back(i);
  }
  // Starts only after all shore columns are queued, so columns are reached in order of distance
  // and each takes a shortest route within this pass.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const int current = queue[head];
    const auto c = static_cast<std::size_t>(current);
    if (water_distance[c] >= MAX_WATER_DISTANCE) continue;
    for_each_atlas_neighbour(width, height, current, [&](int next) {
      const auto n = static_cast<std::size_t>(next);
      if (!(flags[n] & ColumnFlag::WATER) || water_distance[n] != 0) return;
      // The link points back towards the bank and the goal is copied along, so a reader can follow
      // the route one column at a time.
      water_next[n] = current;
      water_goal[n] = water_goal[c];
      water_distance[n] = static_cast<std::uint16_t>(water_distance[c] + 1);
      queue.push_back(next);
    });
  }
}

// Describes the column for a body standing at support_z. Region, clearance and the main-ground and
// shore flags belong to the primary surface, even when the body is on a lower layer.
std::optional<NavigationContext> NavigationAtlas::context(int x, int y, int support_z) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const auto c = static_cast<std::size_t>(y * width + x);
  NavigationContext out;
  out.support_z = support_z;
  if (primary_support[c] != NO_SUPPORT) out.primary_support_z = primary_support[c];
  out.layer_count = layer_count[c];
  out.region_id = regions[c];
  out.clearance = clearance[c];
  out.water = flags[c] & ColumnFlag::WATER;
  // z grows downward, so a larger support is deeper. With the primary at 60 in a layered column,
  // 61 is not yet underground but 62 is.
  out.underground = layer_count[c] > 1 && out.primary_support_z && support_z > *out.primary_support_z + 1;
  out.main_ground = flags[c] & ColumnFlag::MAIN_GROUND;
  out.shore = flags[c] & ColumnFlag::SHORE;
  // The chokepoint was judged on the primary surface, so it is reported only within one block of
  // that height.
  out.chokepoint = (flags[c] & ColumnFlag::CHOKEPOINT) && out.primary_support_z &&
                   std::abs(support_z - *out.primary_support_z) <= 1;
  return out;
}

// Gives the next column, the final bank and the steps left, or nothing when the column is outside,
// unrouted or its goal has no support. The last field tells whether the bank is within the first
// pass's rise limit.
std::optional<WaterRouteStep> NavigationAtlas::water_route(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const auto c = static_cast<std::size_t>(y * width + x);
  const int next = water_next[c];
  const int goal = water_goal[c];
  if (water_distance[c] == 0 || next < 0 || goal < 0 || next >= area() || goal >= area()) return std::nullopt;
  const int goal_support = primary_support[static_cast<std::size_t>(goal)];
  if (goal_support == NO_SUPPORT) return std::nullopt;
  return WaterRouteStep{next % width,
                        next / width,
                        goal % width,
                        goal / width,
                        goal_support,
                        water_distance[c],
                        std::abs(goal_support - water_support) <= MAX_NATIVE_WATER_BANK_RISE};
}

// Throws at the first rule broken. Array lengths come first because the loop indexes all of them
// by column.
void NavigationAtlas::validate() const {
  const auto n = static_cast<std::size_t>(area());
  if (primary_support.size() != n || layer_count.size() != n || flags.size() != n || clearance.size() != n ||
      regions.size() != n || water_next.size() != n || water_goal.size() != n || water_distance.size() != n)
    atlas_invalid("navigation atlas array length is invalid");
  // Equality is allowed, and 0 is valid for a map without regions.
  if (main_region_id > region_count) atlas_invalid("navigation atlas main region is invalid");
  for (int i = 0; i < area(); ++i) {
    const auto c = static_cast<std::size_t>(i);
    const std::uint8_t f = flags[c];
    if (f & ~ColumnFlag::ALL) atlas_invalid("navigation atlas contains unknown flags");
    if ((f & ColumnFlag::WATER) && (f & ColumnFlag::DRY))
      atlas_invalid("navigation column is both water and dry");
    if (primary_support[c] != NO_SUPPORT && (primary_support[c] < 2 || primary_support[c] > MAP_HEIGHT - 1))
      atlas_invalid("navigation support is out of bounds");
    if (regions[c] > region_count) atlas_invalid("navigation region is out of bounds");
    if (f & ColumnFlag::DRY) {
      if (primary_support[c] == NO_SUPPORT || regions[c] == 0)
        atlas_invalid("dry navigation column has no surface region");
    } else if (regions[c] != 0) {
      atlas_invalid("non-dry navigation column owns a region");
    }
    const int distance = water_distance[c];
    const int next = water_next[c];
    const int goal = water_goal[c];
    if (distance == 0) {
      if (next != NO_INDEX || goal != NO_INDEX) atlas_invalid("unrouted water metadata is not empty");
      continue;
    }
    if (!(f & ColumnFlag::WATER)) atlas_invalid("non-water column owns a water route");
    if (next < 0 || goal < 0 || next >= area() || goal >= area())
      atlas_invalid("water route index is out of bounds");
    // Column and row are compared separately because index neighbours can lie in different rows:
    // at width 512, 511 and 512 are 511 columns and one row apart.
    if (std::abs(next % width - i % width) + std::abs(next / width - i / width) != 1)
      atlas_invalid("water route edge is not adjacent");
    if (!(flags[static_cast<std::size_t>(goal)] & ColumnFlag::DRY))
      atlas_invalid("water route goal is not dry ground");
    const auto nc = static_cast<std::size_t>(next);
    if (distance == 1) {
      // Together with the next test this proves that each route ends: every step lowers the
      // distance by one and keeps the goal, until distance 1 enters it. A loop could not satisfy
      // that.
      if (next != goal) atlas_invalid("shore water route does not enter its goal");
    } else if (!(flags[nc] & ColumnFlag::WATER) || water_distance[nc] != distance - 1 ||
               water_goal[nc] != goal) {
      atlas_invalid("water route distance is not strictly decreasing");
    }
  }
}

NavigationAtlasStats NavigationAtlas::stats() const {
  NavigationAtlasStats s;
  s.width = width;
  s.height = height;
  s.regions = region_count;
  for (int i = 0; i < area(); ++i) {
    const auto c = static_cast<std::size_t>(i);
    const std::uint8_t f = flags[c];
    s.dry_columns += (f & ColumnFlag::DRY) != 0;
    s.layered_columns += (f & ColumnFlag::LAYERED) != 0;
    s.main_region_columns += (f & ColumnFlag::MAIN_GROUND) != 0;
    s.chokepoints += (f & ColumnFlag::CHOKEPOINT) != 0;
    // Unrouted and dry columns hold distance 0, so they do not affect the maximum.
    s.maximum_water_distance = std::max<int>(s.maximum_water_distance, water_distance[c]);
    if (!(f & ColumnFlag::WATER)) continue;
    ++s.water_columns;
    if (water_distance[c] == 0) continue;
    ++s.reachable_water_columns;
    const int goal = water_goal[c];
    // Counts routed water whose bank differs from water level by more than 2 blocks; the index is
    // checked first, as stats does not call validate.
    if (goal >= 0 && goal < area() &&
        std::abs(int(primary_support[static_cast<std::size_t>(goal)]) - water_support) > 2)
      ++s.assisted_water_columns;
  }
  s.unreachable_water_columns = s.water_columns - s.reachable_water_columns;
  return s;
}

}  // namespace tf::bots
