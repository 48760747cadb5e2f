// The generated battlefield as the bots' navigation sees it: neither base
// reaches the other by walking, and both do once swimming and climbing are
// allowed.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "voxel/battlefield_layout.h"
#include "voxel/map_generator.h"
#include "world_fixtures.h"

namespace tf::bots {
namespace {

namespace bf = voxel::battlefield;
using MA = MovementAffordance;

SimpleVoxelWorld battlefield_world(std::uint32_t seed) {
  voxel::MapGenOptions options;
  options.seed = seed;
  SimpleVoxelWorld world;
  world.load(test::snapshot_of(voxel::generate_map_file(voxel::MapKind::battlefield, options)));
  return world;
}

NavNode base_centre(const bf::Rect& base) {
  return {(base.x0 + base.x1) / 2, (base.y0 + base.y1) / 2, bf::GROUND_Z};
}

// Breadth-first over the route search's own edges from one standing node;
// true once a node inside `goal` is reached.
bool reaches(const SimpleVoxelWorld& world, const NavNode& start, const bf::Rect& goal,
             const RouteOptions& options) {
  std::vector<bool> seen(static_cast<std::size_t>(MAP_AREA) * MAP_HEIGHT, false);
  const auto key = [](const NavNode& n) {
    return (static_cast<std::size_t>(n.y) * MAP_SIZE + static_cast<std::size_t>(n.x)) * MAP_HEIGHT +
           static_cast<std::size_t>(n.z);
  };
  std::deque<NavNode> open{start};
  seen[key(start)] = true;
  while (!open.empty()) {
    const NavNode node = open.front();
    open.pop_front();
    if (goal.contains(node.x, node.y)) return true;
    for (const RouteEdge& edge : world.route_edges(node, options)) {
      if (seen[key(edge.destination)]) continue;
      seen[key(edge.destination)] = true;
      open.push_back(edge.destination);
    }
  }
  return false;
}

TEST(BattlefieldReach, NoBaseWalksToTheOther) {
  for (const std::uint32_t seed : {1U, 4242U}) {
    SCOPED_TRACE(seed);
    const SimpleVoxelWorld world = battlefield_world(seed);
    ASSERT_TRUE(world.ready());

    RouteOptions walking;
    walking.abilities = {MA::WALK, MA::CROUCH, MA::DROP};
    EXPECT_FALSE(reaches(world, base_centre(bf::BASE_ONE), bf::BASE_TWO, walking));
    EXPECT_FALSE(reaches(world, base_centre(bf::BASE_TWO), bf::BASE_ONE, walking));

    // Not even with jumps over dry ground: the bases lie in different regions.
    const NavigationAtlas* atlas = world.atlas();
    ASSERT_NE(atlas, nullptr);
    const auto region = [&](const bf::Rect& base) {
      const NavNode c = base_centre(base);
      return atlas->regions[static_cast<std::size_t>(c.y * atlas->width + c.x)];
    };
    EXPECT_NE(region(bf::BASE_ONE), 0U);
    EXPECT_NE(region(bf::BASE_TWO), 0U);
    EXPECT_NE(region(bf::BASE_ONE), region(bf::BASE_TWO));

    // Swimming the river and jumping out where a bank and the ridge are low
    // crosses: the map parts the bases, it does not wall them off.
    RouteOptions climbing;
    climbing.abilities = {MA::WALK, MA::CROUCH, MA::DROP, MA::JUMP, MA::SWIM};
    climbing.allow_water = true;
    EXPECT_TRUE(reaches(world, base_centre(bf::BASE_ONE), bf::BASE_TWO, climbing));
    EXPECT_TRUE(reaches(world, base_centre(bf::BASE_TWO), bf::BASE_ONE, climbing));
  }
}

}  // namespace
}  // namespace tf::bots
