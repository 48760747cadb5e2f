#pragma once

// Team deathmatch: two teams score by killing each other; the first team to
// reach the score limit wins, else the leader when the clock runs out, and
// equal scores draw. Everything but the team points, the start cue and the
// kill stingers is the base mode's.

#include <optional>
#include <string>

#include "modes/base_mode.h"

namespace tf {

class TDMMode : public BaseMode {
 public:
  static constexpr std::string_view MODE_CODE = "tdm";
  static constexpr int DEFAULT_SCORE_LIMIT = 200;
  static constexpr double STINGER_VOLUME = 0.6;

  explicit TDMMode(TumbleforgeServer& server);

  int kill_points = 1;     // team points per kill
  int headshot_bonus = 0;  // extra team points for a headshot kill

  void on_mode_start() override;
  void on_player_kill(Player* killer, Player* victim, int kill_type) override;
  std::optional<std::string> start_cue_for(const Player* player) override;
  void reveal_to(Connection& connection) override;
};

}  // namespace tf
