#pragma once

// The constructs the current map adds to the class menus.

#include <string>
#include <string_view>
#include <vector>

namespace tf {

struct ServerConfig;

inline constexpr std::size_t MAX_MAP_PREFABS = 8;

// The names of the first table key equal to `map_name` ignoring case, at
// most MAX_MAP_PREFABS, those that are valid construct names, in table
// order, that the construct registry has a model for. The configured [lobby]
// map_prefabs table replaces the built-in one (which names none); the
// map-creator runtime gets none.
std::vector<std::string> map_prefabs(const ServerConfig& config, std::string_view map_name);

// Whether the class's construct lists include the map's constructs.
bool class_offers_map_prefabs(int class_id);

// The requested names (letter case ignored, repeats dropped) that are
// constructs of the map the class may carry, spelled as the table spells them.
std::vector<std::string> selected_map_prefabs(const ServerConfig& config, int class_id,
                                              const std::vector<std::string>& requested,
                                              std::string_view map_name);

}  // namespace tf
