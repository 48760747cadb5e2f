#pragma once

// Session-side services the server builds and ticks: replication, round
// lifecycle, match transitions, world mutations and terrain repair.
// Placeholders that keep the server's wiring and tick phases in place until
// the session subsystem provides them.

namespace tf {

class TumbleforgeServer;
class Player;

class ReplicationService {
 public:
  explicit ReplicationService(TumbleforgeServer& server) : server_(server) {}
  // Sends the world-update snapshots of the step that just ran.
  void broadcast_world_updates() {}

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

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

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

// The round clock to every client, unreliably.
inline void send_round_timer(TumbleforgeServer&, double) {}

}  // namespace tf
