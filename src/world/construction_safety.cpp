/*
 * Checks a proposed build footprint against players, protected places and other builders' claims,
 * and stores a claim when it passes. rejection_reason and reserve_construction both reduce the
 * cells with normalise, pack them into a key set and hand both forms to reason_for, which returns
 * the first refusal it meets. Only reserve_construction goes on to store a reservation. The
 * reservation table is the state these calls share, and no timer cleans it: lapsed entries go when
 * the next footprint is checked.
 */
#include "world/construction_safety.h"

#include <algorithm>
#include <cmath>

#include "base/clock.h"
#include "bots/runtime/bot_director.h"
#include "core/server.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf {
namespace {

constexpr int CONSTRUCTION_MIN_Z = 1;
// z grows downwards, so this limit keeps builds off the bed at z 239.
constexpr int CONSTRUCTION_MAX_Z = 238;
constexpr double CONSTRUCTION_BODY_HALF_WIDTH = 0.45;
constexpr double CONSTRUCTION_BASE_RADIUS_SQUARED = 25.0;
constexpr double CONSTRUCTION_INTEL_RADIUS_SQUARED = 4.0;
constexpr int CONSTRUCTION_EXIT_MARGIN = 2;

// x takes bits 0 to 8, y bits 9 to 17 and z the rest: (3, 2, 1) gives 3 + 1024 + 262144 = 263171.
// Keys are unique only for x and y in 0..511, so callers check bounds before packing.
std::uint32_t construction_key(int x, int y, int z) {
  return static_cast<std::uint32_t>(x) | (static_cast<std::uint32_t>(y) << 9) |
         (static_cast<std::uint32_t>(z) << 18);
}

// Floors instead of truncating, so -0.5 lands in cell -1 and not in cell 0. The 1e9 limit keeps
// the result small enough for the later casts to int.
bool construction_body_cell(double value, long long& out) {
  if (!std::isfinite(value) || std::fabs(value) > 1e9) return false;
  out = static_cast<long long>(std::floor(value));
  return true;
}

// Measures from the cell's centre and ignores height. With a point at (10, 10) and 25 as the
// squared radius, cell (14, 10) is near (20.25 + 0.25) and cell (15, 10) is not (30.25 + 0.25).
bool construction_near_point(int x, int y, const std::optional<std::array<double, 3>>& point,
                             double radius_squared) {
  if (!point) return false;
  const double px = (*point)[0];
  const double py = (*point)[1];
  if (!std::isfinite(px) || !std::isfinite(py)) return false;
  const double dx = x + 0.5 - px;
  const double dy = y + 0.5 - py;
  return dx * dx + dy * dy <= radius_squared;
}

}  // namespace

ConstructionSafetyService::ConstructionSafetyService(TumbleforgeServer& server, std::function<double()> clock)
    : server_(server), clock_(std::move(clock)) {}

double ConstructionSafetyService::now() const {
  return clock_ ? clock_() : server_.clock.monotonic();
}

std::optional<std::vector<voxel::Cell>> ConstructionSafetyService::normalise(
    std::span<const voxel::Cell> cells) {
  std::vector<voxel::Cell> distinct;
  CellSet seen;
  for (const voxel::Cell& c : cells) {
    if (c.x < 0 || c.x >= voxel::MAP_EDGE || c.y < 0 || c.y >= voxel::MAP_EDGE || c.z < CONSTRUCTION_MIN_Z ||
        c.z > CONSTRUCTION_MAX_Z) {
      return std::nullopt;
    }
    // Duplicates are dropped before the size test, so repeated cells do not use up the limit;
    // exactly MAX_CELLS_PER_RESERVATION distinct cells still pass.
    if (!seen.insert(construction_key(c.x, c.y, c.z)).second) continue;
    if (seen.size() > MAX_CELLS_PER_RESERVATION) return std::nullopt;
    distinct.push_back(c);
  }
  if (distinct.empty()) return std::nullopt;
  return distinct;
}

void ConstructionSafetyService::drop_lapsed() {
  const double at = now();
  // Tokens are gathered first because erasing from the map inside the loop would invalidate its
  // iterators.
  std::vector<int> lapsed;
  for (const auto& [token, reservation] : _reservations) {
    if (reservation.expires_at <= at) lapsed.push_back(token);
  }
  for (int token : lapsed) _reservations.erase(token);
}

void ConstructionSafetyService::release(std::optional<int> token) {
  if (token) _reservations.erase(*token);
}

