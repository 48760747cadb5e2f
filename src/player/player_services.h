#pragma once

// Player-side services the server builds at start: the movement authority
// switch and the mid-match team balancer.

#include <map>
#include <optional>
#include <memory>
#include <string_view>
#include <utility>

#include "player/corpse_lifecycle.h"

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;

// Sets the process-wide movement authority; throws std::invalid_argument for
// anything other than "server" or "client" (any case) and keeps the old value.
void set_movement_authority(std::string_view value);
std::string_view movement_authority();

inline constexpr std::string_view BALANCE_STRING_ID = "TEAM_FULL";
inline constexpr std::string_view BALANCE_NOTICE = "Teams were uneven: you will respawn on the other team.";
inline constexpr int BALANCE_FORCE_ROUNDS = 64;

// Roster entries (humans, bots and clients still loading) on each playable team.
std::map<int, int> team_counts(const TumbleforgeServer& server);

// Corrects a lasting lead of one playable team, one player at a time: bots
// first (a dead one changes sides; after the bot wait one is retired and a
// new one joins the smaller team), then a dead human who disturbs the match
// least and is told why. Nobody is killed, and carriers, VIPs, first
// carriers, the last survivor and players the mode keeps are never moved.
class TeamBalancer {
 public:
  explicit TeamBalancer(TumbleforgeServer& server) : server_(server) {}
  // One balance check when due; true when someone was moved.
  bool tick(double now);
  // Evens the teams at once under the same eligibility rules; the number moved.
  int force_balance();
  bool enabled() const;
  int threshold() const;
  double joined_at(const Player& player) const;

  int bot_moves = 0;
  int human_moves = 0;

  bool _applicable(bool manual) const;
  bool _objective_safe(const Player& player) const;
  bool _mode_allows(Player& player, int new_team) const;
  bool _movable(Player& player, int new_team) const;
  bool _director_available() const;
  bool _has_movable_bot(int big, int small) const;
  bool _move_bot(int big, int small, bool allow_retire);
  bool _move_human(int big, int small, double now, bool respect_cooldown);
  void _notify(Player& player);

 private:
  TumbleforgeServer& server_;
  double _next_check = 0.0;
  std::optional<double> _uneven_since;
  std::map<int, std::pair<std::weak_ptr<Player>, double>> _first_seen;
};

}  // namespace tf
