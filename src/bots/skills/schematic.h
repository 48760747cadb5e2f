#pragma once

// Authored structures as text layers, and laying one on real terrain.
//
// A schematic is written on axes of its own: u to its right-hand side, f ahead
// toward the threat it faces, h in layers up from the ground. Each character
// of a layer says whether its voxel is built ("#", "+", "=", each a palette
// colour), kept clear ("_") or ignored ("." or blank). `fit` turns one into
// a Placement: the world voxels to add at an anchor column and quarter turn,
// the foundation voxels that level low ground, and the voxels that must stay
// air. z grows downward, so layer h sits at z = ground_z - 1 - h.
//
// Everything here is pure computation over an occupancy function and
// immutable records.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bots/nav/compact_vxl.h"
#include "bots/records/map_records.h"

namespace tf::bots::schematics {

using Cell = VoxelCoordinate;
using Column = std::pair<int, int>;  // (x, y)
using ColumnSet = std::set<Column>;

struct CellHash {
  std::size_t operator()(const Cell& c) const noexcept {
    const auto packed = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.x)) << 40) ^
                        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.y)) << 20) ^
                        static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.z));
    return std::hash<std::uint64_t>{}(packed * 0x9E3779B97F4A7C15ull);
  }
};

class Occupancy;

template <class F>
concept OccupancyFunction =
    !std::same_as<std::remove_cvref_t<F>, Occupancy> && std::is_invocable_r_v<bool, const F&, int, int, int>;

// A borrowed occupancy function: tells whether voxel (x, y, z) is solid. It
// binds to any callable (a lambda, a std::function, a VoxelView) without
// copying it, so the callable must outlive the call that receives it.
class Occupancy {
 public:
  template <OccupancyFunction F>
  Occupancy(const F& solid)  // NOLINT(google-explicit-constructor): callers pass lambdas
      : object_(&solid), call_([](const void* object, int x, int y, int z) {
          return static_cast<bool>((*static_cast<const F*>(object))(x, y, z));
        }) {}

  bool operator()(int x, int y, int z) const { return call_(object_, x, y, z); }
  bool operator()(const Cell& c) const { return call_(object_, c.x, c.y, c.z); }

 private:
  const void* object_;
  bool (*call_)(const void*, int, int, int);
};

// The build band (inclusive): z 0 is the map's top layer, and the water plane
// at 238 is the deepest buildable voxel.
inline constexpr int MIN_BUILD_Z = 1;
inline constexpr int MAX_BUILD_Z = 238;

inline constexpr char CLEAR_CHAR = '_';
inline constexpr std::string_view BUILD_CHARS = "#+=";

struct PaletteColour {
  std::string_view token;
  std::optional<std::uint32_t> rgb;  // none: the builder's own team colour
};

inline constexpr std::string_view TEAM_TOKEN = "team";

inline constexpr std::array<PaletteColour, 9> PALETTE{{
    {"team", std::nullopt},
    {"sand", 0xC8B27A},
    {"concrete", 0x8C8C8C},
    {"wood", 0x8A5A2E},
    {"dark", 0x4A4A4A},
    {"olive", 0x6B7A3A},
    {"brick", 0x9A4A3A},
    {"gold", 0xD4AF37},
    {"stone", 0x77736B},
}};

// The colour of a token; none for "team" and for a text that is no token.
std::optional<std::uint32_t> palette_rgb(std::string_view token);
// The PALETTE entry's own text for a token (stable storage), or none.
std::optional<std::string_view> palette_token(std::string_view token);

// Forward direction (x, y) of each quarter turn; rotations are taken modulo 4.
inline constexpr std::array<Column, 4> FORWARD{{{1, 0}, {0, 1}, {-1, 0}, {0, -1}}};

int reduce_rotation(int rotation);
Column right_of(int rotation);
Column local_to_world(Column anchor, int rotation, int u, int f);

// The quarter turn whose forward direction lies closest to (dx, dy); ties go
// to the lower rotation, and a non-finite or zero direction gives 0.
int rotation_for_facing(double dx, double dy);

struct LocalCell {
  int u = 0;
  int f = 0;
  int h = 0;
  bool operator==(const LocalCell&) const = default;
};

struct SchematicCell {
  int u = 0;
  int f = 0;
  int h = 0;
  std::string_view token;  // a PALETTE token
  bool operator==(const SchematicCell&) const = default;
};

// The authored fields of a schematic; Schematic checks them and derives its cells.
struct SchematicDesign {
  std::string name{};
  std::vector<std::vector<std::string>> layers{};  // lowest layer first, front row first
  Column anchor{0, 0};                             // (column index, row index) in the layer text
  std::map<char, std::string> palette{};
  std::vector<std::string> tags{};
  std::string purpose = "cover";
  std::string description{};
  std::string ground_mode = "fill";
  int max_fill = 2;
  int base_level = 0;
  std::optional<LocalCell> occupant{};
  int max_builders = 3;
  bool operator==(const SchematicDesign&) const = default;
};

