#pragma once

// Occupation. TEAM1 attacks and TEAM2 defends a target base. Bombs lie at
// spawn points; any player may pick one up by coming close and carries it
// as a burden. The first drop of a bomb lights its fuse; when the fuse runs
// out the bomb explodes where it lies, or in the hands of whoever carries it
// then. An explosion over the target's footprint is a strike worth 3 points
// to the attackers; any other is a failed strike, and a defender who carried
// the bomb last is credited with its disposal. Killing a carrier is worth 1
// point to the killer's team. A new bomb comes 10 seconds after an explosion.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modes/base_mode.h"
#include "modes/objective_guard.h"
#include "modes/objective_zones.h"

namespace tf {

struct BlastRequest;

struct OccupationBomb {
  int serial = 0;
  std::optional<int> entity_id;  // none while carried
  std::array<double, 3> position{};
  std::optional<int> carrier_id;
  bool armed = false;
  double explode_at = 0.0;
  double pickup_after = 0.0;
  std::optional<int> last_carrier_id;
  int last_carrier_team = TEAM_NEUTRAL;
  bool intercepted = false;
  // Tells the last carrier from a newcomer that reuses the id.
  std::weak_ptr<Player> last_carrier;
};

class OccupationMode : public BaseMode {
 public:
  using Point = std::array<double, 3>;

  static constexpr double PICKUP_DISTANCE = 3.0;
  static constexpr double NO_PICKUP_AFTER_DROP_TIME = 2.5;
  static constexpr double BOMB_EXPLOSION_FUSE = 10.0;
  static constexpr double BOMB_ARMED_MIN_FUSE = 0.05;
  static constexpr double OC_BOMB_RESPAWN_TIME_ON_EXPLOSION = 10.0;
  static constexpr double OC_SCORE_CARRY_INTERVAL = 5.0;
  static constexpr double OC_CARRIER_THREAT_RADIUS = 10.0;
  static constexpr double OC_THREAT_RADIUS = 20.0;
  static constexpr double BOMB_EXPLOSION_RADIUS = 7.0;
  static constexpr double BOMB_EXPLOSION_DAMAGE = 500.0;
  static constexpr double BOMB_EXPLOSION_BLOCK_DAMAGE = 20.0;
  static constexpr double BOMB_EXPLOSION_KNOCKBACK_MIN = 2.0;
  static constexpr double BOMB_EXPLOSION_KNOCKBACK_MAX = 3.0;
  static constexpr double BASE_OCCUPIED_SHOUT_COOLDOWN = 5.0;
  static constexpr double _TARGET_RADIUS = 16.0;
  static constexpr double _BOT_DEFENDER_DISPOSAL_DISTANCE = 20.0;
  static constexpr int MAX_BOMB_SPAWN_POINTS = 5;
  static constexpr int DEFAULT_SCORE_LIMIT = 30;
  static constexpr int OC_SCORE_INTERCEPT = 50;
  static constexpr int OC_TEAM_SCORE_FOR_KILLING_CARRIER = 1;
  static constexpr int OC_SCORE_FOR_BOMB_EXPLOSION_IN_BASE = 50;
  static constexpr int OC_TEAM_SCORE_FOR_BOMB_EXPLOSION_IN_BASE = 3;
  static constexpr int OC_SCORE_FOR_DISPOSAL = 25;
  static constexpr int OC_SCORE_FOR_DISPOSAL_INTERCEPT = 25;
  static constexpr int OC_SCORE_SURVIVE = 50;
  static constexpr int OC_SCORE_CARRY_SCORE = 50;
  static constexpr int OC_SCORE_OCCUPY_SCORE = 50;

  explicit OccupationMode(TumbleforgeServer& server);

  std::string description = "Green controls the base. Blue must bomb the base!";
  int max_active_bombs = 1;
  double bomb_fuse_time = BOMB_EXPLOSION_FUSE;

  std::optional<ObjectiveZone> target_zone;
  std::vector<Point> bomb_spawn_points;
  std::map<int, OccupationBomb> bombs;  // by serial, which is creation order
  std::map<int, int> entity_to_bomb;    // ground entity id -> serial
  std::map<int, int> carriers;          // player id -> serial
  std::vector<double> _pending_spawns;

  // ---------------------------------------------------------------- hooks
  void on_mode_start() override;
  void deactivate() override;
  void on_tick(long long loop_count) override;
  void on_player_death(Player* player, Player* killer, int kill_type) override;
  void on_player_leave(Player& player) override;
  void on_player_team_change(Player& player, int old_team, int new_team) override;
  void reveal_to(Connection& connection) override;
  std::optional<std::string> start_cue_for(const Player* player) override;
  int end_message_id(std::optional<int> winner) override;
  bool escape_watch_objective_player(const Player& player) override;
  std::optional<bool> handle_drop_pickup(Player& player, const std::array<double, 3>& position,
                                         const std::array<double, 3>& velocity) override;

  // ---------------------------------------------------------------- operations
  void _build_target_zone();
  void _build_bomb_spawn_points();
  bool _spawn_bomb(double now);
  void _pickup_bomb(Player& player, int serial);
  // False when the carrier keeps the bomb.
  bool _drop_bomb(Player& player, std::optional<Point> position = std::nullopt,
                  std::optional<Point> velocity = std::nullopt, bool forced = true);
  void _detonate_bomb(int serial);
  void _award_kill_events(Player* victim, Player* killer, int kill_type);
  void _award_periodic_scores(double now);
  void _guard_ground_bombs();
  void _announce_base_occupied(double now);
  void _announce_bomb_wave(bool override_previous);
  void _drive_bot_carriers();
  bool _active_player(const Player* player) const;
  std::optional<int> _nearest_ground_bomb(const Player& player, double now) const;
  // Horizontal distance from the target's footprint; 0 inside or without a target.
  double _target_distance(const Point& position) const;
  bool _in_target_footprint(const Point& position) const;

  static const std::map<std::string, int> _KILL_EVENT_AMOUNTS;
  static const std::map<std::string, int> _KILL_EVENT_REASONS;

  // Kept across rounds.
  int _serial = 1;
  int _spawn_cursor = 0;
  double _next_personal_score_at = 0.0;
  std::set<int> _carriers_in_base;
  double _base_occupied_shout_at = 0.0;
  std::optional<double> _guard_next_at;

 protected:
  // The blast of an exploding bomb (the server's one blast).
  virtual void _apply_bomb_blast(const BlastRequest& request);

 private:
  void _resolve_settings();
  void _clear_bombs();
  void _send_target_zone(Connection* connection);
  void _place_bomb_entity(OccupationBomb& bomb, const char* kind, double fuse);
  void _forget_bomb_entity(OccupationBomb& bomb);
  void _forget_carrier(OccupationBomb& bomb);
  std::vector<Player*> _team_carriers(int team) const;
  Player* _player_at(std::optional<int> player_id) const;
  OccupationBomb* _bomb_of(const Player& player);

  TrapTimer _bomb_trap;
};

}  // namespace tf
