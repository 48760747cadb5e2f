/*
 * Checks how a schematic is given a place in the world and how the resulting site is run until it
 * is completed or given up. The first tests cover ground lookup and find_schematic_site() with
 * tiny one-row pieces, where a single blocked cell decides the outcome. The registry tests then
 * feed plans into SchematicSites and follow claims, reported steps, refresh() and the history,
 * passing the time in by hand so that limits can be hit exactly. Smaller z is higher up: a block
 * resting on the ground has z FLAT_TOP - 1. The last test runs search, claims, building and
 * completion together.
 */
#include "bots/skills/schematic_sites.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bots/skills/schematic_catalogue.h"
#include "build_site_fixture.h"

namespace tf::bots::schematics {
namespace {

using test::FLAT_TOP;
using test::TestTerrain;

constexpr int CX = 100;
constexpr int CY = 100;
// The height of a body standing on the flat ground, so that a search starting there finds FLAT_TOP
// as its support.
constexpr double BODY_Z = FLAT_TOP - EYE_ABOVE_SUPPORT;
const Vector3 CENTRE{CX + 0.5, CY + 0.5, BODY_Z};

// Makes a piece one layer high and one row deep, so its shape can be read from a single string.
// The anchor column is the index into that string.
Schematic authored(std::vector<std::string> row, int anchor_column) {
  SchematicDesign design;
  design.name = "test_piece";
  design.layers = {{std::move(row)}};
  design.anchor = {anchor_column, 0};
  return Schematic(std::move(design));
}

// One voxel on the anchor column.
const Schematic& post() {
  static const Schematic s = authored({"#"}, 0);
  return s;
}

// Build, keep clear, build across the facing: the anchor column stays air.
const Schematic& gate() {
  static const Schematic s = authored({"#_#"}, 1);
  return s;
}

// Two voxels: the anchor and the next one to the right.
const Schematic& pair_piece() {
  static const Schematic s = authored({"##"}, 0);
  return s;
}

// The cell directly on top of the flat ground, which is where a piece's lowest layer goes when it
// is anchored at FLAT_TOP.
Cell on_ground(int x, int y) {
  return {x, y, FLAT_TOP - 1};
}

// Drops the height, so that tests compare the chosen column only. The choice must hold a value.
Column anchor_of(const std::optional<SiteChoice>& choice) {
  return {choice->placement().anchor.x, choice->placement().anchor.y};
}

TEST(GroundUnder, NearestStandToTheBodyFirstAndTheHigherOneOnATie) {
  TestTerrain ground;
  ground.top(10, 10, 53).solid({10, 10, 47});  // stands at 47 and 53, both 3 from 50
  ground.top(11, 10, FLAT_TOP + 4);            // the nearest stand lies 4 below
  ground.top(12, 10, FLAT_TOP + 3);
  struct Case {
    const char* what;
    int x;
    double near_z;
    std::optional<int> ground;
  };
  // Rounding decides the second case: from 50 the stands at 47 and 53 tie and the higher one, 47,
  // wins. Rounding 50.5 up to 51 would put 53 only 2 away and give the other answer.
  const Case cases[] = {
      {"flat ground", 20, BODY_Z, FLAT_TOP}, {"50.5 rounds to the even support 50", 10, BODY_Z + 0.5, 47},
      {"two stands 3 away", 10, BODY_Z, 47}, {"nothing within 3", 11, BODY_Z, std::nullopt},
      {"3 below", 12, BODY_Z, FLAT_TOP + 3}, {"a point that is not a number", 20, NAN, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ground_under(ground, c.x, 10, c.near_z), c.ground) << c.what;
}

TEST(SiteSearch, ExactTriesOnlyTheCentreColumn) {
  TestTerrain ground;
  std::optional<SiteChoice> found = find_schematic_site(ground, post(), CENTRE, {.exact = true});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->placement().anchor, (Cell{CX, CY, FLAT_TOP}));
  EXPECT_TRUE(found->plan.feasible());

  // The centre now has no usable ground. An exact search has nowhere else to go and fails, while
  // the ordinary search moves on to the next offset, (-1,0).
  ground.top(CX, CY, 239);  // a shaft: no stand within 3 of the body
  EXPECT_FALSE(find_schematic_site(ground, post(), CENTRE, {.exact = true}).has_value());
  found = find_schematic_site(ground, post(), CENTRE);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(anchor_of(found), (Column{CX - 1, CY}));
}

TEST(SiteSearch, OnlyGroundedOffsetsSpendTheTwentyFourAttempts) {
  // Offsets in order: (0,0) (-1,0) (0,-1) (0,1) (1,0) (-1,-1) (-1,1) ...
  const Column offsets[] = {{0, 0}, {-1, 0}, {0, -1}, {0, 1}, {1, 0}, {-1, -1}};
  SiteSearch search;
  // The post's only voxel lies on its anchor column, so one reserved cell defeats all four turns
  // of that offset.
  for (const Column& o : offsets) search.reserved.insert(on_ground(CX + o.first, CY + o.second));
  TestTerrain ground;
  // Six grounded offsets take four turns each: the seventh is never fitted.
  EXPECT_FALSE(find_schematic_site(ground, post(), CENTRE, search).has_value());

  // Without ground the centre costs nothing, and the seventh offset gets its turns.
  ground.top(CX, CY, 239);
  const std::optional<SiteChoice> found = find_schematic_site(ground, post(), CENTRE, search);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(anchor_of(found), (Column{CX - 1, CY + 1}));
}

TEST(SiteSearch, EqualScoresGoToTheEarlierOffsetThenTheEarlierTurn) {
  TestTerrain ground;
  SiteSearch search;
  // With the centre taken, the four neighbours are equally near, and the first in offset order
  // wins.
  search.reserved.insert(on_ground(CX, CY));
  EXPECT_EQ(anchor_of(find_schematic_site(ground, post(), CENTRE, search)), (Column{CX - 1, CY}));

  // Facing +x: the preferred turn puts the second voxel at +y, the next turn
  // (+1) at -x, the side turn (+3) at +x and the reverse (+2) at -y.
  struct Step {
    Cell blocked;
    int rotation;
  };
  // The blocked cells add up from step to step, so each one removes the turn found just before it:
  // 0 gives way to 1, then 3, then 2. The -1 in the last step stands for no fit at all.
  const Step steps[] = {{on_ground(CX, CY + 1), 1},
                        {on_ground(CX - 1, CY), 3},
                        {on_ground(CX + 1, CY), 2},
                        {on_ground(CX, CY - 1), -1}};
  SiteSearch exact{.exact = true};
  EXPECT_EQ(find_schematic_site(ground, pair_piece(), CENTRE, exact)->placement().rotation, 0);
  for (const Step& s : steps) {
    exact.reserved.insert(s.blocked);
    const std::optional<SiteChoice> found = find_schematic_site(ground, pair_piece(), CENTRE, exact);
    if (s.rotation < 0) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value()) << s.rotation;
      EXPECT_EQ(found->placement().rotation, s.rotation);
    }
  }
  // Only the preferred turn is blocked here. The other three would fit, so the failure shows that
  // any_rotation = false keeps the search from trying them.
  exact.reserved = {on_ground(CX, CY + 1)};
  exact.any_rotation = false;
  EXPECT_FALSE(find_schematic_site(ground, pair_piece(), CENTRE, exact).has_value());
}

