// A bot of the thread worker gets itself out of two traps through the whole
// bot path (the director's frames, the worker thread's brain, intent intake,
// the motor and the server's physics and block damage): a closed box of
// single-block walls that it digs through, and a lake of the generated hills
// that it swims out of. Its goal is its mode's: the enemy side of the map.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "motor_fixture.h"
#include "thread_director_fixture.h"

namespace tf::test {
namespace {

// The box stands on the flat ground around the column (SITE, SITE): a 3 x 3
// floor inside, walls one block thick and a roof, four cells of headroom.
constexpr int BOX_HALF = 2;
constexpr int BOX_ROOF_Z = GROUND_Z - 5;

bool box_wall(int x, int y) {
  return std::abs(x - SITE) == BOX_HALF || std::abs(y - SITE) == BOX_HALF;
}

void build_box(WorldManager& world) {
  for (int x = SITE - BOX_HALF; x <= SITE + BOX_HALF; ++x)
    for (int y = SITE - BOX_HALF; y <= SITE + BOX_HALF; ++y)
      for (int z = BOX_ROOF_Z; z < GROUND_Z; ++z)
        if (box_wall(x, y) || z == BOX_ROOF_Z) {
          ASSERT_TRUE(world.set_block(x, y, z, true, 0x808080));
        }
}

int removed_wall_cells(const WorldManager& world) {
  int removed = 0;
  for (int x = SITE - BOX_HALF; x <= SITE + BOX_HALF; ++x)
    for (int y = SITE - BOX_HALF; y <= SITE + BOX_HALF; ++y)
      for (int z = BOX_ROOF_Z; z < GROUND_Z; ++z)
        if (box_wall(x, y) && !world.get_solid(x, y, z)) ++removed;
  return removed;
}

bool outside_box(const Player& body) {
  return std::max(std::fabs(body.x - (SITE + 0.5)), std::fabs(body.y - (SITE + 0.5))) > BOX_HALF + 0.5;
}

// The distinct roles of a run, in order, for a failure message, and whether
// the body died on the way (a respawn is no way out).
struct RoleTrail {
  void add(const std::string& role, const Player& body) {
    died = died || !body.alive;
    if (!role.empty() && (roles.empty() || roles.back() != role)) roles.push_back(role);
  }
  bool any_ends_with(std::string_view suffix) const {
    for (const std::string& role : roles)
      if (role.ends_with(suffix)) return true;
    return false;
  }
  std::string text() const {
    std::string out;
    for (const std::string& role : roles) out += role + " ";
    return out;
  }
  std::vector<std::string> roles;
  bool died = false;
};

TEST(BrainUnstuckE2E, AThreadWorkerBotShutInABoxDigsThroughItsWall) {
  ThreadDirectorRun run(voxel::MapKind::flat);
  WorldManager& world = *run.h.server->world_manager;
  build_box(world);
  Player* body = run.director->add_bot(TEAM1);
  ASSERT_NE(body, nullptr);
  body->set_position(SITE + 0.5, SITE + 0.5, STANDING_Z);  // on the floor, under the roof
  body->set_velocity(0.0, 0.0, 0.0);
  body->grounded = true;
  ASSERT_EQ(removed_wall_cells(world), 0);

  RoleTrail trail;
  const int ticks = 60 * run.h.server->config.tick_rate;
  int tick = 0;
  for (; tick < ticks && !(outside_box(*body) && body->grounded); ++tick) {
    ASSERT_TRUE(run.step()) << "the worker thread fell behind";
    trail.add(run.role(body->id), *body);
  }
  EXPECT_FALSE(trail.died) << trail.text();
  EXPECT_GT(removed_wall_cells(world), 0) << trail.text();
  EXPECT_TRUE(outside_box(*body)) << "at (" << body->x << ", " << body->y << ", " << body->z << ") after "
                                  << trail.text();
  EXPECT_TRUE(trail.any_ends_with(":route_breach")) << trail.text();
}

TEST(BrainUnstuckE2E, AThreadWorkerBotDroppedInALakeReachesDryGroundWithinAMinute) {
  ThreadDirectorRun run(voxel::MapKind::hills);
  WorldManager& world = *run.h.server->world_manager;
  Player* body = run.director->add_bot(TEAM1);
  ASSERT_NE(body, nullptr);
  const std::optional<std::pair<int, int>> spot = lake_spot(world);
  ASSERT_TRUE(spot) << "the generated hills have no lake";
  body->set_position(spot->first + 0.5, spot->second + 0.5, voxel::BED_Z - 2.25);
  body->set_velocity(0.0, 0.0, 0.0);
  body->grounded = false;
  body->wade = true;
  ASSERT_FALSE(on_dry_ground(*body, world));

  RoleTrail trail;
  const int ticks = 60 * run.h.server->config.tick_rate;
  int tick = 0;
  for (; tick < ticks && !on_dry_ground(*body, world); ++tick) {
    ASSERT_TRUE(run.step()) << "the worker thread fell behind";
    trail.add(run.role(body->id), *body);
  }
  ASSERT_TRUE(on_dry_ground(*body, world)) << "still at (" << body->x << ", " << body->y << ", " << body->z
                                           << ") wade " << body->wade << " after roles " << trail.text();
  EXPECT_FALSE(trail.died) << trail.text();
  ASSERT_FALSE(trail.roles.empty());
  EXPECT_TRUE(trail.roles.front().starts_with("water_")) << trail.text();
  EXPECT_LT(body->z, voxel::WATER_Z - 1.0);
  EXPECT_GT(tick, run.h.server->config.tick_rate) << "a swim of six blocks or more takes over a second";
}

}  // namespace
}  // namespace tf::test
