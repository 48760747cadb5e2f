#pragma once

// The terrain skill model: standing-node geometry, dig estimates for a
// body's own tool, and the one move validator that prices a pillar, stair,
// walk, swim or bridge step. The climb search and the fixed-shape planners
// build their plans from these moves; nothing here changes the world.
//
// z grows downward: a standing node (x, y, s) stands on the solid cell at z s
// and its body fills (x, y, s-1), (x, y, s-2), (x, y, s-3).

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "bots/nav/route_plan.h"
#include "bots/nav/simple_navigation.h"
#include "bots/records/perception_records.h"
#include "bots/skills/skill_world.h"
#include "terrain/dig_profiles.h"

namespace tf::bots {

// WATER_SUPPORT_Z (239, a swimmer's support) comes with the collision world.
inline constexpr int MAX_EDIT_Z = Z_ABOVE_WATERPLANE;  // deepest cell that may be dug or built
inline constexpr double SUPPORT_OFFSET = 2.25;
inline constexpr int BODY_CELLS = 3;

inline constexpr double WALK_COST = 0.27;
inline constexpr double SWIM_COST = 0.36;
inline constexpr double STEP_UP_COST = 0.45;
inline constexpr double STEP_DOWN_COST = 0.32;
inline constexpr double PILLAR_COST = 0.85;
inline constexpr double BUILD_COST = 0.25;
inline constexpr double AIM_COST = 0.12;
inline constexpr double BLOCK_PENALTY_WITH_DIGGER = 1.2;
inline constexpr double BLOCK_PENALTY = 0.15;
inline constexpr double HEURISTIC_WEIGHT = 2.2;
inline constexpr int MAX_DIG_AIMS = 16;

enum class StepKind : std::uint8_t { WALK, SWIM, STAIR, PILLAR, BRIDGE };

// "walk", "swim", "stair", "pillar" or "bridge".
std::string_view step_kind_name(StepKind kind);

// A set of step kinds; the empty set stands for every kind.
struct StepKindSet {
  std::uint8_t bits = 0;

  StepKindSet() = default;
  StepKindSet(std::initializer_list<StepKind> kinds) {
    for (StepKind k : kinds) bits |= bit(k);
  }
  bool allows(StepKind k) const { return bits == 0 || (bits & bit(k)) != 0; }

 private:
  static std::uint8_t bit(StepKind k) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(k)); }
};

using CellSet = std::set<VoxelCoordinate>;

// One physical move from one standing node to another.
struct ClimbStep {
  StepKind kind = StepKind::WALK;
  NavNode source;
  NavNode destination;
  std::vector<VoxelCoordinate> dig_cells;    // must be air before the move, in order
  std::vector<VoxelCoordinate> build_cells;  // must be solid before the move; at most one
  bool operator==(const ClimbStep&) const = default;
};

struct AscentPlan {
  std::vector<ClimbStep> steps;
  double cost = 0.0;  // seconds plus block surcharges, rounded to 3 decimals
  int blocks = 0;
  int swings = 0;  // dig aims the plan needs
  int expansions = 0;
  double seconds = 0.0;  // the cost without block surcharges, rounded to 3 decimals

  std::optional<NavNode> destination() const;
  // Levels gained (positive when the body ends higher); 0 for an empty plan.
  int rise() const;
};

// The digging and building means of a body at one moment.
struct ClimbAbilities {
  std::optional<DigProfile> dig;
  int blocks = 0;  // never negative; 0 whenever the body cannot build
  bool can_build = false;

  ClimbAbilities() = default;
  ClimbAbilities(std::optional<DigProfile> profile, int carried, bool builds)
      : dig(std::move(profile)), blocks(builds ? std::max(0, carried) : 0), can_build(builds) {}

  static ClimbAbilities from_observer(const PlayerSnapshot& observer);
  // A digger that breaks an undamaged map block in one swing.
  bool instant_dig() const { return dig && dig->swings_per_block() <= 1; }
  double block_penalty() const { return instant_dig() ? BLOCK_PENALTY_WITH_DIGGER : BLOCK_PENALTY; }
  // A profile that does block damage.
  bool digs() const { return dig && dig->block_damage > 0.0; }
};