TEST(SiteSearch, BodiesBlockBuildCellsButNotTheirOwnShelterOrKeepClearCells) {
  const TestTerrain ground;
  const Vector3 in_gap{CX + 0.5, CY + 0.5, BODY_Z};   // the keep-clear column
  const Vector3 in_wall{CX + 0.5, CY + 1.5, BODY_Z};  // a build column at the preferred turn
  // Lies 0.4 from in_wall, close enough for that body to count as the occupant's own and be
  // ignored. off_wall is 0.6 away (2.1 - 1.5) and the same body blocks again.
  const Vector3 near_wall{CX + 0.5, CY + 1.5, BODY_Z - 0.4};
  const Vector3 off_wall{CX + 0.5, CY + 2.1, BODY_Z};
  struct Case {
    const char* what;
    std::vector<Vector3> bodies;
    std::optional<Vector3> occupant;
    bool found;
  };
  const Case cases[] = {
      {"a body in the keep-clear cell", {in_gap}, std::nullopt, true},
      {"a body in a build cell", {in_wall}, std::nullopt, false},
      {"the occupant's own body", {in_wall}, near_wall, true},
      {"a body 0.6 from the occupant", {in_wall}, off_wall, false},
  };
  for (const Case& c : cases) {
    // The turn is held fixed because the gate then runs along y, with in_wall inside one of its
    // build columns. If it could turn, it might run along x and fit in spite of the body.
    const SiteSearch search{
        .exact = true, .any_rotation = false, .bodies = c.bodies, .occupant_body = c.occupant};
    EXPECT_EQ(find_schematic_site(ground, gate(), CENTRE, search).has_value(), c.found) << c.what;
  }
}

