#pragma once

// Capture the flag. Each playable team has a base and an intel; a player
// picks up the enemy intel by touching it (within reach and sight), carries
// it into his own base box and captures it there for one team point. A
// carried intel falls where its carrier dies, leaves, changes team or drops
// it; a dropped intel goes home after a delay, on a touch by its own team
// when that rule is on, or when terrain traps it. The carrier clock exposes
// a long carry on every minimap and pays the carrier and his escorts; each
// cross-team death is classified into one objective kill event.
//
// Each intel is in exactly one state: home (no holder, drop time 0),
// dropped (no holder, drop time above 0) or carried (a holder, drop time 0).
// A ground intel has one entity at its position; a carried one has none.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "combat/objective_events.h"
#include "modes/base_mode.h"
#include "modes/objective_guard.h"
#include "modes/objective_zones.h"
#include "world/construction_safety.h"

namespace tf {

struct MapZone;

class CTFMode : public BaseMode, public ConstructionObjectiveSource {
 public:
  using Point = std::array<double, 3>;

  static constexpr double PICKUP_DISTANCE = 3.0;
  static constexpr double NO_PICKUP_AFTER_DROP_TIME = 2.5;
  static constexpr double CTF_INTEL_RETURN_TIME = 60.0;
  static constexpr double BASE_ZONE_DISTANCE_TOLERANCE = 0.5;
  static constexpr double BASE_HEIGHT_TOLERANCE = 6.0;
  static constexpr double CLASSIC_CTF_BASE_CAPTURE_DISTANCE = 5.0;
  static constexpr double CLASSIC_CTF_INTEL_MIN_RADIUS_FROM_BASE = 3.0;
  // Where a player stands when nothing better is known: 62 less the standing offset.
  static constexpr double FALLBACK_GROUND_Z = 59.75;
  static constexpr double CTF_SCORE_CARRY_INTERVAL = 5.0;
  static constexpr double INTEL_MINIMAP_EXPOSURE_TIME = 30.0;
  static constexpr double CTF_ESCORT_RADIUS = 20.0;
  static constexpr double CTF_ESCORT_HYSTERESIS = 1.0;
  static constexpr double CTF_CARRIER_THREAT_RADIUS = 10.0;
  static constexpr double CTF_THREAT_RADIUS = 20.0;
  static constexpr int CTF_SCORE_CLAIM = 100;
  static constexpr int CTF_INDIVIDUAL_SCORE_FOR_CAPTURED_INTEL = 10;
  static constexpr int CTF_INDIVIDUAL_SCORE_FOR_RETURNING_INTEL = 1;
  static constexpr int CTF_SCORE_CARRY_SCORE = 50;
  static constexpr int CTF_SCORE_ESCORT_SCORE = 10;
  static constexpr int DEFAULT_SCORE_LIMIT = 5;

  // What the classic variant changes at class level.
  struct Defaults {
    bool intel_auto_return_default = true;
    bool shoot_with_intel_default = false;
    double intel_offset_from_base = 0.0;
    double intel_fallback_offset_from_base = 12.0;
  };

  explicit CTFMode(TumbleforgeServer& server);

  std::string description = "Capture the enemy intel and return it to your base!";
  Defaults defaults;
  bool intel_auto_return = true;
  bool intel_return_on_touch = false;
  bool intel_in_own_base_to_score = false;
  double pickup_cooldown = NO_PICKUP_AFTER_DROP_TIME;

  // ---------------------------------------------------------------- per-team state (TEAM1, TEAM2)
  // Player-space anchors: a standing body's position over the surface.
  Point base_position(int team) const { return state(team).base_position; }
  // Where the intel rests; a carried intel keeps its last ground position.
  Point intel_position(int team) const { return state(team).intel_position; }
  Point intel_home_position(int team) const { return state(team).intel_home; }
  Player* intel_holder(int team) const { return state(team).holder.get(); }
  // Wall-clock seconds of the last drop; 0 while home or carried.
  double intel_drop_time(int team) const { return state(team).drop_time; }
  const Bounds& base_box(int team) const { return state(team).base_box; }
  std::optional<int> intel_entity(int team) const { return state(team).intel_entity; }
  std::optional<int> base_entity(int team) const { return state(team).base_entity; }
  bool carrier_exposed(int team) const { return state(team).carrier_exposed; }

