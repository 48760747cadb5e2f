/*
 * Turns one hit, described by a damage type, position, amount and seed, into an ordered list of
 * cells with the damage each takes. A table gives every type id a shape and a parameter;
 * footprint() looks the shape up, finds the centre cell and emits the cells around it. Cube and
 * radius shapes draw one random number per cell from a generator made for that call, so cell order
 * is part of the result. iter_damageable() can then filter that list, after all draws are done.
 * The colour helpers at the end work separately and darken channels by a damage amount. The only
 * shared state is the radius offset table, built on first use and constant afterwards.
 */
#include "terrain/block_damage_footprint.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/mt19937.h"

namespace tf {

namespace {

using K = FootprintKind;

// The row position is the damage type id, so rows must not be reordered. A row left out at the end
// would still compile and read as kind none with parameter 0.
constexpr std::array<FootprintEntry, FOOTPRINT_DAMAGE_TYPE_COUNT> FOOTPRINTS{{
    {K::single, 0},   // 0 pickaxe
    {K::single, 0},   // 1 knife
    {K::column, 0},   // 2 spade
    {K::cube, 5.0},   // 3 super spade
    {K::single, 0},   // 4 classic spade
    {K::column, 0},   // 5 classic spade secondary
    {K::single, 0},   // 6 weapon
    {K::radius, 4},   // 7 grenade
    {K::radius, 4},   // 8 rocket
    {K::radius, 6},   // 9 rocket 2
    {K::radius, 3},   // 10 drill
    {K::radius, 3},   // 11 drill destroyed
    {K::radius, 3},   // 12 rocket turret
    {K::radius, 3},   // 13 corpse
    {K::radius, 3},   // 14 grave
    {K::radius, 3},   // 15 landmine
    {K::radius, 8},   // 16 dynamite
    {K::cube, 8.0},   // 17 zombie
    {K::radius, 6},   // 18 airstrike
    {K::radius, 7},   // 19 bomb
    {K::none, 0},     // 20 snowball
    {K::radius, 3},   // 21 rocket turret rocket
    {K::radius, 2},   // 22 classic grenade
    {K::radius, 2},   // 23 anti-personnel grenade
    {K::radius, 4},   // 24 molotov
    {K::single, 0},   // 25 block fire
    {K::single, 0},   // 26 crowbar
    {K::none, 0},     // 27 mounted gun
    {K::single, 0},   // 28 map-creator pickaxe
    {K::single, 0},   // 29 map-creator super spade
    {K::radius, 4},   // 30 map-creator rocket 2
    {K::cube, 0.0},   // 31 map-creator super spade secondary
    {K::none, 0},     // 32 map-creator snowball
    {K::radius, 3},   // 33 map-creator drill
    {K::single, 0},   // 34 riot stick
    {K::machete, 0},  // 35 machete
    {K::column, 0},   // 36 riot shield
    {K::radius, 4},   // 37 grenade launcher
    {K::radius, 3},   // 38 some damage
    {K::radius, 5},   // 39 sticky grenade
    {K::radius, 3},   // 40 mine launcher
    {K::radius, 8},   // 41 C4
    {K::single, 0},   // 42 block sucker
    {K::single, 0},   // 43 unknown
}};

constexpr int MAX_CACHED_RADIUS = 16;

// Offsets reach at most 16 in either direction and d2 stays below 16 * 16 = 256, so the narrow
// types hold them. Raising MAX_CACHED_RADIUS means checking these widths again.
struct RadiusOffset {
  std::int8_t dx;
  std::int8_t dy;
  std::int8_t dz;
  std::int16_t d2;
};

using RadiusTable = std::array<std::vector<RadiusOffset>, MAX_CACHED_RADIUS + 1>;

// Keeps the offsets strictly inside the sphere. For r = 2 the limit is d2 < 4, so (1,1,1) with d2
// = 3 stays and (2,0,0) with d2 = 4 goes, leaving 27 cells. The z, x, y loop nesting fixes which
// random draw each cell gets in footprint(), so it must not change.
std::vector<RadiusOffset> build_radius(int r) {
  std::vector<RadiusOffset> offsets;
  for (int dz = -r; dz <= r; ++dz) {
    for (int dx = -r; dx <= r; ++dx) {
      for (int dy = -r; dy <= r; ++dy) {
        int d2 = dx * dx + dy * dy + dz * dz;
        if (d2 < r * r) {
          offsets.push_back({static_cast<std::int8_t>(dx), static_cast<std::int8_t>(dy),
                             static_cast<std::int8_t>(dz), static_cast<std::int16_t>(d2)});
        }
      }
    }
  }
  return offsets;
}

// The kept offsets of every radius the table uses, computed once.
const RadiusTable& radius_table() {
  static const RadiusTable table = [] {
    RadiusTable built;
    for (const FootprintEntry& entry : FOOTPRINTS) {
      if (entry.kind != K::radius) continue;
      int r = static_cast<int>(entry.parameter);
      // Types sharing a radius share one list, and the empty() test skips the rebuild. footprint()
      // indexes this table by the radius directly, so a radius row must stay within
      // 1..MAX_CACHED_RADIUS.
      if (r >= 1 && r <= MAX_CACHED_RADIUS && built[r].empty()) built[r] = build_radius(r);
    }
    return built;
  }();
  return table;
}

// Only the low byte of the seed counts: 256 gives the same sequence as 0, and -1 the same as 255.
Mt19937 client_generator(int seed) {
  return Mt19937(static_cast<std::int64_t>(seed & 255));
}

// Converting a double outside the int range is undefined, so the value is clamped first. Stopping
// at 2^30 rather than the int limit leaves room to add neighbour offsets to the result without
// overflow.
int saturated_floor(double value) {
  constexpr double LIMIT = 1 << 30;
  if (std::isnan(value)) return -(1 << 30);
  double f = std::floor(value);
  if (f > LIMIT) return 1 << 30;
  if (f < -LIMIT) return -(1 << 30);
  return static_cast<int>(f);
}

}  // namespace

std::string_view footprint_kind_name(FootprintKind kind) {
  switch (kind) {
    case K::single:
      return "single";
    case K::column:
      return "column";
    case K::machete:
      return "machete";
    case K::cube:
      return "cube";
    case K::radius:
      return "radius";
    case K::none:
      return "none";
  }
  return "none";
}

std::optional<FootprintEntry> footprint_kind(int damage_type) {
  if (damage_type < 0 || damage_type >= FOOTPRINT_DAMAGE_TYPE_COUNT) return std::nullopt;
  return FOOTPRINTS[static_cast<std::size_t>(damage_type)];
}

bool is_native(int damage_type) {
  auto entry = footprint_kind(damage_type);
  return entry.has_value() && entry->kind != K::none;
}

// Adding 0.5 before the floor rounds halves up: 1.125 is 4.5 quarters and becomes 5, or 1.25,
// while 1.1 is 4.4 quarters and becomes 1.0. Infinite amounts end at the nearer bound.
double wire_damage(double amount) {
  if (std::isnan(amount)) return 0.0;
  double quarters = std::floor(amount * 4.0 + 0.5);
  if (quarters < 0.0) quarters = 0.0;
  if (quarters > WIRE_DAMAGE_MAX_QUARTERS) quarters = WIRE_DAMAGE_MAX_QUARTERS;
  return quarters / 4.0;
}

// For example 5.01 is 20.04 quarters, which becomes 21, or 5.25.
double ceil4(double value) {
  return std::ceil(value * 4.0) / 4.0;
}

Cell center_cell(double x, double y, double z) {
  return {saturated_floor(x + 0.5), saturated_floor(y + 0.5), saturated_floor(z + 0.5)};
}

std::vector<FootprintCell> footprint(int damage_type, double x, double y, double z, double amount, int seed) {
  std::vector<FootprintCell> out;
  auto entry = footprint_kind(damage_type);
  if (!entry || entry->kind == K::none) return out;
  // center_cell() would saturate such a position to some far cell, so it has to be refused before
  // that call.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return out;
  const Cell c = center_cell(x, y, z);
  switch (entry->kind) {
    case K::single:
      out.push_back({c, amount});
      break;
    case K::column:
      // Since z grows downward, z - 1 is the cell above the centre and the list runs from top to
      // bottom.
      out.push_back({{c.x, c.y, c.z - 1}, amount});
      out.push_back({c, amount});
      out.push_back({{c.x, c.y, c.z + 1}, amount});
      break;
    case K::machete:
      out.push_back({c, amount});
      out.push_back({{c.x, c.y, c.z + 1}, amount});
      break;
    case K::cube: {
      // Each of the 27 cells takes its own draw, with x outermost and z innermost. With amount 5
      // and extra 5, a draw of 0.5 gives 7.5. An extra of 0 leaves every cell at the amount
      // rounded up to a quarter.
      const double extra = entry->parameter;
      Mt19937 rng = client_generator(seed);
      out.reserve(27);
      for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dz = -1; dz <= 1; ++dz) {
            out.push_back({{c.x + dx, c.y + dy, c.z + dz}, ceil4(amount + extra * rng.random())});
          }
        }
      }
      break;
    }
    case K::radius: {
      const int r = static_cast<int>(entry->parameter);
      const double r2 = static_cast<double>(r * r);
      const auto& offsets = radius_table()[static_cast<std::size_t>(r)];
      Mt19937 rng = client_generator(seed);
      out.reserve(offsets.size());
      for (const RadiusOffset& o : offsets) {
        // Damage falls linearly with the squared distance, then gains a random part. With amount
        // 8, radius 4 and d2 = 4 the share is 8 * (1 - 4/16) = 6; a draw of 0.3 adds 0.6, and 6.6
        // rounds up to 6.75.
        double share = amount * (1.0 - o.d2 / r2) + RADIUS_BLOCK_DAMAGE_RANDOM_EXTRA * rng.random();
        out.push_back({{c.x + o.dx, c.y + o.dy, c.z + o.dz}, ceil4(share)});
      }
      break;
    }
    case K::none:
      break;
  }
  return out;
}