class Schematic {
 public:
  // Throws std::invalid_argument "<name>: unknown palette '<token>'",
  // "<name>: unknown legend '<char>'", "<name>: empty schematic" or
  // "<name>: unknown ground mode '<mode>'".
  explicit Schematic(SchematicDesign design);
  // A schematic whose build cells are given directly (no layer text), for
  // wrapping arbitrary voxels; the same checks apply.
  static Schematic from_cells(SchematicDesign design, std::vector<SchematicCell> cells);

  const SchematicDesign& design() const { return design_; }
  const std::string& name() const { return design_.name; }
  const std::vector<std::vector<std::string>>& layers() const { return design_.layers; }
  Column anchor() const { return design_.anchor; }
  const std::map<char, std::string>& palette() const { return design_.palette; }
  const std::vector<std::string>& tags() const { return design_.tags; }
  const std::string& purpose() const { return design_.purpose; }
  const std::string& description() const { return design_.description; }
  const std::string& ground_mode() const { return design_.ground_mode; }
  bool deck() const { return design_.ground_mode == "deck"; }
  int max_fill() const { return design_.max_fill; }
  int base_level() const { return design_.base_level; }
  const std::optional<LocalCell>& occupant() const { return design_.occupant; }
  int max_builders() const { return design_.max_builders; }
  bool has_tag(std::string_view tag) const;

  // Every build voxel, and every keep-clear voxel, in text order.
  const std::vector<SchematicCell>& cells() const { return cells_; }
  const std::vector<LocalCell>& clear() const { return clear_; }

  int block_count() const { return static_cast<int>(cells_.size()); }
  int height() const;
  std::set<Column> footprint() const;  // (u, f)
  int radius() const;

  // The derived cells are not part of the identity.
  bool operator==(const Schematic& other) const { return design_ == other.design_; }

 private:
  Schematic(SchematicDesign design, std::vector<SchematicCell> cells, std::vector<LocalCell> clear);
  void check() const;

  SchematicDesign design_;
  std::vector<SchematicCell> cells_;
  std::vector<LocalCell> clear_;
};

struct ColumnBounds {
  int x0 = 0;
  int x1 = 0;
  int y0 = 0;
  int y1 = 0;
  bool operator==(const ColumnBounds&) const = default;
};

// A schematic laid on terrain.
struct Placement {
  Schematic schematic;
  Cell anchor;  // (x, y, ground_z)
  int rotation = 0;
  std::map<Cell, std::string_view> cells;  // every voxel to add, foundation included; tokens are PALETTE's
  std::set<Cell> foundation;
  std::set<Cell> clear;
  ColumnSet columns;
  std::optional<Vector3> occupant;

  const std::string& name() const { return schematic.name(); }
  Column forward() const { return FORWARD[static_cast<std::size_t>(reduce_rotation(rotation))]; }
  int ground_z() const { return anchor.z; }
  int cost() const { return static_cast<int>(cells.size()); }
  // (min x - margin, max x + margin, min y - margin, max y + margin) over columns.
  ColumnBounds bounds(int margin = 0) const;
};

// Why a fit fails; callers only try the next candidate.
inline constexpr std::string_view FIT_OUT_OF_MAP = "out_of_map";
inline constexpr std::string_view FIT_UNEVEN_GROUND = "uneven_ground";
inline constexpr std::string_view FIT_OUT_OF_BUILD_BAND = "out_of_build_band";
inline constexpr std::string_view FIT_CLEARANCE_BLOCKED = "clearance_blocked";
inline constexpr std::string_view FIT_OBSTRUCTED = "obstructed";
inline constexpr std::string_view FIT_ALREADY_BUILT = "already_built";
inline constexpr std::string_view FIT_CLEARANCE_CONFLICT = "clearance_conflict";

struct FitResult {
  std::optional<Placement> placement;
  std::string_view reason;  // empty with a placement
};

// Lays `schematic` at column `anchor_xy` on the ground level `ground_z` (the
// topmost solid voxel under the anchor) turned by `rotation` quarter turns.
FitResult fit(const Schematic& schematic, Occupancy solid, Column anchor_xy, int ground_z, int rotation,
              int allow_obstruction = 0);

// Wraps arbitrary world voxels (each with a token, or all "team") as a deck
// placement at rotation 0 with no terrain test. Throws std::invalid_argument
// "empty structure" for no voxels.
Placement structure_placement(const std::string& name, const std::map<Cell, std::string>& cells,
                              std::optional<Cell> anchor = std::nullopt,
                              const std::string& purpose = "traversal",
                              std::vector<std::string> tags = {"custom"});
Placement structure_placement(const std::string& name, const std::vector<Cell>& cells,
                              std::optional<Cell> anchor = std::nullopt,
                              const std::string& purpose = "traversal",
                              std::vector<std::string> tags = {"custom"});

}  // namespace tf::bots::schematics
