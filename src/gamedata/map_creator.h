#pragma once

// The map creator's item vocabulary (item ids, their names in project files,
// zone extents and zone teams) and the objectives a map needs before it can
// be published for a mode.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

inline constexpr int UGC_ITEM_HEALTH_DROP_POINT = 0;
inline constexpr int UGC_ITEM_AMMO_DROP_POINT = 1;
inline constexpr int UGC_ITEM_BLOCK_DROP_POINT = 2;
inline constexpr int UGC_ITEM_OCC_BOMB_POINT = 3;
inline constexpr int UGC_ITEM_GREEN_SPAWN_ZONE_SMALL = 4;
inline constexpr int UGC_ITEM_GREEN_SPAWN_ZONE_MEDIUM = 5;
inline constexpr int UGC_ITEM_GREEN_SPAWN_ZONE_LARGE = 6;
inline constexpr int UGC_ITEM_BLUE_SPAWN_ZONE_SMALL = 7;
inline constexpr int UGC_ITEM_BLUE_SPAWN_ZONE_MEDIUM = 8;
inline constexpr int UGC_ITEM_BLUE_SPAWN_ZONE_LARGE = 9;
inline constexpr int UGC_ITEM_GREEN_BASE_ZONE_SMALL = 10;
inline constexpr int UGC_ITEM_GREEN_BASE_ZONE_MEDIUM = 11;
inline constexpr int UGC_ITEM_GREEN_BASE_ZONE_LARGE = 12;
inline constexpr int UGC_ITEM_BLUE_BASE_ZONE_SMALL = 13;
inline constexpr int UGC_ITEM_BLUE_BASE_ZONE_MEDIUM = 14;
inline constexpr int UGC_ITEM_BLUE_BASE_ZONE_LARGE = 15;
inline constexpr int UGC_ITEM_NEUTRAL_BASE_ZONE_SMALL = 16;
inline constexpr int UGC_ITEM_NEUTRAL_BASE_ZONE_MEDIUM = 17;
inline constexpr int UGC_ITEM_NEUTRAL_BASE_ZONE_LARGE = 18;
inline constexpr int UGC_ITEM_COUNT = 19;

inline constexpr int UGC_CONVERT_TO_GAME = 0;
inline constexpr int UGC_REQUEST_MAP_VALIDATION = 1;
inline constexpr int UGC_REQUEST_VXL = 2;
inline constexpr int UGC_NO_VXL_USE_BASEPLATE = 3;
inline constexpr int UGC_REQUEST_MAPINFO = 4;
inline constexpr int MAP_IS_NOT_UGC = 0;
inline constexpr int MAP_IS_UGC_HOST = 1;
inline constexpr int MAP_IS_UGC_CLIENT = 2;
// The handle of a project with no published workshop item: all 64 bits set.
inline constexpr std::uint64_t UGC_INVALID_STEAM_PUBLISHED_FILE_HANDLE = 18446744073709551615ULL;

// Zone extents (x min, x max, y min, y max, z min, z max) in cells from the
// item's cell, z growing downward.
using ZoneExtent = std::array<int, 6>;

// UGC_TOOL_IMAGES: the item's name in project files ("ugc_base_small").
std::optional<std::string> ugc_item_image(int item_id);
// The item id of a project-file name.
std::optional<int> ugc_item_for_image(std::string_view image);
// UGC_ZONE_SIZES: an item is a zone exactly when it has an extent.
std::optional<ZoneExtent> ugc_zone_size(int item_id);
// UGC_ENTITY_TEAMS: the team of a zone item (TEAM1, TEAM2 or TEAM_NEUTRAL).
std::optional<int> ugc_entity_team(int item_id);

struct UgcObjectiveType {
  std::string name;  // "UGC_OBJECTIVE_..."
  int min = 0;
  int max = 0;
  int priority = 0;
  std::vector<int> entity_ids;  // the items that count for it
};
// UGC_OBJECTIVES_TYPES in catalogue order.
const std::vector<UgcObjectiveType>& ugc_objective_types();
const UgcObjectiveType* find_ugc_objective_type(std::string_view name);
// UGC_OBJECTIVES: the objective names of "COMMON" or of a mode code; empty
// for a key without a list.
std::vector<std::string> ugc_objectives(std::string_view key);

// The objectives of a project's checklist for a mode: the COMMON ones, then
// the mode's, ordered by priority (list order kept among equal priorities).
// Counting the project's placements against them is the map creator's part.
std::vector<const UgcObjectiveType*> ugc_objective_checklist(std::string_view mode);

}  // namespace tf
