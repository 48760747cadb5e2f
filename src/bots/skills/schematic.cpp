/*
 * Turns authored text layers into checked local cells, then lays those cells on terrain or refuses
 * with a reason. Constructing a Schematic parses the text, swaps colour names for views into
 * PALETTE and throws on bad input, so fit can rely on well-formed cells. fit groups the cells by
 * column, surveys those columns, then collects foundation, build and keep-clear voxels through
 * local_to_world, stopping at the first rule that fails. structure_placement works the other way:
 * it derives local cells from world voxels and builds the placement without looking at terrain.
 */
#include "bots/skills/schematic.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace tf::bots::schematics {

namespace {

[[noreturn]] void refuse(const std::string& name, std::string_view phrase) {
  throw std::invalid_argument(name + ": " + std::string(phrase));
}

[[noreturn]] void refuse(const std::string& name, std::string_view phrase, std::string_view value) {
  throw std::invalid_argument(name + ": " + std::string(phrase) + " '" + std::string(value) + "'");
}

// Returns PALETTE's own text rather than the argument, so the stored token stays valid after the
// caller's string is gone.
std::string_view checked_token(const std::string& name, std::string_view token) {
  const std::optional<std::string_view> known = palette_token(token);
  if (!known) refuse(name, "unknown palette", token);
  return *known;
}

bool is_build_char(char c) {
  return BUILD_CHARS.find(c) != std::string_view::npos;
}

// Build and keep-clear cells grouped by local column, columns in order of
// first appearance and cells in their own order.
template <class Entry>
std::vector<std::pair<Column, std::vector<Entry>>> group_by_column(const std::vector<Entry>& cells) {
  std::vector<std::pair<Column, std::vector<Entry>>> groups;
  std::map<Column, std::size_t> index;
  for (const Entry& cell : cells) {
    const Column key{cell.u, cell.f};
    // groups.size() is the slot a new column would take; for a column already seen, try_emplace
    // keeps the old slot and the cell joins that group.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back(key, std::vector<Entry>{});
    groups[it->second].second.push_back(cell);
  }
  return groups;
}

// The outermost ring of map columns is excluded, so valid coordinates run from 1 to MAP_SIZE - 2.
bool inside_used_map(Column c) {
  return c.first >= 1 && c.first <= MAP_SIZE - 2 && c.second >= 1 && c.second <= MAP_SIZE - 2;
}

bool in_build_band(int z) {
  return z >= MIN_BUILD_Z && z <= MAX_BUILD_Z;
}

// The result holds only a view of the reason, so pass text with static storage such as the FIT_
// constants.
FitResult refused(std::string_view reason) {
  return FitResult{std::nullopt, reason};
}

}  // namespace

std::optional<std::string_view> palette_token(std::string_view token) {
  for (const PaletteColour& colour : PALETTE) {
    if (colour.token == token) return colour.token;
  }
  return std::nullopt;
}

// No value can mean either the team colour or an unknown token; palette_token tells the two apart.
std::optional<std::uint32_t> palette_rgb(std::string_view token) {
  for (const PaletteColour& colour : PALETTE) {
    if (colour.token == token) return colour.rgb;
  }
  return std::nullopt;
}

// C++ remainders keep the sign of the dividend, so 4 is added before the second modulo: -1 gives
// -1, then 3.
int reduce_rotation(int rotation) {
  return ((rotation % 4) + 4) % 4;
}

Column right_of(int rotation) {
  const Column forward = FORWARD[static_cast<std::size_t>(reduce_rotation(rotation))];
  return {-forward.second, forward.first};
}

// With anchor (10, 20) and rotation 1, forward is (0, 1) and right is (-1, 0), so u = 2, f = 3
// lands on (8, 23).
Column local_to_world(Column anchor, int rotation, int u, int f) {
  const Column forward = FORWARD[static_cast<std::size_t>(reduce_rotation(rotation))];
  const Column right = right_of(rotation);
  return {anchor.first + u * right.first + f * forward.first,
          anchor.second + u * right.second + f * forward.second};
}

