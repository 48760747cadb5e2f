#pragma once

// What happens to a dead body on the clients: a normal death removes it at
// once (after a jetpack wearer's one-second death flight), a classic corpse
// stays until it is shot, the player respawns or the round resets. For one
// body every client sees KillAction, then at most one ExplodeCorpse, and no
// CreatePlayer of that id before the body is gone.

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace tf {

class Connection;
class Player;
class TumbleforgeServer;

inline constexpr const char* CLASSIC_CORPSE_REPRESENTATION = "classic_corpse";
inline constexpr double CORPSE_EXPLOSION_JETPACK_FUSE = 1.0;

struct ClassicCorpseState {
  int player_id = 0;
  int generation = 0;
  std::array<double, 3> position{};
  std::array<double, 3> orientation{};
  double created_at = 0.0;
  bool exploded = false;
  double x() const { return position[0]; }
  double y() const { return position[1]; }
  double z() const { return position[2]; }
};

struct NormalCorpseState {
  int player_id = 0;
  int generation = 0;
  double remaining = 0.0;
  bool grave_enabled = false;
  bool exploded = false;
};

class CorpseLifecycle {
 public:
  explicit CorpseLifecycle(TumbleforgeServer& server) : server_(server) {}

  // After KillAction: true when the mode shows classic corpses and one was recorded.
  bool on_player_death(Player& player);
  NormalCorpseState schedule_normal_death(Player& player, bool grave_enabled);
  void tick(double dt);
  bool should_replicate_normal_corpse(const Player& player);
  bool should_replicate_normal_corpse(int player_id);
  // The classic corpse of the player's current life.
  std::optional<ClassicCorpseState> get(int player_id);
  // Whether a joining client is still shown this player's classic corpse.
  bool active_for_join(const Player& player);
  std::vector<ClassicCorpseState> iter_hittable();
  // True when this call exploded the corpse.
  bool explode(const ClassicCorpseState& state, Player* attacker, bool show_explosion_effect = true);
  // Removes the previous body of a player about to spawn, so that its
  // cleanup reaches clients before the new body.
  void before_player_spawn(Player& player);
  // Clients remove the body on the player's leave packet; nothing is sent.
  void forget_player(int player_id);
  void clear(bool notify = false);
  // After a death sent to a client being caught up: the silent cleanup when
  // the body already went; true when it was queued.
  bool send_catchup_state(Connection& connection, Player& player);

  const std::map<int, ClassicCorpseState>& classic_corpses() const { return classic_; }
  const std::map<int, NormalCorpseState>& normal_corpses() const { return normal_; }

 private:
  Player* current_player(int player_id, int generation) const;
  ClassicCorpseState* valid_classic(int player_id);
  NormalCorpseState* valid_normal(int player_id);
  void send_explode(int player_id, bool effect, Connection* target = nullptr);
  void complete(int player_id);
  // The corpse's small shared blast, owned by `owner` (the dead player or the shooter).
  void corpse_blast(const std::array<double, 3>& position, Player* owner);
  void simulate_dead_body(Player& player, double step);

  TumbleforgeServer& server_;
  std::map<int, ClassicCorpseState> classic_;
  std::map<int, NormalCorpseState> normal_;
};

}  // namespace tf
