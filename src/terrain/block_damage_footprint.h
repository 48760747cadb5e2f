#pragma once

// The client's expansion of one Damage packet (type, position, amount, seed)
// into the cells it damages, reproduced exactly: same cells, same order, same
// per-cell amounts. The server applies these amounts to its own map, so one
// broadcast packet makes every client and the server agree on what breaks.
// Pure functions; each footprint that needs randomness seeds its own generator.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/conversions.h"
#include "voxel/vxl.h"

namespace tf {

// A voxel cell; z grows downward.
using Cell = voxel::Cell;

enum class FootprintKind { single, column, machete, cube, radius, none };

// "single", "column", "machete", "cube", "radius" or "none".
std::string_view footprint_kind_name(FootprintKind kind);

// For cube the parameter is the random extra E, for radius the radius R; the
// other kinds carry 0.
struct FootprintEntry {
  FootprintKind kind = FootprintKind::none;
  double parameter = 0.0;
};

struct FootprintCell {
  Cell cell;
  double damage = 0.0;
};

inline constexpr int MAX_DAMAGEABLE_Z = 238;
inline constexpr int RADIUS_BLOCK_DAMAGE_RANDOM_EXTRA = 2;
inline constexpr int FOOTPRINT_DAMAGE_TYPE_COUNT = 44;
// The Damage packet carries at most 127 quarters; the amount applied on the
// server is held to the same ceiling so both sides expand the same footprint.
inline constexpr int WIRE_DAMAGE_MAX_QUARTERS = protocol::DAMAGE_PACKET_MAX_QUARTERS;
inline constexpr double WIRE_DAMAGE_MAX = WIRE_DAMAGE_MAX_QUARTERS / 4.0;

// The (kind, parameter) of a damage type id, or nothing for an unknown id.
std::optional<FootprintEntry> footprint_kind(int damage_type);

// True when the server can predict the client footprint of this damage type.
bool is_native(int damage_type);

// The amount a client decodes from the packet's damage byte: rounded to the
// nearest quarter and held to 0..WIRE_DAMAGE_MAX (NaN counts as 0).
double wire_damage(double amount);

// Rounds up to the quarter.
double ceil4(double value);

// The centre cell of a packet position: floor(v + 0.5) on each axis.
// Coordinates far outside the map (or NaN) saturate to values outside it.
Cell center_cell(double x, double y, double z);

// Every cell of the footprint in the client's order, air and off-map cells
// included; empty for an id without an entry, of kind "none", or for a
// position that is not finite. `amount` must already be the wire amount.
std::vector<FootprintCell> footprint(int damage_type, double x, double y, double z, double amount,
                                     int seed = 0);

// The pairs that lie in the damageable volume and carry damage above 0, in order.
std::vector<FootprintCell> iter_damageable(std::span<const FootprintCell> pairs);

// True for a cell inside 0 <= x, y < 512 and 0 <= z <= MAX_DAMAGEABLE_Z.
bool is_damageable_cell(const Cell& cell);

// The client's rounding to a whole number, halves away from zero.
double retail_round(double value);

// The client's darkening of one colour channel by a hit.
int dim(int component, double damage);

// `dim` on each channel of a packed 0xRRGGBB colour, keeping 8 bits per channel.
std::uint32_t dim_rgb(std::uint32_t rgb, double damage);

}  // namespace tf
