#pragma once

// The map creator's construct palette: baseplate, category and size tags,
// and the tag lists of the stock constructs. The stock construct catalogue
// and the stock baseplate maps are retail content that we do not ship, so
// their tables are empty here; the map-creator host offers only constructs
// that are installed anyway.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

inline constexpr int LUNAR_BASE_PLATE = 0;
inline constexpr int DESERT_BASE_PLATE = 1;
inline constexpr int GRASSLAND_BASE_PLATE = 2;
inline constexpr int MOUNTAIN_BASE_PLATE = 3;
inline constexpr int TEMPLE_BASE_PLATE = 4;
inline constexpr int URBAN_BASE_PLATE = 5;
inline constexpr int CAT_LANDSCAPE = 6;
inline constexpr int CAT_BUILDINGSANDWALLS = 7;
inline constexpr int CAT_NATURE = 8;
inline constexpr int CAT_PROPS = 9;
inline constexpr int CAT_ROADRAILANDBRIDGES = 10;
inline constexpr int CAT_SIGNSANDBANNERS = 11;
inline constexpr int CAT_SMALLEST = 12;
inline constexpr int CAT_SMALL = 13;
inline constexpr int CAT_MEDIUM = 14;
inline constexpr int CAT_LARGE = 15;
inline constexpr int CAT_LARGEST = 16;

// PREFABS_NAMES_WITH_TAGS: construct model stem -> tags (category first,
// then the baseplates it suits, then possibly a size tag).
const std::map<std::string, std::vector<int>>& prefab_names_with_tags();
// DEFAULT_PREFAB_TAGS_BY_MAP: lower-cased baseplate map stem -> its tags.
const std::map<std::string, std::vector<int>>& default_prefab_tags_by_map();

// The first size tag among the construct's tags; otherwise the size tag of
// the first block-count threshold the count is below; CAT_LARGEST when it is
// below none.
int get_prefab_size_category(std::string_view prefab, long long block_count);

}  // namespace tf
