#pragma once

// Protections the objective modes share: a pickup needs a clear line from the
// player's body to the objective (its reach alone passes through a one-block
// wall); a ground objective buried under placed blocks, sealed in a small
// pocket or left floating is found and resettled after a grace; a player
// counts for a zone only while not idle; picking an objective up ends spawn
// protection. Nothing here runs unless a mode calls it.
//
// An entity anchor rests on its supporting voxel's surface; a player anchor
// is 2.25 blocks higher (smaller z). Every position argument says which with
// `player_space`.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace tf {

class Player;
class TumbleforgeServer;
class WorldManager;

inline constexpr double OBJECTIVE_STANDING_HEIGHT = 2.25;
inline constexpr double OBJECTIVE_ENTOMB_SECONDS = 5.0;
inline constexpr double OBJECTIVE_AFK_SECONDS = 60.0;
// Air cells the trap test floods before it calls an objective reachable.
inline constexpr int OBJECTIVE_POCKET_BUDGET = 48;

inline constexpr std::string_view OBJECTIVE_BURIED = "buried";
inline constexpr std::string_view OBJECTIVE_SEALED = "sealed";
inline constexpr std::string_view OBJECTIVE_FLOATING = "floating";

using ObjectivePoint = std::array<double, 3>;

// The configured grace before a trapped objective is moved, at least 0.
double entomb_seconds(const TumbleforgeServer& server);

// Whether some body point of the player (eye, chest, near the feet) sees a
// point `lift` above the objective's surface. True when the check is off or
// there is no map to test against.
bool pickup_line_of_sight(const TumbleforgeServer& server, const Player& player, const ObjectivePoint& objective,
                          bool player_space, double lift = 0.5);

// "buried", "sealed", "floating", or none when the objective is reachable.
std::optional<std::string_view> ground_objective_trapped(const WorldManager& world, const ObjectivePoint& position,
                                                         bool player_space);

// A reachable resting place in the same space: a floating objective drops to
// the next solid voxel, a buried or sealed one rises onto its column's top, a
// column of open water moves it to the nearest dry column.
ObjectivePoint resettle_surface(const WorldManager& world, const ObjectivePoint& position, bool player_space);

// When each trapped objective (by a key the mode chooses) was first seen trapped.
class TrapTimer {
 public:
  // True once the key has stayed trapped for `seconds`; the key then starts over.
  bool due(int key, bool trapped, double now, double seconds);
  void clear() { first_seen_.clear(); }

 private:
  std::map<int, double> first_seen_;
};

// The per-server record of each player's last pose and since when it held.
struct ObjectiveIdleBook {
  struct Entry {
    std::uint64_t identity = 0;
    std::array<double, 3> position{};
    std::array<double, 3> orientation{};
    double since = 0.0;
  };
  std::map<int, Entry> entries;
};

// Seconds since the player last moved or turned, as these calls saw it;
// `now` defaults to the monotonic clock.
double idle_seconds(TumbleforgeServer& server, Player& player, std::optional<double> now = std::nullopt);
// Whether the player may count toward holding an objective zone.
bool presence_eligible(TumbleforgeServer& server, Player& player, std::optional<double> now = std::nullopt);
void end_spawn_protection_for_objective(const TumbleforgeServer& server, Player& player);

}  // namespace tf
