#pragma once

// Player-side services the server builds at start. Placeholders: they keep
// the server's wiring in place and do nothing until the player subsystem
// fills them in.

#include <string_view>

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;

// Sets the process-wide movement authority; throws std::invalid_argument for
// anything other than "server" or "client" (any case) and keeps the old value.
void set_movement_authority(std::string_view value);
std::string_view movement_authority();

class TeamBalancer {
 public:
  explicit TeamBalancer(TumbleforgeServer& server) : server_(server) {}
  // One balance check when due; true when someone was moved.
  bool tick(double now);

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class CorpseLifecycle {
 public:
  explicit CorpseLifecycle(TumbleforgeServer& server) : server_(server) {}
  void tick(double dt);
  // Removes the previous body of a player about to spawn, so that its
  // cleanup reaches clients before the new body.
  void before_player_spawn(Player& player);
  // At a death: whether the mode shows the classic corpse (which the service
  // then keeps); when not, the death path schedules the normal corpse.
  bool on_player_death(Player&) { return false; }
  void schedule_normal_death(Player&, bool /*graves_enabled*/) {}
  // Whether a joining client is still shown this player's classic corpse.
  bool active_for_join(const Player&) const { return false; }
  // After a death sent to a client being caught up: the silent corpse
  // explosion when the body already exploded.
  void send_catchup_state(Connection&, Player&) {}

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

}  // namespace tf