bool is_damageable_cell(const Cell& cell) {
  return voxel::in_map(cell.x, cell.y, cell.z) && cell.z <= MAX_DAMAGEABLE_Z;
}

std::vector<FootprintCell> iter_damageable(std::span<const FootprintCell> pairs) {
  std::vector<FootprintCell> kept;
  kept.reserve(pairs.size());
  for (const FootprintCell& pair : pairs) {
    // The comparison is also false for NaN, so such a pair is dropped.
    if (pair.damage > 0.0 && is_damageable_cell(pair.cell)) kept.push_back(pair);
  }
  return kept;
}

// Rounding the magnitude and restoring the sign keeps it symmetric: 2.5 gives 3 and -2.5 gives -3,
// where a plain floor(v + 0.5) would give -2.
double retail_round(double value) {
  double magnitude = std::floor(std::fabs(value) + 0.5);
  return std::signbit(value) ? -magnitude : magnitude;
}

// Takes away component * damage / 8, so a channel of 200 hit for 2 loses 50 and becomes 150, and a
// hit of 8 or more leaves 0. Negative damage brightens the channel instead.
int dim(int component, double damage) {
  // Beyond +-2^20 every channel is already black (or saturated); the bound
  // keeps the products below inside 64 bits.
  constexpr double LIMIT = 1 << 20;
  double rounded = retail_round(std::isnan(damage) ? 0.0 : damage);
  if (rounded > LIMIT) rounded = LIMIT;
  if (rounded < -LIMIT) rounded = -LIMIT;
  std::int64_t n = static_cast<std::int64_t>(rounded);
  std::int64_t product = static_cast<std::int64_t>(component) * n;
  // Arithmetic shift: floor division by 8, negative products included.
  std::int64_t darkened = product >= 0 ? product / 8 : -((-product + 7) / 8);
  std::int64_t result = component - darkened;
  if (result < 0) return 0;
  if (result > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(result);
}

// Bits above the lowest 24 of the input are dropped from the result.
std::uint32_t dim_rgb(std::uint32_t rgb, double damage) {
  auto channel = [&](int shift) {
    int c = static_cast<int>((rgb >> shift) & 0xFFU);
    return (static_cast<std::uint32_t>(dim(c, damage)) & 0xFFU) << shift;
  };
  return channel(16) | channel(8) | channel(0);
}

}  // namespace tf
