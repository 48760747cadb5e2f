#pragma once

// Diamond mine. Digging may uncover a diamond at one of the removed cells; a
// player who comes close to a diamond on the ground carries it as a burden
// and cashes it in for one team point inside an open drop-off his team may
// use. Drop-offs accept a few diamonds each and are replaced when exhausted.
// A diamond on the ground vanishes after its lifetime; a dropped one that
// rests inside a usable drop-off is cashed in for its last carrier's team.
//
// A diamond is in one state: on the ground (an entity, a lifetime, no
// carrier), carried (a carrier, no entity) or gone. Its serial survives
// pickups and drops; every stay on the ground has an entity of its own.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "combat/objective_events.h"
#include "modes/base_mode.h"
#include "modes/objective_zones.h"

namespace tf {

struct DiamondDropoff {
  ObjectiveZone zone;
  int team = TEAM_NEUTRAL;
  int capacity = 1;
  int remaining = 1;
  bool active = false;
};

struct GroundDiamond {
  int entity_id = 0;
  int serial = 0;
  std::array<double, 3> position{};
  double spawned_at = 0.0;
  double expires_at = 0.0;
  double pickup_after = 0.0;
  std::optional<int> last_team;  // none for a diamond just uncovered
};

class DiamondMineMode : public BaseMode {
 public:
  using Point = std::array<double, 3>;

  static constexpr double PICKUP_DISTANCE = 3.0;
  static constexpr double PICKUP_LIFT = 0.25;
  static constexpr double NO_PICKUP_AFTER_DROP_TIME = 2.5;
  static constexpr double DIA_TIME_BETWEEN_DIAMOND_SPAWN = 15.0;
  static constexpr double DIA_HIGHEST_DIAMOND_CHANCE = 0.01;
  static constexpr double DIA_LOWEST_DIAMOND_CHANCE = 0.002;
  static constexpr int DEFAULT_DISCOVERY_GUARANTEE_BLOCKS = 300;
  static constexpr double DIA_SCORE_CARRY_INTERVAL = 5.0;
  static constexpr double DIA_ESCORT_RADIUS = 15.0;
  static constexpr double DIA_ESCORT_HYSTERESIS = 10.0;
  static constexpr double DIA_CARRIER_THREAT_RADIUS = 10.0;
  static constexpr double DIA_THREAT_RADIUS = 20.0;
  static constexpr int DIA_INDIVIDUAL_SCORE_FOR_MINED_DIAMOND = 10;
  static constexpr int DIA_INDIVIDUAL_SCORE_FOR_CASHED_IN_DIAMOND = 100;
  static constexpr int DIA_SCORE_CARRY_SCORE = 50;
  static constexpr int DIA_SCORE_ESCORT_SCORE = 10;
  static constexpr int DIA_DIAMONDS_TO_GET_FOR_MAP_ROTATION = 15;
  static constexpr int DIA_DIAMONDS_TO_TRIGGER_MAP_VOTE = 12;
  static constexpr int DIA_DEFAULT_ACTIVE_BASES_AT_ONCE = 1;
  static constexpr int DIA_DEFAULT_MAX_ACTIVE_DIAMONDS = 2;
  static constexpr double DIA_DEFAULT_DIAMOND_LIFETIME = 60.0;
  static constexpr int MAX_AUTHORED_DROPOFFS = 10;
  static constexpr double DIGGING_REPORT_INTERVAL = 60.0;

  explicit DiamondMineMode(TumbleforgeServer& server);

  std::string description = "Mine to find diamonds, then cash them in at drop-off points!";
  int max_active_bases = DIA_DEFAULT_ACTIVE_BASES_AT_ONCE;
  int max_active_diamonds = DIA_DEFAULT_MAX_ACTIVE_DIAMONDS;
  double diamond_lifetime = DIA_DEFAULT_DIAMOND_LIFETIME;
  bool loose_cash_in = true;
  int discovery_guarantee_blocks = DEFAULT_DISCOVERY_GUARANTEE_BLOCKS;