TEST(SiteSearch, KeepAwayCirclesRejectBuildCellsOnly) {
  const TestTerrain ground;
  // The gate's build columns lie 1.0 from the anchor column's centre.
  for (const auto& [radius, found] : {std::pair{1.0, true}, std::pair{1.01, false}}) {
    const SiteSearch search{.exact = true, .keep_away = {{CENTRE, radius}}};
    EXPECT_EQ(find_schematic_site(ground, gate(), CENTRE, search).has_value(), found) << radius;
  }
}

TEST(InteriorColumns, TheInsideOfAShelterAroundItsOccupant) {
  const TestTerrain ground;
  const Placement shelter = *fit(*get("vip_shelter"), ground, {CX, CY}, FLAT_TOP, 0).placement;
  const ColumnSet inside = interior_columns(shelter);
  // Nine columns are the 3 by 3 square around the anchor, which the loop confirms by bounding both
  // offsets at 1.
  ASSERT_EQ(inside.size(), 9u);
  for (const Column& c : inside) {
    EXPECT_LE(std::abs(c.first - CX), 1);
    EXPECT_LE(std::abs(c.second - CY), 1);
  }
  // A lone post encloses nothing, so the set is empty.
  EXPECT_TRUE(interior_columns(*fit(post(), ground, {CX, CY}, FLAT_TOP, 0).placement).empty());
}

// ---- the registry

const Identity BOT_A{5, 1, 1};
// The same generation and life as BOT_A with another player id, so the two differ in the player
// alone.
const Identity BOT_B{6, 1, 1};

// Fits the piece at the preferred turn and plans it. The spot must be buildable, since the
// placement is dereferenced unchecked.
BuildPlan plan_at(const TestTerrain& ground, const Schematic& schematic, int x, int y) {
  return plan_build(ground, *fit(schematic, ground, {x, y}, FLAT_TOP, 0).placement);
}

// Plans against a fresh flat terrain, independent of the one a test may be changing.
BuildPlan post_plan(int x, int y) {
  return plan_at(TestTerrain{}, post(), x, y);
}

// A plan of `count` single voxels, one a step; the steps are laid down by
// hand so that the bookkeeping tests do not depend on the planner.
BuildPlan posts_plan(int count) {
  std::vector<Cell> cells;
  // The posts stand two columns apart, so no two of them touch: post i is at x = CX + 2 * i.
  for (int i = 0; i < count; ++i) cells.push_back(on_ground(CX + 2 * i, CY));
  BuildPlan plan{structure_placement("posts", cells), {}, {}, {}, 0.0, 0, {}};
  for (int i = 0; i < count; ++i) {
    BuildStep step;
    // A step's index equals its position in the plan. Tests rely on this when they name a step by
    // the number of its post.
    step.index = i;
    step.cells = {cells[static_cast<std::size_t>(i)]};
    step.color = "team";
    plan.steps.push_back(step);
  }
  return plan;
}

// Options for a site that is not optional, so that tests can start several in a row without
// meeting the team's pause.
SiteOptions required() {
  return {.optional = false};
}

TEST(SchematicSites, TeamCapsCooldownAndSeparation) {
  SchematicSites sites;
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(sites.create(2, post_plan(CX + 20 * i, CY), "cover", BOT_A, 0.0, required()), nullptr);
  // Three active sites are the limit for one team, even for required starts. Another team is not
  // affected.
  EXPECT_FALSE(sites.can_start(2, 0.0, false));
  EXPECT_EQ(sites.create(2, post_plan(CX, CY + 40), "cover", BOT_A, 0.0, required()), nullptr);
  EXPECT_TRUE(sites.can_start(3, 0.0, false));

  // An optional start pauses that team's optional starts for 45 s; a required
  // start neither waits nor pauses.
  ASSERT_NE(sites.create(3, post_plan(CX, CY + 40), "cover", BOT_B, 10.0), nullptr);
  EXPECT_EQ(sites.optional_started(3), 1);
  // Started at 10, so 10 + 45 = 55. The pause ends at exactly that time: 54.9 is refused and 55.0
  // accepted.
  EXPECT_EQ(sites.team_ready(3), 55.0);
  EXPECT_FALSE(sites.can_start(3, 54.9));
  EXPECT_TRUE(sites.can_start(3, 54.9, false));
  EXPECT_TRUE(sites.can_start(3, 55.0));
  ASSERT_NE(sites.create(3, post_plan(CX + 40, CY + 40), "cover", BOT_B, 20.0, required()), nullptr);
  EXPECT_EQ(sites.team_ready(3), 55.0);

  // Spacing from the centres of the team's own active sites: strictly under 10.
  const Vector3 centre = sites.find(4)->centre();
  EXPECT_EQ(centre, (Vector3{CX + 0.5, CY + 40.5, BODY_Z}));
  EXPECT_TRUE(sites.can_start(3, 60.0, true, Vector3{centre.x + 10.0, centre.y, centre.z}));
  EXPECT_FALSE(sites.can_start(3, 60.0, true, Vector3{centre.x + 9.99, centre.y, centre.z}));
  // The very same point is open to team 1, as only a team's own sites count for spacing.
  EXPECT_TRUE(sites.can_start(1, 60.0, true, centre));
  // Three starts for team 2 and two for team 3; the refused one is not counted.
  EXPECT_EQ(sites.counter("sites_started"), 5);
  EXPECT_EQ(sites.counter("sites_started:test_piece"), 5);
}

