#pragma once

// The entities that explode on the server's own schedule and the radar
// station placed beside them: the grave a dead player leaves, timed dynamite,
// proximity landmines (hand-placed or delivered by the mine launcher), remote
// charges that their owner sets off, and the short-lived radar station.
//
// Every explosion here goes through one shared detonation into the server's
// blast: the entity is marked dead first (so a chain reaction reaches it only
// once), the blast runs inside the conduct service's instigator scope, and
// the entity's DestroyEntity follows the blast's own packets.

#include <memory>
#include <optional>
#include <vector>

#include "entities/entity_behaviors.h"

namespace tf {

class TumbleforgeServer;
class Player;

inline constexpr double GRAVE_FUSE_SECONDS = 7.0;
inline constexpr double GRAVE_PLAYER_DAMAGE = 25.0;
inline constexpr double GRAVE_BLOCK_DAMAGE = 3.0;
inline constexpr double GRAVE_BLAST_RADIUS = 3.0;
inline constexpr double DYNAMITE_HIT_RADIUS = 0.65;
inline constexpr double LANDMINE_HIT_RADIUS = 0.75;
inline constexpr double REMOTE_CHARGE_HIT_RADIUS = 0.65;
inline constexpr double RADAR_STATION_HIT_RADIUS = 0.9;
inline constexpr double RADAR_STATION_DEFAULT_LIFETIME = 45.0;
inline constexpr double RADAR_STATION_DEFAULT_HEALTH = 45.0;

// What an exploding entity hands the shared blast. Absent values take the
// blast defaults of the shared detonation.
class ExplosiveDeployable {
 public:
  virtual ~ExplosiveDeployable() = default;

  int thrower_id = -1;
  double damage = 0.0;
  double block_damage = 0.0;
  int crater_radius = 1;
  int kill_type = 0;
  std::optional<bool> force_destroy;
  std::optional<double> blast_radius;
  std::optional<double> knockback_min;
  std::optional<double> knockback_max;
  std::optional<int> damage_type;  // the native terrain type, with the entity as causer
  bool ignore_player_los = false;
  // The player whose damage destroyed the entity, when one did.
  std::weak_ptr<Player> triggered_by;

  // Where the blast is centred; the entity position unless a class says otherwise.
  virtual EntityVec3 get_explosion_center(const MapEntity& entity) const;

  // Remembers a destroying player as the instigator.
  void note_trigger(const EntityContext& ctx, Player* source);
};

// The shared detonation: marks the entity dead, runs the blast (with a
// server) under the instigator scope, then announces the destruction and
// takes the entity out of the registry. An entity that is already dead is
// left alone. A failing blast still announces and removes the entity before
// the failure is passed on.
void detonate_deployable(ExplosiveDeployable& behavior, MapEntity& entity, const EntityContext& ctx);
// The blast itself at the given centre.
void apply_deployable_blast(const ExplosiveDeployable& behavior, const MapEntity& entity, TumbleforgeServer& server,
                            Player* thrower, const EntityVec3& centre);

class GraveBehavior : public EntityBehavior, public ExplosiveDeployable {
 public:
  GraveBehavior(int thrower, double fuse_seconds = GRAVE_FUSE_SECONDS, double damage_amount = GRAVE_PLAYER_DAMAGE,
                double block_amount = GRAVE_BLOCK_DAMAGE, double radius = GRAVE_BLAST_RADIUS,
                int kill = 13, std::optional<EntityVec3> centre = std::nullopt);

  double fuse;
  std::optional<EntityVec3> explosion_center;
  std::optional<double> _detonate_at;

  bool has_tick() const override { return true; }
  void on_tick(MapEntity& entity, double dt, const EntityContext& ctx) override;
  EntityVec3 get_explosion_center(const MapEntity& entity) const override;
};

// Dynamite: explodes `fuse` seconds after its first tick, when destroyed, or
// when its support goes.
class TimedExplosiveBehavior : public DamageableEntityBehavior, public ExplosiveDeployable {
 public:
  TimedExplosiveBehavior(int thrower, double fuse_seconds, double damage_amount, double block_amount, int crater,
                         int kill, double radius = 16.0, bool force = true,
                         std::optional<double> push_min = std::nullopt,
                         std::optional<double> push_max = std::nullopt,
                         std::optional<double> initial_health = std::nullopt);

  double fuse;
  std::optional<double> _detonate_at;

