#pragma once

// Fighting scenes over the flat field of the navigation tests: a bot, an
// enemy and a few drawn cells, seen through the brain's world interface.

#include <memory>
#include <utility>
#include <vector>

#include "bots/brain/brain_world.h"
#include "bots/nav/world_fixtures.h"
#include "brain_fixtures.h"

namespace tf::bots::test {

// The middle of the field and the standing height on it.
inline constexpr int FIGHT_X = 250;
inline constexpr int FIGHT_Y = 250;
inline constexpr double FIGHT_STANDING_Z = FIELD_TOP - 2.25;

inline Vector3 field_point(double dx, double dy) { return {FIGHT_X + 0.5 + dx, FIGHT_Y + 0.5 + dy, FIGHT_STANDING_Z}; }

// A column of solid cells from `top` down to the ground at (FIGHT_X + dx, FIGHT_Y + dy).
inline void raise_column(std::vector<VoxelChange>& cells, int dx, int dy, int top) {
  for (int z = top; z < FIELD_TOP; ++z) cells.push_back(solid_cell(FIGHT_X + dx, FIGHT_Y + dy, z));
}

// The collision world of the field with `cells` drawn, behind the brain's interface.
struct FieldScene {
  explicit FieldScene(std::vector<VoxelChange> cells = {}) : world(std::make_unique<SimpleVoxelWorld>()) {
    world->load(field_snapshot(std::move(cells)));
    brain_world = std::make_unique<CollisionBrainWorld>(*world);
  }
  std::unique_ptr<SimpleVoxelWorld> world;
  std::unique_ptr<CollisionBrainWorld> brain_world;
};

inline BotProfile fighter_profile() {
  BotProfile profile;
  profile.skill = 0.5;
  profile.aggression = 0.5;
  profile.caution = 0.5;
  profile.creativity = 0.5;
  profile.reaction_time = 0.3;
  profile.burst_discipline = 0.5;
  profile.preferred_range = 20.0;
  return profile;
}

}  // namespace tf::bots::test
