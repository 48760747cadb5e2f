/*
 * Builds whole voxel maps of several kinds, with the seed as the one source of chance. The make_
 * functions first shape the ground by filling and removing cells, then call color_exposed, which
 * works out from the solid cells which of them need a colour; shaping after that would leave new
 * faces uncoloured. Randomness comes from hash3, a pure function, so no generator state is carried
 * between calls. The battlefield's shape is computed apart, in layout and column_top, and
 * make_battlefield turns it into columns. z grows downward, so a smaller z is higher ground.
 */
#include "voxel/map_generator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "voxel/battlefield_layout.h"
#include "voxel/training_layout.h"

namespace tf::voxel {

namespace {

constexpr std::uint32_t SHADE = 0x7F000000;  // top byte the generated files carry
constexpr std::uint32_t WATER_COLOR = SHADE | 0x2A5C8C;
constexpr std::uint32_t STONE_COLOR = SHADE | 0x8A8A80;

// Mixes a seed and two numbers into 32 bits. The arithmetic is unsigned, so it wraps by definition
// and negative a or b are fine. Callers pass a coordinate or a small fixed salt as b to draw
// independent values for the same a. Changing any constant here changes the generated maps.
std::uint32_t hash3(std::uint32_t seed, std::int32_t a, std::int32_t b) {
  std::uint32_t h = seed * 0x9E3779B9U;
  h ^= static_cast<std::uint32_t>(a) * 0x85EBCA6BU;
  h = std::rotl(h, 13) * 0xC2B2AE35U;
  h ^= static_cast<std::uint32_t>(b) * 0x27D4EB2FU;
  h ^= h >> 16;
  h *= 0x7FEB352DU;
  h ^= h >> 15;
  return h;
}

// Uses the upper 24 bits, which a double holds exactly, so the result can reach 0 but stays below
// 1.
double unit(std::uint32_t h) { return static_cast<double>(h >> 8) / static_cast<double>(1U << 24); }

// Smooth value noise in [0, 1) with the given cell size.
double value_noise(std::uint32_t seed, double x, double y, double cell) {
  // The integer part picks the lattice cell and the fraction the place inside it. floor, unlike a
  // plain cast, also rounds negative coordinates down.
  const double fx = x / cell;
  const double fy = y / cell;
  const int ix = static_cast<int>(std::floor(fx));
  const int iy = static_cast<int>(std::floor(fy));
  double tx = fx - ix;
  double ty = fy - iy;
  // This curve is flat at 0 and 1, so neighbouring cells join without a crease: 0.25 becomes
  // 0.15625, and 0.5 stays 0.5.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  const double a = unit(hash3(seed, ix, iy));
  const double b = unit(hash3(seed, ix + 1, iy));
  const double c = unit(hash3(seed, ix, iy + 1));
  const double d = unit(hash3(seed, ix + 1, iy + 1));
  // Blends along x on the two lattice rows, then between the rows along y. The result lies between
  // the four corner values, which keeps it in the range of unit.
  return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// Clamping lets callers add lift and jitter freely without one channel spilling into the next.
// Green has the lower ceiling, 200, which is 0xC8.
std::uint32_t rgb(int r, int g, int b) {
  return SHADE | (static_cast<std::uint32_t>(std::clamp(r, 0, 255)) << 16) |
         (static_cast<std::uint32_t>(std::clamp(g, 0, 200)) << 8) | static_cast<std::uint32_t>(std::clamp(b, 0, 255));
}

// The colour of an exposed cell: grass on top, earth on the sides, water on
// the bed of open columns. Greens stay below 0xF0 so no generated cell is a
// light marker.
std::uint32_t terrain_color(std::uint32_t seed, int x, int y, int z, bool top, bool water_column) {
  if (water_column) return WATER_COLOR;
  // A shade of 0 to 11 fixed by the cell's position, so colouring a cell again gives the same
  // colour.
  const int jitter = static_cast<int>(hash3(seed ^ 0xA5A5U, x, y * 256 + z) % 12);
  if (top) {
    if (z >= WATER_Z - 2) return rgb(194 + jitter, 178 + jitter, 128);  // sand by the water
    // Higher ground is lighter, up to 48 levels: 20 levels above WATER_Z the base colour is (60,
    // 140, 30) before jitter.
    const int lift = std::clamp(WATER_Z - z, 0, 48);
    return rgb(40 + lift + jitter, 120 + lift + jitter, 30 + jitter);
  }
  return rgb(110 + jitter, 80 + jitter, 45 + jitter);
}

// heights is indexed over the whole map even when only a square of it is filled, so x and y are
// map coordinates here.
void fill_heights(VXL& map, const std::vector<int>& heights, int x0, int y0, int edge) {
  for (int y = y0; y < y0 + edge; ++y)
    for (int x = x0; x < x0 + edge; ++x) map.fill_column(x, y, heights[static_cast<std::size_t>(y * MAP_EDGE + x)], BED_Z);
}

// Gives every solid cell with an air face (sideways, above or below) its colour.
void color_exposed(VXL& map, std::uint32_t seed, int origin = 0, int edge = MAP_EDGE, int stone_from_z = MAP_HEIGHT,
                   const std::vector<bool>* stone = nullptr) {
  constexpr int W = VXL::WORDS_PER_COLUMN;
  static const std::array<std::uint64_t, W> none{};
  for (int y = origin; y < origin + edge; ++y) {
    for (int x = origin; x < origin + edge; ++x) {
      // A column is a row of 64 bit words with a set bit for each solid cell: cell z is bit z & 63
      // of word z >> 6. Whole words are compared at once instead of asking for each cell's six
      // neighbours.
      const std::uint64_t* self = map.column_bits(x, y);
      const std::uint64_t* near[4] = {x > 0 ? map.column_bits(x - 1, y) : none.data(),
                                      x + 1 < MAP_EDGE ? map.column_bits(x + 1, y) : none.data(),
                                      y > 0 ? map.column_bits(x, y - 1) : none.data(),
                                      y + 1 < MAP_EDGE ? map.column_bits(x, y + 1) : none.data()};
      const bool water_column = map.surface_z(x, y) == BED_Z;
      std::array<std::uint64_t, W> exposed{};
      for (int w = 0; w < W; ++w) {
        // Neighbours outside the map count as solid so the map's rim stays implicit.
        std::uint64_t open = 0;
        for (int n = 0; n < 4; ++n)
          open |= near[n] == none.data() ? 0 : ~near[n][w];
        // Shifting lines up each cell with the one over it, then the one under it, with a bit
        // carried across words. Cell 64, bit 0 of word 1, gets its upper neighbour from bit 63 of
        // word 0.
        const std::uint64_t above = (self[w] << 1) | (w > 0 ? self[w - 1] >> 63 : 0);
        const std::uint64_t below = (self[w] >> 1) | (w + 1 < W ? self[w + 1] << 63 : 0);
        open |= ~above | ~below;
        exposed[static_cast<std::size_t>(w)] = self[w] & open;
      }
      exposed[BED_Z >> 6] &= ~(std::uint64_t{1} << (BED_Z & 63));  // the bed is coloured only in water
      const int top = map.surface_z(x, y);
      for (int w = 0; w < W; ++w) {
        std::uint64_t bits = exposed[static_cast<std::size_t>(w)];
        while (bits != 0) {
          const int z = w * 64 + std::countr_zero(bits);
          // Clears the lowest set bit, so the loop visits just the exposed cells, from the top
          // down.
          bits &= bits - 1;
          const bool is_stone = stone && (*stone)[static_cast<std::size_t>(y * MAP_EDGE + x)] && z < stone_from_z;
          // Air above is not enough for grass: the cell must also be the column's surface. The
          // tunnel floor in make_pits has air above it but a mound over that, so it gets the earth
          // colour.
          const bool is_top = !map.get_solid(x, y, z - 1);
          map.set_point(x, y, z, is_stone ? STONE_COLOR : terrain_color(seed, x, y, z, is_top && z == top, false));
        }
      }
      if (water_column) map.set_point(x, y, BED_Z, WATER_COLOR);
    }
  }
}

// Three layers of noise, from broad hills to small bumps, with weights that add up to 1 so that n
// stays in 0..1. Each layer has its own seed, or their lattices would share values.
int hill_height(std::uint32_t seed, int x, int y) {
  const double n = 0.55 * value_noise(seed, x, y, 96.0) + 0.3 * value_noise(seed + 1, x, y, 40.0) +
                   0.15 * value_noise(seed + 2, x, y, 13.0);
  // n around 0.5: the lowest fifth becomes open water, the rest rises to 48 levels above it.
  if (n < 0.36) return BED_Z;
  // The height starts at one level above WATER_Z, so land does not begin under water. For n = 0.5
  // the rise is 0.14 * 110 = 15.4, cut to 15, giving WATER_Z - 16. The clamp holds the highest
  // peaks at 190.
  return std::clamp(WATER_Z - 1 - static_cast<int>((n - 0.36) * 110.0), 190, WATER_Z - 1);
}

VXL make_hills(std::uint32_t seed, int edge) {
  VXL map;
  std::vector<int> heights(static_cast<std::size_t>(MAP_COLUMNS), BED_Z);
  // Centres the square: an edge of 64 on a 512 map covers 224 to 287. edge must be within
  // 1..MAP_EDGE, which generate_map sees to for the small kind.
  const int origin = (MAP_EDGE - edge) / 2;
  for (int y = origin; y < origin + edge; ++y)
    for (int x = origin; x < origin + edge; ++x) heights[static_cast<std::size_t>(y * MAP_EDGE + x)] = hill_height(seed, x, y);
  fill_heights(map, heights, origin, origin, edge);
  color_exposed(map, seed, origin, edge);
  return map;
}

VXL make_flat(std::uint32_t seed) {
  VXL map;
  for (int y = 0; y < MAP_EDGE; ++y)
    for (int x = 0; x < MAP_EDGE; ++x) map.fill_column(x, y, FLAT_GROUND_Z, BED_Z);
  color_exposed(map, seed);
  return map;
}

VXL make_water(std::uint32_t seed) {
  VXL map;
  // A handful of round islands in open water.
  for (int i = 0; i < 9; ++i) {
    // Centres lie in 40..471 and radii in 10..33, so an island spans at most 7..504 and the loops
    // below need no bounds check.
    const int cx = 40 + static_cast<int>(hash3(seed, i, 1) % 432);
    const int cy = 40 + static_cast<int>(hash3(seed, i, 2) % 432);
    const int radius = 10 + static_cast<int>(hash3(seed, i, 3) % 24);
    for (int y = cy - radius; y <= cy + radius; ++y)
      for (int x = cx - radius; x <= cx + radius; ++x) {
        const double r = std::hypot(x - cx, y - cy);
        if (r > radius) continue;
        // An island rises half a level for each column inward: with radius 20 the shore stands at
        // WATER_Z - 1 and the middle at WATER_Z - 11.
        map.fill_column(x, y, WATER_Z - 1 - static_cast<int>((radius - r) * 0.5), BED_Z);
      }
  }
  color_exposed(map, seed);
  return map;
}

VXL make_pits(std::uint32_t seed) {
  VXL map;
  for (int y = 0; y < MAP_EDGE; ++y)
    for (int x = 0; x < MAP_EDGE; ++x) map.fill_column(x, y, FLAT_GROUND_Z, BED_Z);
  // Square pits of growing depth along y = 128.
  for (int i = 0; i < 6; ++i) {
    // Six pits, 16 by 16 columns and 64 apart, with depths 2, 5, 8, 11, 14 and 17.
    const int x0 = 64 + i * 64;
    const int depth = 2 + i * 3;
    for (int y = 120; y < 136; ++y)
      for (int x = x0; x < x0 + 16; ++x)
        for (int z = FLAT_GROUND_Z; z < FLAT_GROUND_Z + depth; ++z) map.remove_point_nochecks(x, y, z);
  }
  // A mound with a tunnel through it along x, its floor at ground level.
  for (int y = 240; y < 272; ++y)
    for (int x = 192; x < 320; ++x) map.fill_column(x, y, FLAT_GROUND_Z - 12, FLAT_GROUND_Z);
  // The tunnel is 4 columns wide and 4 cells high. The mound starts 12 levels above the ground, so
  // 8 cells remain as its roof.
  for (int y = 254; y < 258; ++y)
    for (int x = 192; x < 320; ++x)
      for (int z = FLAT_GROUND_Z - 4; z < FLAT_GROUND_Z; ++z) map.remove_point_nochecks(x, y, z);
  color_exposed(map, seed);
  return map;
}

VXL make_walls(std::uint32_t seed) {
  VXL map;
  std::vector<bool> stone(static_cast<std::size_t>(MAP_COLUMNS), false);
  for (int y = 0; y < MAP_EDGE; ++y)
    for (int x = 0; x < MAP_EDGE; ++x) map.fill_column(x, y, FLAT_GROUND_Z, BED_Z);
  // Corners are inclusive, and top is a z, so a smaller one makes a taller wall. Marking the
  // column as stone here is what makes color_exposed paint it differently from the ground.
  auto wall = [&](int x0, int y0, int x1, int y1, int top) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        map.fill_column(x, y, top, FLAT_GROUND_Z);
        stone[static_cast<std::size_t>(y * MAP_EDGE + x)] = true;
      }
  };
  wall(256, 128, 256, 383, FLAT_GROUND_Z - 16);  // a long wall across the middle
  wall(128, 300, 200, 301, FLAT_GROUND_Z - 3);   // a low wall to see over
  wall(380, 380, 383, 383, FLAT_GROUND_Z - 30);  // a tall pillar
  // A window through the long wall.
  for (int y = 250; y < 262; ++y)
    for (int z = FLAT_GROUND_Z - 10; z < FLAT_GROUND_Z - 6; ++z) map.remove_point_nochecks(256, y, z);
  // Limiting stone to cells above FLAT_GROUND_Z leaves the ground under the walls in its own
  // colours.
  color_exposed(map, seed, 0, MAP_EDGE, FLAT_GROUND_Z, &stone);
  return map;
}

constexpr std::uint32_t TARGET_WHITE = SHADE | 0xF2F2F2;

// Gives the explicit (exposed) cells of a column between z_top and z_bottom another colour.
void recolor_column(VXL& map, int x, int y, int z_top, int z_bottom, std::uint32_t color) {
  // Depends on color_exposed having run, since cells without a colour are skipped and stay so. A
  // z_top below z_bottom does nothing.
  for (int z = z_top; z <= z_bottom; ++z)
    if (map.has_explicit_color(x, y, z)) map.set_point(x, y, z, color);
}

// One lane of the training course, running from its spawn at the high-x end
// towards x = 0: a jump wall, a crouch roof, five bullseye targets on posts
// and a tower to climb, inside a low rim.
void build_training_lane(VXL& map, int lane) {
  namespace t = training;
  const auto [ox, oy] = t::lane_origin(lane);
  // Takes lane coordinates and adds the lane's origin, so the same shapes serve all lanes.
  auto column = [&](int lx, int ly, int z_top, int z_bottom) { map.fill_column(ox + lx, oy + ly, z_top, z_bottom); };
  for (int lx = 0; lx < t::LANE_WIDTH; ++lx) {
    column(lx, 0, t::GROUND_Z - 6, t::GROUND_Z);
    column(lx, t::LANE_HEIGHT - 1, t::GROUND_Z - 6, t::GROUND_Z);
  }
  for (int ly = 0; ly < t::LANE_HEIGHT; ++ly) {
    column(0, ly, t::GROUND_Z - 6, t::GROUND_Z);
    column(t::LANE_WIDTH - 1, ly, t::GROUND_Z - 6, t::GROUND_Z);
  }
  for (int ly = 1; ly < t::LANE_HEIGHT - 1; ++ly) {
    // The jump wall stands 2 levels above the ground. The roof hangs from GROUND_Z - 7 to GROUND_Z
    // - 3, which leaves two free cells, GROUND_Z - 2 and GROUND_Z - 1, to pass under it.
    column(t::JUMP_WALL_X, ly, t::GROUND_Z - 2, t::GROUND_Z);
    for (int lx = t::CROUCH_ROOF_X0; lx <= t::CROUCH_ROOF_X1; ++lx) column(lx, ly, t::GROUND_Z - 7, t::GROUND_Z - 3);
  }
  for (const t::TargetCenter& target : t::TARGET_CENTERS) {
    // A post is 7 columns wide and stands at target.x - 1, one column behind the plane where
    // paint_training_lane puts the bullseye.
    for (int dy = -3; dy <= 3; ++dy) column(target.x - 1, target.y + dy, target.z - 3, t::GROUND_Z);
  }
  const int reach = t::TOWER_BUILT_RADIUS;
  const int tcx = static_cast<int>(t::TOWER_CENTER_LOCAL[0]);
  const int tcy = static_cast<int>(t::TOWER_CENTER_LOCAL[1]);
  for (int ly = tcy - reach; ly <= tcy + reach; ++ly)
    for (int lx = tcx - reach; lx <= tcx + reach; ++lx) {
      const double dx = lx + 0.5 - t::TOWER_CENTER_LOCAL[0];
      const double dy = ly + 0.5 - t::TOWER_CENTER_LOCAL[1];
      // Measured from cell centres, hence the 0.5 above, so the tower is a disc around a centre
      // that need not be a whole number.
      if (dx * dx + dy * dy <= reach * reach) column(lx, ly, t::TOWER_TOP_Z, t::GROUND_Z);
    }
}

// Colours that color_exposed does not give: stone tower and rim, and the
// bullseyes (red centre and outer ring, white between) in front of their posts.
void paint_training_lane(VXL& map, int lane) {
  namespace t = training;
  const auto [ox, oy] = t::lane_origin(lane);
  for (int ly = 0; ly < t::LANE_HEIGHT; ++ly)
    for (int lx = 0; lx < t::LANE_WIDTH; ++lx) {
      const int top = map.surface_z(ox + lx, oy + ly);
      const bool rim = lx == 0 || ly == 0 || lx == t::LANE_WIDTH - 1 || ly == t::LANE_HEIGHT - 1;
      // The tower is known by its height, not its place: anything else in a lane that reaches
      // TOWER_TOP_Z would turn to stone too. The range ends above GROUND_Z, so the ground keeps
      // its colour.
      if (rim || top <= t::TOWER_TOP_Z) recolor_column(map, ox + lx, oy + ly, top, t::GROUND_Z - 1, STONE_COLOR);
    }
  for (const t::TargetCenter& target : t::TARGET_CENTERS) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dz = -2; dz <= 2; ++dz) {
        // Squared distance from the centre cell picks the ring: (0, 0) gives 0 and the target
        // colour, (1, 1) gives 2 and white, and (2, 0) gives 4 and the target colour again if the
        // disc's radius admits it.
        const int d2 = dy * dy + dz * dz;
        if (d2 > t::TARGET_DISC_RADIUS_SQ) continue;
        const std::uint32_t color = (d2 == 1 || d2 == 2) ? TARGET_WHITE : (SHADE | t::TARGET_RGB);
        map.set_point(ox + target.x, oy + target.y + dy, target.z + dz, color);
      }
  }
}

