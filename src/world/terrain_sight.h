#pragma once

// What the server itself can see: voxel line of sight between two points,
// whether a cell shows from any of a set of eyes, and the eyes a player's
// action may have been taken from (all of them positions the server
// simulated, none claimed by the client). Building, painting and digging
// check client claims against these.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "voxel/vxl.h"

namespace tf {

class WorldManager;
class Player;
class TumbleforgeServer;

namespace terrain_sight {

using Point = std::array<double, 3>;
using CellKeys = std::unordered_set<std::uint32_t>;

inline constexpr double LOS_SHRINK = 0.3;
inline constexpr std::array<long long, 3> HISTORY_LOOKBACK = {6, 12, 24};

std::uint32_t cell_key(int x, int y, int z);

// True when the segment crosses only air; cells in `ignore` count as air and
// so does everything outside the map. Non-finite endpoints are never clear.
bool segment_clear(const WorldManager& world, const Point& start, const Point& end,
                   double shrink_start = LOS_SHRINK, double shrink_end = LOS_SHRINK,
                   const CellKeys* ignore = nullptr);

// The centre, the six inset face points and the eight inset corners.
std::vector<Point> cell_sample_points(const voxel::Cell& cell, double inset = 0.1);

// Whether any sample point of the cell shows from any eye, the cell itself
// and the cells of `ignore` counting as air.
bool cell_visible(const WorldManager& world, std::span<const Point> eyes, const voxel::Cell& cell,
                  const CellKeys* ignore = nullptr);

struct ReferenceEyes {
  std::optional<Point> at_label;
  std::vector<Point> candidates;
};

// The eye simulated right after the labelled input frame, the current eye
// and the eyes 6, 12 and 24 frames before the last applied frame.
ReferenceEyes reference_eyes(const Player& player, std::optional<long long> label);

// Distance from the player's current eye to the cell's centre; infinite when
// the eye is not finite.
double eye_distance(const Player& player, const voxel::Cell& cell);
inline bool cell_within_reach(const Player& player, const voxel::Cell& cell, double reach) {
  return eye_distance(player, cell) <= reach;
}
// True without eyes to check; false for a non-finite point or an empty list;
// else whether an eye lies within `reach` of the point.
bool within_eye_reach(const std::optional<std::vector<Point>>& eyes, const Point& point, double reach);

// The hard sight gate: bots pass; a human passes when the cell shows from a
// candidate eye of the label, else `kind` is reported as an enforced
// rejection with the cell and the gate fails.
bool cell_in_sight(TumbleforgeServer& server, Player& player, const voxel::Cell& cell,
                   std::optional<long long> label, std::string_view kind);

// An enforced rejection of a client claim.
void reject(TumbleforgeServer& server, Player& player, std::string_view kind, const voxel::Cell& cell);

}  // namespace terrain_sight
}  // namespace tf
