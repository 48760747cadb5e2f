#pragma once

// The round lifecycle the server builds and ticks: respawns, the teardown of
// a departing player's id and the reset between rounds.

#include <array>
#include <cstdint>
#include <vector>

namespace tf {

class TumbleforgeServer;
class Player;

// Respawn scheduling, the teardown of a departing id and the reset between
// rounds (round_lifecycle.cpp).
class RoundLifecycle {
 public:
  explicit RoundLifecycle(TumbleforgeServer& server) : server_(server) {}
  // Respawns every dead player of a playing team whose delay has elapsed.
  void process_respawns();
  // Commits the pending selection and creates a new life.
  void respawn_player(Player& player);
  void reset_round_runtime();
  // Drops everything kept under a departing player's id.
  void forget_player(int player_id);
  // Retires, without a blast, what the player owns on its side (turrets,
  // guns, graves, medpacks, deployables) and releases a gun it carries.
  void remove_owned_deployables(Player& player);

 private:
  TumbleforgeServer& server_;
};

// A usable spawn position for one new life of the player.
std::array<double, 3> resolve_player_spawn(TumbleforgeServer& server, Player& player);

}  // namespace tf