  std::vector<DiamondDropoff> dropoffs;
  // Indices into `dropoffs` of the open ones, in the order they opened.
  std::vector<size_t> active_dropoffs;
  std::map<int, GroundDiamond> ground_diamonds;  // by entity id
  std::map<int, int> carriers;                   // player id -> serial

  // ---------------------------------------------------------------- hooks
  void on_mode_start() override;
  void deactivate() override;
  void on_tick(long long loop_count) override;
  void on_blocks_destroyed(Player* player, const std::vector<voxel::Cell>& positions, bool mined) override;
  void on_player_death(Player* player, Player* killer, int kill_type) override;
  void on_player_leave(Player& player) override;
  void on_player_team_change(Player& player, int old_team, int new_team) override;
  void reveal_to(Connection& connection) override;
  std::optional<std::string> start_cue_for(const Player* player) override;
  bool escape_watch_objective_player(const Player& player) override;
  std::optional<bool> handle_drop_pickup(Player& player, const std::array<double, 3>& position,
                                         const std::array<double, 3>& velocity) override;
  int map_vote_trigger_score() const;

  // ---------------------------------------------------------------- operations
  void _build_dropoffs();
  void _activate_next_dropoffs();
  void _rotate_dropoff(size_t index);
  // The per-cell discovery chance with `in_play` diamonds on the ground or carried.
  double _discovery_chance(int in_play) const;
  int _active_diamond_count() const;
  GroundDiamond& _spawn_diamond(const Point& position, double now, Player* uncovered_by,
                                double pickup_delay = 0.0);
  void _pickup_diamond(Player& player, int entity_id);
  void _cash_in(Player& player, size_t dropoff);
  void _drop_carried_diamond(Player& player, std::optional<Point> position = std::nullopt,
                             std::optional<Point> velocity = std::nullopt,
                             std::optional<int> team = std::nullopt, bool forced = true);
  bool _cash_in_loose(int entity_id);
  void _award_kill_events(Player* victim, Player* killer, int kill_type);
  void _award_carry_and_escort(double now);
  void _report_digging(double now);
  bool _active_player(const Player* player) const;
  std::optional<size_t> _cashable_dropoff(const Player& player) const;
  std::optional<size_t> _loose_dropoff(const GroundDiamond& diamond) const;
  std::optional<int> _nearest_ground_diamond(const Player& player) const;

  static const std::map<std::string, int> _KILL_EVENT_AMOUNTS;
  static const std::map<std::string, int> _KILL_EVENT_REASONS;

  // Kept across rounds.
  int _serial = 1;
  size_t _rotation_cursor = 0;
  double _next_discovery_at = 0.0;
  double _next_carry_score_at = 0.0;
  int _mined_since_discovery = 0;
  struct DigReport {
    long long mined = 0;
    long long other = 0;
    long long found = 0;
  };
  DigReport _dig_report;
  double _next_dig_report_at = 0.0;

 private:
  struct History {
    std::weak_ptr<Player> uncoverer;
    std::set<int> teams;
  };
  void _resolve_settings();
  void _clear_runtime_entities();
  void _close_dropoff(DiamondDropoff& dropoff);
  void _open_dropoff(DiamondDropoff& dropoff);
  void _send_dropoff_zone(const DiamondDropoff& dropoff, Connection* connection);
  void _remove_ground_diamond(int entity_id);
  // After a cash-in of either kind that did not end the round.
  void _after_cash_in(int team_score, size_t dropoff);
  void _record_cash_in_totals(Player& player, int serial);
  std::vector<Player*> _team_carriers(int team) const;
  std::shared_ptr<Player> _roster_entry(const Player& player) const;

  std::map<int, History> _diamond_history;  // by serial
  combat_scores::EscortTracker _escorts{DIA_ESCORT_RADIUS, DIA_ESCORT_HYSTERESIS};
};

}  // namespace tf
