#pragma once

// Chemical goo. A chemical bomb makes no blast: it coats the exposed voxels
// nearest its burst with goo patches (entities of type 31). A patch dissolves
// its voxel step by step, follows it down one voxel when it is gone, and hurts
// whoever's body touches it for as long as the contact lasts, shown through
// `touching_goo`. All times are wall-clock seconds. Gameplay thread only.

#include <map>
#include <optional>
#include <vector>

#include <tsl/ordered_map.h>

#include "entities/entity_registry.h"
#include "entities/lingering_failures.h"

namespace tf {

class TumbleforgeServer;
class Player;

// Footprint radius: the chemical bomb's 3.0 explosion radius, whole cells.
int goo_radius();
// The goo follows the block-fire tuning.
double goo_lifespan();
double goo_block_damage();
double goo_block_interval();
double goo_character_damage();
double goo_character_interval();

inline constexpr int GOO_HP_DAMAGE_TYPE = 3;
inline constexpr int CHEMICAL_BOMB_BLOCK_DAMAGE_TYPE = 43;
inline constexpr int TOUCHING_GOO_STATE_BIT = 8;
inline constexpr int GOO_ENTITY_TYPE = 31;  // BLOCK_GOO_ENTITY
inline constexpr int GOO_DEATH_KILL = 31;   // CHEMICALBOMB_KILL

class ChemicalGooController {
 public:
  static constexpr int MAX_GOO_PER_BOMB = 48;
  static constexpr int MAX_ACTIVE_GOO = 192;

  struct _Goo {
    int entity_id = 0;
    EntityCell block{};
    int owner_id = -1;
    double expires_at = 0.0;
    double next_block_damage = 0.0;
  };
  struct _GooContact {
    int owner_id = -1;
    double next_damage = 0.0;
    double fractional_damage = 0.0;
  };

  explicit ChemicalGooController(TumbleforgeServer& server) : server_(server) {}

  void clear();
  void forget_player(int player_id);
  // The entity ids of the patches a bomb made.
  std::vector<int> splash(double x, double y, double z, Player* owner,
                          std::optional<double> now = std::nullopt);
  std::optional<int> coat_block(const EntityCell& block, Player* owner,
                                std::optional<double> now = std::nullopt,
                                std::optional<double> lifespan = std::nullopt);
  // The owner of a live patch that the player's body touches, first in x, y, z order.
  std::optional<int> touching_owner(const Player& player) const;
  void update(std::optional<double> now = std::nullopt);

  tsl::ordered_map<int, _Goo> goo;
  std::map<EntityCell, int> _goo_blocks;
  tsl::ordered_map<int, _GooContact> contacts;

  bool _exposed(const EntityCell& block) const;
  EntityVec3 _anchor(const EntityCell& block) const;
  void _update_goo(double now);
  bool _friendly_protected(const Player& player, int owner_id) const;
  void _update_contacts(double now);
  void _stop_contact(int player_id);
  void _remove(int entity_id);

  const LingeringFailureLog& failure_log() const { return failures_; }

 private:
  void update_one_patch(int entity_id, double now);
  void update_one_contact(int player_id, double now);
  Player* player_by_id(int player_id) const;
  bool solid(const EntityCell& cell) const;

  TumbleforgeServer& server_;
  LingeringFailureLog failures_{"Goo"};
};

}  // namespace tf
