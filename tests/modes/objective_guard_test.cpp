// The objective guard: sight for pickups, trapped ground objectives and
// where they resettle, the trap grace, and the idle clock of zone presence.

#include <gtest/gtest.h>

#include "modes/objective_guard.h"
#include "support/objective_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using objective_sites::GROUND_Z;
using objective_sites::STAND_Z;

// Puts the objective guard's functions to the test directly, on terrain shaped cell by cell and at
// times passed in as plain numbers. Heights grow downwards, so GROUND_Z - 1 is the cell above the
// ground. A point is given either as the surface it rests on or in player space, 2.25 higher, and
// a bool argument says which. The trap grace and the idle clock remember earlier calls, so the
// order of calls within those tests matters.
ModeHarness::Options guard_options(std::function<void(ServerConfig&)> configure = {}) {
  return objective_options("tdm", ObjectiveMap::no_bases, std::move(configure));
}

TEST(ObjectiveGuardTest, APickupThroughAOneBlockWallFailsAndFromAboveItPasses) {
  ModeHarness harness(guard_options());
  WorldManager& world = *harness.server->world_manager;
  Player& ann = harness.add_player("Ann", TEAM1);
  const ObjectivePoint intel{203.5, 200.5, static_cast<double>(GROUND_Z)};
  // The wall is one block thick at x 202, between Ann at 200.5 and the intel at 203.5, and six
  // blocks high.
  fill_cells(world, 202, 202, 199, 201, GROUND_Z - 6, GROUND_Z - 1);

  ann.set_position(200.5, 200.5, STAND_Z);
  EXPECT_FALSE(pickup_line_of_sight(*harness.server, ann, intel, false));
  // The same point in player space is the same surface.
  EXPECT_FALSE(pickup_line_of_sight(*harness.server, ann, {203.5, 200.5, STAND_Z}, true));
  // From the intel's own column the line runs straight down and never enters the wall's column.
  ann.set_position(203.5, 200.5, STAND_Z);
  EXPECT_TRUE(pickup_line_of_sight(*harness.server, ann, intel, false));
  // With the check off, the wall does not matter.
  ann.set_position(200.5, 200.5, STAND_Z);
  // The setting is read on each call, so changing it on the running server turns the same refused
  // pickup into an allowed one.
  harness.server->config.objective_pickup_requires_los = false;
  EXPECT_TRUE(pickup_line_of_sight(*harness.server, ann, intel, false));
}

TEST(ObjectiveGuardTest, TrappedObjectivesAreFoundAndResettledToAReachablePlace) {
  ModeHarness harness(guard_options());
  WorldManager& world = *harness.server->world_manager;
  const double ground = GROUND_Z;
  // Buried under one placed block.
  fill_cells(world, 300, 300, 300, 300, GROUND_Z - 1, GROUND_Z - 1);
  // Floating: support and the cell under it dug away; and only the support.
  fill_cells(world, 310, 310, 300, 300, GROUND_Z, GROUND_Z + 1, false);
  // The counterpart to the column above: with one cell missing there is still ground just below,
  // and the objective does not count as floating.
  fill_cells(world, 312, 312, 300, 300, GROUND_Z, GROUND_Z, false);
  // A sealed pocket of 27 cells, and a closed cave of 64.
  const voxel::Cell pocket = carve_sealed_pocket(world, 320, 300, GROUND_Z + 10);
  // Four cells along each axis make 64. The cave is as closed as the pocket, but it is large
  // enough not to count as sealed.
  fill_cells(world, 340, 343, 300, 303, GROUND_Z + 7, GROUND_Z + 10, false);
  // A column of open water down to the bed.
  fill_cells(world, 330, 330, 300, 300, GROUND_Z, voxel::WATER_Z, false);

  struct Case {
    const char* name;
    ObjectivePoint at;
    std::optional<std::string_view> trapped;
  };
  const std::vector<Case> cases = {
      {"open ground", {305.5, 300.5, ground}, std::nullopt},
      {"buried", {300.5, 300.5, ground}, OBJECTIVE_BURIED},
      {"floating", {310.5, 300.5, ground}, OBJECTIVE_FLOATING},
      {"support gone only", {312.5, 300.5, ground}, std::nullopt},
      {"sealed pocket", {pocket.x + 0.5, pocket.y + 0.5, pocket.z + 1.0}, OBJECTIVE_SEALED},
      {"large closed cave", {341.5, 301.5, GROUND_Z + 11.0}, std::nullopt},
      {"deep open column", {330.5, 300.5, voxel::BED_Z}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ground_objective_trapped(world, c.at, false), c.trapped) << c.name;
    // Height falls as z grows, so lifting the point into player space subtracts 2.25. The verdict
    // must be the same in both forms.
    const ObjectivePoint lifted{c.at[0], c.at[1], c.at[2] - 2.25};
    EXPECT_EQ(ground_objective_trapped(world, lifted, true), c.trapped) << c.name << " in player space";
  }

  // The buried objective moves up one, onto the block that covers it.
  EXPECT_EQ(resettle_surface(world, {300.5, 300.5, ground}, false), (ObjectivePoint{300.5, 300.5, ground - 1}));
  // Two cells were dug away, so the surface is now two lower. A point given in player space comes
  // back in player space, with its 2.25 still applied.
  EXPECT_EQ(resettle_surface(world, {310.5, 300.5, ground - 2.25}, true), (ObjectivePoint{310.5, 300.5, ground + 2 - 2.25}));
  // The way out of the pocket is up: the same column, at the open ground above it.
  EXPECT_EQ(resettle_surface(world, {pocket.x + 0.5, pocket.y + 0.5, pocket.z + 1.0}, false),
            (ObjectivePoint{pocket.x + 0.5, pocket.y + 0.5, ground}));
  const ObjectivePoint dry = resettle_surface(world, {330.2, 300.7, voxel::BED_Z}, false);
  EXPECT_EQ(dry[2], ground) << "moved to the nearest dry column";
  // The larger of the two axis distances is at most one, and the next check rules out the flooded
  // column itself, which leaves its eight neighbours.
  EXPECT_LE(std::max(std::abs(dry[0] - 330.5), std::abs(dry[1] - 300.5)), 1.0) << "one ring out";
  EXPECT_NE(dry[0] == 330.5 && dry[1] == 300.5, true);
}