TEST(SchematicSites, AFullRegistryEvictsTheOldestFinishedSite) {
  SchematicSites sites;
  // Eight sites fill the registry while no team exceeds its own limit of three, so the refusal
  // below can only come from the total.
  const int teams[] = {1, 1, 1, 2, 2, 2, 3, 3};
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(sites.create(teams[i], post_plan(CX + 20 * i, CY), "cover", BOT_A, i, required()), nullptr);
  }
  EXPECT_FALSE(sites.can_start(4, 10.0, false));
  EXPECT_EQ(sites.create(4, post_plan(CX, CY + 40), "cover", BOT_A, 10.0, required()), nullptr);

  // The newer site is cancelled first on purpose: eviction goes by the time of creation, so site 2
  // has to leave although site 5 finished earlier.
  sites.cancel(5);  // created at 4
  sites.cancel(2);  // created at 1: the oldest finished
  EXPECT_EQ(sites.find(2)->abandoned, "cancelled");
  const SchematicSite* fresh = sites.create(4, post_plan(CX, CY + 40), "cover", BOT_A, 10.0, required());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->site_id, 9);
  EXPECT_EQ(sites.sites().size(), 8u);
  // The evicted site can no longer be found, yet its outcome stays in the history, which holds
  // both cancellations.
  EXPECT_EQ(sites.find(2), nullptr);
  ASSERT_NE(sites.find(5), nullptr);
  ASSERT_EQ(sites.history().size(), 2u);
  EXPECT_EQ(sites.history().back().outcome, "abandoned:cancelled");
}

TEST(SchematicSites, RejectedStepsBackOffThenAreSkippedAndSixteenAbandon) {
  const TestTerrain ground;
  SchematicSites sites;
  SchematicSite& one = *sites.create(2, post_plan(CX, CY), "cover", BOT_A, 0.0, required());
  const Vector3 beside{CX + 2.5, CY + 0.5, BODY_Z};
  ASSERT_TRUE(sites.claim(one, BOT_A, beside, ground, 0.0).has_value());
  // The first failure also ends the claim taken above. The later ones count although nobody holds
  // the step, and the fourth leaves it blocked until 12.0.
  for (int i = 0; i < 4; ++i) sites.step_failed(one, 0, BOT_A, "service_rejected", 0.0);
  EXPECT_TRUE(one.claims.empty());
  EXPECT_EQ(one.backoff.at(0), 12.0);
  EXPECT_FALSE(sites.claim(one, BOT_A, beside, ground, 11.9).has_value());
  ASSERT_TRUE(sites.claim(one, BOT_A, beside, ground, 12.0).has_value());
  // The fifth failure of the same step, whatever its reason, removes it for good: even at time 100
  // there is nothing left to claim.
  sites.step_failed(one, 0, BOT_A, "stand_blocked", 12.0);
  EXPECT_TRUE(one.skipped.contains(0));
  EXPECT_FALSE(sites.claim(one, BOT_A, beside, ground, 100.0).has_value());
  EXPECT_EQ(sites.counter("steps_failed"), 5);
  EXPECT_EQ(sites.counter("steps_failed:service_rejected"), 4);

  SchematicSite& many = *sites.create(2, posts_plan(20), "cover", BOT_A, 0.0, required());
  // Spread over four steps so that none reaches five failures: steps 0 to 2 get four each and step
  // 3 gets three. The site therefore ends through its total of 16 and not through skipped steps.
  for (int i = 0; i < 15; ++i) sites.step_failed(many, i % 4, BOT_A, "rejected", 1.0);
  EXPECT_TRUE(many.active());
  EXPECT_TRUE(many.skipped.empty());
  sites.step_failed(many, 3, BOT_A, "rejected", 1.0);
  EXPECT_EQ(many.abandoned, "too_many_rejections");
  EXPECT_EQ(sites.counter("sites_abandoned:too_many_rejections"), 1);
}

