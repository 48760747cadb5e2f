#pragma once

// Scoring helpers the game modes share: objective kill events, distractions
// and escorts of objective carriers.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "combat/retail_explosions.h"

namespace tf {

class BaseMode;
class Player;
class TumbleforgeServer;

namespace combat_scores {

// Both positions known and at most `radius` apart in 3-D.
bool within(const std::optional<BlastVec>& a, const std::optional<BlastVec>& b, double radius);
std::optional<BlastVec> position_of(const Player* player);

// The first matching event: "intercept", "carrier_defend", "defend",
// "assault" or "assault_enemy"; nothing when none applies.
std::optional<std::string> classify_objective_kill(
    const Player& killer, const Player& victim, bool victim_carrying,
    std::span<Player* const> killer_team_carriers, std::span<const BlastVec> defend_points,
    std::span<const BlastVec> attack_points, double carrier_threat_radius = 0.0, double threat_radius = 0.0);
bool is_distraction(const Player& victim, const Player* killer, int kill_type,
                    std::span<Player* const> victim_team_carriers, double radius);
// Pays the mode's amount and reason of the event; true when paid.
bool award_kill_event(TumbleforgeServer* server, Player* player, const std::optional<std::string>& event,
                      const std::map<std::string, int>& amounts, const std::map<std::string, int>& reasons,
                      const BaseMode* mode = nullptr);

// Teammates near an objective carrier, with a hysteresis band for members.
class EscortTracker {
 public:
  explicit EscortTracker(double radius, double hysteresis = 0.0)
      : radius_(radius), hysteresis_(hysteresis > 0.0 ? hysteresis : 0.0) {}
  std::vector<Player*> escorts(Player& carrier, std::span<Player* const> candidates);
  void forget_carrier(Player& carrier);
  void reset() { members_.clear(); }

 private:
  double radius_;
  double hysteresis_;
  // Roster identities, never handed to a later record: a joiner who reuses
  // an id inherits nothing.
  std::map<std::uint64_t, std::vector<std::uint64_t>> members_;
};

}  // namespace combat_scores
}  // namespace tf