VXL make_training(std::uint32_t seed) {
  VXL map;
  for (int y = 0; y < MAP_EDGE; ++y)
    for (int x = 0; x < MAP_EDGE; ++x) map.fill_column(x, y, training::GROUND_Z, BED_Z);
  for (int lane = 0; lane < training::LANE_COUNT; ++lane) build_training_lane(map, lane);
  color_exposed(map, seed);
  // Painting comes after color_exposed because recolor_column needs cells that already have a
  // colour, and because the general colouring would paint over the stone and bullseyes.
  for (int lane = 0; lane < training::LANE_COUNT; ++lane) paint_training_lane(map, lane);
  return map;
}

VXL make_battlefield(std::uint32_t seed) {
  const battlefield::Layout layout = battlefield::layout(seed);
  VXL map;
  std::vector<bool> stone(static_cast<std::size_t>(MAP_COLUMNS), false);
  for (int y = 0; y < MAP_EDGE; ++y)
    for (int x = 0; x < MAP_EDGE; ++x) {
      map.fill_column(x, y, battlefield::column_top(layout, x, y), BED_Z);
      const auto& row = layout.rows[static_cast<std::size_t>(y)];
      const bool ridge = x >= row.ridge_x0 && x < row.ridge_x0 + battlefield::RIDGE_WIDTH;
      if (ridge || battlefield::BASE_ONE.contains(x, y) || battlefield::BASE_TWO.contains(x, y))
        stone[static_cast<std::size_t>(y * MAP_EDGE + x)] = true;
    }
  // With MAP_HEIGHT as the limit, the exposed cells of the ridge and both bases are stone all the
  // way down, not just above the fields.
  color_exposed(map, seed, 0, MAP_EDGE, MAP_HEIGHT, &stone);
  return map;
}

}  // namespace

