/*
 * Tests how a spawn position is scored, chosen and repaired. The scoring cases use a bare flat
 * world and a fixed random draw, so that each expected number can be added up term by term. The
 * selection cases run a whole server and judge the chosen spot by its safety, its height or its
 * distance from the proposal. Both rely on a memory of recent deaths and spawns: the scoring cases
 * fill it by hand, the server through its own spawn and death calls. That memory belongs to the
 * current map and is empty after the map is replaced. Heights grow downwards, so a smaller z is
 * higher up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "base/random_source.h"
#include "gamedata/enums.h"
#include "gamedata/world.h"
#include "modes/base_mode.h"
#include "support/mode_harness.h"
#include "world/spawn_safety.h"
#include "world/spawn_selection.h"
#include "world/world_manager.h"

namespace tf {
namespace {

constexpr int SEL_GROUND = 200;
const double SEL_STAND = SEL_GROUND - SPAWN_STANDING_EYE - SPAWN_DROP;

// Gives the same value for each draw, which makes the jitter a known constant: 0.5 adds 0.3 to a
// score and 0.0 adds nothing.
class FixedDraw final : public RandomSource {
 public:
  explicit FixedDraw(double value) : value_(value) {}
  double random() override { return value_; }

 private:
  double value_;
};

std::shared_ptr<ServerVXL> flat_map(int ground) {
  auto map = std::make_shared<ServerVXL>();
  for (int x = 0; x < MAP_X; ++x)
    for (int y = 0; y < MAP_Y; ++y) map->fill_column(x, y, ground, MAP_Z - 1);
  return map;
}

// The world is constructed from the config, so config has to be declared first.
struct FlatWorld {
  ServerConfig config;
  WorldManager world{config};
  FlatWorld() {
    world.map = flat_map(SEL_GROUND);
    world.map_name = "flat";
  }
};

// The eye of someone standing on the ground, without the extra SPAWN_DROP that a spawn spot has.
PlayerPosition eye_at(double x, double y) { return {x, y, SEL_GROUND - SPAWN_STANDING_EYE}; }

TEST(SpawnScoring, TermsOfOneCandidate) {
  FlatWorld flat;
  FixedDraw half(0.5);  // jitter 0.3
  SpawnIntel intel;
  const PlayerPosition spot{100.5, 100.5, SEL_STAND};

  // No enemies: the full distance term; a teammate within 24 blocks adds 0.5 once.
  EXPECT_NEAR(score_spawn_position(&flat.world, spot, {}, {}, intel, TEAM1, 0.0, half), 3.3, 1e-9);
  // Teammates 10 blocks away on either side are both in range, yet the bonus counts once: 3.0 +
  // 0.5 + 0.3 = 3.8.
  EXPECT_NEAR(score_spawn_position(&flat.world, spot, {}, {eye_at(110.5, 100.5), eye_at(90.5, 100.5)}, intel,
                                   TEAM1, 0.0, half),
              3.8, 1e-9);

  // A sighted enemy 10 blocks away: distance term, danger and the clear line.
  EXPECT_NEAR(score_spawn_position(&flat.world, spot, {eye_at(110.5, 100.5)}, {}, intel, TEAM1, 0.0, half),
              3.0 * 10.0 / 64.0 - 6.0 - 4.0 + 0.3, 1e-9);

  // The same enemy behind a wall keeps the danger but loses the sight penalty.
  for (int y = 95; y <= 106; ++y)
    for (int z = SEL_GROUND - 8; z < SEL_GROUND; ++z) flat.world.map->set_point(105, y, z, 0x80808080);
  // The wall at x 105 stands between x 100.5 and 110.5 and gives back the 4 points for the clear
  // line, so the score rises to -5.23125.
  EXPECT_NEAR(score_spawn_position(&flat.world, spot, {eye_at(110.5, 100.5)}, {}, intel, TEAM1, 0.0, half),
              3.0 * 10.0 / 64.0 - 6.0 + 0.3, 1e-9);
}

TEST(SpawnScoring, RememberedDeathsAndSpawnsAgeOut) {
  FlatWorld flat;
  FixedDraw none(0.0);
  SpawnIntel intel;
  const PlayerPosition spot{100.5, 100.5, SEL_STAND};
  intel.remember_death({100.0, TEAM1, 105.0, 100.5});  // 5.5 blocks: counts for TEAM1 only
  intel.remember_death({100.0, TEAM2, 100.5, 100.5});
  intel.remember_spawn({100.0, TEAM2, 101.5, 100.5});  // any team's spawn counts
  // Four seconds on, both penalties count and the score is -0.5. After 7 seconds the one of 2.0
  // has lapsed, leaving 1.5, and after 21 seconds both have. The TEAM2 death on the very spot
  // costs TEAM1 nothing.
  EXPECT_NEAR(score_spawn_position(&flat.world, spot, {}, {}, intel, TEAM1, 104.0, none), 3.0 - 1.5 - 2.0, 1e-9);
  EXPECT_NEAR(score_spawn_position(&flat.world, spot, {}, {}, intel, TEAM1, 107.0, none), 3.0 - 1.5, 1e-9);
  EXPECT_NEAR(score_spawn_position(&flat.world, spot, {}, {}, intel, TEAM1, 121.0, none), 3.0, 1e-9);

  // 200 entries overfill both lists, which must stop at their caps however long a match lasts.
  for (int i = 0; i < 200; ++i) intel.remember_death({0.0, TEAM1, 0.0, 0.0});
  for (int i = 0; i < 200; ++i) intel.remember_spawn({0.0, TEAM1, 0.0, 0.0});
  EXPECT_EQ(intel.deaths.size(), SPAWN_INTEL_DEATHS);
  EXPECT_EQ(intel.spawns.size(), SPAWN_INTEL_SPAWNS);
}

test::ModeHarness::Options no_map_options() {
  test::ModeHarness::Options options;
  // Emptying the option makes the harness start its server with no map loaded.
  options.map.reset();
  return options;
}

TEST(SpawnSelection, WithoutAMapTheEmergencySpotIsTheMapMiddle) {
  test::ModeHarness h(no_map_options());
  const PlayerPosition spot = emergency_spawn(*h.server, TEAM1);
  EXPECT_EQ(spot, (PlayerPosition{256.0, 256.0, 230.0}));
}

TEST(SpawnSelection, AllWaterPutsTheBodyClearInTheWaterAtTheAnchor) {
  test::ModeHarness h;
  auto& world = *h.server->world_manager;
  world.map = std::make_shared<ServerVXL>();  // nothing above the sea bed
  const PlayerPosition anchor = world.spawn_search.team_base_anchor(TEAM1);
  const PlayerPosition spot = emergency_spawn(*h.server, TEAM1);
  // The anchor is held to 1..510 and then moved to the middle of its column, so 100.2 would become
  // 100.5.
  EXPECT_DOUBLE_EQ(spot[0], std::floor(std::clamp(anchor[0], 1.0, 510.0)) + 0.5);
  EXPECT_DOUBLE_EQ(spot[1], std::floor(std::clamp(anchor[1], 1.0, 510.0)) + 0.5);
  EXPECT_TRUE(world.is_water_column(static_cast<int>(spot[0]), static_cast<int>(spot[1])));
  EXPECT_TRUE(_player_body_is_clear(world, spot[0], spot[1], spot[2]));
}

TEST(SpawnSelection, DugBaseGivesDryGroundNearest) {
  test::ModeHarness h;
  auto& world = *h.server->world_manager;
  // Water everywhere except one dry plateau.
  auto map = std::make_shared<ServerVXL>();
  for (int x = 290; x <= 310; ++x)
    for (int y = 290; y <= 310; ++y) map->fill_column(x, y, SEL_GROUND, MAP_Z - 1);
  world.map = map;
  const PlayerPosition spot = emergency_spawn(*h.server, TEAM1);
  EXPECT_GE(spot[0], 290.0);
  // Column 310 reaches up to x 311, so the upper bound is one more than the last filled column.
  EXPECT_LE(spot[0], 311.0);
  EXPECT_GE(spot[1], 290.0);
  EXPECT_LE(spot[1], 311.0);
  EXPECT_DOUBLE_EQ(spot[2], SEL_STAND);
}

TEST(SpawnSelection, ChoosesSafeSpotsAndPushesSpawnsApart) {
  test::ModeHarness h;
  Player& a = h.add_player("a", TEAM1);
  auto& world = *h.server->world_manager;
  const auto position = choose_team_spawn(*h.server, a);
  ASSERT_TRUE(position);
  EXPECT_TRUE(spawn_position_is_safe(world, *position, TEAM1));
  SpawnIntel& intel = current_spawn_intel(*h.server);
  ASSERT_FALSE(intel.spawns.empty());
  // Choosing a spot also records it, with the newest entry at the back, so that later choices can
  // be steered away from it.
  EXPECT_EQ(intel.spawns.back().x, (*position)[0]);

  // Spectators get none.
  a.team = TEAM_SPECTATOR;
  EXPECT_FALSE(choose_team_spawn(*h.server, a));
  a.team = TEAM1;

  // A death is remembered for the current mode and map; a new map forgets it.
  a.x = 10.0;
  a.y = 20.0;
  record_spawn_death(*h.server, a);
  EXPECT_EQ(current_spawn_intel(*h.server).deaths.size(), 1u);
  // Replacing the map object is enough to drop the memory, which is why it is fetched afresh below
  // and not read through the earlier reference.
  world.map = flat_map(SEL_GROUND);
  EXPECT_TRUE(current_spawn_intel(*h.server).deaths.empty());
  EXPECT_TRUE(current_spawn_intel(*h.server).spawns.empty());
}

TEST(SpawnSelection, UnsafeFiniteProposalIsRepairedNearby) {
  test::ModeHarness h;
  Player& a = h.add_player("a", TEAM1);
  auto& world = *h.server->world_manager;
  world.map = flat_map(SEL_GROUND);
  // Five blocks below the surface: finite numbers, but inside solid ground.
  const PlayerPosition buried{300.5, 300.5, SEL_GROUND + 5.0};
  ASSERT_FALSE(spawn_position_is_safe(world, buried, TEAM1));
  const PlayerPosition fixed = rescue_spawn(*h.server, a, buried);
  EXPECT_TRUE(spawn_position_is_safe(world, fixed, TEAM1));
  EXPECT_LE(std::abs(fixed[0] - buried[0]), 6.5);
  EXPECT_LE(std::abs(fixed[1] - buried[1]), 6.5);
  const PlayerPosition good{300.5, 300.5, SEL_STAND};
  // A spot that is already safe comes back exactly as given, without being moved or scored.
  EXPECT_EQ(rescue_spawn(*h.server, a, good), good);
}

}  // namespace
}  // namespace tf
