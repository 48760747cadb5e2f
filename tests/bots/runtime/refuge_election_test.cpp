/*
 * Checks how a refuge is chosen near a group of survivors and when a zombie counts as having
 * breached it. Synthetic height functions stand in for terrain, so each case changes one input
 * against the same flat ground. Most cases call the one-shot election; two drive the stepwise job
 * until it reports completion and only then read its result.
 */
#include "bots/runtime/bot_refuge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tf::bots {
namespace {

// Heights grow downward, so G - 5 is higher ground than G.
constexpr int G = 200;

SurfaceFunction flat_with(std::function<int(int, int)> hill = nullptr) {
  return [hill](int x, int y) {
    if (x < 0 || x >= 512 || y < 0 || y >= 512) return 239;
    return hill ? hill(x, y) : G;
  };
}

const std::vector<Vector3> SURVIVORS{{101.3, 99.2, 190.0}, {104.9, 101.1, 190.0}};  // centre (103.1, 100.15)

TEST(SurvivorRefuge, FlatGroundElectsTheGridColumnNearestTheSurvivors) {
  RefugeElection job(flat_with(), SURVIVORS);
  // Starts at 1 because the final call, which ends the loop, does not run the increment.
  int steps = 1;
  while (!job.step()) ++steps;
  ASSERT_TRUE(job.result().has_value());
  EXPECT_EQ(*job.result(), (Vector3{104.5, 100.5, G - REFUGE_PLAYER_ABOVE_SURFACE}));
  // One candidate per step, every grid column within 56 blocks.
  EXPECT_GT(steps, 550);
  EXPECT_LE(steps, RefugeElectionOptions{}.max_candidates + 1);
  EXPECT_FALSE(elect_refuge(flat_with(), {}).has_value());
}

TEST(SurvivorRefuge, AMesaOnTheGridWinsAndOffTheGridDoesNot) {
  const auto mesa_at = [](int cx, int cy) {
    // Copies cx and cy, since the returned surface outlives this call.
    return flat_with(
        [=](int x, int y) { return std::abs(x - cx) <= 1 && std::abs(y - cy) <= 1 ? G - 5 : G; });
  };
  // Grid columns are multiples of 4. The 3x3 mesa here covers (124, 108), while the one centred on
  // (122, 110) spans 121..123 by 109..111 and touches none.
  EXPECT_EQ(elect_refuge(mesa_at(124, 108), SURVIVORS),
            (Vector3{124.5, 108.5, G - 5 - REFUGE_PLAYER_ABOVE_SURFACE}));
  EXPECT_EQ(elect_refuge(mesa_at(122, 110), SURVIVORS), (Vector3{104.5, 100.5, G - REFUGE_PLAYER_ABOVE_SURFACE}));
}

TEST(SurvivorRefuge, ExclusionsWaterRegionsAndTheCandidateLimit) {
  const std::vector<Vector3> excluded{{104.5, 100.5, 0.0}};
  const auto moved = elect_refuge(flat_with(), SURVIVORS, {}, excluded);
  ASSERT_TRUE(moved.has_value());
  // Measured from the column's corner: column 116 in the same row would give 11.5 and fail, column
  // 92 gives 12.5 and passes.
  EXPECT_GE(std::hypot(moved->x - 0.5 - 104.5, moved->y - 0.5 - 100.5), 12.0);

  // Water beside the nearest column pushes the refuge away from it.
  const auto wet = flat_with([](int x, int y) { return x == 108 && y == 100 ? 238 : G; });
  const auto dry = elect_refuge(wet, SURVIVORS);
  ASSERT_TRUE(dry.has_value());
  EXPECT_NE(*dry, (Vector3{104.5, 100.5, G - REFUGE_PLAYER_ABOVE_SURFACE}));

  // Only columns in the survivors' region; region 0 everywhere means no filter.
  const auto split = [](int x, int) { return x < 104 ? 1 : 2; };
  // Both survivors stand below x = 104, hence in region 1.
  const auto left =
      elect_refuge(flat_with(), std::vector<Vector3>{{101.3, 99.2, 0.0}, {102.9, 101.1, 0.0}}, {}, {}, split);
  ASSERT_TRUE(left.has_value());
  EXPECT_LT(left->x, 104.0);
  EXPECT_EQ(elect_refuge(flat_with(), SURVIVORS, {}, {}, [](int, int) { return 0; }),
            (Vector3{104.5, 100.5, G - REFUGE_PLAYER_ABOVE_SURFACE}));

  RefugeElection limited(flat_with(), SURVIVORS, {}, {}, {}, RefugeElectionOptions{56.0, 4, 5});
  int steps = 1;
  while (!limited.step()) ++steps;
  EXPECT_LE(steps, 7);
  EXPECT_TRUE(limited.result().has_value());
}

TEST(SurvivorRefuge, BreachedByAZombieOnTheSameLevelOnly) {
  const Vector3 refuge{100.5, 100.5, G - REFUGE_PLAYER_ABOVE_SURFACE};
  EXPECT_TRUE(refuge_breached(refuge, std::vector<Vector3>{{105.5, 100.5, refuge.z}}));
  // Same horizontal distance as the breach above, so only the height difference of 4 decides.
  EXPECT_FALSE(refuge_breached(refuge, std::vector<Vector3>{{105.5, 100.5, refuge.z + 4.0}}));
  EXPECT_FALSE(refuge_breached(refuge, std::vector<Vector3>{{107.5, 100.5, refuge.z}}));
  EXPECT_FALSE(refuge_breached(refuge, {}));
}

}  // namespace
}  // namespace tf::bots
