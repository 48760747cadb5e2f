#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/clock.h"
#include "bots/runtime/bot_refuge.h"

namespace tf::test {
namespace {

using bots::Vector3;

constexpr int GROUND = 200;

// Flat dry ground at z 200 with an optional 3 x 3 mesa `rise` blocks high.
struct Terrain {
  int mesa_x = -100, mesa_y = -100, rise = 0;
  int water_x = -100, water_y = -100;
  int operator()(int x, int y) const {
    if (x < 0 || y < 0 || x >= 512 || y >= 512) return 239;
    if (x == water_x && y == water_y) return 238;
    if (std::abs(x - mesa_x) <= 1 && std::abs(y - mesa_y) <= 1) return GROUND - rise;
    return GROUND;
  }
};

Vector3 standing(double x, double y) {
  return {x, y, GROUND - 2.25};
}

// A clock that moves by `step` seconds at every reading, so that every
// election slice ends after one step.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(double step) : step_(step) {}
  double wall() const override { return 0.0; }
  double monotonic() const override { return now_ += step_; }

 private:
  double step_;
  mutable double now_ = 0.0;
};

TEST(RefugeElection, FlatGroundElectsTheColumnNearestTheSurvivors) {
  const auto spot = bots::elect_refuge(Terrain{}, {standing(201.0, 203.0), standing(203.0, 201.0)});
  ASSERT_TRUE(spot);
  EXPECT_EQ(*spot, (Vector3{200.5, 200.5, GROUND - 2.25}));

  bots::RefugeElection none(Terrain{}, {});
  EXPECT_TRUE(none.step()) << "no survivors: nothing at the first step";
  EXPECT_FALSE(none.result());
}

TEST(RefugeElection, AMesaOnTheGridWinsAndOneOffTheGridFailsItsTop) {
  const std::vector<Vector3> survivors{standing(200.0, 200.0)};
  const auto on_grid = bots::elect_refuge(Terrain{.mesa_x = 220, .mesa_y = 200, .rise = 5}, survivors);
  ASSERT_TRUE(on_grid);
  EXPECT_EQ(*on_grid, (Vector3{220.5, 200.5, GROUND - 5 - 2.25}));
  const auto off_grid = bots::elect_refuge(Terrain{.mesa_x = 222, .mesa_y = 202, .rise = 5}, survivors);
  ASSERT_TRUE(off_grid);
  EXPECT_EQ(off_grid->z, GROUND - 2.25) << "no grid column is the mesa's centre";
}

TEST(RefugeElection, WaterExclusionsAndRegionsKeepColumnsOut) {
  const std::vector<Vector3> survivors{standing(200.0, 200.0)};
  const auto near_water = bots::elect_refuge(Terrain{.water_x = 204, .water_y = 200}, survivors);
  ASSERT_TRUE(near_water);
  EXPECT_NE(*near_water, (Vector3{200.5, 200.5, GROUND - 2.25})) << "a ring sample is water";

  const auto excluded = bots::elect_refuge(Terrain{}, survivors, {}, {Vector3{200.5, 200.5, 0.0}});
  ASSERT_TRUE(excluded);
  EXPECT_GE(std::hypot(excluded->x - 200.5, excluded->y - 200.5), 12.0);

  // Survivors stand in region 1; the high ground of region 2 is never elected.
  const bots::RegionFunction regions = [](int x, int) -> std::uint32_t { return x < 215 ? 1 : 2; };
  const auto in_region =
      bots::elect_refuge(Terrain{.mesa_x = 220, .mesa_y = 200, .rise = 5}, survivors, {}, {}, regions);
  ASSERT_TRUE(in_region);
  EXPECT_LT(in_region->x, 215.0);
  const bots::RegionFunction nowhere = [](int, int) -> std::uint32_t { return 0; };
  const auto unfiltered =
      bots::elect_refuge(Terrain{.mesa_x = 220, .mesa_y = 200, .rise = 5}, survivors, {}, {}, nowhere);
  EXPECT_EQ(unfiltered->x, 220.5) << "survivors in region 0 apply no filter";

  // Beyond the map edge the surface answers the sea bed: those rings fail.
  const auto edge = bots::elect_refuge(Terrain{}, {standing(3.0, 3.0)});
  ASSERT_TRUE(edge);
  EXPECT_GE(edge->x, 4.5);
  EXPECT_GE(edge->y, 4.5);
}

TEST(RefugeElection, BreachNeedsTheSameHeight) {
  const Vector3 refuge = standing(200.5, 200.5);
  EXPECT_TRUE(bots::refuge_breached(refuge, {standing(205.5, 200.5)}));
  EXPECT_FALSE(bots::refuge_breached(refuge, {Vector3{205.5, 200.5, refuge.z + 4.0}}));
  EXPECT_FALSE(bots::refuge_breached(refuge, {}));
}

bots::RefugeRound round_with(std::vector<Vector3> survivors, std::vector<Vector3> zombies = {}) {
  bots::RefugeRound round;
  round.mode_identity = 7;
  round.map_name = "flat";
  round.contested = true;
  round.survivors = std::move(survivors);
  round.zombies = std::move(zombies);
  round.surface_z = Terrain{};
  return round;
}

TEST(SurvivorRefugeKeeper, ABreachKeepsTheOldRefugeUntilTheNewElectionEnds) {
  SteppingClock budget(0.003);
  bots::SurvivorRefugeKeeper keeper(budget);
  const std::vector<Vector3> survivors{standing(200.0, 200.0)};
  double now = 10.0;
  std::optional<bots::PublishedRefuge> published;
  for (int i = 0; i < 2000 && !published; ++i) published = keeper.update(round_with(survivors), now += 0.1);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->generation, 1);
  const Vector3 first = published->position;

