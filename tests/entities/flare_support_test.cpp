// Flare support and cell occupancy answered from the registry's indexes give
// the same answers as the plain walk over every member, through placements,
// removals, terrain edits and ticks.

#include <gtest/gtest.h>

// Placements name only the fields that matter to a case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <random>
#include <set>

#include "core/server.h"
#include "entities/entity_behaviors.h"
#include "gamedata/enums.h"
#include "support/mode_harness.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

constexpr std::array<EntityCell, 6> NEIGHBORS = {EntityCell{-1, 0, 0}, EntityCell{1, 0, 0},
                                                 EntityCell{0, -1, 0}, EntityCell{0, 1, 0},
                                                 EntityCell{0, 0, -1}, EntityCell{0, 0, 1}};

// The walk as first written: every alive flare but the ignored one indexed
// afresh, then a depth-first search to a solid face.
bool reference_supported(const WorldManager& world, const EntityRegistry& registry, const EntityCell& cell,
                         std::optional<int> ignore = std::nullopt) {
  std::set<EntityCell> flares;
  for (const auto& entity : registry.all()) {
    if (!entity->alive || entity->kind != "flare_block") continue;
    if (ignore && entity->entity_id == *ignore) continue;
    flares.insert(entity_cell(*entity));
  }
  std::vector<EntityCell> stack{cell};
  std::set<EntityCell> visited;
  while (!stack.empty()) {
    const EntityCell current = stack.back();
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    for (const EntityCell& step : NEIGHBORS) {
      const EntityCell next{current[0] + step[0], current[1] + step[1], current[2] + step[2]};
      if (world.get_solid(next[0], next[1], next[2])) return true;
      if (flares.contains(next) && !visited.contains(next)) stack.push_back(next);
    }
  }
  return false;
}

bool reference_occupied(const EntityRegistry& registry, const EntityCell& cell,
                        std::optional<int> ignore = std::nullopt) {
  for (const auto& entity : registry.all()) {
    if (!entity->alive || entity->kind == "projectile") continue;
    if (ignore && entity->entity_id == *ignore) continue;
    if (entity_cell(*entity) == cell) return true;
  }
  return false;
}

// A 10 x 10 x 10 box of random terrain and flares, changed at random between checks.
class FlareWorld {
 public:
  static constexpr int BASE_X = 200, BASE_Y = 200, BASE_Z = 150, SIZE = 10;

  explicit FlareWorld(unsigned seed) : random_(seed) {
    WorldManager& world = *h.server->world_manager;
    for (int x = 0; x < SIZE; ++x)
      for (int y = 0; y < SIZE; ++y)
        for (int z = 0; z < SIZE; ++z) world.set_block(BASE_X + x, BASE_Y + y, BASE_Z + z, false);
    for (int i = 0; i < 40; ++i) {
      const EntityCell c = random_cell();
      world.set_block(c[0], c[1], c[2], true, 0x808080);
    }
  }

  EntityCell random_cell() {
    std::uniform_int_distribution<int> at(0, SIZE - 1);
    return {BASE_X + at(random_), BASE_Y + at(random_), BASE_Z + at(random_)};
  }

  MapEntity& place_flare(const EntityCell& c) {
    EntityPlacement placement;
    placement.kind = "flare_block";
    placement.behavior = std::make_shared<FlareBlockBehavior>();
    MapEntity& flare = registry().place(FLARE_BLOCK, c[0], c[1], c[2], std::move(placement));
    h.server->broadcast_create_entity(flare);
    return flare;
  }