TEST(SchematicSites, RefreshCompletesAtEightyFivePercentOrAbandons) {
  struct Case {
    int done;
    int skipped;
    std::string abandoned;
    bool completed;
  };
  // Of 20 steps, 17 are 85 percent. Nothing is decided while a step is still open, which is why 19
  // done with none skipped neither completes nor abandons the site.
  const Case cases[] = {
      {18, 2, "", true}, {17, 3, "", true},  {16, 4, "steps_rejected", false},
      {20, 0, "", true}, {19, 0, "", false},
  };
  // Steps already reported as built must stay done even though refresh() finds no block there.
  const TestTerrain ground;  // none of the posts stands
  for (const Case& c : cases) {
    SchematicSites sites;
    SchematicSite& site = *sites.create(2, posts_plan(20), "cover", BOT_A, 0.0, required());
    for (int i = 0; i < c.done; ++i) sites.step_built(site, i, BOT_A, 1, 1.0);
    // Skips are counted down from the last step, so they never overlap the done steps counted up
    // from 0.
    for (int i = 0; i < c.skipped; ++i) site.skipped.insert(19 - i);
    sites.refresh(ground, 2.0);
    const std::string what = std::to_string(c.done) + " done, " + std::to_string(c.skipped) + " skipped";
    EXPECT_EQ(site.abandoned, c.abandoned) << what;
    EXPECT_EQ(site.completed_at, c.completed ? 2.0 : 0.0) << what;
    EXPECT_EQ(sites.counter("singles_built"), c.done) << what;
    EXPECT_EQ(site.cells_by_builder[BOT_A.player_id], c.done) << what;
  }
}

TEST(SchematicSites, RefreshSeesStepsBuiltByAnybody) {
  TestTerrain ground;
  SchematicSites sites;
  SchematicSite& site = *sites.create(2, posts_plan(3), "cover", BOT_A, 0.0, required());
  // Planted by hand and valid until 9.0. At 5.0 it can only disappear because its step is found
  // standing, not because it ran out.
  site.claims[1] = {BOT_B, 9.0, Node{CX + 2, CY + 2, FLAT_TOP}};
  ground.solid(on_ground(CX + 2, CY));
  sites.refresh(ground, 5.0);
  EXPECT_EQ(site.done, (std::set<int>{1}));
  EXPECT_TRUE(site.claims.empty());
  // Progress that refresh() notices by itself is dated a microsecond before the time of the call.
  EXPECT_DOUBLE_EQ(site.progress_at, 5.0 - 0.000001);
  ground.solid(on_ground(CX, CY)).solid(on_ground(CX + 4, CY));
  sites.refresh(ground, 6.0);
  EXPECT_EQ(site.completed_at, 6.0);
  ASSERT_EQ(sites.history().size(), 1u);
  EXPECT_EQ(sites.history().back().outcome, "completed");
  EXPECT_EQ(sites.counter("sites_completed:posts"), 1);
}

TEST(SchematicSites, IdleExpiredAndUnderFireSitesAreGivenUp) {
  const TestTerrain ground;
  SchematicSites sites;
  SchematicSite& idle = *sites.create(2, post_plan(CX, CY), "cover", BOT_A, 0.0, required());
  // At exactly 45 seconds without progress the site is kept; it is given up only beyond that.
  sites.refresh(ground, 45.0);
  EXPECT_TRUE(idle.active());
  sites.refresh(ground, 45.001);
  EXPECT_EQ(idle.abandoned, "no_progress");
  ASSERT_EQ(sites.history().size(), 1u);
  // The entry carries the 0.0 at which the site began, not the 45.001 at which it was given up.
  EXPECT_EQ(sites.history().back().at, 0.0);

  SchematicSite& late =
      *sites.create(2, post_plan(CX + 20, CY), "cover", BOT_A, 0.0, {.ttl = 30.0, .optional = false});
  sites.step_built(late, 0, BOT_A, 0, 29.0);  // progress, yet the lifetime ends
  // Reopens the plan's only step. Otherwise the refresh would find the site finished and complete
  // it before its lifetime could matter.
  late.done.clear();
  sites.refresh(ground, 30.0);
  EXPECT_EQ(late.abandoned, "expired");

  SchematicSite& hit = *sites.create(3, post_plan(CX + 40, CY), "cover", BOT_A, 0.0, required());
  // The fourth hit within 15 seconds ends the site, and the hits at 0 and 15 still count together.
  // Only that hit returns true; once the site is abandoned, later hits return false.
  for (double t : {0.0, 5.0, 10.0}) EXPECT_FALSE(sites.under_fire(hit, t));
  EXPECT_TRUE(sites.under_fire(hit, 15.0));
  EXPECT_EQ(hit.abandoned, "under_fire");
  EXPECT_FALSE(sites.under_fire(hit, 16.0));

  SchematicSite& spread = *sites.create(3, post_plan(CX + 60, CY), "cover", BOT_A, 0.0, required());
  // The hit at 0 is 15.01 seconds old when the fourth arrives, so only three count.
  for (double t : {0.0, 5.0, 10.0, 15.01}) EXPECT_FALSE(sites.under_fire(spread, t));
  EXPECT_TRUE(spread.active());
}

