/*
 * Joins each digging tool with its damage type, swing shape, block damage and fire interval, and
 * answers what a swing hits and how many swings a block takes. The joined table is built once from
 * the static rows and the weapon catalogue, and lookups hand out copies of its rows. Navigation
 * queries start from the same rows, replace one tool's primary action with its secondary, and rank
 * the candidates by digging speed. Random extra damage comes from the footprint table, so planning
 * follows the same parameters as the damage itself.
 */
#include "terrain/dig_profiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

#include "gamedata/enums.h"
#include "gamedata/weapons.h"

namespace tf {

namespace {

constexpr double UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT = 7.5;
// Absorbs floating-point error in the division, so a quotient a hair above a whole number does not
// cost an extra swing.
constexpr double SWING_TOLERANCE = 0.000000001;
// Fits in an int, which keeps the final conversion in swings_for_health() defined for huge or
// infinite quotients.
constexpr double MAX_SWINGS = 1e9;

struct DigRow {
  int tool_id;
  int damage_type;
  DigPattern pattern;
};

// The classic spade swings with the ordinary spade's damage type (a column).
constexpr std::array<DigRow, 12> DIG_ROWS{{
    {SPADE_TOOL, SPADE_DAMAGE, DIG_COLUMN},
    {CLASSIC_SPADE_TOOL, SPADE_DAMAGE, DIG_COLUMN},
    {SUPERSPADE_TOOL, SUPERSPADE_DAMAGE, DIG_CUBE},
    {ZOMBIEHAND_TOOL, ZOMBIE_DAMAGE, DIG_CUBE},
    {PICKAXE_TOOL, PICKAXE_DAMAGE, DIG_SINGLE},
    {KNIFE_TOOL, KNIFE_DAMAGE, DIG_SINGLE},
    {CROWBAR_TOOL, CROWBAR_DAMAGE, DIG_SINGLE},
    {MACHETE_TOOL, MACHETE_DAMAGE, DIG_MACHETE},
    {RIOTSTICK_TOOL, RIOTSTICK_DAMAGE, DIG_SINGLE},
    {RIOTSHIELD_TOOL, RIOTSHIELD_DAMAGE, DIG_COLUMN},
    {UGC_PICKAXE_TOOL, UGC_PICKAXE_DAMAGE, DIG_SINGLE},
    {UGC_SUPERSPADE_TOOL, UGC_SUPERSPADE_DAMAGE, DIG_SINGLE},
}};

// Block damage and fire interval come from the weapon catalogue's rows, the
// ones the fire gate admits swings with, so digging and the gate never
// disagree; the separately named dig constants are not used.
const std::vector<DigProfile>& profiles() {
  // A tool missing from the weapon catalogue keeps its row with zero damage and interval;
  // swings_for_health() then gives 0 and navigation passes it over. The table lives until the
  // program ends, so spans onto it stay valid.
  static const std::vector<DigProfile> table = [] {
    std::vector<DigProfile> built;
    built.reserve(DIG_ROWS.size());
    for (const DigRow& row : DIG_ROWS) {
      const WeaponProfile* weapon = find_weapon_profile(row.tool_id);
      DigProfile p;
      p.tool_id = row.tool_id;
      p.damage_type = row.damage_type;
      p.pattern = row.pattern;
      p.block_damage = weapon != nullptr ? weapon->block_damage : 0.0;
      p.fire_interval = weapon != nullptr ? weapon->fire_interval : 0.0;
      built.push_back(p);
    }
    return built;
  }();
  return table;
}

}  // namespace

std::string_view dig_pattern_name(DigPattern pattern) {
  switch (pattern) {
    case DigPattern::single:
      return "single";
    case DigPattern::column:
      return "column";
    case DigPattern::cube:
      return "cube";
    case DigPattern::machete:
      return "machete_vertical_pair";
  }
  return "single";
}

// Compares against dig_pattern_name(), so the two directions cannot drift apart. A new pattern
// must also be added to this list to be found.
std::optional<DigPattern> dig_pattern_from_name(std::string_view name) {
  for (DigPattern p : {DIG_SINGLE, DIG_COLUMN, DIG_CUBE, DIG_MACHETE}) {
    if (dig_pattern_name(p) == name) return p;
  }
  return std::nullopt;
}

double DigProfile::random_extra() const {
  if (pattern != DIG_CUBE) return 0.0;
  auto entry = footprint_kind(damage_type);
  if (!entry || entry->kind != FootprintKind::cube) return 0.0;
  return std::max(0.0, entry->parameter);
}

// A cube swing counts as its block damage plus half the random extra: 5 with extra 5 plans 7.5 a
// swing, so health 9 takes ceil(1.2) = 2. This is an average, and low draws can need more. The
// negated test also sends NaN damage to 0, while zero or negative health still costs one swing.
int DigProfile::swings_for_health(double health) const {
  if (!(block_damage > 0.0)) return 0;
  const double per_swing = block_damage + 0.5 * random_extra();
  double swings = std::ceil(health / per_swing - SWING_TOLERANCE);
  if (std::isnan(swings) || swings < 1.0) return 1;
  return static_cast<int>(std::min(swings, MAX_SWINGS));
}

std::span<const DigProfile> primary_dig_profiles() {
  return profiles();
}

// The first matching row wins and comes back as a copy, which lets navigation_dig_profile() change
// it without touching the shared table.
std::optional<DigProfile> primary_dig_profile(int tool_id) {
  for (const DigProfile& row : profiles()) {
    if (row.tool_id == tool_id) return row;
  }
  return std::nullopt;
}

std::optional<MeleeDigProfile> melee_dig_profile(int tool_id) {
  auto row = primary_dig_profile(tool_id);
  if (!row) return std::nullopt;
  return MeleeDigProfile{row->damage_type, row->block_damage, row->pattern};
}

std::vector<Cell> melee_dig_positions(const Cell& block_pos, DigPattern pattern) {
  const auto [x, y, z] = block_pos;
  switch (pattern) {
    case DigPattern::cube: {
      std::vector<Cell> cells;
      cells.reserve(27);
      // The same x, y, z nesting as the cube case in footprint(), so both list the cells in the
      // same order.
      for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dz = -1; dz <= 1; ++dz) cells.push_back({x + dx, y + dy, z + dz});
        }
      }
      return cells;
    }
    case DigPattern::column:
      return {{x, y, z - 1}, {x, y, z}, {x, y, z + 1}};
    case DigPattern::machete:
      return {{x, y, z}, {x, y, z + 1}};
    case DigPattern::single:
      break;
  }
  return {block_pos};
}