  // ---------------------------------------------------------------- hooks
  void on_mode_start() override;
  void on_tick(long long loop_count) override;
  void on_player_death(Player* player, Player* killer, int kill_type) override;
  void on_player_leave(Player& player) override;
  void on_player_team_change(Player& player, int old_team, int new_team) override;
  void reveal_to(Connection& connection) override;
  bool mode_marks_player(const Player& player) override;
  bool escape_watch_objective_player(const Player& player) override;
  void configure_initial_info(InitialInfoContent& packet) override;
  std::optional<bool> handle_drop_pickup(Player& player, const std::array<double, 3>& position,
                                         const std::array<double, 3>& velocity) override;

  // What builders must keep clear (the construction gate asks).
  std::map<int, std::vector<double>> base_bounds() const override;
  std::map<int, std::optional<std::array<double, 3>>> base_positions() const override;
  std::map<int, std::optional<std::array<double, 3>>> intel_positions() const override;

  // ---------------------------------------------------------------- operations
  void _pickup_intel(Player& player, int intel_team);
  void _capture_intel(Player& player, int intel_team);
  // False when a voluntary drop was refused (the carrier keeps the intel).
  bool _drop_intel(Player& player, int intel_team, std::optional<Point> position = std::nullopt,
                   std::optional<Point> velocity = std::nullopt, bool forced = true);
  void _return_intel(int intel_team, Player* returned_by);
  void _guard_ground_intel();
  bool _is_at_base(const Player& player, int team) const;
  ObjectiveZone _base_zone(int team) const;
  protocol::MinimapZone _base_zone_packet(int team) const;
  void _send_base_zones(Connection* connection = nullptr);
  void _set_intel_entity(int team, bool visible, bool broadcast = true);
  void _place_objective_entities();
  void _set_carrier_visibility(Player& player, bool visible, Connection* connection = nullptr);
  Point _ground_anchor(double x, double y) const;
  Point _intel_home(const Point& base, const Point& enemy_base, double offset, const MapZone* base_zone,
                    double fallback_sign) const;

  // ---------------------------------------------------------------- carrier clock and personal scores
  void _tick_carriers(double now);
  void _award_kill_events(Player* victim, Player* killer, int kill_type);
  void _award_player_score(Player& player, int amount, int reason);
  void _reset_carry_state();
  // Whether that intel's marker was exposed.
  bool _clear_carry_state(int intel_team);
  std::optional<Point> _ground_intel(int team) const;

  static const std::map<std::string, int> _KILL_EVENT_AMOUNTS;
  static const std::map<std::string, int> _KILL_EVENT_REASONS;

 protected:
  CTFMode(TumbleforgeServer& server, std::string name, std::string code, Defaults class_defaults);

 private:
  struct IntelState {
    Point base_position{};
    Point intel_position{};
    Point intel_home{};
    std::shared_ptr<Player> holder;
    double drop_time = 0.0;
    Bounds base_box;
    std::optional<int> intel_entity;
    std::optional<int> base_entity;
    std::optional<double> carry_started;
    std::optional<double> carry_next;
    bool carrier_exposed = false;
  };
  IntelState& state(int team);
  const IntelState& state(int team) const;
  // The team whose intel the player holds, if any.
  std::optional<int> held_intel_team(const Player& player) const;
  void forced_drop_of(Player& player);
  void run_player_rules(const std::shared_ptr<Player>& player, double now);
  void _resolve_settings();

  std::map<int, IntelState> _intel;
  combat_scores::EscortTracker _escorts{CTF_ESCORT_RADIUS, CTF_ESCORT_HYSTERESIS};
  std::optional<double> _guard_next_at;
  TrapTimer _intel_trap;
};

}  // namespace tf