  // Every answer of the indexes against the plain walk.
  void expect_same_answers(const std::string& stage) {
    const WorldManager& world = *h.server->world_manager;
    for (const auto& entity : registry().all()) {
      if (!entity->alive || entity->kind != "flare_block") continue;
      const EntityCell c = entity_cell(*entity);
      EXPECT_EQ(flare_is_supported(world, registry(), c, entity->entity_id),
                reference_supported(world, registry(), c, entity->entity_id))
          << stage << ": flare " << entity->entity_id;
      EXPECT_EQ(entity_occupies_cell(registry(), c, entity->entity_id),
                reference_occupied(registry(), c, entity->entity_id))
          << stage << ": flare " << entity->entity_id;
    }
    for (int x = -1; x <= SIZE; ++x)
      for (int y = -1; y <= SIZE; ++y)
        for (int z = -1; z <= SIZE; ++z) {
          const EntityCell c{BASE_X + x, BASE_Y + y, BASE_Z + z};
          EXPECT_EQ(flare_is_supported(world, registry(), c), reference_supported(world, registry(), c))
              << stage << " at " << c[0] << "," << c[1] << "," << c[2];
          EXPECT_EQ(entity_occupies_cell(registry(), c), reference_occupied(registry(), c))
              << stage << " at " << c[0] << "," << c[1] << "," << c[2];
        }
  }

  EntityRegistry& registry() { return *h.server->entity_registry; }

  ModeHarness h;
  std::mt19937 random_;
};

TEST(FlareSupportIndex, AnswersAsThePlainWalkThroughEditsAndTicks) {
  for (unsigned seed : {1U, 2U, 3U}) {
    FlareWorld w(seed);
    std::size_t removed_by_ticks = 0, standing = 0;
    WorldManager& world = *w.h.server->world_manager;
    EntityRegistry& registry = w.registry();
    std::bernoulli_distribution coin(0.5);
    for (int round = 0; round < 12; ++round) {
      const std::string stage = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      // New flares, some in cells already taken (the registry allows it).
      for (int i = 0; i < 25; ++i) {
        const EntityCell c = w.random_cell();
        if (!world.get_solid(c[0], c[1], c[2])) w.place_flare(c);
      }
      // Other members: a crate, a projectile, a dead crate.
      const EntityCell crate = w.random_cell();
      registry.place(AMMO_CRATE, crate[0] + 0.5, crate[1] + 0.25, crate[2] + 0.75);
      const EntityCell shot = w.random_cell();
      registry.place(FLARE_BLOCK, shot[0], shot[1], shot[2], {.kind = "projectile"});
      const EntityCell dead = w.random_cell();
      registry.place(AMMO_CRATE, dead[0], dead[1], dead[2]).alive = false;
      w.expect_same_answers(stage + " after placements");

      // Terrain dug and built, some flares and crates removed without a tick.
      for (int i = 0; i < 8; ++i) {
        const EntityCell c = w.random_cell();
        world.set_block(c[0], c[1], c[2], coin(w.random_), 0x808080);
      }
      for (const auto& entity : registry.all()) {
        if (coin(w.random_) && coin(w.random_)) remove_entity_once(*entity, w.h.server->_build_entity_ctx());
      }
      w.expect_same_answers(stage + " after edits");

      // A tick removes exactly the flares the walk finds unsupported.
      std::set<int> expected_gone;
      for (const auto& entity : registry.all()) {
        if (entity->alive && entity->kind == "flare_block" &&
            !reference_supported(world, registry, entity_cell(*entity), entity->entity_id)) {
          expected_gone.insert(entity->entity_id);
        }
      }
      std::set<int> before;
      for (const auto& entity : registry.all())
        if (entity->kind == "flare_block") before.insert(entity->entity_id);
      w.h.tick();
      std::set<int> gone;
      for (int id : before)
        if (registry.get(id) == nullptr) gone.insert(id);
      EXPECT_EQ(gone, expected_gone) << stage;
      removed_by_ticks += gone.size();
      standing = before.size() - gone.size();
      w.expect_same_answers(stage + " after the tick");
    }
    // The case is only worth its time when ticks both keep and remove flares.
    EXPECT_GT(removed_by_ticks, 10u) << seed;
    EXPECT_GT(standing, 10u) << seed;
  }
}

}  // namespace
}  // namespace tf::test