namespace battlefield {

namespace {

// Heights for stretches of 12 to 48 rows along y. Every run of as many
// stretches as there are heights takes each height once, in a seeded order,
// so the whole range appears on every map.
std::vector<int> stretch_heights(std::uint32_t seed, int low, int high) {
  const int count = high - low + 1;
  std::vector<int> heights(static_cast<std::size_t>(MAP_EDGE));
  std::vector<int> order;
  int y = 0;
  for (int stretch = 0; y < MAP_EDGE; ++stretch) {
    // Stretch 0 always shuffles, so order is filled before its first use. Two neighbouring
    // stretches can still share a height where one run ends and the next begins. low must not
    // exceed high, or count would be no valid divisor.
    if (stretch % count == 0) {
      order.clear();
      for (int h = low; h <= high; ++h) order.push_back(h);
      for (int i = count - 1; i > 0; --i)
        std::swap(order[static_cast<std::size_t>(i)],
                  order[hash3(seed, stretch, i) % static_cast<std::uint32_t>(i + 1)]);
    }
    // The salt 101 lies outside the shuffle's values of i for the ranges used here, so lengths and
    // order are drawn independently.
    const int length = 12 + static_cast<int>(hash3(seed, stretch, 101) % 37);
    for (int i = 0; i < length && y < MAP_EDGE; ++i, ++y)
      heights[static_cast<std::size_t>(y)] = order[static_cast<std::size_t>(stretch % count)];
  }
  return heights;
}

// A slow wander along y in -amplitude..amplitude, at most one column per row.
int wander(std::uint32_t seed, int y, int amplitude) {
  // The noise changes by at most 1.5 / 64 per row, so with amplitude 4 the wander moves under 0.19
  // columns a row before rounding and cannot skip a column.
  return static_cast<int>(std::lround(2.0 * amplitude * (value_noise(seed, 0.0, y, 64.0) - 0.5)));
}

void place_pits(std::uint32_t seed, const Rect& field, int wanted, std::vector<Pit>& pits) {
  // Counts pits as overlapping unless at least two free columns or rows lie between them: beside a
  // pit ending at x 220, one may start at 223 but not at 222, unless they are apart along y.
  const auto overlaps = [&](const Rect& a) {
    return std::any_of(pits.begin(), pits.end(), [&](const Pit& p) {
      return a.x0 <= p.area.x1 + 2 && p.area.x0 <= a.x1 + 2 && a.y0 <= p.area.y1 + 2 && p.area.y0 <= a.y1 + 2;
    });
  };
  int placed = 0;
  // The limit on attempts ends the search in a crowded field, so fewer than wanted pits may be
  // placed.
  for (int attempt = 0; attempt < 400 && placed < wanted; ++attempt) {
    // Field starts differ by at least 1 and attempts stay below 1000, so two fields with different
    // x0 never share a draw.
    const auto h = [&](int salt) { return hash3(seed, field.x0 * 1000 + attempt, salt); };
    const int width = 3 + static_cast<int>(h(1) % 4);
    const int length = 3 + static_cast<int>(h(2) % 6);
    Rect area;
    // The divisor is the number of starts that keep the pit inside the field. In 213..236 a pit 6
    // wide has 19 of them, 213 to 231, so it ends at 236 at the latest. The field must be at least
    // as large as the largest pit, 6 by 8.
    area.x0 = field.x0 + static_cast<int>(h(3) % static_cast<std::uint32_t>(field.x1 - field.x0 - width + 2));
    area.y0 =
        field.y0 + static_cast<int>(h(4) % static_cast<std::uint32_t>(field.y1 - field.y0 - length + 2));
    area.x1 = area.x0 + width - 1;
    area.y1 = area.y0 + length - 1;
    if (overlaps(area)) continue;
    pits.push_back({area, PIT_MIN_DEPTH + static_cast<int>(h(5) % (PIT_MAX_DEPTH - PIT_MIN_DEPTH + 1))});
    ++placed;
  }
}

}  // namespace

Layout layout(std::uint32_t seed) {
  Layout out;
  // Each feature gets its own seed, so ridge and banks change height at different rows.
  const std::vector<int> ridge = stretch_heights(seed ^ 0x51D6E0U, RIDGE_MIN_HEIGHT, RIDGE_MAX_HEIGHT);
  const std::vector<int> bank_one = stretch_heights(seed ^ 0xBA4C01U, BANK_MIN_HEIGHT, BANK_MAX_HEIGHT);
  const std::vector<int> bank_two = stretch_heights(seed ^ 0xBA4C02U, BANK_MIN_HEIGHT, BANK_MAX_HEIGHT);
  out.rows.resize(static_cast<std::size_t>(MAP_EDGE));
  for (int y = 0; y < MAP_EDGE; ++y) {
    Row& row = out.rows[static_cast<std::size_t>(y)];
    const auto i = static_cast<std::size_t>(y);
    row.ridge_x0 = 202 + wander(seed + 11, y, 3);
    row.ridge_height = ridge[i];
    // Noise of 0.5 adds 2.5, cut to 2, for a width of 8; without wander the water then runs from
    // 252 to 259.
    const int width = std::clamp(RIVER_MIN_WIDTH + static_cast<int>(value_noise(seed + 13, 0.0, y, 48.0) *
                                                                    (RIVER_MAX_WIDTH - RIVER_MIN_WIDTH + 1)),
                                 RIVER_MIN_WIDTH, RIVER_MAX_WIDTH);
    row.water_x0 = 256 + wander(seed + 12, y, 4) - width / 2;
    row.water_x1 = row.water_x0 + width - 1;
    row.bank_one = bank_one[i];
    row.bank_two = bank_two[i];
  }
  place_pits(seed, PIT_FIELD_ONE, 8, out.pits);
  // Both fields fill one list, so the overlap test also looks at pits of the first field.
  place_pits(seed, PIT_FIELD_TWO, 8, out.pits);
  return out;
}

// The order of the tests decides which feature wins: water, then the valley's slope, then ridge,
// pit and field. y must be a row of the layout, as it is not checked.
int column_top(const Layout& layout, int x, int y) {
  const Row& row = layout.rows[static_cast<std::size_t>(y)];
  if (x >= row.water_x0 && x <= row.water_x1) return BED_Z;
  // The valley climbs one level a column from the bank up to the fields.
  const bool side_one = x < row.water_x0;
  // The bank beside the water stands its full height above BED_Z, and each further column is one
  // level higher. With bank_one 2 and water_x0 250, x 249 gives BED_Z - 2 and x 246 gives BED_Z -
  // 5.
  const int valley = BED_Z - (side_one ? row.bank_one : row.bank_two) -
                     (side_one ? row.water_x0 - 1 - x : x - row.water_x1 - 1);
  // A larger z is lower, so this holds while the slope is still beneath the fields; from GROUND_Z
  // on the slope has ended.
  if (valley > GROUND_Z) return valley;
  if (x >= row.ridge_x0 && x < row.ridge_x0 + RIDGE_WIDTH) return GROUND_Z - row.ridge_height;
  for (const Pit& pit : layout.pits)
    if (pit.area.contains(x, y)) return GROUND_Z + pit.depth;
  return GROUND_Z;
}

}  // namespace battlefield

