#pragma once

// Molotov fire. A bursting molotov lights fire entities (type 28) on the
// exposed voxels nearest its burst; each fire eats into its voxel, makes one
// spread attempt from an allowance the whole burst shares, drops one voxel
// when its own is gone, and sets players near it alight. A burning player
// takes damage until ten seconds after the latest ignition and shows it
// through `on_fire`. Clients only draw the fires; everything else is decided
// here. All times are wall-clock seconds. Gameplay thread only.

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "base/mt19937.h"
#include "base/random_source.h"
#include "entities/entity_registry.h"
#include "entities/lingering_failures.h"

namespace tf {

class TumbleforgeServer;
class Player;

inline constexpr int BLOCKFIRE_ENTITY_TYPE = 28;     // BLOCKFIRE
inline constexpr int BLOCKFIRE_TERRAIN_DAMAGE = 25;  // BLOCKFIRE_DAMAGE
inline constexpr int BLOCKFIRE_BURN_KILL = 25;       // BLOCKFIRE_KILL
inline constexpr int BURN_HP_DAMAGE_TYPE = 3;
// The deepest layer fire and goo may take: the sea bed below it never burns.
inline constexpr int LINGERING_MAX_DAMAGEABLE_Z = 238;

// One exposed side of a voxel: the wire face number and the anchor point on it.
struct ExposedFace {
  int face = 0;
  EntityVec3 anchor{};
};

class FireController {
 public:
  static constexpr int MAX_ACTIVE_BLOCK_FIRES = 96;

  struct _BlockFire {
    int entity_id = 0;
    EntityCell block{};
    int owner_id = -1;
    double expires_at = 0.0;
    double next_character_damage = 0.0;
    double next_block_damage = 0.0;
    double next_spread = 0.0;
    int cluster_id = 0;
    bool spread_pending = true;
  };
  struct _FireCluster {
    int cluster_id = 0;
    int spreads_left = 0;
    int members = 0;
  };
  struct _BurningPlayer {
    int owner_id = -1;
    double expires_at = 0.0;
    double next_damage = 0.0;
    double fractional_damage = 0.0;
  };

  // `rng` (not owned) scripts the spread draws; without one the controller
  // draws from its own independently seeded generator.
  explicit FireController(TumbleforgeServer& server, RandomSource* rng = nullptr);

  void clear();
  void forget_player(int player_id);
  // The entity ids of the fires a burst lit.
  std::vector<int> ignite_impact(double x, double y, double z, Player* owner,
                                 std::optional<double> now = std::nullopt);
  std::optional<int> ignite_block(const EntityCell& block, Player* owner,
                                  std::optional<double> now = std::nullopt,
                                  std::optional<int> cluster_id = std::nullopt, bool replace_oldest = true,
                                  std::optional<double> lifespan = std::nullopt, bool spread_pending = true);
  void ignite_player(Player& player, int owner_id, std::optional<double> now = std::nullopt);
  void extinguish_player(int player_id);
  void update(std::optional<double> now = std::nullopt);

  // The spread draws come from here from now on (nullptr: the own generator).
  void set_rng(RandomSource* rng) { rng_ = rng; }

  tsl::ordered_map<int, _BlockFire> block_fires;
  tsl::ordered_map<int, _BurningPlayer> burning_players;
  std::map<EntityCell, int> _burning_blocks;
  std::map<int, _FireCluster> _clusters;
  int _next_cluster_id = 1;

  int _new_cluster();
  std::vector<ExposedFace> _exposed_faces(const EntityCell& block) const;
  EntityVec3 _surface_anchor(const EntityCell& block) const;
  bool _friendly_protected(const Player& player, int owner_id) const;
  void _update_block_fires(double now);
  void _drop_fire(const _BlockFire& fire, Player* owner, double now);
  void _spread_one(const _BlockFire& fire, Player* owner, double now);
  void _update_burning_players(double now);
  void _remove_block_fire(int entity_id);

  const LingeringFailureLog& failure_log() const { return failures_; }

 private:
  void update_one_fire(int entity_id, double now);
  void burn_one_player(int player_id, double now);
  double draw();
  Player* player_by_id(int player_id) const;
  bool solid(const EntityCell& cell) const;

  TumbleforgeServer& server_;
  RandomSource* rng_ = nullptr;
  Mt19937 own_rng_;
  LingeringFailureLog failures_{"Fire"};
};

// A player's current eye-to-feet height (crouched or standing).
double _contact_offset(const Player& player);
// Whether any of the six face neighbours of the voxel is open (outside the map counts as open).
bool lingering_voxel_exposed(const TumbleforgeServer& server, const EntityCell& block);

}  // namespace tf
