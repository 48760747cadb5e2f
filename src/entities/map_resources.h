#pragma once

// The entities that belong to the map itself: the refill crates (ammo,
// health, blocks, jetpack fuel) and the static coloured lights. Every mode
// start replaces the previous set with the current map's.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "entities/entity_registry.h"

namespace tf {

class PickupCrateBehavior;
struct MapEntitySpec;

inline constexpr int MAX_STATIC_LIGHTS = 2048;
inline constexpr double CRATE_DROP_START_Z = 1.0;
inline constexpr double CRATE_FLYBY_ATTENUATION = 0.25;
inline constexpr double CRATE_SPAWN_DELAY = 25.0;

// The stock skyboxes whose maps use the vintage aircraft fly-by, and the
// space-themed ones.
bool crate_skybox_is_vintage(std::string_view skybox);
bool skybox_is_space(std::string_view skybox);
// Whether the world's map names a space-themed stock skybox.
bool is_space_map(const TumbleforgeServer& server);

class MapResourceService {
 public:
  explicit MapResourceService(TumbleforgeServer& server) : server_(server) {}

  // Replaces the map's crates and lights (the mode framework calls it on every mode start).
  void rebuild();
  int crate_flyby_sound() const;

  // The crate table of the last rebuild, by entity type.
  const std::map<int, std::shared_ptr<PickupCrateBehavior>>& crate_behaviors() const { return behaviors_; }

  // (x, y, type) of the fallback crate spots of a map without authored crates.
  std::vector<std::tuple<double, double, int>> _fallback_pickups() const;

 private:
  void remove_previous();
  void drop_cue(MapEntity& entity);
  std::map<int, std::shared_ptr<PickupCrateBehavior>> build_behaviors();
  EntityVec3 authored_position(const MapEntitySpec& spec) const;
  int place_pickups();
  int place_static_flares();
  std::string map_label() const;

  TumbleforgeServer& server_;
  std::map<int, std::shared_ptr<PickupCrateBehavior>> behaviors_;
};

}  // namespace tf