int rotation_for_facing(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) + std::fabs(dy) < 1e-9) return 0;
  int best = 0;
  double best_dot = -std::numeric_limits<double>::infinity();
  for (int r = 0; r < 4; ++r) {
    const double dot =
        FORWARD[static_cast<std::size_t>(r)].first * dx + FORWARD[static_cast<std::size_t>(r)].second * dy;
    // The strict comparison keeps the earlier rotation on a tie: (3, 3) scores 3 for rotations 0
    // and 1 and yields 0.
    if (dot > best_dot) {
      best = r;
      best_dot = dot;
    }
  }
  return best;
}

Schematic::Schematic(SchematicDesign design) : design_(std::move(design)) {
  const int anchor_col = design_.anchor.first;
  const int anchor_row = design_.anchor.second;
  for (std::size_t li = 0; li < design_.layers.size(); ++li) {
    const auto& rows = design_.layers[li];
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
      for (std::size_t ci = 0; ci < rows[ri].size(); ++ci) {
        const char c = rows[ri][ci];
        const int u = static_cast<int>(ci) - anchor_col;
        // Rows are written front first, so f falls as the row index grows. With anchor (2, 2), the
        // character at row 0, column 0 gets u = -2, f = 2.
        const int f = anchor_row - static_cast<int>(ri);
        const int h = static_cast<int>(li) + design_.base_level;
        if (is_build_char(c)) {
          const auto entry = design_.palette.find(c);
          // A build character without a palette entry falls back to the team colour instead of
          // being refused.
          const std::string_view token =
              entry == design_.palette.end() ? TEAM_TOKEN : checked_token(design_.name, entry->second);
          cells_.push_back({u, f, h, token});
        } else if (c == CLEAR_CHAR) {
          clear_.push_back({u, f, h});
        } else if (c != '.' && c != ' ') {
          refuse(design_.name, "unknown legend", std::string_view(&c, 1));
        }
      }
    }
  }
  check();
}

Schematic::Schematic(SchematicDesign design, std::vector<SchematicCell> cells, std::vector<LocalCell> clear)
    : design_(std::move(design)), cells_(std::move(cells)), clear_(std::move(clear)) {
  // Incoming tokens may view strings owned by the caller; replacing them with PALETTE views ends
  // that dependency and rejects unknown colours.
  for (SchematicCell& cell : cells_) cell.token = checked_token(design_.name, cell.token);
  check();
}

Schematic Schematic::from_cells(SchematicDesign design, std::vector<SchematicCell> cells) {
  return Schematic(std::move(design), std::move(cells), {});
}

// Both constructors end here. Refusing a schematic without build cells, even if it has keep-clear
// ones, is what lets height() read the first cell. The mode must be checked because deck() would
// treat a misspelt one as fill.
void Schematic::check() const {
  if (cells_.empty()) refuse(design_.name, "empty schematic");
  if (design_.ground_mode != "fill" && design_.ground_mode != "deck") {
    refuse(design_.name, "unknown ground mode", design_.ground_mode);
  }
}

bool Schematic::has_tag(std::string_view tag) const {
  return std::find(design_.tags.begin(), design_.tags.end(), tag) != design_.tags.end();
}

// Counts layers from h = 0 up to the highest build cell, ignoring keep-clear cells; a bridge whose
// deck lies at h = -1 therefore has height 0.
int Schematic::height() const {
  int top = cells_.front().h;
  for (const SchematicCell& cell : cells_) top = std::max(top, cell.h);
  return top + 1;
}

std::set<Column> Schematic::footprint() const {
  std::set<Column> columns;
  for (const SchematicCell& cell : cells_) columns.insert({cell.u, cell.f});
  for (const LocalCell& cell : clear_) columns.insert({cell.u, cell.f});
  return columns;
}

// The largest |u| or |f| measured from the anchor, keep-clear columns included. Quarter turns only
// swap or negate the axes, so the value holds for any rotation.
int Schematic::radius() const {
  int radius = 0;
  for (const Column& c : footprint()) radius = std::max({radius, std::abs(c.first), std::abs(c.second)});
  return radius;
}

