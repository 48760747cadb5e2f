#pragma once

// What one melee swing does to terrain, per digging tool. Combat validates and
// applies digs from this table and the bot worker plans digging from the same
// records, so the swings a bot plans for a cell are the swings the server needs.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "terrain/block_damage_footprint.h"

namespace tf {

enum class DigPattern { single, column, cube, machete };

inline constexpr DigPattern DIG_SINGLE = DigPattern::single;
inline constexpr DigPattern DIG_COLUMN = DigPattern::column;
inline constexpr DigPattern DIG_CUBE = DigPattern::cube;
inline constexpr DigPattern DIG_MACHETE = DigPattern::machete;

// "single", "column", "cube" or "machete_vertical_pair".
std::string_view dig_pattern_name(DigPattern pattern);
// The pattern of a text value; nothing for any other text.
std::optional<DigPattern> dig_pattern_from_name(std::string_view name);

inline constexpr double MAP_BLOCK_HEALTH = 5.0;    // an authored map voxel
inline constexpr double BUILT_BLOCK_HEALTH = 9.0;  // a player-built or construct cell

struct DigProfile {
  int tool_id = 0;
  int damage_type = 0;
  double block_damage = 0.0;
  DigPattern pattern = DIG_SINGLE;
  double fire_interval = 0.0;
  bool secondary = false;

  // The cube footprint's random extra when the swing is a cube, else 0.
  double random_extra() const;
  // Swings needed to break a cell of this health, planning with the mean
  // random share; 0 for a profile that does no block damage.
  int swings_for_health(double health) const;
  int swings_per_block() const { return swings_for_health(MAP_BLOCK_HEALTH); }
};

// What combat needs of a tool's swing.
struct MeleeDigProfile {
  int damage_type = 0;
  double block_damage = 0.0;
  DigPattern pattern = DIG_SINGLE;
};

// Stands in for a melee tool without a row: the spade's swing.
inline constexpr MeleeDigProfile DEFAULT_MELEE_PROFILE{2, 5.0, DIG_COLUMN};

// Every primary row, in table order.
std::span<const DigProfile> primary_dig_profiles();
// The primary row of a tool, or nothing.
std::optional<DigProfile> primary_dig_profile(int tool_id);
// The (damage type, block damage, pattern) of a tool's row, or nothing.
std::optional<MeleeDigProfile> melee_dig_profile(int tool_id);

// The cells of one swing centred on a cell, in the client's order; an
// unknown pattern text gives the centre alone.
std::vector<Cell> melee_dig_positions(const Cell& block_pos, DigPattern pattern);
std::vector<Cell> melee_dig_positions(const Cell& block_pos, std::string_view pattern);

// The profile a bot digs with using an owned tool; nothing for a tool that
// does not dig.
std::optional<DigProfile> navigation_dig_profile(int tool_id);

// The best digger among the given tools, or nothing when none digs.
std::optional<DigProfile> best_navigation_dig_profile(std::span<const int> tool_ids);

}  // namespace tf