// Geometry. node_of gives nothing for a non-finite or huge coordinate.
std::optional<NavNode> node_of(const Vector3& position);
// As node_of, but a body above open water, with nothing under its feet down
// to the sea bed, stands on the sea bed: a swimmer rests sunk into the bed
// and bobs up to two blocks above it, where no cell holds it.
std::optional<NavNode> resting_node_of(const WorldReader& world, const Vector3& position);
inline Vector3 node_position(const NavNode& node) {
  return node.position();
}
inline Vector3 cell_center(const VoxelCoordinate& c) {
  return {c.x + 0.5, c.y + 0.5, c.z + 0.5};
}
std::array<VoxelCoordinate, BODY_CELLS> body_cells(const NavNode& node);
inline bool in_map(int x, int y) {
  return static_cast<unsigned>(x) < MAP_SIZE && static_cast<unsigned>(y) < MAP_SIZE;
}
bool standable(const WorldReader& world, const NavNode& node);
inline bool diggable(const VoxelCoordinate& c) {
  return in_map(c.x, c.y) && c.z >= 1 && c.z <= MAX_EDIT_Z;
}
inline bool buildable(const VoxelCoordinate& c) {
  return diggable(c);
}
// A new block must touch a solid face; neighbours in `ignore` (to be dug out
// first) do not count, neighbours in `pending` (solid by then) do.
bool face_supported(const WorldReader& world, const VoxelCoordinate& cell,
                    std::span<const VoxelCoordinate> pending = {},
                    std::span<const VoxelCoordinate> ignore = {});

// Whether one swing aimed at `aim` with this pattern damages `cell`; the same
// cells as melee_dig_positions, without building the list.
bool dig_footprint_contains(const VoxelCoordinate& aim, const VoxelCoordinate& cell, DigPattern pattern);

// The health a dig of this cell must beat.
double dig_health(const WorldReader& world, const VoxelCoordinate& cell);

// Swings that turn every cell of `required` into air without the footprint
// touching a protected cell: 0 when nothing is solid, nothing when impossible.
std::optional<int> estimate_swings(const WorldReader& world, std::span<const VoxelCoordinate> required,
                                   std::span<const VoxelCoordinate> protected_cells,
                                   const std::optional<DigProfile>& profile);
// The greedy aims whose footprints clear `required`: empty when all of it is
// air, nothing when impossible or when more than 16 aims would be needed.
std::optional<std::vector<VoxelCoordinate>> dig_aims(const WorldReader& world,
                                                     std::span<const VoxelCoordinate> required,
                                                     std::span<const VoxelCoordinate> protected_cells,
                                                     const std::optional<DigProfile>& profile);

// One validated move, kept compact for the search: at most four dig cells
// and one build cell.
struct ClimbMove {
  StepKind kind = StepKind::WALK;
  NavNode source;
  NavNode destination;
  std::array<VoxelCoordinate, 4> dig{};
  std::uint8_t dig_count = 0;
  bool builds = false;
  VoxelCoordinate build;
  double cost = 0.0;
  int spent = 0;  // blocks placed
  int dug = 0;    // solid cells dug

  ClimbStep step() const;
};

// Validates and prices one move of `kind` (PILLAR with offset 0, 0; STAIR or
// WALK with a cardinal offset; a walk may come back as a swim or a bridge)
// with `wallet` blocks at hand; nothing when the move is impossible.
std::optional<ClimbMove> validate_move(const WorldReader& world, const ClimbAbilities& abilities,
                                       const NavNode& node, StepKind kind, int dx, int dy, int wallet,
                                       const CellSet& avoid);

// The per-level price of the search heuristic: a typical price, not a bound.
double typical_level_cost(const ClimbAbilities& abilities);

// Rounded half to even at 3 decimals.
double round_cost(double value);

}  // namespace tf::bots
