#pragma once

// The scoring records a player carries: what enemies removed from its life
// and its statistics for the current round.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tf {

class Player;

// Health one attacker removed from one life of the victim.
struct DamageContribution {
  // The attacker's record; expired once the record leaves the roster.
  std::weak_ptr<Player> player;
  int team = 0;
  int life = 0;  // the attacker's replication_generation when it hit
  double damage = 0.0;
  double touched = 0.0;  // monotonic seconds of the latest hit
};

// Round awards by award id; measures hold the fractional sums behind them.
struct RoundCombatStats {
  std::map<int, long long> awards;
  std::map<std::string, double> measures;
  std::optional<std::array<double, 3>> last_position;
  double last_airstrike_survived_at = -1e9;

  void increment(int stat, long long count = 1) { awards[stat] += count; }
  void raise_to(int stat, long long value) {
    long long& held = awards[stat];
    if (value > held) held = value;
  }
  void accumulate(int stat, double amount);
  void accumulate(const std::string& measure, double amount) { measures[measure] += amount; }
  long long award(int stat) const {
    auto found = awards.find(stat);
    return found != awards.end() ? found->second : 0;
  }
};

}  // namespace tf