TEST(SchematicSites, ClaimsKeepBuildersApartAndEndWithTheirLives) {
  const TestTerrain ground;
  SchematicSites sites;
  SchematicSite& site = *sites.create(2, posts_plan(6), "cover", BOT_A, 0.0, required());
  // Both builders ask from the same point, so without the first claim being taken into account
  // they would be drawn to the same step and stand.
  const Vector3 here{CX + 5.5, CY + 2.5, BODY_Z};
  const std::optional<ClaimedStep> a = sites.claim(site, BOT_A, here, ground, 1.0);
  const std::optional<ClaimedStep> b = sites.claim(site, BOT_B, here, ground, 1.0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->step->index, b->step->index);
  EXPECT_NE((Column{a->stand.x, a->stand.y}), (Column{b->stand.x, b->stand.y}));
  EXPECT_EQ(site.claims.at(a->step->index).until, 1.0 + STEP_CLAIM_SECONDS);

  // Only the holder renews or releases; claiming again drops the old claim.
  sites.extend_claim(site, a->step->index, BOT_B, 5.0);
  EXPECT_EQ(site.claims.at(a->step->index).until, 10.0);
  // An extension counts from the time of the call: 5 + 9 = 14, not 10 + 9.
  sites.extend_claim(site, a->step->index, BOT_A, 5.0);
  EXPECT_EQ(site.claims.at(a->step->index).until, 14.0);
  sites.release(site, b->step->index, BOT_A);
  EXPECT_TRUE(site.claims.contains(b->step->index));
  ASSERT_TRUE(sites.claim(site, BOT_A, here, ground, 6.0).has_value());
  // One claim for each builder: BOT_A's earlier one was dropped when it claimed again.
  EXPECT_EQ(site.claims.size(), 2u);

  // Maps a player's slot to the life now running. BOT_B has moved on to a new life, so the claim
  // of its old life goes. BOT_A's stays until its slot is missing from the table altogether.
  AliveLives alive{{BOT_A.slot(), BOT_A.life_id}, {BOT_B.slot(), BOT_B.life_id + 1}};
  sites.refresh(ground, 7.0, &alive);
  ASSERT_EQ(site.claims.size(), 1u);
  EXPECT_EQ(site.claims.begin()->second.builder, BOT_A);
  alive.erase(BOT_A.slot());
  sites.refresh(ground, 7.5, &alive);
  EXPECT_TRUE(site.claims.empty());

  ASSERT_TRUE(sites.claim(site, BOT_B, here, ground, 8.0).has_value());
  // The life number differs from the claim's, yet the claim is dropped: player and generation are
  // enough here.
  sites.forget(Identity{BOT_B.player_id, BOT_B.generation, 99});
  EXPECT_TRUE(site.claims.empty());
  // A position that is not a number gives no claim and leaves the site unchanged.
  EXPECT_FALSE(sites.claim(site, BOT_B, {NAN, here.y, here.z}, ground, 8.0).has_value());
  ASSERT_TRUE(sites.claim(site, BOT_B, here, ground, 8.0).has_value());
  // Claimed at 8, so it runs to 8 + 9 = 17 and has lapsed at exactly that time.
  sites.refresh(ground, 17.0);  // lapsed
  EXPECT_TRUE(site.claims.empty());
}

