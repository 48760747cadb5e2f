#pragma once

// Session-side services the server builds and ticks: round lifecycle,
// match transitions, world mutations and terrain repair.
// Placeholders that keep the server's wiring and tick phases in place until
// the session subsystem provides them.

#include <cstdint>
#include <vector>

namespace tf {

class TumbleforgeServer;
class Player;

class RoundLifecycle {
 public:
  explicit RoundLifecycle(TumbleforgeServer& server) : server_(server) {}
  void process_respawns() {}
  void respawn_player(Player&) {}
  void reset_round_runtime() {}
  // Drops everything kept under a departing player's id.
  void forget_player(int) {}

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class MatchTransitionService {
 public:
  explicit MatchTransitionService(TumbleforgeServer& server) : server_(server) {}

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class WorldMutationService {
 public:
  explicit WorldMutationService(TumbleforgeServer& server) : server_(server) {}
  // Commits client terrain edits whose owner simulated through their frame.
  int commit_ready() { return 0; }

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class TerrainRepairService {
 public:
  explicit TerrainRepairService(TumbleforgeServer& server) : server_(server) {}
  void tick() {}
  // The packets that give a client the present state of one cell, with
  // `actor_id` as their player.
  std::vector<std::vector<std::uint8_t>> canonical_packets(int, int, int, int) const { return {}; }

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

// The round clock to every client, unreliably.
inline void send_round_timer(TumbleforgeServer&, double) {}

}  // namespace tf
