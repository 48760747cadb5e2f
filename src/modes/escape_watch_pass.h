#pragma once

// The escape watch's pass: once an interval it classifies every live player
// (combat/escape_watch.h), holds each condition for its time, and shows the
// high-minimap marker of a player who stays escaped or sealed away until two
// clean checks in a row. Markers the mode owns itself are never touched.

#include <optional>
#include <string_view>
#include <unordered_map>

namespace tf {

class BaseMode;
class Connection;
class Player;
class TumbleforgeServer;

inline constexpr int ESCAPE_CLEAR_AFTER_CHECKS = 2;

struct EscapeWatchTrack {
  const Player* player = nullptr;
  std::optional<std::string_view> condition;
  double since = 0.0;
  std::optional<std::string_view> flagged;
  int clean_checks = 0;
  bool mode_marked = false;
};

// One per server; replaced whenever the mode object changes.
class EscapeWatchState {
 public:
  const BaseMode* mode = nullptr;
  double next_check = 0.0;
  std::unordered_map<int, EscapeWatchTrack> tracks;
};

namespace escape_watch {

// One throttled pass for the current mode (or `mode`), on the monotonic
// clock (or `now`).
void tick(TumbleforgeServer& server, BaseMode* mode = nullptr, std::optional<double> now = std::nullopt,
          bool force = false);
// The show marker of every flagged player still on the roster, to one connection.
void reveal_to(TumbleforgeServer& server, Connection& connection);
// The condition the player is revealed for, or none.
std::optional<std::string_view> is_flagged(const TumbleforgeServer& server, const Player& player);

}  // namespace escape_watch
}  // namespace tf
