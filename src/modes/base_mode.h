#pragma once

// The game mode interface the server drives. The ordinary modes derive from
// BaseMode; until they exist every registered code runs the base behaviour.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tf {

class TumbleforgeServer;
class Player;
struct ModeEvent;

class BaseMode {
 public:
  BaseMode(TumbleforgeServer& server, std::string name);
  virtual ~BaseMode();
  BaseMode(const BaseMode&) = delete;
  BaseMode& operator=(const BaseMode&) = delete;

  TumbleforgeServer& server;
  std::string name;
  bool started = false;
  bool ended = false;
  bool retiring = false;
  double time_limit = 0.0;
  double elapsed_time = 0.0;
  // Set when the round clock ran out: the events still owed before the end.
  std::optional<long long> _timeout_events_remaining;
  // How deaths are shown: "grave" or "classic_corpse".
  std::string death_representation = "grave";
  // Whether a player carrying a burdensome objective may fire.
  bool shoot_with_intel = false;

  virtual void on_mode_start();
  virtual void on_tick(long long loop_count);
  virtual void on_player_leave(Player& player);
  virtual void cancel_end_sequence();
  virtual void deactivate();
  // Runs the hook named by the event when this mode has one; false when it has none.
  virtual bool deliver_event(const ModeEvent& event);
  // Seconds left on a countdown round clock, for modes that keep one.
  virtual std::optional<double> countdown_seconds_remaining(double now);
  // Optional hooks of the damage, death and respawn paths; nothing means the
  // mode does not offer the hook.
  virtual std::optional<double> modify_incoming_damage(Player&, double, Player*, int) { return std::nullopt; }
  virtual std::optional<int> death_kill_type_for(Player&, Player*, int) { return std::nullopt; }
  virtual std::optional<double> respawn_time_for(Player&) { return std::nullopt; }
  virtual std::optional<bool> can_player_respawn(Player&) { return std::nullopt; }
  virtual std::optional<std::array<double, 3>> get_spawn_point(Player&) { return std::nullopt; }
  virtual std::optional<std::array<double, 3>> get_spawn_orientation(Player&) { return std::nullopt; }
  virtual void prepare_player_spawn(Player&) {}
};

}  // namespace tf
