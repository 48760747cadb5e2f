#pragma once

// What the capture-point modes (multi-hill and territory control) share: the
// refill of players standing on a point their team owns, the reading of a
// per-mode setting that a game rule can also give, and who counts as
// standing on a point.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

class BaseMode;
class Player;
struct ServerConfig;
class TumbleforgeServer;
struct ObjectiveZone;

// Refills a player on an owned, uncontested capture point, at most once per
// interval for the same player. Each mode owns one, built for its code; the
// settings come from the mode's overlay ([modes.<code>]).
class CapturePointResupply {
 public:
  static constexpr double DEFAULT_INTERVAL = 10.0;  // CAPTURE_POINT_REFILL_TIME
  static constexpr double MIN_INTERVAL = 0.5;
  // Health a player without a usable maximum is healed to.
  static constexpr int FALLBACK_MAX_HEALTH = 100;

  CapturePointResupply(TumbleforgeServer& server, std::string_view mode_code);

  bool enabled = true;
  double interval = DEFAULT_INTERVAL;

  // Forgets every refill; the modes call it at every start.
  void reset() { last_refill_.clear(); }
  // Refills the player when allowed and answers whether it did; `now` is the
  // caller's wall-clock time. Health only below the maximum, then the
  // ammunition-crate restock and the block wallet.
  bool offer(Player& player, double now);

 private:
  struct Refill {
    std::uint64_t identity = 0;  // the roster number of the player refilled
    double at = 0.0;
  };
  std::map<int, Refill> last_refill_;
};

// A number from the mode's overlay or its game rule: the rule lookup (the
// overlay key when present, else the rule) when it answers something true;
// else the overlay value when it is a number; else none. A failing lookup
// counts as no answer.
std::optional<double> capture_point_setting(const ServerConfig& config, std::string_view mode_code,
                                            std::string_view overlay_key, std::string_view rule_key);

// The roster players of a playable team, alive and spawned, inside the zone
// (bounds included) and allowed to count toward holding it, in roster order.
std::vector<std::shared_ptr<Player>> capture_point_occupants(BaseMode& mode, const ObjectiveZone& zone);

// The player's name for announcements; "Player <id>" for a nameless one.
std::string capture_point_player_name(const Player& player);

}  // namespace tf
