#pragma once

// A complete, checked class and loadout choice, and the gates that test a
// packet's tool byte against the current life.

#include <optional>
#include <string>
#include <vector>

#include "gamedata/enums.h"

namespace tf {

class Player;
class TumbleforgeServer;
struct ServerConfig;

// The class of a request whose class id and fallback are both unknown.
inline constexpr int DEFAULT_CLASS = CLASS_CLASSIC_SOLDIER;

struct ClassSelection {
  int class_id = DEFAULT_CLASS;
  std::vector<int> loadout;
  std::vector<std::string> prefabs;
  std::vector<int> ugc_tools;
  friend bool operator==(const ClassSelection&, const ClassSelection&) = default;
};

// The pure normaliser: every request becomes a complete loadout of the class
// (one tool per selectable slot, the common tools, the construct tool).
ClassSelection normalize_class_selection(int class_id, const std::vector<int>& loadout = {},
                                         const std::vector<std::string>& prefabs = {},
                                         const std::vector<int>& ugc_tools = {},
                                         std::optional<int> fallback_class_id = std::nullopt,
                                         const std::vector<int>& disabled_tools = {});

// The normaliser under the configured game rules, the map's constructs and
// the map-creator ruleset. `map_prefabs` are the current map's constructs
// this class may carry, as the map's construct list offers them.
ClassSelection normalize_server_selection(const ServerConfig& config, int class_id,
                                          const std::vector<int>& loadout = {},
                                          const std::vector<std::string>& prefabs = {},
                                          const std::vector<int>& ugc_tools = {},
                                          std::optional<int> fallback_class_id = std::nullopt,
                                          const std::vector<int>& additionally_disabled = {},
                                          const std::vector<std::string>& map_prefabs = {});

// Whether this life may hold the tool.
bool equipped_tool_authorized(const Player& player, int tool_id);
// The held-tool gate, and the tool is the one held now.
bool active_tool_authorized(const Player& player, int tool_id);
// Whether this life may place or trigger the tool's deployable.
bool deployable_authorized(const Player& player, int tool_id);
// Whether the player is the carrier of a live machine gun that names it.
bool _mounted_machine_gun_authorized(const Player& player, TumbleforgeServer* server);

}  // namespace tf