  bool has_tick() const override { return true; }
  void on_tick(MapEntity& entity, double dt, const EntityContext& ctx) override;
  EntityVec3 get_explosion_center(const MapEntity& entity) const override;
  EntityVec3 get_hit_center(const MapEntity& entity) const override;
  void on_destroyed(MapEntity& entity, Player* source, const EntityContext& ctx) override;
  void on_support_lost(MapEntity& entity, const EntityContext& ctx) override;
};

// Landmine: arms `arm_delay` seconds after its first tick, then goes off for
// the first enemy whose feet come within its trigger volume.
class ProximityMineBehavior : public DamageableEntityBehavior, public ExplosiveDeployable {
 public:
  ProximityMineBehavior(int thrower, int owner_team, double damage_amount, double block_amount, int crater, int kill,
                        double trigger = 2.5, double arming = 1.0, double radius = 16.0, bool force = true,
                        double layers = 3.0, std::optional<double> push_min = std::nullopt,
                        std::optional<double> push_max = std::nullopt,
                        std::optional<double> initial_health = std::nullopt,
                        std::optional<double> offset = std::nullopt, std::optional<int> terrain_type = std::nullopt);

  int team;
  double trigger_radius;
  double arm_delay;
  double detection_layers;
  double vertical_offset;
  std::optional<double> _armed_at;

  EntityVec3 _mine_center(const MapEntity& entity) const;
  bool has_tick() const override { return true; }
  void on_tick(MapEntity& entity, double dt, const EntityContext& ctx) override;
  EntityVec3 get_explosion_center(const MapEntity& entity) const override;
  EntityVec3 get_hit_center(const MapEntity& entity) const override;
  void on_destroyed(MapEntity& entity, Player* source, const EntityContext& ctx) override;
  void on_support_lost(MapEntity& entity, const EntityContext& ctx) override;
};

// Remote charge: inert until its owner sets it off; explodes when its
// support goes; removed without a blast when destroyed.
class RemoteChargeBehavior : public DamageableEntityBehavior, public ExplosiveDeployable {
 public:
  explicit RemoteChargeBehavior(int thrower, double damage_amount = 300.0, double block_amount = 7.0, int crater = 2,
                                int kill = 36, double radius = 8.0, double initial_health = 1.0);

  void detonate(MapEntity& entity, const EntityContext& ctx);
  void _forget_owner(const MapEntity& entity, const EntityContext& ctx) const;
  EntityVec3 get_explosion_center(const MapEntity& entity) const override;
  EntityVec3 get_hit_center(const MapEntity& entity) const override;
  void on_destroyed(MapEntity& entity, Player* source, const EntityContext& ctx) override;
  void on_support_lost(MapEntity& entity, const EntityContext& ctx) override;
};

// Sets off every live charge of the player's list that it owns, then empties
// the list; answers how many went off.
int detonate_remote_charges(TumbleforgeServer& server, Player& owner);

// Radar station: counts its lifetime down from its first tick, carrying the
// remaining seconds as the entity's fuse for later reveals; removed without
// a blast.
class RadarStationBehavior : public DamageableEntityBehavior {
 public:
  explicit RadarStationBehavior(int owner_team, double lifetime_seconds = RADAR_STATION_DEFAULT_LIFETIME,
                                double initial_health = RADAR_STATION_DEFAULT_HEALTH);

  int team;
  double lifetime;
  std::optional<double> _expires_at;

  bool has_tick() const override { return true; }
  void on_tick(MapEntity& entity, double dt, const EntityContext& ctx) override;
  void on_destroyed(MapEntity& entity, Player* source, const EntityContext& ctx) override;
  void on_support_lost(MapEntity& entity, const EntityContext& ctx) override;
};

// The grave that follows a normal death: placed at the body with its
// velocity, exploding at the dry surface of the body's column. Nothing when
// the registry is missing, entities are not on the wire yet, or the
// player's previous grave still stands. Failures are logged, never thrown.
MapEntity* spawn_death_grave(TumbleforgeServer& server, Player& player);

// Removes, without any blast, what a departing or team-changing player owns:
// its rocket turrets, its guns (after releasing their carriers), its graves,
// medpacks and deployables; releases a gun the player carries for someone
// else; clears the player's mount, charge list and radar station.
void remove_owned_deployables(TumbleforgeServer& server, Player& player);

}  // namespace tf
