#pragma once

// Every request to place or use a class deployable: medpack, dynamite,
// landmine, remote charge and its detonation, radar station, mounted machine
// gun, rocket turret and disguise. Packet handlers and bots take the same
// path. A request is tested for class, loadout and held tool, stock and
// cadence, distance, support, sight and the owner's limits; only one that
// passes every test creates its entity. A refusal changes nothing, sends
// nothing, logs nothing (the sight test alone counts an anticheat report)
// and answers false.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "entities/entity_registry.h"

namespace tf {

class TumbleforgeServer;
class Player;

inline constexpr int FACE_ABSENT = -1;

class DeployableActionService {
 public:
  explicit DeployableActionService(TumbleforgeServer& owner) : server(owner) {}

  TumbleforgeServer& server;

  // The point as three finite numbers of magnitude at most 1e6 within
  // `max_distance` of the player's position; nothing otherwise.
  static std::optional<EntityVec3> validate_position(const Player& player, std::span<const double> position,
                                                     double max_distance);
  // Bots pass; a human needs the placement cell (its support counting as
  // air) or the support cell itself in sight of a simulated eye. A failure
  // counts "placement_occluded".
  bool placement_visible(Player& player, const EntityVec3& position, const EntityCell& support_cell);
  // The first solid voxel from the point's cell down through `search_depth`
  // cells below it; nothing outside the map or when all are air.
  std::optional<EntityCell> find_support_cell(const EntityVec3& position, int search_depth = 4) const;

  bool place_medpack(Player& player, std::span<const double> position, int face = ENTITY_FACE_UP);
  bool place_dynamite(Player& player, std::span<const double> position, int face = ENTITY_FACE_UP);
  bool place_landmine(Player& player, std::span<const double> position);
  bool place_c4(Player& player, std::span<const double> position, int face);
  // Sets off the player's live charges and forgets the list; true when one went off.
  bool detonate_c4(Player& player);
  bool place_radar(Player& player, std::span<const double> position);
  bool place_machine_gun(Player& player, std::span<const double> position, double yaw);
  bool place_rocket_turret(Player& player, std::span<const double> position, double yaw);
  // Switching off always clears the flag (true when it was set); switching
  // on spends one disguise under the class gate and the 0.5 s cadence.
  bool set_disguise(Player& player, bool active, std::optional<long long> loop_count = std::nullopt);

  // The placement cue at the point to every in-game client; a failure is
  // logged at debug level and never fails the placement.
  void _placement_sound(int sound_id, const EntityVec3& position);

  // What the common tests of one placement found.
  struct Admitted {
    double now = 0.0;
    EntityVec3 point{};
    EntityCell support{};
  };
  struct Rule;

 private:
  std::optional<Admitted> admit(Player& player, const Rule& rule, std::span<const double> position,
                                std::optional<int> face, std::optional<double> yaw);
  MapEntity& place_entity(Player& player, const Rule& rule, const Admitted& admitted,
                          std::shared_ptr<EntityBehavior> behavior, int face, double yaw = 0.0);
  // Commits the use, then announces the entity.
  void finish(Player& player, const Rule& rule, MapEntity& entity, const Admitted& admitted);
};

// "(x, y, z)" with each coordinate in its shortest round-trip form.
std::string deployable_point_text(const EntityVec3& point);

}  // namespace tf
