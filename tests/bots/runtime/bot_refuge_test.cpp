/*
 * Checks how a refuge for survivors is chosen, kept and replaced. The election tests run over an
 * artificial height function, so the expected column can be worked out by hand. The keeper tests
 * feed rounds with rising times into one keeper, while a separate clock limits how much election
 * work each update does. The region tests write a small navigation cache to disk and read its
 * labels back, first directly and then through the source that loads in the background.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bots/nav/compact_vxl.h"
#include "bots/nav/navigation_atlas.h"
#include "bots/nav/navigation_cache.h"
#include "bots/runtime/bot_refuge.h"
#include "support/harness.h"

namespace tf::test {
namespace {

using bots::Vector3;

// Heights are z values that grow downward, so higher ground has a smaller z: a mesa 5 blocks high
// has its surface at 195.
constexpr int GROUND = 200;

// Flat dry ground at z 200 with an optional 3 x 3 mesa `rise` blocks high.
struct Terrain {
  // The defaults lie off the map, so a Terrain without arguments has neither mesa nor water. Each
  // test names only the feature it needs.
  int mesa_x = -100, mesa_y = -100, rise = 0;
  int water_x = -100, water_y = -100;
  int operator()(int x, int y) const {
    // The edge test comes first, so columns outside the map answer a deep surface whatever else is
    // set.
    if (x < 0 || y < 0 || x >= 512 || y >= 512) return 239;
    if (x == water_x && y == water_y) return 238;
    if (std::abs(x - mesa_x) <= 1 && std::abs(y - mesa_y) <= 1) return GROUND - rise;
    return GROUND;
  }
};

// A standing player's position is 2.25 above the surface, here 197.75. Elected refuges use the
// same offset, so the two can be compared directly.
Vector3 standing(double x, double y) {
  return {x, y, GROUND - 2.25};
}

// A clock that moves by `step` seconds at every reading, so that every
// election slice ends after one step.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(double step) : step_(step) {}
  double wall() const override { return 0.0; }
  // `now_` is mutable because the reading itself moves the time, although the Clock interface
  // declares it const.
  double monotonic() const override { return now_ += step_; }

 private:
  double step_;
  mutable double now_ = 0.0;
};

TEST(RefugeElection, FlatGroundElectsTheColumnNearestTheSurvivors) {
  // The survivors average to (202, 202). The answer is the centre of a column, hence the .5 in x
  // and y.
  const auto spot = bots::elect_refuge(Terrain{}, {standing(201.0, 203.0), standing(203.0, 201.0)});
  ASSERT_TRUE(spot);
  EXPECT_EQ(*spot, (Vector3{200.5, 200.5, GROUND - 2.25}));

  // step() returns true once the election is over, which does not promise a result: with nobody to
  // protect it ends empty.
  bots::RefugeElection none(Terrain{}, {});
  EXPECT_TRUE(none.step()) << "no survivors: nothing at the first step";
  EXPECT_FALSE(none.result());
}

TEST(RefugeElection, AMesaOnTheGridWinsAndOneOffTheGridFailsItsTop) {
  const std::vector<Vector3> survivors{standing(200.0, 200.0)};
  // The mesa is 20 blocks from the survivors, yet its height outweighs the flat columns right
  // beside them.
  const auto on_grid = bots::elect_refuge(Terrain{.mesa_x = 220, .mesa_y = 200, .rise = 5}, survivors);
  ASSERT_TRUE(on_grid);
  EXPECT_EQ(*on_grid, (Vector3{220.5, 200.5, GROUND - 5 - 2.25}));
  // A mesa centred on (222, 202) covers x 221 to 223 and y 201 to 203, too small to pass unless
  // its centre itself is a candidate, so flat ground wins.
  const auto off_grid = bots::elect_refuge(Terrain{.mesa_x = 222, .mesa_y = 202, .rise = 5}, survivors);
  ASSERT_TRUE(off_grid);
  EXPECT_EQ(off_grid->z, GROUND - 2.25) << "no grid column is the mesa's centre";
}

TEST(RefugeElection, WaterExclusionsAndRegionsKeepColumnsOut) {
  const std::vector<Vector3> survivors{standing(200.0, 200.0)};
  // The water is four blocks from the column that would otherwise win, so the surroundings of a
  // candidate count and not just its own surface.
  const auto near_water = bots::elect_refuge(Terrain{.water_x = 204, .water_y = 200}, survivors);
  ASSERT_TRUE(near_water);
  EXPECT_NE(*near_water, (Vector3{200.5, 200.5, GROUND - 2.25})) << "a ring sample is water";

  // The excluded point has z 0, far from the real height, and still keeps columns within 12 blocks
  // out: the distance is horizontal.
  const auto excluded = bots::elect_refuge(Terrain{}, survivors, {}, {Vector3{200.5, 200.5, 0.0}});
  ASSERT_TRUE(excluded);
  EXPECT_GE(std::hypot(excluded->x - 200.5, excluded->y - 200.5), 12.0);

  // Survivors stand in region 1; the high ground of region 2 is never elected.
  const bots::RegionFunction regions = [](int x, int) -> std::uint32_t { return x < 215 ? 1 : 2; };
  // The mesa is the same one that wins above. Only the region function, which puts x 220 in region
  // 2, can make it lose.
  const auto in_region =
      bots::elect_refuge(Terrain{.mesa_x = 220, .mesa_y = 200, .rise = 5}, survivors, {}, {}, regions);
  ASSERT_TRUE(in_region);
  EXPECT_LT(in_region->x, 215.0);
  // Region 0 means no label, which is also what a lookup outside the atlas answers. Filtering on
  // it would be meaningless, so the mesa wins again.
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
  // Adding 4 to z puts the zombie four blocks lower, so he is near on the map but not up at the
  // refuge.
  EXPECT_FALSE(bots::refuge_breached(refuge, {Vector3{205.5, 200.5, refuge.z + 4.0}}));
  EXPECT_FALSE(bots::refuge_breached(refuge, {}));
}

bots::RefugeRound round_with(std::vector<Vector3> survivors, std::vector<Vector3> zombies = {}) {
  bots::RefugeRound round;
  // The identity is the same for each round built here, so the keeper sees one continuing game. A
  // test that wants a new one must change it.
  round.mode_identity = 7;
  round.map_name = "flat";
  round.contested = true;
  round.survivors = std::move(survivors);
  round.zombies = std::move(zombies);
  round.surface_z = Terrain{};
  return round;
}

// With the stepping clock an election needs many updates, which makes the time between a breach
// and the new refuge visible.
TEST(SurvivorRefugeKeeper, ABreachKeepsTheOldRefugeUntilTheNewElectionEnds) {
  SteppingClock budget(0.003);
  bots::SurvivorRefugeKeeper keeper(budget);
  const std::vector<Vector3> survivors{standing(200.0, 200.0)};
  double now = 10.0;
  std::optional<bots::PublishedRefuge> published;
  // `now` is the round's time and moves by 0.1 s per update. It is separate from `budget`, which
  // only measures the work done inside an update.
  for (int i = 0; i < 2000 && !published; ++i) published = keeper.update(round_with(survivors), now += 0.1);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->generation, 1);
  const Vector3 first = published->position;

  // A zombie reaches the top: the old refuge stays published while the new election runs.
  const std::vector<Vector3> zombies{Vector3{first.x + 1.0, first.y, first.z}};
  int builds_with_old = 0;
  for (int i = 0; i < 2000; ++i) {
    published = keeper.update(round_with(survivors, zombies), now += 0.1);
    // Must hold at each update: bots may never be left without a refuge while the next one is
    // being worked out.
    ASSERT_TRUE(published);
    if (published->generation != 1) break;
    EXPECT_EQ(published->position, first);
    ++builds_with_old;
  }
  // Makes sure that the election really was spread out. If it ended in one update, the loop above
  // would have proved nothing.
  EXPECT_GT(builds_with_old, 10);
  EXPECT_EQ(published->generation, 2);
  // The breached place is excluded from the new election, so the next refuge is at least 12 blocks
  // away.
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
  // The refuge dates from 10.0, so 44 seconds have passed at 54.0 and 46 at 56.0, one check on
  // each side of the limit.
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
  // Numbering starts again at 1, which shows that the waiting round erased the old state and did
  // not merely hide it.
  EXPECT_EQ(keeper.update(round_with(elsewhere), 58.0)->generation, 1);
  EXPECT_FALSE(keeper.update(round_with({}), 58.5)) << "no survivor alive";
  EXPECT_FALSE(keeper.current());

  bots::RefugeRound no_heights = round_with(elsewhere);
  no_heights.mode_identity = 8;
  // An empty function stands for a map without heights, and the keeper has to test for it before
  // calling.
  no_heights.surface_z = {};
  EXPECT_FALSE(keeper.update(no_heights, 59.0)) << "a new mode object forgets; without heights none is elected";
}

// A small atlas of two grounds split by a trench of water, cached for a map "island".
struct CachedAtlas {
  CachedAtlas() {
    std::vector<bots::ColumnMask> masks(16 * 8);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        // Masks are stored row by row, 16 columns to a row. The trench at x 7 and 8 runs through
        // all eight rows, so no way leads around it.
        bots::ColumnMask& mask = masks[static_cast<std::size_t>(y * 16 + x)];
        mask.set_range(x == 7 || x == 8 ? 239 : 200, 240);
      }
    }
    atlas = std::make_unique<bots::NavigationAtlas>(bots::NavigationAtlas::from_masks(masks, 16, 8));
    // The digest ties the cache to the map bytes. The five bytes in `raw` are no real map; they
    // only have to be the same when the cache is loaded.
    const bots::Digest128 digest = bots::source_digest(raw);
    atlas->write_cache(bots::cache_path(root.path(), "island"), digest);
  }
  std::uint32_t label(int x, int y) const { return atlas->regions[static_cast<std::size_t>(y * 16 + x)]; }

  TempRoot root;
  std::vector<std::uint8_t> raw{1, 2, 3, 4, 5};
  std::unique_ptr<bots::NavigationAtlas> atlas;
};

TEST(RefugeRegions, LabelsComeFromAMatchingCacheOnly) {
  CachedAtlas cached;
  ASSERT_NE(cached.label(2, 2), 0u);
  ASSERT_NE(cached.label(2, 2), cached.label(13, 2)) << "the trench splits the regions";
  const bots::RegionFunction lookup = bots::RefugeRegionSource::load(cached.raw, cached.root.path().string(), "island");
  ASSERT_TRUE(lookup);
  // One column from each side and one from the trench, so a lookup that swapped x and y or ignored
  // the trench would show.
  for (const auto& [x, y] : {std::pair{2, 2}, std::pair{13, 5}, std::pair{7, 0}})
    EXPECT_EQ(lookup(x, y), cached.label(x, y)) << x << "," << y;
  EXPECT_EQ(lookup(16, 0), 0u) << "outside the atlas";
  EXPECT_EQ(lookup(-1, 3), 0u);

  LogCapture log;
  const std::vector<std::uint8_t> other{9, 9, 9};
  // The file exists and is well formed, but other map bytes give another digest, so its labels
  // must not be used for this map.
  EXPECT_FALSE(bots::RefugeRegionSource::load(other, cached.root.path().string(), "island")) << "a stale cache";
  EXPECT_FALSE(bots::RefugeRegionSource::load(cached.raw, cached.root.path().string(), "missing"));
  // A cache that is no regular file, or one past the largest a cache can be, is not read.
  std::filesystem::create_symlink("/dev/zero", cached.root.path() / "endless.botnav");
  // The link leads to a device that never ends, so reading to the end would hang. The file type
  // has to be checked first.
  EXPECT_FALSE(bots::RefugeRegionSource::load(cached.raw, cached.root.path().string(), "endless"));
  // One byte over the limit, to test the boundary itself.
  cached.root.write("huge.botnav", std::string(bots::NAV_CACHE_MAX_FILE_BYTES + 1, '\0'));
  EXPECT_FALSE(bots::RefugeRegionSource::load(cached.raw, cached.root.path().string(), "huge"));
  // A missing or unusable cache is an ordinary case, so it may be logged at debug level but not as
  // a warning or error.
  for (const LogRecord& record : log.records()) EXPECT_EQ(record.level, LogLevel::debug) << record.message;
}

TEST(RefugeRegions, TheSourceLoadsOffTheCallingThreadAndPolls) {
  // Declared before `source` and so destroyed after it: the folder still exists while the source
  // shuts down.
  CachedAtlas cached;
  bots::RefugeRegionSource source;
  bots::RefugeRegionSource::MapInputs inputs;
  inputs.map_name = "island";
  inputs.map_crc = 7;
  // The bytes are shared and const, so a load on another thread can hold them without copying and
  // without a race.
  inputs.raw_map = std::make_shared<const std::vector<std::uint8_t>>(cached.raw);
  inputs.map_directory = cached.root.path().string();
  bots::RegionFunction lookup = source.lookup(inputs);
  // An empty lookup means not ready yet. Polling gives up after 2000 waits of 5 ms, about ten
  // seconds, so a load that never ends fails the test and does not hang it.
  for (int poll = 0; poll < 2000 && !lookup; ++poll) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lookup = source.lookup(inputs);
  }
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup(13, 5), cached.label(13, 5));

  bots::RefugeRegionSource::MapInputs nameless = inputs;
  nameless.map_name.clear();
  EXPECT_FALSE(source.lookup(nameless)) << "no map name: no labels and no load";
  // Asked a second time because a load started by the first call could only show its result in a
  // later one.
  EXPECT_FALSE(source.lookup(nameless));
}

}  // namespace
}  // namespace tf::test