std::vector<Cell> melee_dig_positions(const Cell& block_pos, std::string_view pattern) {
  return melee_dig_positions(block_pos, dig_pattern_from_name(pattern).value_or(DIG_SINGLE));
}

std::optional<DigProfile> navigation_dig_profile(int tool_id) {
  auto row = primary_dig_profile(tool_id);
  // This tests the primary row, before the secondary action's values replace it below.
  if (!row || !(row->block_damage > 0.0)) return std::nullopt;
  if (tool_id == UGC_SUPERSPADE_TOOL) {
    // Bots dig with this tool's secondary action, which clears the cube.
    row->damage_type = UGC_SUPERSPADE_SECONDARY_DAMAGE;
    row->block_damage = UGC_SUPERSPADE_SECONDARY_DAMAGE_AMOUNT;
    row->pattern = DIG_CUBE;
    row->secondary = true;
  }
  return row;
}

// Scores compare field by field: yield per second of work, then cube shape, then block damage,
// then the lower tool id through its negated value. A column tool breaking a block in one 0.5 s
// swing scores 2 / 0.5 = 4, a single-cell tool at the same pace 2. The result therefore does not
// depend on the order of the ids.
std::optional<DigProfile> best_navigation_dig_profile(std::span<const int> tool_ids) {
  std::optional<DigProfile> best;
  std::tuple<double, int, double, int> best_score{};
  for (int tool_id : tool_ids) {
    auto profile = navigation_dig_profile(tool_id);
    if (!profile) continue;
    const double vertical_yield = profile->pattern == DIG_SINGLE ? 1.0 : 2.0;
    // The floor keeps a zero fire interval from dividing by zero below, and caps the rate at 2 /
    // 0.05 = 40.
    const double work = std::max(0.05, profile->fire_interval * profile->swings_per_block());
    const int area_bonus = profile->pattern == DIG_CUBE ? 1 : 0;
    std::tuple<double, int, double, int> score{vertical_yield / work, area_bonus, profile->block_damage,
                                               -profile->tool_id};
    if (!best || score > best_score) {
      best = profile;
      best_score = score;
    }
  }
  return best;
}

}  // namespace tf
