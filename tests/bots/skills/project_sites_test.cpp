/*
 * Checks the finders that pick a place for a bot's next project: sniper outpost, prefab cover,
 * mine, decoration, bridge, breach and rampart. Each test starts from a flat field, changes a few
 * voxels, loads the result as a world and compares the chosen site with exact coordinates. Those
 * coordinates also pin the search order, since several spots are often equally good. Most tests
 * then change one condition, such as the blocks held, a reserved cell or the distance to the lane,
 * and expect a refusal or the next best spot. As z grows downward, FIELD_TOP - 1 is the first cell
 * above the ground.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "bots/nav/world_fixtures.h"
#include "bots/skills/prefab_shapes.h"
#include "bots/skills/project_sites.h"
#include "gamedata/enums.h"
#include "terrain/dig_profiles.h"

namespace tf::bots {
namespace {

using test::FIELD_ORIGIN;
using test::FIELD_TOP;

constexpr int BX = 256;
constexpr int BY = 256;
// The half offsets centre the bot in column (BX, BY). Its position is 2.25 above the ground
// surface, so the body fills layers FIELD_TOP - 3 to FIELD_TOP - 1.
const Vector3 BOT{BX + 0.5, BY + 0.5, FIELD_TOP - 2.25};
const Vector3 LANE_AHEAD{BX + 40.5, BY + 0.5, FIELD_TOP - 2.25};  // heading +x

// Geometry enters the world only through the snapshot, so a call without prefabs gives a world
// that knows no constructs.
SimpleVoxelWorld field(std::vector<VoxelChange> cells = {}, std::vector<PrefabGeometry> prefabs = {}) {
  MapSnapshot snapshot = test::field_snapshot(std::move(cells));
  snapshot.prefab_geometry = std::move(prefabs);
  SimpleVoxelWorld world;
  world.load(snapshot);
  return world;
}

// Two landmines are in stock whatever the loadout says, so a test about missing mines has to clear
// the stock itself.
PlayerSnapshot bot(std::vector<int> loadout, int blocks = 50) {
  PlayerSnapshot p;
  p.alive = p.spawned = p.grounded = true;
  p.position = BOT;
  p.eye = BOT;
  p.loadout = std::move(loadout);
  p.blocks = blocks;
  p.deployable_stock = {{LANDMINE_TOOL, 2}};
  return p;
}

PrefabGeometry shape(std::string name, std::vector<Cell> cells) {
  return test::turned_prefab(std::move(name), std::move(cells));
}

// Three wide along y, two high.
PrefabGeometry wall(std::string name = "prefab_small_wall") {
  std::vector<Cell> cells;
  for (int y = -1; y <= 1; ++y)
    for (int z = -1; z <= 0; ++z) cells.push_back({0, y, z});
  return shape(std::move(name), cells);
}

// The bodies stand at least 30 columns off on both axes, far from the sites near the bot. Only
// their number can then change a result.
std::vector<Vector3> crowd(int count) {
  std::vector<Vector3> out;
  for (int i = 0; i < count; ++i) out.push_back({BX + 30.5 + i, BY + 30.5, FIELD_TOP - 2.25});
  return out;
}

TEST(ProjectSiteLimits, CrowdsAndLanesAboveRefuseEveryFinder) {
  const SimpleVoxelWorld world = field({}, {wall()});
  // One bot carries the tools and the prefab for all five finders, so that a refusal below can
  // come only from the crowd or the lane.
  PlayerSnapshot p = bot({SNIPER_TOOL, PREFAB_TOOL, BLOCK_TOOL, LANDMINE_TOOL});
  p.prefabs = {"prefab_small_wall"};
  const Vector3 refuge = BOT;
  using Finder = std::function<std::optional<ProjectSite>(std::span<const Vector3>, const Vector3&)>;
  // The wrappers give the finders one common signature. The last two ignore the lane, and they
  // must stay behind the three that use it because the later loop runs over the first three
  // entries.
  const std::vector<std::pair<const char*, Finder>> finders = {
      {"outpost", [&](auto f, auto& lane) { return find_sniper_outpost(world, p, lane, f); }},
      {"cover", [&](auto f, auto& lane) { return find_prefab_cover(world, p, lane, nullptr, false, f); }},
      {"mine", [&](auto f, auto& lane) { return find_mine_approach(world, p, lane, f); }},
      {"decoration", [&](auto f, auto&) { return find_decorative_site(world, p, f); }},
      {"rampart", [&](auto f, auto&) { return find_rampart_segment(world, p, refuge, f); }},
  };
  // Same column as the bot, only higher: the distance in the plane is zero, so no direction can be
  // derived.
  const Vector3 above{BOT.x, BOT.y, BOT.z - 30.0};
  for (const auto& [name, finder] : finders) {
    SCOPED_TRACE(name);
    // The limit is inclusive: 32 other bodies still give a site and 33 give none.
    EXPECT_TRUE(finder(crowd(32), LANE_AHEAD).has_value());
    EXPECT_FALSE(finder(crowd(33), LANE_AHEAD).has_value());
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(finders[i].first);
    EXPECT_FALSE(finders[i].second({}, above).has_value()) << "planar distance 0 gives no heading";
  }
  EXPECT_FALSE(find_bridge_project(world, p, above).has_value());
}

TEST(ProjectSiteHelpers, LevelWalksNeverStepOrPassAddedCells) {
  std::vector<VoxelChange> cells{test::solid_cell(BX + 2, BY, FIELD_TOP - 1)};  // a step up on the x leg
  const SimpleVoxelWorld world = field(cells);
  const Vector3 diagonal{BX + 3.5, BY + 3.5, BOT.z};
  EXPECT_TRUE(site_detail::walk_clear(world, BOT, diagonal)) << "the y-first walk goes round the step";
  // With no y distance to cover there is just one straight walk, and it meets the step at BX + 2.
  EXPECT_FALSE(site_detail::walk_clear(world, BOT, {BX + 3.5, BY + 0.5, BOT.z}));
  EXPECT_FALSE(site_detail::walk_clear(world, BOT, {BX + 17.5, BY + 0.5, BOT.z})) << "more than 16 columns";
  // The added cell lies in the bot's own starting column at body height, so the first column of a
  // walk is tested as well.
  const CellSet at_start{{BX, BY, FIELD_TOP - 2}};
  EXPECT_FALSE(site_detail::walk_clear(world, BOT, {BX + 0.5, BY + 3.5, BOT.z}, at_start));
  // Open ground gives four exits; the step closes the one toward +x.
  EXPECT_EQ(site_detail::exits(world, BOT).size(), 3U);

  const CellSet block{{BX + 1, BY + 1, FIELD_TOP - 2}};
  // This centre is in the column diagonal to the block: 0.2 past it in x and 0.8 short of it in y.
  // The overlap must therefore count the width of the body, not just the column it stands in.
  const Vector3 near{BX + 2.2, BY + 0.2, BOT.z};
  EXPECT_TRUE(site_detail::body_overlap(block, std::vector<Vector3>{near}));
  std::vector<Vector3> many(33, Vector3{BX + 50.5, BY, BOT.z});
  // The near body becomes the 34th entry, so it is not looked at. The finders already refuse 33
  // bodies.
  many.push_back(near);
  EXPECT_FALSE(site_detail::body_overlap(block, many)) << "only the first 33 bodies count";

  EXPECT_TRUE(site_detail::ray_clear(world, BOT, {BX + 0.5, BY + 10.5, BOT.z}));
  // The ray is level, so the literal 197 has to be the layer that holds BOT.z; it does not follow
  // a change of FIELD_TOP.
  EXPECT_FALSE(site_detail::ray_clear(world, BOT, {BX + 0.5, BY + 10.5, BOT.z}, CellSet{{BX, BY + 5, 197}}));
  // The line is 97 long and runs high above the field, so length is what refuses it.
  EXPECT_FALSE(site_detail::ray_clear(world, {BX + 0.5, FIELD_ORIGIN + 1.5, 150.0},
                                      {BX + 0.5, FIELD_ORIGIN + 98.5, 150.0}))
      << "beyond 96 blocks";
}

TEST(SniperOutpost, EarlierSpotWinsTiesAndStepsAreNeverOffered) {
  const PlayerSnapshot p = bot({SNIPER2_TOOL});
  const SimpleVoxelWorld flat = field();
  // On flat ground the bot's own spot wins, being the nearest of equals.
  const auto here = find_sniper_outpost(flat, p, LANE_AHEAD);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->kind, "outpost");
  EXPECT_EQ(here->position, BOT);
  EXPECT_EQ(here->exits.size(), 4U);

  // Reserving the ground cell under the bot takes its own spot out of the search, which leaves a
  // tie between spots three columns away.
  const CellSet own_spot{{BX, BY, FIELD_TOP}};
  const auto tie = find_sniper_outpost(flat, p, LANE_AHEAD, {}, own_spot);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->position, (Vector3{BX + 0.5, BY + 3.5, BOT.z})) << "(0, 3) before (0, -3)";

  // A block on the ground raises the (0, 3) spot by one level, so the choice moves on to (0, -3),
  // whose centre is at BY - 2.5.
  const SimpleVoxelWorld stepped = field({test::solid_cell(BX, BY + 3, FIELD_TOP - 1)});
  const auto around = find_sniper_outpost(stepped, p, LANE_AHEAD, {}, own_spot);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->position, (Vector3{BX + 0.5, BY - 2.5, BOT.z}));

  EXPECT_FALSE(find_sniper_outpost(flat, bot({BLOCK_TOOL}), LANE_AHEAD)) << "no sniper rifle";
  // This lane is only 8 columns ahead, against 40 in the accepted case.
  EXPECT_FALSE(find_sniper_outpost(flat, p, {BX + 8.5, BY + 0.5, BOT.z})) << "lane too near";
}

TEST(SniperOutpost, CoverOutweighsDistance) {
  // A solid cell two columns beyond (3, 0) at body height covers that spot.
  const SimpleVoxelWorld world = field({test::solid_cell(BX + 5, BY, FIELD_TOP - 1)});
  const auto site = find_sniper_outpost(world, bot({SNIPER_TOOL}), LANE_AHEAD);
  ASSERT_TRUE(site);
  // Three columns away, yet it beats the bot's own spot, which won on the flat field without
  // cover.
  EXPECT_EQ(site->position, (Vector3{BX + 3.5, BY + 0.5, BOT.z}));
}

// The bot names its prefab in mixed case while the geometry uses lower case. A site can be found
// only if the lookup ignores case.
class PrefabCover : public ::testing::Test {
 protected:
  PlayerSnapshot p = [] {
    PlayerSnapshot out = bot({PREFAB_TOOL});
    out.prefabs = {"Prefab_Small_Wall"};
    return out;
  }();
};

TEST_F(PrefabCover, PlacesTheWorkerGeometryBesideTheBot) {
  const SimpleVoxelWorld world = field({}, {wall()});
  const auto site = find_prefab_cover(world, p, LANE_AHEAD);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->kind, "cover");
  // The site keeps the spelling from the bot's list, not the one stored with the geometry.
  EXPECT_EQ(site->prefab_name, "Prefab_Small_Wall");
  EXPECT_EQ(site->yaw, 0.0);
  EXPECT_EQ(site->required_blocks, 6);
  EXPECT_EQ(site->authored_blocks, 6);
  // Two columns ahead and four to the side. The anchor is in the first layer above the ground, so
  // the bottom row of the wall rests on it.
  EXPECT_EQ(site->position, (Vector3{BX + 2, BY - 4, FIELD_TOP - 1}));
  EXPECT_EQ(site->cells.size(), 6U);
  EXPECT_EQ(site->support_cells.size(), 3U) << "the ground under the wall";
  EXPECT_GE(site->exits.size(), 2U);

  // A null geometry map means that the world's own constructs are used; the flag after it changes
  // the kind of the site to rear cover.
  const auto rear = find_prefab_cover(world, p, LANE_AHEAD, nullptr, true);
  ASSERT_TRUE(rear);
  EXPECT_EQ(rear->kind, "rear_cover");

  EXPECT_FALSE(find_prefab_cover(field(), p, LANE_AHEAD)) << "no geometry in the snapshot";
  // A map passed in by the caller is enough by itself: the world in the next call holds no
  // geometry.
  const PrefabGeometryMap given{{"prefab_small_wall", wall()}};
  EXPECT_TRUE(find_prefab_cover(field(), p, LANE_AHEAD, &given));
}

TEST_F(PrefabCover, FlatOrWideShapesOverhangsAndBlockedLinesAreRefused) {
  std::vector<Cell> flat_cells{{0, 0, 0}, {0, 1, 0}, {0, 2, 0}};
  // Ten columns long but two layers high, so it passes on height and fails on width. The flat
  // shape is the reverse: three long and one layer high.
  std::vector<Cell> wide_cells;
  for (int x = 0; x < 10; ++x) wide_cells.push_back({x, 0, 0}), wide_cells.push_back({x, 0, -1});
  for (const auto& geometry : {shape("prefab_small_wall", flat_cells), shape("prefab_small_wall", wide_cells)}) {
    const PrefabGeometryMap given{{"prefab_small_wall", geometry}};
    EXPECT_FALSE(find_prefab_cover(field(), p, LANE_AHEAD, &given));
  }

  // A roof high above both anchor columns: flat ground, but not open sky.
  const SimpleVoxelWorld roofed =
      field({test::solid_cell(BX + 2, BY - 4, 150), test::solid_cell(BX + 2, BY + 4, 150)}, {wall()});
  // Both sides have to be roofed, since the search would otherwise take the open one.
  EXPECT_FALSE(find_prefab_cover(roofed, p, LANE_AHEAD));

  // Posts already cutting the line from the chest through either centre.
  const SimpleVoxelWorld posts =
      field({test::solid_cell(BX + 1, BY - 1, FIELD_TOP - 2), test::solid_cell(BX + 1, BY + 1, FIELD_TOP - 2)},
            {wall()});
  // There is one post for each side of the lane, as a single clear side would still yield a site.
  EXPECT_FALSE(find_prefab_cover(posts, p, LANE_AHEAD));
}

TEST_F(PrefabCover, TheThirteenthAttemptEndsTheSearch) {
  // Constructs whose anchor sits ten blocks down are out of reach at every
  // yaw and side: each spends eight attempts.
  std::vector<Cell> sunk;
  const PrefabGeometry base = wall();
  for (const Cell& c : base.cells_by_yaw[0]) sunk.push_back({c.x, c.y, c.z - 10});
  const SimpleVoxelWorld world = field({}, {shape("a", sunk), shape("b", sunk), wall("c")});
  // Prefabs are tried in the order of the bot's list. The eight attempts spent on a leave c to
  // start at the ninth; with b in between, c would need sixteen failed attempts before it.
  p.prefabs = {"a", "c"};
  const auto site = find_prefab_cover(world, p, LANE_AHEAD);
  ASSERT_TRUE(site) << "the ninth attempt still runs";
  EXPECT_EQ(site->prefab_name, "c");
  p.prefabs = {"a", "b", "c"};
  EXPECT_FALSE(find_prefab_cover(world, p, LANE_AHEAD)) << "c would be the seventeenth attempt";
}

TEST(BridgeProject, SpansTheGapWithinTheBlocksHeld) {
  constexpr int X = FIELD_ORIGIN + 20;
  constexpr int Y = FIELD_ORIGIN + 20;
  std::vector<VoxelChange> cells;
  // Pits at X + 1 to X + 4 make a gap of four columns, exactly the number of blocks the bot holds.
  for (int i = 1; i <= 4; ++i) test::dig_pit(cells, X + i, Y);
  const SimpleVoxelWorld world = field(cells);
  PlayerSnapshot p = bot({BLOCK_TOOL}, 4);
  p.position = p.eye = {X + 0.5, Y + 0.5, FIELD_TOP - 2.25};
  const Vector3 goal{X + 30.5, Y + 0.5, p.position.z};
  const auto site = find_bridge_project(world, p, goal);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->kind, "bridge");
  EXPECT_EQ(site->required_blocks, 4);
  // The cells replace the missing ground layer and run from the near side to the far side, so
  // front and back are the two ends of the bridge.
  EXPECT_EQ(site->cells.front(), (Cell{X + 1, Y, FIELD_TOP}));
  EXPECT_EQ(site->cells.back(), (Cell{X + 4, Y, FIELD_TOP}));
  // The bridge starts from the solid ground cell under the bot, which has to stay in place for the
  // first block to attach to.
  EXPECT_EQ(site->support_cells, std::vector<Cell>{(Cell{X, Y, FIELD_TOP})});
  EXPECT_EQ(site->landing, (Vector3{X + 5.5, Y + 0.5, p.position.z}));
  // The exit lies two columns past the landing, on the far side of the gap.
  EXPECT_EQ(site->exits.back(), (Vector3{X + 7.5, Y + 0.5, p.position.z}));

  p.blocks = 3;
  EXPECT_FALSE(find_bridge_project(world, p, goal)) << "more blocks than the bot holds";
  // Four blocks are restored first, so only the reserved cell in the middle of the span can refuse
  // the site.
  p.blocks = 4;
  EXPECT_FALSE(find_bridge_project(world, p, goal, CellSet{{X + 3, Y, FIELD_TOP}})) << "a reserved cell";
}

TEST(BreachProject, DigsThroughTheWallAheadFromTheLastFreeColumn) {
  // The wall is five columns wide and three layers high, the full height of a body, and stands two
  // columns ahead of the bot.
  std::vector<VoxelChange> wall_cells;
  for (int d = -2; d <= 2; ++d)
    for (int z = FIELD_TOP - 3; z < FIELD_TOP; ++z) wall_cells.push_back(test::solid_cell(BX + 2, BY + d, z));
  const PlayerSnapshot p = bot({SPADE_TOOL, BLOCK_TOOL});
  const auto site = find_breach_project(field(wall_cells), p, LANE_AHEAD);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->kind, "breach");
  EXPECT_EQ(site->approach, (Vector3{BX + 1.5, BY + 0.5, BOT.z})) << "the free column moves the approach";
  EXPECT_EQ(site->landing, (Vector3{BX + 3.5, BY + 0.5, BOT.z}));
  EXPECT_EQ(site->tool_id, SPADE_TOOL);
  EXPECT_GT(site->estimated_seconds, 0.0);
  // The three layers in the bot's row must be opened for the body to pass. Other cells may be
  // listed too, as a swing can take out more than its target.
  for (int z = FIELD_TOP - 3; z < FIELD_TOP; ++z)
    EXPECT_NE(std::find(site->cells.begin(), site->cells.end(), Cell{BX + 2, BY, z}), site->cells.end());
  for (const Cell& c : site->cells) EXPECT_LT(c.z, FIELD_TOP) << "never the floor";
  EXPECT_EQ(site->support_cells.front(), (Cell{BX + 1, BY, FIELD_TOP}));

  std::vector<VoxelChange> hollow = wall_cells;
  // The cell removed is the ground inside the wall's own column, so a tunnel there would have
  // nothing to stand on.
  hollow.push_back(test::air_cell(BX + 2, BY, FIELD_TOP));
  EXPECT_FALSE(find_breach_project(field(hollow), p, LANE_AHEAD)) << "no floor under the wall";
  EXPECT_FALSE(find_breach_project(field(wall_cells), bot({BLOCK_TOOL}), LANE_AHEAD)) << "nothing that digs";
  EXPECT_FALSE(find_breach_project(field(wall_cells), p, {BX + 1.9, BY + 0.5, BOT.z})) << "the lane is too near";
}

// The largest breach that still lands within six columns: three cube swings
// at alternating heights (columns 1, 3 and 5) open 64 distinct cells.
TEST(BreachProject, SixtyFourRemovedCellsAreStillOneProject) {
  // The block spans 7 x 3 x 4 = 84 positions. Leaving out three cells each for the bot and the
  // landing, and three notches, gives 75 solid cells, of which the breach removes 64.
  std::vector<VoxelChange> rock;
  for (int x = BX; x <= BX + 6; ++x)
    for (int y = BY - 1; y <= BY + 1; ++y)
      for (int z = FIELD_TOP - 4; z < FIELD_TOP; ++z) {
        const bool centre = y == BY;
        // Body space is the three layers above the ground in the middle row. The fourth layer
        // stays solid overhead even where the bot stands.
        const bool body = centre && z >= FIELD_TOP - 3;
        if (body && (x == BX || x == BX + 6)) continue;                        // the bot and the landing
        if (centre && z == FIELD_TOP - 1 && (x == BX + 1 || x == BX + 2 || x == BX + 5)) continue;  // feet notches
        rock.push_back(test::solid_cell(x, y, z));
      }
  const PlayerSnapshot p = bot({SUPERSPADE_TOOL});
  const auto site = find_breach_project(field(rock), p, LANE_AHEAD);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->cells.size(), 64U);
  EXPECT_EQ(site->landing, (Vector3{BX + 6.5, BY + 0.5, BOT.z}));
  EXPECT_LE(site->estimated_seconds, 8.0);
  EXPECT_TRUE(std::is_sorted(site->cells.begin(), site->cells.end()));
}

// The work of a swing is the digger's interval times the swings its hardest
// blocker needs; a tunnel of more than 8.0 s is refused as a whole.
TEST(BreachProject, EightSecondsOfSwingsAtMost) {
  // The limit is computed from the spade's own profile, so the test keeps its meaning when the
  // damage or the interval of the tool changes.
  const std::optional<DigProfile> spade = navigation_dig_profile(SPADE_TOOL);
  ASSERT_TRUE(spade && spade->fire_interval > 0.0);
  auto work_of = [&](double health) { return spade->fire_interval * spade->swings_for_health(health); };
  // Health is raised in whole steps until one more would pass 8.0 s. This leaves the largest whole
  // value that fits, and the next one up is the first that must be refused.
  double within = 1.0;
  while (work_of(within + 1.0) <= 8.0) within += 1.0;
  double beyond = within + 1.0;
  ASSERT_GT(work_of(beyond), 8.0);
  auto wall = [](double health) {
    std::vector<VoxelChange> cells;
    for (int z = FIELD_TOP - 3; z < FIELD_TOP; ++z) {
      VoxelChange c = test::solid_cell(BX + 2, BY, z);
      c.health = z == FIELD_TOP - 2 ? health : 0.0;  // only the middle blocker is hard
      cells.push_back(c);
    }
    return cells;
  };
  const PlayerSnapshot p = bot({SPADE_TOOL});
  const auto slow = find_breach_project(field(wall(within)), p, LANE_AHEAD);
  ASSERT_TRUE(slow);
  // The time equals the work for the middle cell alone: the two softer cells fall in the same
  // swings and add nothing.
  EXPECT_DOUBLE_EQ(slow->estimated_seconds, work_of(within));
  EXPECT_EQ(slow->cells.size(), 3U);
  EXPECT_FALSE(find_breach_project(field(wall(beyond)), p, LANE_AHEAD)) << work_of(beyond) << " s of swings";
}

TEST(MineApproach, ThickUnreservedGroundBehindTheBot) {
  const PlayerSnapshot p = bot({LANDMINE_TOOL});
  const auto first = find_mine_approach(field(), p, LANE_AHEAD);
  ASSERT_TRUE(first);
  // Column BX - 7 is seven columns behind a bot that heads toward +x. The mine's z is the ground
  // surface, while the approach uses the same column at body height.
  EXPECT_EQ(first->position, (Vector3{BX - 6.5, BY + 0.5, FIELD_TOP}));
  EXPECT_EQ(first->approach, (Vector3{BX - 6.5, BY + 0.5, BOT.z}));

  const Vector3 second_spot{BX - 5.5, BY + 3.5, FIELD_TOP};
  // The hole is one column off the first spot on both axes and two layers below the surface. The
  // spot is still refused, so the ground must be solid around it and in depth.
  const auto air = find_mine_approach(field({test::air_cell(BX - 8, BY - 1, FIELD_TOP + 2)}), p, LANE_AHEAD);
  ASSERT_TRUE(air);
  EXPECT_EQ(air->position, second_spot);
  // The reserved cell is at the opposite corner, one layer down. Reservations count over the
  // surrounding ground just as holes do.
  const auto reserved = find_mine_approach(field(), p, LANE_AHEAD, {}, CellSet{{BX - 6, BY + 1, FIELD_TOP + 1}});
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->position, second_spot);

  PlayerSnapshot empty = p;
  // The landmine tool is still in the loadout; without stock it is not enough.
  empty.deployable_stock.clear();
  EXPECT_FALSE(find_mine_approach(field(), empty, LANE_AHEAD));
}

TEST(DecorativeSite, FirstCornerWithThreeExitsLeft) {
  const PlayerSnapshot p = bot({BLOCK_TOOL}, 1);
  const auto site = find_decorative_site(field(), p);
  ASSERT_TRUE(site);
  // Three columns away on both axes, in the first layer above the ground, so the single block
  // rests on the field.
  EXPECT_EQ(site->cells, std::vector<Cell>{(Cell{BX + 3, BY + 3, FIELD_TOP - 1})});
  EXPECT_EQ(site->required_blocks, 1);

  // Walls on two sides leave the bot two exits only.
  std::vector<VoxelChange> walls;
  // The two walls close the exits toward -x and -y. Only +x and +y remain, one fewer than the site
  // needs.
  for (int d = -4; d <= 4; ++d)
    for (int z = FIELD_TOP - 3; z < FIELD_TOP; ++z)
      walls.push_back(test::solid_cell(BX - 2, BY + d, z)), walls.push_back(test::solid_cell(BX + d, BY - 2, z));
  EXPECT_FALSE(find_decorative_site(field(walls), p));
}

TEST(Rampart, RingNeedsFollowTheGroundUnderEachColumn) {
  std::vector<VoxelChange> cells;
  // The wall top is at FIELD_TOP - 2 whatever the ground does. Ground one level lower therefore
  // needs three cells here instead of two.
  test::set_ground(cells, BX - 4, BY - 4, FIELD_TOP + 1);  // one below the plateau
  test::set_ground(cells, BX - 3, BY - 4, FIELD_TOP + 3);  // a cliff
  test::set_ground(cells, BX - 2, BY - 4, FIELD_TOP - 2);  // already wall high
  const auto ring = rampart_cells(field(cells), BOT);
  // A square ring at distance 4 has 32 columns. The cliff and the column that is already high
  // enough drop out, which leaves 30.
  ASSERT_EQ(ring.size(), 30U);
  EXPECT_EQ(ring[0].first, std::pair(BX - 4, BY - 4));
  EXPECT_EQ(ring[0].second, (std::vector<int>{FIELD_TOP, FIELD_TOP - 1, FIELD_TOP - 2}));
  // The second entry jumps to BX - 1 because the columns at BX - 3 and BX - 2 were left out and
  // leave no empty entry behind.
  EXPECT_EQ(ring[1].first, std::pair(BX - 1, BY - 4));
  EXPECT_EQ(ring[1].second, (std::vector<int>{FIELD_TOP - 1, FIELD_TOP - 2}));
  EXPECT_EQ(ring.back().first, std::pair(BX - 4, BY - 3)) << "the fourth side ends next to the first corner";
}

TEST(Rampart, LowestLayerFirstAndNeverUnderABody) {
  PlayerSnapshot p = bot({BLOCK_TOOL}, 20);
  const auto first = find_rampart_segment(field(), p, BOT);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "rampart");
  // Nine cells are one full side, from BX - 4 to BX + 4, in one layer. The second layer is not
  // mixed in although 20 blocks would pay for it.
  EXPECT_EQ(first->cells.size(), 9U);
  EXPECT_EQ(first->cells.front(), (Cell{BX - 4, BY - 4, FIELD_TOP - 1}));
  EXPECT_EQ(first->support_cells.front(), (Cell{BX - 4, BY - 4, FIELD_TOP}));
  EXPECT_EQ(first->tool_id, BLOCK_TOOL);
  EXPECT_EQ(first->estimated_seconds, 2.0);

  // The friend stands in column (BX, BY - 4), in the middle of the side that was chosen before.
  const std::vector<Vector3> friend_on_wall{{BX + 0.5, BY - 3.5, BOT.z}};
  const auto split = find_rampart_segment(field(), p, BOT, friend_on_wall);
  ASSERT_TRUE(split);
  for (const Cell& c : split->cells) EXPECT_NE(c.x, BX) << "the friend's column";

  // A lower column on the far side wins over the bot's own side.
  std::vector<VoxelChange> cells;
  test::set_ground(cells, BX + 1, BY + 4, FIELD_TOP + 1);
  // The bot is moved close to the near side, so distance speaks against the low column. The layer
  // at FIELD_TOP still has to be filled first.
  p.position.y = p.eye.y = BY - 2.5;
  const auto low = find_rampart_segment(field(cells), p, BOT);
  ASSERT_TRUE(low);
  // The segment has one cell because no other column is missing that layer.
  EXPECT_EQ(low->cells, std::vector<Cell>{(Cell{BX + 1, BY + 4, FIELD_TOP})});

  p.blocks = 1;
  EXPECT_FALSE(find_rampart_segment(field(), p, BOT));
}

TEST(ConstructData, SnapshotGeometryReachesTheFinderUnchanged) {
  const PrefabGeometry made = wall();
  const SimpleVoxelWorld world = field({}, {made});
  const auto& held = world.prefab_geometry();
  ASSERT_EQ(held.count("prefab_small_wall"), 1U);
  const PrefabGeometry& got = held.at("prefab_small_wall");
  // Both the cells and the bounds are compared for all four quarter turns, so a load that kept
  // only the unturned shape would fail here.
  for (std::size_t q = 0; q < 4; ++q) {
    EXPECT_EQ(got.cells_by_yaw[q], made.cells_by_yaw[q]);
    EXPECT_EQ(got.bounds_by_yaw[q], made.bounds_by_yaw[q]);
  }
  EXPECT_EQ(got, made);
}

}  // namespace
}  // namespace tf::bots
