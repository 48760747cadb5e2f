#pragma once

// Multi-hill: a rotating subset of hill zones is live at a time. A team
// standing alone on a live hill owns it and earns one team point per second
// while it stays uncontested; players earn personal points for being first
// on a hill, claiming or taking it over, staying on it, contesting it and
// fighting on it. When the live hills' time runs out each is struck by an
// airstrike and, after a short intermission, the next hills of the rotation
// go live. The first team to the score limit wins; equal scores at the
// limit draw. Hills are shared minimap zones coloured by their owner.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "modes/capture_point_resupply.h"
#include "modes/objective_zones.h"

namespace tf {

class MultiHillMode : public BaseMode {
 public:
  static constexpr std::string_view MODE_CODE = "mh";
  static constexpr std::array<int, 3> UNOWNED_COLOR = {255, 255, 255};
  static constexpr double FALLBACK_RADIUS = 16.0;
  static constexpr double FALLBACK_HEIGHT_ABOVE = 7.0;
  static constexpr double FALLBACK_DEPTH_BELOW = 10.0;
  static constexpr int FALLBACK_ANCHOR_SEARCH = 48;
  static constexpr double FALLBACK_GROUND_Z = 58.0;
  static constexpr size_t MAX_AUTHORED_HILLS = 10;
  static constexpr double CONTESTED_SHOUT_COOLDOWN = 5.0;    // TC_NEW_TEAM_ENTERS_SHOUT_COOLDOWN
  static constexpr int DEFAULT_MAX_ACTIVE_BASES = 1;         // MH_DEFAULT_NUMBER_OF_BASE_TO_ACTIVATE_AT_ONCE
  static constexpr double DEFAULT_BASE_ACTIVE_TIME = 240.0;  // MH_DEFAULT_BASE_AUTO_TIMEOUT
  static constexpr double TIME_BETWEEN_BASE_ACTIVATIONS = 10.0;
  static constexpr double TEAM_SCORE_TICK_RATE = 1.0;
  static constexpr int TEAM_SCORE_PER_TICK = 1;
  static constexpr double SCORE_OCCUPY_INTERVAL = 5.0;
  static constexpr int SCORE_FIRST = 250;
  static constexpr int SCORE_CLAIM = 150;
  static constexpr int SCORE_CONTROL = 100;
  static constexpr int SCORE_OCCUPY = 150;
  static constexpr int SCORE_CONTEST = 50;
  static constexpr int SCORE_DEFEND = 100;
  static constexpr int SCORE_ASSAULT = 50;

  enum class Phase { waiting, active, intermission };

  explicit MultiHillMode(TumbleforgeServer& server);

  std::string description = "Both teams fight to control changing Hill points. Watch out for airstrikes!";
  int max_active_bases = DEFAULT_MAX_ACTIVE_BASES;
  double base_active_time = DEFAULT_BASE_ACTIVE_TIME;
  CapturePointResupply resupply;

  // ---------------------------------------------------------------- state (the bot director reads it)
  // Every hill of the map; a hill's index is its position here.
  std::vector<ObjectiveZone> zones;
  // Indices of the live hills, in activation order.
  std::vector<int> active_zones;
  std::map<int, std::optional<int>> zone_owner;
  std::map<int, bool> zone_contested;
  // Live hill index to the ids of TEAM1 and TEAM2 counted on it by the last control update.
  std::map<int, std::map<int, std::set<int>>> zone_occupants;
  std::set<int> _first_paid;
  std::map<int, double> _contested_shout_at;
  Phase phase = Phase::waiting;
  size_t _rotation_cursor = 0;
  // Wall-clock seconds.
  double _next_rotation_at = 0.0;
  double _next_activation_at = 0.0;
  double _last_score_at = 0.0;
  double _next_personal_score_at = 0.0;

  // ---------------------------------------------------------------- hooks
  void on_mode_start() override;
  void deactivate() override;
  void on_tick(long long loop_count) override;
  void reveal_to(Connection& connection) override;
  std::optional<std::string> start_cue_for(const Player* player) override;
  void on_player_kill(Player* killer, Player* victim, int kill_type) override;
  bool escape_watch_objective_player(const Player& player) override;

  // ---------------------------------------------------------------- operations
  void _build_zones();
  void _activate_next(double now);
  void _send_zone(const ObjectiveZone& zone, Connection* connection = nullptr);
  void _clear_active_zones();
  void _update_control(double now);
  void _award_team_ticks(double now);
  void _award_presence_scores(double now);
  void _announce_claim(Player& claimant, int team, std::optional<int> old_owner);
  void _end_in_draw();
  void _award_player_score(Player& player, int points, int reason);
  // The first live hill whose box holds the position.
  std::optional<int> _active_zone_at(const std::array<double, 3>& position) const;

 private:
  std::array<int, 3> zone_color(int index) const;
  void expire_hills(double now);
};

}  // namespace tf