// A body covers every column its 0.9-wide square touches, three cells tall from the cell of its z.
// At x 10.5 it spans 10.05 to 10.95, column 10 alone; at x 10.2 it spans 9.75 to 10.65, columns 9
// and 10.
bool ConstructionSafetyService::body_overlaps(const CellSet& keys) const {
  for (const auto& [id, player] : server_.players) {
    if (!player || !player->alive || !player->spawned) continue;
    long long x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0;
    if (!construction_body_cell(player->x - CONSTRUCTION_BODY_HALF_WIDTH, x0) ||
        !construction_body_cell(player->x + CONSTRUCTION_BODY_HALF_WIDTH, x1) ||
        !construction_body_cell(player->y - CONSTRUCTION_BODY_HALF_WIDTH, y0) ||
        !construction_body_cell(player->y + CONSTRUCTION_BODY_HALF_WIDTH, y1) ||
        !construction_body_cell(player->z, z0)) {
      return true;  // a body we cannot place overlaps everything
    }
    for (long long x = x0; x <= x1; ++x) {
      for (long long y = y0; y <= y1; ++y) {
        for (long long z = z0; z <= z0 + 2; ++z) {
          // Packing a coordinate outside the map could produce the key of some other cell.
          if (!voxel::in_map(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z))) continue;
          if (keys.contains(construction_key(static_cast<int>(x), static_cast<int>(y), static_cast<int>(z))))
            return true;
        }
      }
    }
  }
  return false;
}

bool ConstructionSafetyService::_overlaps_living_player(std::span<const voxel::Cell> cells) const {
  CellSet keys;
  for (const voxel::Cell& c : cells) {
    if (voxel::in_map(c.x, c.y, c.z)) keys.insert(construction_key(c.x, c.y, c.z));
  }
  return !keys.empty() && body_overlaps(keys);
}

// Takes no z: a protected column is closed to building over its whole height.
bool ConstructionSafetyService::column_protected(int x, int y) const {
  const auto* objectives = dynamic_cast<const ConstructionObjectiveSource*>(server_.mode.get());
  if (objectives != nullptr) {
    for (const auto& [team, bounds] : objectives->base_bounds()) {
      if (bounds.size() < 4) continue;
      if (bounds[0] <= x && x <= bounds[1] && bounds[2] <= y && y <= bounds[3]) return true;
    }
  }
  if (const WorldManager* world = server_.world_manager.get()) {
    const MapMetadata& meta = world->map_metadata;
    for (const auto* zones : {&meta.spawn_zones, &meta.base_zones}) {
      for (const auto& [team, list] : *zones) {
        for (const MapZone& zone : list) {
          const auto b = zone.xy_bounds();
          // Map zones are widened by one cell on each side, unlike the mode's own base bounds
          // above.
          if (b[0] - 1 <= x && x <= b[1] + 1 && b[2] - 1 <= y && y <= b[3] + 1) return true;
        }
      }
    }
  }
  if (objectives != nullptr) {
    for (const auto& [team, point] : objectives->base_positions()) {
      if (construction_near_point(x, y, point, CONSTRUCTION_BASE_RADIUS_SQUARED)) return true;
    }
    for (const auto& [team, point] : objectives->intel_positions()) {
      if (construction_near_point(x, y, point, CONSTRUCTION_INTEL_RADIUS_SQUARED)) return true;
    }
  }
  return false;
}

