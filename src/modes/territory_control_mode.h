#pragma once

// Territory control: a line of two to five territories (A to E) between the
// team bases. Each team starts owning the territories on its own side; the
// middle one of an odd line is neutral. Players inside a territory push its
// capture progress toward their team, faster the more of them there are;
// with both teams inside it is contested and nothing moves. A team's score
// is the number of territories it owns: owning every one wins at once,
// otherwise the round clock decides. Owners standing on an uncontested
// territory are resupplied.
//
// Clients draw a territory from its minimap zone (lettered icon in the
// owner's colour) and drive their territory HUD from TerritoryBaseState.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "modes/capture_point_resupply.h"
#include "modes/objective_zones.h"

namespace tf {

// One active territory. `progress` runs from 0 (fully TEAM1) over 0.5
// (neutral) to 1 (fully TEAM2).
struct Territory {
  ObjectiveZone zone;
  int owner = TEAM_NEUTRAL;
  // The team that pushed the progress in the last capture tick; neutral when
  // nobody did or it was contested.
  int attacker = TEAM_NEUTRAL;
  double progress = 0.5;
  bool active = true;
  bool contested = false;
  // Who stood inside at the last capture tick, by team, and the roster
  // records behind those ids.
  std::map<int, std::set<int>> occupants{{TEAM1, {}}, {TEAM2, {}}};
  int last_non_neutral_owner = TEAM_NEUTRAL;
  std::map<int, std::map<int, std::weak_ptr<Player>>> occupant_players{{TEAM1, {}}, {TEAM2, {}}};
};

// Capture percent per capture tick for a number of net capturers.
double tc_capture_percent_per_tick(int players);
// "A".."J" for 0..9, else the decimal text of index + 1.
std::string territory_name(int index);
// (attacked_by, capture_amount) of a territory's HUD: the way, in percent,
// toward the next change of ownership.
std::pair<int, double> _wire_capture(const Territory& territory);

class TerritoryControlMode : public BaseMode {
 public:
  static constexpr std::string_view MODE_CODE = "tc";
  static constexpr std::array<int, 3> NEUTRAL_COLOR = {255, 255, 255};
  static constexpr std::array<std::pair<int, double>, 5> CAPTURE_RATE_TABLE = {
      {{0, 0.0}, {1, 1.0}, {5, 4.0}, {10, 7.0}, {15, 9.0}}};  // TC_CAPTURE_RATE
  static constexpr double FALLBACK_RADIUS = 15.0;
  static constexpr double FALLBACK_HEIGHT_ABOVE = 8.0;
  static constexpr double FALLBACK_DEPTH_BELOW = 10.0;
  static constexpr int FALLBACK_ANCHOR_SEARCH = 48;
  static constexpr double FALLBACK_GROUND_Z = 58.0;
  static constexpr std::array<double, 5> FALLBACK_FRACTIONS = {0.15, 0.325, 0.5, 0.675, 0.85};
  static constexpr size_t MAX_TERRITORIES = 10;
  static constexpr int MIN_ACTIVE_BASES = 2;
  static constexpr int DEFAULT_ACTIVE_BASES = 5;  // TC_DEFAULT_BASE_COUNT_TO_USE
  static constexpr int MAX_ACTIVE_BASES = 5;
  static constexpr double MIN_CAPTURE_MULTIPLIER = 0.1;
  static constexpr double ENTER_SHOUT_COOLDOWN = 5.0;  // TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN
  static constexpr double CAPTURE_TICK_RATE = 0.5;
  // A late tick folds at most three capture ticks into one step.
  static constexpr double MAX_CAPTURE_STEP = 1.5;
  static constexpr double SCORE_OCCUPY_INTERVAL = 5.0;
  static constexpr int SCORE_CONTROL = 100;
  static constexpr int SCORE_CLAIM = 150;
  static constexpr int SCORE_OCCUPY_PERHILL = 35;
  static constexpr int SCORE_CONTEND_HILL = 25;
  static constexpr int SCORE_KILL_KILLERINHILL = 100;
  static constexpr int SCORE_KILL_VICTIMINHILL = 50;

  explicit TerritoryControlMode(TumbleforgeServer& server);

  std::string description = "Capture and hold all active territories.";
  int max_active_bases = DEFAULT_ACTIVE_BASES;
  double capture_multiplier = 1.0;
  CapturePointResupply resupply;

  // In capture-line order, the territory nearest TEAM1's base first; the bot
  // runtime reads it.
  std::vector<Territory> territories;
  // Wall-clock seconds.
  std::map<std::pair<int, int>, double> _entry_shout_at;  // (territory index, team)
  double _next_capture_at = 0.0;
  double _next_presence_at = 0.0;

  // ---------------------------------------------------------------- hooks
  void on_mode_start() override;
  void deactivate() override;
  void on_tick(long long loop_count) override;
  void reveal_to(Connection& connection) override;
  std::optional<std::string> start_cue_for(const Player* player) override;
  void on_player_kill(Player* killer, Player* victim, int kill_type) override;
  bool escape_watch_objective_player(const Player& player) override;

  // ---------------------------------------------------------------- operations
  std::vector<ObjectiveZone> _build_zones();
  std::pair<std::array<double, 3>, std::array<double, 3>> _team_anchors();
  void _sort_along_team_axis(std::vector<ObjectiveZone>& zones);
  std::vector<ObjectiveZone> _select_active_zones(const std::vector<ObjectiveZone>& zones) const;
  void _initialise_territories(const std::vector<ObjectiveZone>& zones);
  void _capture_tick(double elapsed);
  void _announce_capture(const Territory& territory, int capturer, bool was_enemy);
  void _send_presence_transitions(Territory& territory,
                                  const std::map<int, std::vector<std::shared_ptr<Player>>>& now_in,
                                  double now);
  void _announce_team_entered(const Territory& territory, int team,
                              const std::vector<std::shared_ptr<Player>>& entrants, double now);
  void _send_state_to_player(Player& player, const Territory& territory, int action);
  // The roster player behind an occupant id while it is still that player on that team.
  Player* _occupant(const Territory& territory, int team, int id) const;
  void _award_presence_scores(int periods);
  void _refresh_team_scores();
  void _send_zone(const Territory& territory, Connection* connection = nullptr);
  void _send_state(const Territory& territory, int action, Connection* connection = nullptr);
  void _send_packet(std::span<const std::uint8_t> data, Connection* connection);
  // The first territory in list order whose box holds the position.
  Territory* _territory_at(const std::array<double, 3>& position);
  void _award_player(Player& player, int points, int reason);
};

}  // namespace tf