ColumnBounds Placement::bounds(int margin) const {
  // Without columns the result is all zeros and the margin is not applied.
  if (columns.empty()) return {};
  ColumnBounds b{columns.begin()->first, columns.begin()->first, columns.begin()->second,
                 columns.begin()->second};
  for (const Column& c : columns) {
    b.x0 = std::min(b.x0, c.first);
    b.x1 = std::max(b.x1, c.first);
    b.y0 = std::min(b.y0, c.second);
    b.y1 = std::max(b.y1, c.second);
  }
  return {b.x0 - margin, b.x1 + margin, b.y0 - margin, b.y1 + margin};
}

FitResult fit(const Schematic& schematic, Occupancy solid, Column anchor_xy, int ground_z, int rotation,
              int allow_obstruction) {
  rotation = reduce_rotation(rotation);
  const bool deck = schematic.deck();
  const auto build_columns = group_by_column(schematic.cells());
  const auto clear_columns = group_by_column(schematic.clear());

  // The placement holds its own copy of the schematic, so it does not depend on the caller's
  // object staying alive.
  Placement placement{schematic, {anchor_xy.first, anchor_xy.second, ground_z}, rotation, {}, {}, {}, {}, {}};
  std::map<Column, int> terrain_top;  // by local column, fill mode only
  // Checks one column and records it in placement.columns, plus its ground level in fill mode. An
  // empty view means the column passed.
  auto survey = [&](Column local) -> std::string_view {
    const Column world = local_to_world(anchor_xy, rotation, local.first, local.second);
    if (!inside_used_map(world)) return FIT_OUT_OF_MAP;
    placement.columns.insert(world);
    if (deck) return {};
    std::optional<int> top;
    // z grows downward, so the first solid voxel found is the surface. With ground_z 60 and
    // max_fill 2, surfaces from 59 to 62 pass: one voxel of rise or two of dip.
    for (int z = ground_z - 3; z <= ground_z + 3 && !top; ++z) {
      if (solid(world.first, world.second, z)) top = z;
    }
    if (!top || *top < ground_z - 1 || *top > ground_z + schematic.max_fill()) return FIT_UNEVEN_GROUND;
    terrain_top[local] = *top;
    return {};
  };
  std::vector<Column> locals;
  for (const auto& group : build_columns) locals.push_back(group.first);
  for (const auto& group : clear_columns) {
    if (std::find(locals.begin(), locals.end(), group.first) == locals.end()) locals.push_back(group.first);
  }
  // All columns are surveyed before any voxel is placed, which guarantees that terrain_top.at()
  // below finds its entry in fill mode.
  for (const Column& local : locals) {
    if (const std::string_view reason = survey(local); !reason.empty()) return refused(reason);
  }

  int obstructions = 0;
  for (const auto& [local, entries] : build_columns) {
    const Column world = local_to_world(anchor_xy, rotation, local.first, local.second);
    if (!deck) {
      const int top = terrain_top.at(local);
      const auto lowest =
          std::min_element(entries.begin(), entries.end(),
                           [](const SchematicCell& a, const SchematicCell& b) { return a.h < b.h; });
      // Only columns that touch the ground layer get a foundation, so overhangs stay open below.
      // With ground_z 60 and the surface at 62, voxels 60 and 61 are filled in the colour of the h
      // = 0 cell.
      if (top > ground_z && lowest->h == 0) {
        const auto base =
            std::find_if(entries.begin(), entries.end(), [](const SchematicCell& c) { return c.h == 0; });
        for (int z = ground_z; z < top; ++z) {
          // Level ground never lies outside the band in practice; a foundation
          // there could not be built, so the fit fails like a cell would.
          if (!in_build_band(z)) return refused(FIT_OUT_OF_BUILD_BAND);
          const Cell cell{world.first, world.second, z};
          placement.cells[cell] = base->token;
          placement.foundation.insert(cell);
        }
      }
    }
    for (const SchematicCell& entry : entries) {
      const Cell cell{world.first, world.second, ground_z - 1 - entry.h};
      // The band is tested before solidity, so a cell outside it fails the fit even where terrain
      // already fills that voxel.
      if (!in_build_band(cell.z)) return refused(FIT_OUT_OF_BUILD_BAND);
      if (solid(cell)) {
        // An already solid voxel needs no block. In fill mode at h = 0 it is accepted as risen
        // ground; higher up, or anywhere in a deck, it uses up the obstruction allowance.
        if (entry.h >= 1 || deck) ++obstructions;
        continue;
      }
      placement.cells[cell] = entry.token;
    }
  }

  for (const auto& [local, entries] : clear_columns) {
    const Column world = local_to_world(anchor_xy, rotation, local.first, local.second);
    for (const LocalCell& entry : entries) {
      const Cell cell{world.first, world.second, ground_z - 1 - entry.h};
      // Solid terrain in a keep-clear voxel refuses the fit at once; allow_obstruction does not
      // apply here.
      if (solid(cell)) return refused(FIT_CLEARANCE_BLOCKED);
      placement.clear.insert(cell);
    }
  }

  if (obstructions > allow_obstruction) return refused(FIT_OBSTRUCTED);
  // Reached when terrain already fills each wanted voxel and the obstruction count stayed within
  // the allowance.
  if (placement.cells.empty()) return refused(FIT_ALREADY_BUILT);
  // Foundation voxels are in placement.cells too, so they are also held against the keep-clear
  // set.
  for (const Cell& cell : placement.clear) {
    if (placement.cells.contains(cell)) return refused(FIT_CLEARANCE_CONFLICT);
  }
  if (const auto& occupant = schematic.occupant()) {
    // The turn is applied to the whole column first and the half-voxel offset added afterwards,
    // which keeps the occupant centred at any rotation.
    const Column world = local_to_world(anchor_xy, rotation, occupant->u, occupant->f);
    placement.occupant = Vector3{world.first + 0.5, world.second + 0.5, ground_z - occupant->h - 2.25};
  }
  return FitResult{std::move(placement), {}};
}