TEST(SchematicSites, JoiningTheNearestSiteThatHasRoom) {
  SchematicSites sites;
  SchematicSite& near = *sites.create(2, post_plan(CX, CY), "cover", BOT_A, 0.0, required());
  SchematicSite& far =
      *sites.create(2, post_plan(CX + 20, CY), "cover", BOT_A, 0.0,
                    {.requester = "strategy", .builders_allowed = {5, 6}, .optional = false});
  const Vector3 between{CX + 8.5, CY + 0.5, BODY_Z};
  // The point is 8 from the centre of near and 12 from that of far.
  EXPECT_EQ(sites.site_for(2, 7, between), &near);
  // With the flag set near is passed over, and far admits only players 5 and 6, so player 7 gets
  // nothing.
  EXPECT_EQ(sites.site_for(2, 7, between, true), nullptr);
  EXPECT_EQ(sites.site_for(2, 5, between, true), &far);
  EXPECT_EQ(sites.site_for(3, 7, between), nullptr);
  // far is only 8.1 away here but does not admit player 7, and near, at 28.1, is out of reach.
  EXPECT_EQ(sites.site_for(2, 7, {CX + 28.6, CY + 0.5, BODY_Z}), nullptr);

  // A full site (busy at its cap) takes back a builder already among the busy.
  near.max_builders = 2;
  // Fills both places. Player 7 is turned away, while BOT_B holds one of them and may return.
  near.builders = {{BOT_A, 1.0}, {BOT_B, 1.0}};
  EXPECT_EQ(sites.site_for(2, 7, between), nullptr);
  EXPECT_EQ(sites.site_for(2, BOT_B.player_id, between), &near);
}

TEST(SchematicSites, AProposalChangesNothingUntilAdopted) {
  const TestTerrain ground;
  SchematicSites sites;
  std::optional<SiteChoice> choice = find_schematic_site(ground, post(), CENTRE);
  ASSERT_TRUE(choice.has_value());
  const SiteProposal proposal{
      .team = 2, .choice = choice, .purpose = "cover", .owner = BOT_A, .search_point = CENTRE};
  // Searching and proposing leave the registry as it was.
  EXPECT_TRUE(sites.sites().empty());
  EXPECT_EQ(sites.team_ready(2), 0.0);
  EXPECT_EQ(sites.counter("sites_started"), 0);

  SchematicSite* site = sites.adopt(proposal, BOT_A, 3.0);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->owner, BOT_A);
  EXPECT_TRUE(site->builders.contains(BOT_A));
  EXPECT_EQ(sites.team_ready(2), 3.0 + OPTIONAL_TEAM_COOLDOWN);
  EXPECT_EQ(sites.optional_started(2), 1);

  // The same proposal again: spacing and the pause now refuse it.
  EXPECT_EQ(sites.adopt(proposal, BOT_B, 100.0), nullptr);
  // Joining names an existing site and starts none, so neither the pause nor the spacing applies
  // at 4.0. It fails once that site is no longer active.
  const SiteProposal join{.team = 2, .join_site_id = site->site_id};
  EXPECT_EQ(sites.adopt(join, BOT_B, 4.0), site);
  EXPECT_TRUE(site->builders.contains(BOT_B));
  sites.cancel(site->site_id);
  EXPECT_EQ(sites.adopt(join, BOT_B, 5.0), nullptr);

  sites.hold_optional(3, 20.0);
  // An earlier time does not shorten a hold that is already set.
  sites.hold_optional(3, 10.0);
  EXPECT_EQ(sites.team_ready(3), 20.0);
}

TEST(SchematicSites, StrategyRequestsIgnoreTheOptionalPause) {
  const TestTerrain ground;
  SchematicSites sites;
  sites.hold_optional(2, 1000.0);
  SchematicSite* site = sites.request(ground, 2, "SANDBAG_WALL", CENTRE, 1.0);
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(site->requester, "strategy");
  // 1.0 plus a lifetime of 90 seconds.
  EXPECT_EQ(site->expires_at, 91.0);
  EXPECT_EQ(site->owner, NO_OWNER);
  EXPECT_EQ(site->placement().anchor, (Cell{CX, CY, FLAT_TOP}));
  EXPECT_EQ(sites.request(ground, 2, "no_such_thing", CENTRE, 1.0), nullptr);
  const RequestOptions turned{.rotation = 1};
  SchematicSite* fixed = sites.request(ground, 2, "sandbag_wall", {CX + 30.5, CY + 0.5, BODY_Z}, 1.0, turned);
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->placement().rotation, 1);
  const Placement ready = *fit(post(), ground, {CX - 30, CY}, FLAT_TOP, 0).placement;
  SchematicSite* placed = sites.request(ground, 3, ready, 1.0, {.purpose = "defend"});
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->purpose, "defend");
  EXPECT_EQ(placed->placement().anchor, (Cell{CX - 30, CY, FLAT_TOP}));
  EXPECT_EQ(sites.counter("requests_accepted"), 3);
  // The unknown name is the one rejection.
  EXPECT_EQ(sites.counter("requests_rejected"), 1);
  // The second argument leaves out one site, so that its own cells do not count against it. The
  // sum only holds because the two walls share no cell.
  EXPECT_EQ(sites.reserved_cells(2).size(), site->cells().size() + fixed->cells().size());
  EXPECT_EQ(sites.reserved_cells(2, site->site_id).size(), fixed->cells().size());
  EXPECT_EQ(sites.reserved_cells(3).size(), 1u);
  EXPECT_TRUE(sites.reserved_cells(4).empty());
}