  // A zombie reaches the top: the old refuge stays published while the new election runs.
  const std::vector<Vector3> zombies{Vector3{first.x + 1.0, first.y, first.z}};
  int builds_with_old = 0;
  for (int i = 0; i < 2000; ++i) {
    published = keeper.update(round_with(survivors, zombies), now += 0.1);
    ASSERT_TRUE(published);
    if (published->generation != 1) break;
    EXPECT_EQ(published->position, first);
    ++builds_with_old;
  }
  EXPECT_GT(builds_with_old, 10);
  EXPECT_EQ(published->generation, 2);
  EXPECT_GE(std::hypot(published->position.x - first.x, published->position.y - first.y), 12.0);
}

TEST(SurvivorRefugeKeeper, UnreachedReElectsAndWaitingForgets) {
  ManualClock budget;  // never moves: every election ends in one update
  bots::SurvivorRefugeKeeper keeper(budget);
  const std::vector<Vector3> far_away{standing(150.0, 150.0)};
  const auto first = keeper.update(round_with(far_away), 10.0);
  ASSERT_TRUE(first);
  // The survivors moved off without reaching it.
  const std::vector<Vector3> elsewhere{Vector3{first->position.x + 20.0, first->position.y, first->position.z}};
  EXPECT_EQ(keeper.update(round_with(elsewhere), 54.0)->generation, 1) << "45 s have not passed";
  const auto second = keeper.update(round_with(elsewhere), 56.0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2);
  EXPECT_GE(std::hypot(second->position.x - first->position.x, second->position.y - first->position.y), 12.0);

  bots::RefugeRound waiting = round_with(elsewhere);
  waiting.waiting = true;
  waiting.contested = false;
  EXPECT_FALSE(keeper.update(waiting, 57.0));
  EXPECT_FALSE(keeper.current());
  EXPECT_EQ(keeper.update(round_with(elsewhere), 58.0)->generation, 1);

  bots::RefugeRound no_heights = round_with(elsewhere);
  no_heights.mode_identity = 8;
  no_heights.surface_z = {};
  EXPECT_FALSE(keeper.update(no_heights, 59.0)) << "a new mode object forgets; without heights none is elected";
}

}  // namespace
}  // namespace tf::test