Placement structure_placement(const std::string& name, const std::map<Cell, std::string>& cells,
                              std::optional<Cell> anchor, const std::string& purpose,
                              std::vector<std::string> tags) {
  if (cells.empty()) throw std::invalid_argument("empty structure");
  if (!anchor) {
    // The lowest voxel (largest z), ties to the smallest (x, y, z).
    const Cell* lowest = nullptr;
    for (const auto& [cell, token] : cells) {
      if (lowest == nullptr || cell.z > lowest->z) lowest = &cell;
    }
    // One below the lowest voxel, so that voxel gets h = 0: z 50 gives anchor z 51, and 51 - 1 -
    // 50 = 0.
    anchor = Cell{lowest->x, lowest->y, lowest->z + 1};
  }
  // Local axes of rotation 0: f runs along +x and u along +y, so fitting the
  // wrapped schematic at this anchor unturned gives back the same voxels.
  std::vector<SchematicCell> local;
  local.reserve(cells.size());
  for (const auto& [cell, token] : cells) {
    local.push_back({cell.y - anchor->y, cell.x - anchor->x, anchor->z - 1 - cell.z, token});
  }
  SchematicDesign design;
  design.name = name;
  design.anchor = {0, 0};
  design.palette = {{'#', std::string(TEAM_TOKEN)}};
  design.tags = std::move(tags);
  design.purpose = purpose;
  // Deck mode skips the ground survey and foundations if this schematic is later passed to fit.
  design.ground_mode = "deck";
  Schematic schematic = Schematic::from_cells(std::move(design), std::move(local));

  Placement placement{std::move(schematic), *anchor, 0, {}, {}, {}, {}, {}};
  // Reads the schematic's cells rather than the input map, because their tokens are PALETTE views
  // and stay valid after the map is destroyed.
  for (const SchematicCell& entry : placement.schematic.cells()) {
    const Column world = local_to_world({anchor->x, anchor->y}, 0, entry.u, entry.f);
    placement.cells[Cell{world.first, world.second, anchor->z - 1 - entry.h}] = entry.token;
    placement.columns.insert(world);
  }
  return placement;
}

Placement structure_placement(const std::string& name, const std::vector<Cell>& cells,
                              std::optional<Cell> anchor, const std::string& purpose,
                              std::vector<std::string> tags) {
  std::map<Cell, std::string> tokens;
  // Repeated voxels collapse into one map entry. An empty list reaches the overload above and
  // throws there.
  for (const Cell& cell : cells) tokens.emplace(cell, std::string(TEAM_TOKEN));
  return structure_placement(name, tokens, anchor, purpose, std::move(tags));
}

}  // namespace tf::bots::schematics