// Tests whether a living teammate in or near the footprint would have all four sides closed once
// it is built. Without a world to ask, it answers yes and so refuses the build.
bool ConstructionSafetyService::closes_sole_exit(int team, const std::vector<voxel::Cell>& cells,
                                                 const CellSet& keys) const {
  const WorldManager* world = server_.world_manager.get();
  if (world == nullptr) return true;
  int min_x = cells.front().x, max_x = min_x, min_y = cells.front().y, max_y = min_y;
  for (const voxel::Cell& c : cells) {
    min_x = std::min(min_x, c.x);
    max_x = std::max(max_x, c.x);
    min_y = std::min(min_y, c.y);
    max_y = std::max(max_y, c.y);
  }
  min_x -= CONSTRUCTION_EXIT_MARGIN;
  max_x += CONSTRUCTION_EXIT_MARGIN;
  min_y -= CONSTRUCTION_EXIT_MARGIN;
  max_y += CONSTRUCTION_EXIT_MARGIN;
  // Footprint cells count as solid already, on top of what the map holds.
  auto blocked = [&](int x, int y, int z) {
    if (voxel::in_map(x, y, z) && keys.contains(construction_key(x, y, z))) return true;
    return world->get_solid(x, y, z);
  };
  static constexpr std::array<std::array<int, 2>, 4> SIDES = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
  for (const auto& [id, player] : server_.players) {
    if (!player || player->team != team || !player->alive || !player->spawned) continue;
    long long px = 0, py = 0, pz = 0;
    if (!construction_body_cell(player->x, px) || !construction_body_cell(player->y, py) ||
        !construction_body_cell(player->z, pz)) {
      // reason_for has already refused the build through body_overlaps when a living player cannot
      // be placed.
      continue;
    }
    if (px < min_x || px > max_x || py < min_y || py > max_y) continue;
    const int x = static_cast<int>(px);
    const int y = static_cast<int>(py);
    // Clamped so the cast to int cannot overflow; a z far outside the map still ends up outside
    // it.
    const int z = static_cast<int>(std::clamp<long long>(pz, -2, voxel::MAP_HEIGHT + 1));
    int closed = 0;
    for (const auto& side : SIDES) {
      // One blocked cell of the two at this height closes a side. Diagonals are not tried.
      if (blocked(x + side[0], y + side[1], z) || blocked(x + side[0], y + side[1], z + 1)) ++closed;
    }
    if (closed == static_cast<int>(SIDES.size())) return true;
  }
  return false;
}

// `cells` and `keys` must describe the same footprint. Lapsed claims go first so that they cannot
// cause a refusal, and an owner's own claims never block that owner.
std::string ConstructionSafetyService::reason_for(int owner_id, int team,
                                                  const std::vector<voxel::Cell>& cells,
                                                  const CellSet& keys) {
  drop_lapsed();
  if (body_overlaps(keys)) return REASON_BODY;
  for (const voxel::Cell& c : cells) {
    if (column_protected(c.x, c.y)) return REASON_ZONE;
  }
  for (const auto& [token, reservation] : _reservations) {
    if (reservation.owner_id == owner_id) continue;
    // Walks the smaller set and looks up in the larger: a 4-cell claim against 2048 cells takes at
    // most 4 lookups.
    const CellSet& smaller = reservation.cells.size() < keys.size() ? reservation.cells : keys;
    const CellSet& larger = &smaller == &keys ? reservation.cells : keys;
    for (std::uint32_t key : smaller) {
      if (larger.contains(key)) return REASON_RESERVED;
    }
  }
  if (server_.bots) {
    for (const bots::VoxelCoordinate& cell : server_.bots->friendly_path_cells(team, owner_id)) {
      if (voxel::in_map(cell.x, cell.y, cell.z) && keys.contains(construction_key(cell.x, cell.y, cell.z)))
        return REASON_RESERVED;
    }
  }
  if (closes_sole_exit(team, cells, keys)) return REASON_EXIT;
  return "";
}

std::string ConstructionSafetyService::rejection_reason(int owner_id, int team,
                                                        std::span<const voxel::Cell> cells) {
  const auto normalised = normalise(cells);
  if (!normalised) return REASON_FOOTPRINT;
  CellSet keys;
  for (const voxel::Cell& c : *normalised) keys.insert(construction_key(c.x, c.y, c.z));
  return reason_for(owner_id, team, *normalised, keys);
}

std::pair<std::optional<int>, std::string> ConstructionSafetyService::reserve_construction(
    int owner_id, int team, std::span<const voxel::Cell> cells, double ttl) {
  const auto normalised = normalise(cells);
  if (!normalised) return {std::nullopt, REASON_FOOTPRINT};
  CellSet keys;
  for (const voxel::Cell& c : *normalised) keys.insert(construction_key(c.x, c.y, c.z));
  std::string reason = reason_for(owner_id, team, *normalised, keys);
  if (!reason.empty()) return {std::nullopt, std::move(reason)};
  // Time has passed during the checks, so claims that lapsed meanwhile are not counted against the
  // capacity.
  drop_lapsed();
  if (_reservations.size() >= MAX_RESERVATIONS) return {std::nullopt, REASON_CAPACITY};
  // A zero or negative ttl becomes the 0.05 minimum, while NaN or infinity falls back to the 1.5
  // default.
  const double lifetime = std::isfinite(ttl) ? std::max(MIN_CONSTRUCTION_TTL, ttl) : DEFAULT_CONSTRUCTION_TTL;
  const int token = _next_token++;
  _reservations.emplace(token, ConstructionReservation{token, owner_id, std::move(keys), now() + lifetime});
  return {token, ""};
}

}  // namespace tf
