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
// order. The configured [lobby] map_prefabs table replaces the built-in one
// (which names none); the map-creator runtime gets none.
std::vector<std::string> map_prefabs(const ServerConfig& config, std::string_view map_name);

}  // namespace tf
