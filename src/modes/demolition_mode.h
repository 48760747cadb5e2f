#pragma once

// Demolition: each team owns a base volume. The single round opens with a
// build phase in which every player is held inside its own base and can
// fortify it; then the solid blocks of each volume are frozen as that base's
// objective blocks and the teams try to destroy the enemy's while rebuilding
// their own. A base whose objective blocks are all gone hears the siren, takes
// an airstrike and loses the round; when the clock runs out first, the base
// with the larger remaining share wins. Players are paid for destroyed enemy
// objective blocks, for repairs the enemy made necessary and for kills near
// the bases. All the mode's timers use the wall clock.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "modes/demolition_objective_source.h"
#include "modes/objective_zones.h"
#include "voxel/vxl.h"

namespace tf {

class WorldManager;

class DemolitionMode : public BaseMode, public DemolitionObjectiveSource {
 public:
  static constexpr std::string_view MODE_CODE = "dem";
  static constexpr std::array<int, 2> _PLAYABLE_TEAMS = {TEAM1, TEAM2};
  static constexpr double AIRSTRIKE_IMPACT_DELAY = 3.0;
  static constexpr double DEM_TIME_TO_WAIT_FOR_AIRSTRIKE = 5.0;
  static constexpr double DEM_DEFAULT_BUILD_TIME = 30.0;
  static constexpr int DEM_REPAIR_WARNING_PERCENT = 75;
  static constexpr int DEM_SCORE_DESTROY_SCORE = 25;
  static constexpr int DEM_SCORE_DESTROY_INTERVAL = 50;
  static constexpr int DEM_SCORE_REPAIR_SCORE = 50;
  static constexpr int DEM_SCORE_REPAIR_INTERVAL = 50;
  static constexpr bool DEM_ALLOW_SCORE_REPAIR_BUILDINGMODE = false;
  static constexpr int DEM_SCORE_DEFEND = 100;
  static constexpr int DEM_SCORE_ASSAULT = 50;
  static constexpr double DEM_THREAT_RADIUS = 20.0;
  // The fallback volume around a team's anchor.
  static constexpr double FALLBACK_RADIUS_XY = 10.0;
  static constexpr double FALLBACK_HEIGHT_ABOVE = 8.0;
  static constexpr double FALLBACK_DEPTH_BELOW = 9.0;
  // A fallback volume's objective: the top cell of each column of this square.
  static constexpr int FALLBACK_PATCH_HALF_EDGE = 2;
  static constexpr int WORLD_ZONE_INDEX = 255;

  static const std::map<std::string, int> _KILL_EVENT_AMOUNTS;
  static const std::map<std::string, int> _KILL_EVENT_REASONS;

  using CellSet = std::set<voxel::Cell>;

  explicit DemolitionMode(TumbleforgeServer& server);
  ~DemolitionMode() override;

  // The bases as the bots see them; the sets are read in place.
  DemolitionObjectiveView demolition_objective_view() const override;

  // ---------------------------------------------------------------- settings
  double build_state_length = DEM_DEFAULT_BUILD_TIME;

  // ---------------------------------------------------------------- match state (the bot runtime reads it)
  // "waiting", "building", "active" or "airstrike".
  std::string phase = "waiting";
  std::map<int, ObjectiveZone> base_zones;
  std::map<int, bool> _authored_base = {{TEAM1, false}, {TEAM2, false}};
  std::map<int, CellSet> objective_cells = {{TEAM1, {}}, {TEAM2, {}}};
  // Objective cells that are not solid now.
  std::map<int, CellSet> destroyed_cells = {{TEAM1, {}}, {TEAM2, {}}};
  double _build_ends_at = 0.0;
  double _airstrike_at = 0.0;
  double _end_at = 0.0;
  bool _strike_launched = false;
  std::vector<int> _destroyed_teams;
  std::optional<int> _pending_winner;
  // Blocks counted toward each player's next award, by player id.
  std::map<int, int> _destroy_progress;
  std::map<int, int> _repair_progress;
  // A team's own objective cells that its own members destroyed.
  std::map<int, CellSet> _self_damaged = {{TEAM1, {}}, {TEAM2, {}}};
  std::optional<int> _mutation_listener_token;
  bool _progress_dirty = true;
  std::map<int, bool> _repair_warning_active = {{TEAM1, false}, {TEAM2, false}};

  // ---------------------------------------------------------------- hooks
  void on_mode_start() override;
  std::optional<double> countdown_seconds_remaining(double now) override;
  void _send_phase_timer(double now);
  void deactivate() override;
  void on_tick(long long loop_count) override;
  void _focus_airstrike(const std::vector<int>& destroyed);
  void _end_by_time() override;
  int end_message_id(std::optional<int> winner) override;
  void configure_state_data(StateDataContent& state) override;
  void reveal_to(Connection& connection) override;
  void on_player_spawn(Player& player) override;
  void on_player_kill(Player* killer, Player* victim, int kill_type) override;
  void on_player_leave(Player& player) override;
  void on_player_team_change(Player& player, int old_team, int new_team) override;
  void on_blocks_destroyed(Player* player, const std::vector<voxel::Cell>& positions, bool mined) override;
  bool on_blocks_built(Player* player, const std::vector<voxel::Cell>& positions) override;

  // ---------------------------------------------------------------- operations
  void _credit_blocks(Player* player, std::map<int, int>& progress, int count, int interval, int points,
                      int reason);
  void _build_base_zones();
  void _freeze_objective_cells();
  void _subscribe_mutations();
  void _unsubscribe_mutations();
  void _on_world_mutation(int x, int y, int z, bool solid);
  protocol::MinimapZone _base_zone_packet(int team) const;
  void _send_base_zones(Connection* connection = nullptr);
  protocol::TeamProgress _progress_packet(int team) const;
  void _send_progress(Connection* connection = nullptr);
  void _update_repair_warning(int team);
  static ObjectiveZone _world_zone();
  void _send_current_locks();
  void _release_all_locks();
  static bool _settled(const Connection* connection);
  void _send_player_lock(Player* player, Connection* connection, bool reveal = false);

 private:
  // The world manager the terrain listener is registered with.
  WorldManager* _listened_world = nullptr;
  bool _fallen(int team) const;
  void _launch_airstrike(double now);
  void _finish_round();
};

}  // namespace tf