const std::vector<std::string_view>& map_kind_names() {
  // The order must match MapKind's values, because parsing and naming both convert between an
  // index here and the enum.
  static const std::vector<std::string_view> names = {"flat",  "hills", "water",    "pits",
                                                      "walls", "small", "training", "battlefield"};
  return names;
}

std::optional<MapKind> parse_map_kind(std::string_view name) {
  const auto& names = map_kind_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<MapKind>(i);
  return std::nullopt;
}

std::string_view map_kind_name(MapKind kind) { return map_kind_names()[static_cast<std::size_t>(kind)]; }

VXL generate_map(MapKind kind, const MapGenOptions& options) {
  switch (kind) {
    case MapKind::flat: return make_flat(options.seed);
    case MapKind::hills: return make_hills(options.seed, MAP_EDGE);
    case MapKind::water: return make_water(options.seed);
    case MapKind::pits: return make_pits(options.seed);
    case MapKind::walls: return make_walls(options.seed);
    // An edge of 0 or less becomes 1, and one above MAP_EDGE the whole map.
    case MapKind::small: return make_hills(options.seed, std::clamp(options.edge, 1, MAP_EDGE));
    case MapKind::training: return make_training(options.seed);
    case MapKind::battlefield: return make_battlefield(options.seed);
  }
  return VXL();
}

Bytes generate_map_file(MapKind kind, const MapGenOptions& options) {
  // Must clamp as generate_map does, so that the edge given to generate_vxl is that of the square
  // that was built.
  const int edge = kind == MapKind::small ? std::clamp(options.edge, 1, MAP_EDGE) : MAP_EDGE;
  return generate_map(kind, options).generate_vxl(options.lift, edge);
}

}  // namespace tf::voxel