TEST(ObjectiveGuardTest, TheTrapGraceRunsFromTheFirstSightAndStartsOverAfterABreak) {
  TrapTimer timer;
  EXPECT_FALSE(timer.due(2, true, 100.0, 5.0));
  EXPECT_FALSE(timer.due(2, true, 104.9, 5.0));
  // Key 3 is asked about between two calls for key 2 and must not disturb the grace running there.
  EXPECT_FALSE(timer.due(3, false, 104.9, 5.0));
  EXPECT_TRUE(timer.due(2, true, 105.0, 5.0));
  // Coming due uses up the grace: 106 is six seconds after the first sight, yet it is not due.
  EXPECT_FALSE(timer.due(2, true, 106.0, 5.0)) << "a new grace";
  // This break discards the grace begun by 106, otherwise 114 would be eight seconds in and due.
  // The count restarts at 110 and ends at 115.
  EXPECT_FALSE(timer.due(2, false, 108.0, 5.0));
  EXPECT_FALSE(timer.due(2, true, 110.0, 5.0));
  EXPECT_FALSE(timer.due(2, true, 114.0, 5.0));
  EXPECT_TRUE(timer.due(2, true, 115.0, 5.0));
}

TEST(ObjectiveGuardTest, IdlePlayersStopCountingAndANewcomerStartsAFreshClock) {
  ModeHarness harness(guard_options());
  TumbleforgeServer& server = *harness.server;
  Player& ann = harness.add_player("Ann", TEAM1);
  ann.set_position(150.5, 250.5, STAND_Z);
  // The first question about a player starts the clock, so it answers zero whatever the time.
  EXPECT_EQ(idle_seconds(server, ann, 10.0), 0.0);
  EXPECT_EQ(idle_seconds(server, ann, 70.0), 60.0);
  EXPECT_FALSE(presence_eligible(server, ann, 70.0));
  ann.set_position(151.5, 250.5, STAND_Z);
  EXPECT_EQ(idle_seconds(server, ann, 71.0), 0.0);
  // Nineteen seconds without moving still count as present, while the sixty above did not.
  EXPECT_TRUE(presence_eligible(server, ann, 90.0));

  const int id = ann.id;
  harness.disconnect(ann);
  Player& bob = harness.add_player("Bob", TEAM1);
  // The rest of the test depends on Bob taking over Ann's id, because the idle record is looked up
  // by it.
  ASSERT_EQ(bob.id, id);
  // Bob stands exactly where Ann was last seen, so position cannot tell them apart. An idle time
  // carried over from 71 would read 129 s.
  bob.set_position(151.5, 250.5, STAND_Z);
  bob.set_orientation_vector(1.0, 0.0, 0.0);
  EXPECT_EQ(idle_seconds(server, bob, 200.0), 0.0) << "the book's pose belonged to Ann";

  server.config.objective_afk_seconds = 0.0;
  EXPECT_TRUE(presence_eligible(server, bob, 1000.0));
}

}  // namespace
}  // namespace tf::test
