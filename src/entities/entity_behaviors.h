#pragma once

// Server logic attached to entities: the hook interface with its inert
// defaults, the damage-taking base, the shared removal, the pickup crate
// (refill on touch, return by air drop, keeping to the terrain beneath it),
// the medic's medpack and the player flare block.

#include <functional>
#include <optional>

#include "entities/entity_registry.h"

namespace tf {

class EntityBehavior {
 public:
  virtual ~EntityBehavior() = default;

  double touch_radius = 0.0;
  bool takes_damage = false;
  double hit_radius = 0.0;
  EntityVec3 hit_center_offset{};

  // Only behaviours that answer true here are ticked (and count against the cap).
  virtual bool has_tick() const { return false; }
  virtual void on_tick(MapEntity&, double, const EntityContext&) {}
  virtual bool on_touch(MapEntity&, Player&, const EntityContext&) { return false; }
  virtual void on_damage(MapEntity&, double, Player*, const EntityContext&) {}
  virtual void on_support_lost(MapEntity& entity, const EntityContext& ctx);
  virtual EntityVec3 get_hit_center(const MapEntity& entity) const;
  // Called by the registry just before a respawned entity is announced.
  virtual void on_respawn(MapEntity&, const EntityContext&) {}
};

// Marks the entity dead, announces its destruction and takes it out of the
// server's registry; a second call does nothing.
void remove_entity_once(MapEntity& entity, const EntityContext& ctx);
// The entity position plus the offset of its face's centre.
EntityVec3 attached_face_center(const MapEntity& entity);

class DamageableEntityBehavior : public EntityBehavior {
 public:
  explicit DamageableEntityBehavior(double initial_health);
  double health = 0.0;
  void on_damage(MapEntity& entity, double amount, Player* source, const EntityContext& ctx) override;
  virtual void on_destroyed(MapEntity& entity, Player* source, const EntityContext& ctx);
};

// The first solid voxel of the column from max(0, start_z) down to the bed.
std::optional<int> find_crate_support(const WorldManager& world, int x, int y, int start_z);

class PickupCrateBehavior : public EntityBehavior {
 public:
  static constexpr double SUPPORT_CHECK_INTERVAL = 0.1;
  static constexpr double AIRDROP_GRAVITY = 30.0;
  static constexpr double AIRDROP_STEP = 1.0 / 60.0;
  static constexpr int AIRDROP_MAX_STEPS_PER_TICK = 30;
  static constexpr double PARACHUTE_DEPLOYMENT_HEIGHT = 10.0;
  static constexpr double PARACHUTE_REMOVAL_HEIGHT = 2.0;
  static constexpr double PARACHUTE_SLOWDOWN = 0.75;
  static constexpr int DRY_SURFACE_SEARCH = 64;

  using Refill = std::function<void(Player&)>;
  using DropCue = std::function<void(MapEntity&)>;

  PickupCrateBehavior(Refill refill, double respawn_delay = 15.0, std::optional<int> sound_id = std::nullopt,
                      bool airdrop = false, double drop_start_z = 1.0, DropCue drop_cue = {});

  Refill refill;
  double respawn_delay;
  std::optional<int> sound_id;
  bool airdrop;
  double drop_start_z;
  DropCue drop_cue;

  bool has_tick() const override { return true; }
  void on_respawn(MapEntity& entity, const EntityContext& ctx) override;
  void on_tick(MapEntity& entity, double dt, const EntityContext& ctx) override;
  bool on_touch(MapEntity& entity, Player& player, const EntityContext& ctx) override;

  double drop_start(const WorldManager& world, int x, int y, int landing) const;
  void advance_fall(MapEntity& entity, double dt, const EntityContext& ctx) const;
};

class MedpackBehavior : public DamageableEntityBehavior {
 public:
  MedpackBehavior(int team, double heal_amount = 100, int uses = 3, double health = 1.0);
  int team;
  double heal_amount;
  int uses;
  bool on_touch(MapEntity& entity, Player& player, const EntityContext& ctx) override;
};

// ---- flare blocks

EntityCell flare_cell(const MapEntity& entity);
// Some alive non-projectile member other than `ignore_entity_id` sits in the
// cell (EntityRegistry::occupies_cell).
bool entity_occupies_cell(const EntityRegistry& registry, const EntityCell& cell,
                          std::optional<int> ignore_entity_id = std::nullopt);
// The cell reaches solid terrain by face contact, directly or through flares.
// Answered from the registry's grouping of the flares, rebuilt once a step
// or when a flare or the terrain changes, so a tick of many flares costs
// one pass over them.
bool flare_is_supported(const WorldManager& world, const EntityRegistry& registry, const EntityCell& cell,
                        std::optional<int> ignore_entity_id = std::nullopt);

class FlareBlockBehavior : public DamageableEntityBehavior {
 public:
  FlareBlockBehavior();
  bool has_tick() const override { return true; }
  void on_tick(MapEntity& entity, double dt, const EntityContext& ctx) override;
};

}  // namespace tf