TEST(SchematicSites, AnOccupantStaysInsideItsShelter) {
  const TestTerrain ground;
  SchematicSites sites;
  const Identity vip{9, 1, 1};
  const Vector3 inside{CX + 0.5, CY + 0.5, BODY_Z};
  const std::optional<SiteChoice> choice = find_schematic_site(
      ground, *get("vip_shelter"), inside,
      {.exact = true, .bodies = {inside}, .occupant_body = inside, .seed = vip.player_id});
  ASSERT_TRUE(choice.has_value());
  SchematicSite& site =
      *sites.create(2, choice->plan, "vip_shelter", vip, 0.0, {.occupant = vip, .optional = false});
  const ColumnSet interior = interior_columns(site.placement());
  int own_column = 0;
  // At most 12 failures are reported, below the 16 that would abandon the site, so the loop ends
  // early only when no step can be claimed.
  for (int round = 0; round < 12; ++round) {
    const std::optional<ClaimedStep> step =
        sites.claim(site, vip, inside, ground, round, {.prefer_inside = true, .seed = round});
    if (!step) break;
    const Column stand{step->stand.x, step->stand.y};
    EXPECT_TRUE(interior.contains(stand)) << round;
    own_column += stand == Column{CX, CY} ? 1 : 0;
    sites.step_failed(site, step->step->index, vip, "test", round);  // move on to another step
  }
  // The occupant's own column must be offered as a stand at least once. This also fails the test
  // if the loop broke off before any claim.
  EXPECT_GT(own_column, 0);
}

// Two builders take turns (the first to ask alternates) until the structure
// stands: claims, stands, the blocks appearing in the world, confirmations and
// the completion. Claims held together never share a stand column.
TEST(SchematicSites, TwoBuildersFinishAStructure) {
  for (const char* name : {"sandbag_wall", "small_hut"}) {
    TestTerrain ground;
    SchematicSites sites;
    const std::optional<SiteChoice> choice = find_schematic_site(ground, *get(name), CENTRE);
    ASSERT_TRUE(choice.has_value()) << name;
    SchematicSite& site = *sites.create(2, choice->plan, "cover", BOT_A, 0.0);
    const Identity builders[] = {BOT_A, BOT_B};
    Vector3 at[] = {{CX - 2.5, CY - 3.5, BODY_Z}, {CX + 2.5, CY - 3.5, BODY_Z}};
    double now = 1.0;
    int together = 0;
    // The limit of 80 turns keeps a stalled build from looping forever; the checks after the loop
    // then report it as incomplete.
    for (int turn = 0; turn < 80 && site.active(); ++turn, now += 1.0) {
      sites.refresh(ground, now);
      std::optional<ClaimedStep> held[2];
      for (int k = 0; k < 2; ++k) {
        const int b = (turn + k) % 2;
        held[b] = sites.claim(site, builders[b], at[b], ground, now, {.others = {at[1 - b]}});
        // Moves the builder at once, so the second claim of this turn is made against the first
        // builder's new position.
        if (held[b]) at[b] = node_position(held[b]->stand);
      }
      if (held[0] && held[1]) {
        ++together;
        EXPECT_NE((Column{held[0]->stand.x, held[0]->stand.y}), (Column{held[1]->stand.x, held[1]->stand.y}))
            << name;
      }
      for (int b = 0; b < 2; ++b) {
        if (!held[b]) continue;
        // Counted before the blocks are set, because afterwards nothing of the step remains and
        // the report would be 0.
        const int placed = static_cast<int>(step_remaining(ground, *held[b]->step).size());
        for (const Cell& c : step_remaining(ground, *held[b]->step)) ground.solid(c);
        sites.step_built(site, held[b]->step->index, builders[b], placed, now);
      }
    }
    sites.refresh(ground, now);
    EXPECT_GT(site.completed_at, 0.0) << name;
    EXPECT_EQ(placement_cells_left(ground, site.plan), 0) << name;
    // Lines and singles together must equal the placement's cost, so no block is credited twice or
    // lost.
    EXPECT_EQ(site.line_cells + site.single_cells, site.placement().cost()) << name;
    EXPECT_EQ(site.cells_by_builder.size(), 2u) << name;
    // Only the hut is required to have had both builders holding a step in the same turn.
    if (std::string_view(name) == "small_hut") {
      EXPECT_GT(together, 0);
    }
  }
}

}  // namespace
}  // namespace tf::bots::schematics
