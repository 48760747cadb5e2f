/*
 * Checks how the legacy brain fortifies a team anchor: choosing a site, walking to a station,
 * raising wall blocks around it and leaving a door for mates. The scenes give the brain a
 * "fortify" decision and add the anchor to each frame, then read the intent together with the
 * brain's stored state. Site, station and wall geometry come from the same helpers the brain uses,
 * so expected goals are computed, not written out. The last test covers the separate choice of
 * commanding ground for a defender.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

#include "bots/strategy/mode_geometry.h"
#include "combat_fixtures.h"
#include "legacy_fixtures.h"

namespace tf::bots {
namespace {

using test::FIELD_BODY_Z;
using test::FIELD_TOP;
using test::rifleman;
using test::SCENE_X;
using test::SCENE_Y;
using test::SceneBrain;

// The position is the same point that add_anchor uses. With a foreign anchor the brain must walk
// to this point itself and not to a station.
ModeBotDecision fortify_decision() {
  ModeBotDecision decision;
  decision.position = {SCENE_X, SCENE_Y, FIELD_BODY_Z};
  decision.role = "team_fortify";
  decision.directive = "fortify";
  decision.arrival_radius = 2.0;
  return decision;
}

// Has to be called for each frame, since frames are built anew. Team 2 is the bots' own; passing 3
// gives an anchor they must ignore.
void add_anchor(PerceptionFrame& frame, int team = 2) {
  ObjectiveSnapshot anchor;
  anchor.kind = "team_anchor";
  anchor.team = team;
  anchor.position = {SCENE_X, SCENE_Y, FIELD_BODY_Z};
  frame.objectives.push_back(anchor);
}

// On the flat field every candidate site is open on all sides; the nearest
// ring's first bearing (+x) wins: the column (254, 250).
const Vector3 EAST_SITE{254.0, 250.0, FIELD_BODY_Z};

// The station depends on the id, so the snapshot has to carry the same id it was computed for.
// Here 3.5 is the formation radius used throughout these tests.
PlayerSnapshot at_station(std::int64_t id, const Vector3& site, int blocks) {
  const Vector3 station = _formation_point(site, id, 3.5);
  PlayerSnapshot bot = rifleman(id, 2, station.x, station.y);
  bot.blocks = blocks;
  return bot;
}

// Nine blocks are enough to build and eight are not, which fixes the reserve a builder keeps for
// himself. The rows away from the station show where the bot goes first.
TEST(LegacyFortifyTest, FortifyStagesByRole) {
  const struct {
    const char* name;
    PlayerSnapshot bot;
    int anchor_team;
    std::string_view role;
    BotActionKind action;
  } cases[] = {
      {"at its station with 9 blocks it builds", at_station(1, EAST_SITE, 9), 2, "fortify_build",
       BotActionKind::BUILD},
      {"at its station with 8 blocks it holds", at_station(1, EAST_SITE, 8), 2, "fortify_hold",
       BotActionKind::NONE},
      {"away from its station it walks there", rifleman(1, 2, SCENE_X, SCENE_Y + 20.0), 2, "team_fortify",
       BotActionKind::NONE},
      {"without an anchor of its own it follows the mode", rifleman(1, 2, SCENE_X, SCENE_Y + 20.0), 3,
       "team_fortify", BotActionKind::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SceneBrain scene(test::field_world(), fortify_decision());
    const std::optional<BotIntent> intent =
        scene.decide(1, 10.0, {c.bot}, [&](PerceptionFrame& frame) { add_anchor(frame, c.anchor_team); });
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->debug_role, c.role);
    EXPECT_EQ(intent->action.kind, c.action);
    const _BrainState* state = scene.brain.state_of(1, 1);
    if (c.role == "fortify_build") {
      ASSERT_TRUE(intent->action.position);
      const Vector3& cell = *intent->action.position;
      // The walls stand on the square ring three columns from the site: the cell (257, 250) gives
      // max(3, 0) = 3. The z of FIELD_TOP - 1 is the first free cell above the ground.
      EXPECT_EQ(std::max(std::abs(cell.x - EAST_SITE.x), std::abs(cell.y - EAST_SITE.y)),
                3.0);  // on the ring
      EXPECT_EQ(cell.z, FIELD_TOP - 1);
      // The next block is due 0.6 to 1.0 s after the one at 10.0.
      EXPECT_GE(state->next_fortify_build_at, 10.6);
      EXPECT_LE(state->next_fortify_build_at, 11.0);
    }
    if (c.name == std::string_view("away from its station it walks there")) {
      ASSERT_TRUE(state->path_goal);
      // The goal is this bot's own place in the formation around the site, not the site's centre.
      EXPECT_EQ(*state->path_goal, _formation_point(EAST_SITE, 1, 3.5));
    }
    if (c.anchor_team == 3) {
      ASSERT_TRUE(state->path_goal);
      EXPECT_EQ(*state->path_goal, fortify_decision().position);
    }
  }
}

// The times sit outside the random part of the spacing: 10.59 is before the earliest next block at
// 10.6, and 11.0 is the latest it can be due.
TEST(LegacyFortifyTest, BlocksComeAtLeastSpacedAndBackOffAfterARefusal) {
  SceneBrain scene(test::field_world(), fortify_decision());
  PlayerSnapshot bot = at_station(1, EAST_SITE, 50);
  // Captures the bot by reference, so the refusal written below reaches the next decision.
  const auto decide = [&](double at) {
    return scene.decide(1, at, {bot}, [](PerceptionFrame& frame) { add_anchor(frame); })->debug_role;
  };
  EXPECT_EQ(decide(10.0), "fortify_build");
  EXPECT_EQ(decide(10.59), "fortify_hold");
  EXPECT_EQ(decide(11.0), "fortify_build");
  // A refused build is reported through these three fields. First seen at 12.0, it holds building
  // back for 2.5 s, until 14.5. The same report is still in the snapshot then and must not start
  // the wait again.
  bot.last_action_kind = "build";
  bot.last_action_accepted = false;
  bot.last_action_frame = 99;
  EXPECT_EQ(decide(12.0), "fortify_hold");
  EXPECT_EQ(decide(14.49), "fortify_hold");
  EXPECT_EQ(decide(14.5), "fortify_build");
}

// Both bots are far from their stations, so their path goals reveal which site the team is using.
TEST(LegacyFortifyTest, ATeamSharesItsSiteForFiveSeconds) {
  SceneBrain scene(test::field_world(), fortify_decision());
  const PlayerSnapshot first = rifleman(1, 2, SCENE_X, SCENE_Y + 25.0);
  const PlayerSnapshot second = rifleman(2, 2, SCENE_X + 5.0, SCENE_Y + 25.0);
  std::vector<PlayerSnapshot> players{first, second};
  // Runs one decision and then reads the goal it stored. The player list is captured by reference,
  // so mates added later are seen.
  const auto site_of = [&](std::int64_t id, double at) {
    scene.decide(id, at, players, [](PerceptionFrame& frame) { add_anchor(frame); });
    return *scene.brain.state_of(id, 1)->path_goal;
  };
  // This decision makes the search, and the five seconds count from here.
  EXPECT_EQ(site_of(1, 10.0), _formation_point(EAST_SITE, 1, 3.5));
  // Three mates gather west of the anchor: a fresh search would prefer a site near them.
  for (std::int64_t id : {3, 4, 5}) players.push_back(rifleman(id, 2, SCENE_X - 10.0, SCENE_Y + (id - 4)));
  // The second bot takes the site found by the first, 4.9 s old, in spite of the new mates. At
  // 15.1 it has expired, and the new search lands elsewhere.
  EXPECT_EQ(site_of(2, 14.9), _formation_point(EAST_SITE, 2, 3.5));
  EXPECT_NE(site_of(2, 15.1), _formation_point(EAST_SITE, 2, 3.5));
}

TEST(LegacyFortifyTest, WallSegmentsApproachesAndTheDoor) {
  // Bearings are eighths of a turn starting at +x. A segment is three cells wide, and its middle
  // lies three blocks out.
  EXPECT_EQ(BotBrain::_wall_segment_cells(100, 100, 0),
            (std::vector<std::pair<int, int>>{{103, 99}, {103, 100}, {103, 101}}));
  EXPECT_EQ(BotBrain::_wall_segment_cells(100, 100, 1),  // 45 degrees: round(2.12) = 2
            (std::vector<std::pair<int, int>>{{103, 101}, {102, 102}, {101, 103}}));
  EXPECT_EQ(BotBrain::_wall_segment_cells(1, 100, 4).size(), 0u);  // off the map's usable edge

  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(BotBrain::_sealable_approaches(all, false), all);
  // With the flag set the last open approach is left out, to serve as the door. If only one is
  // open, nothing may be sealed.
  EXPECT_EQ(BotBrain::_sealable_approaches(all, true), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(BotBrain::_sealable_approaches({5}, true), std::vector<int>{});

  // Raising the +x segment two blocks closes that approach; one block does not.
  for (int rise : {1, 2}) {
    SCOPED_TRACE(rise);
    std::vector<VoxelChange> cells;
    for (const auto& [x, y] : BotBrain::_wall_segment_cells(254, 250, 0))
      test::set_ground(cells, x, y, FIELD_TOP - rise);
    WorkerVoxelWorld world;
    world.load(test::field_snapshot(cells));
    SceneBrain scene(world);
    const std::vector<int> open = scene.brain._open_approaches({254, 250, FIELD_TOP});
    // Eight approaches are open on flat ground, so closing one leaves seven.
    EXPECT_EQ(open.size(), rise == 2 ? 7u : 8u);
    // Column 257 is the middle of the raised segment, and the floor found there is its new top,
    // not the old ground.
    EXPECT_EQ(scene.brain._fortify_floor(257, 250, FIELD_TOP), FIELD_TOP - rise);
  }
}

// The door is kept only in the waiting phase with a mate outside: a mate at 7.5 blocks counts as
// outside, one at 5.5 does not, and in the playing phase the wall is closed anyway.
TEST(LegacyFortifyTest, TheWaitingPhaseKeepsTheLastApproachOpenWhileAMateIsOutside) {
  // The site column stands two blocks high and its ring one: every approach is still open,
  // the site keeps its lead over the ring's columns, and each ring column takes two blocks.
  std::vector<VoxelChange> ring;
  for (int bearing = 0; bearing < 8; ++bearing)
    for (const auto& [x, y] : BotBrain::_wall_segment_cells(254, 250, bearing))
      test::set_ground(ring, x, y, FIELD_TOP - 1);
  test::set_ground(ring, 254, 250, FIELD_TOP - 2);
  // The site column is two blocks high, so a body on it stands at a z smaller by 2.
  const Vector3 site{EAST_SITE.x, EAST_SITE.y, FIELD_BODY_Z - 2.0};
  // The builder whose station lies nearest the own column of bearing 7, the last approach.
  const Vector3 door{256.5, 248.5, FIELD_BODY_Z};
  std::int64_t builder = 1;
  // Blocks are placed nearest first, so this builder would fill the door column early if it were
  // allowed. That makes its absence from `built` telling.
  for (std::int64_t id = 1; id < 64; ++id)
    if (_distance_squared(_formation_point(site, id, 3.5), door) <
        _distance_squared(_formation_point(site, builder, 3.5), door))
      builder = id;
  const struct {
    const char* phase;
    double mate_distance;
    bool door_built;
  } cases[] = {{"waiting", 7.5, false}, {"Waiting", 5.5, true}, {"playing", 7.5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    SCOPED_TRACE(c.mate_distance);
    WorkerVoxelWorld world;
    world.load(test::field_snapshot(ring));
    SceneBrain scene(world, fortify_decision());
    PlayerSnapshot bot = at_station(builder, site, 500);
    bot.player_id = builder;
    const PlayerSnapshot mate = rifleman(builder + 1, 2, EAST_SITE.x, EAST_SITE.y + c.mate_distance);
    std::set<std::pair<int, int>> built;
    // Within the site's five seconds, one block a second, nearest first.
    for (double at = 10.0; at < 15.0; at += 1.0) {
      const std::optional<BotIntent> intent =
          scene.decide(builder, at, {bot, mate}, [&](PerceptionFrame& frame) {
            add_anchor(frame);
            frame.mode_phase = c.phase;
          });
      ASSERT_TRUE(intent);
      ASSERT_EQ(intent->debug_role, "fortify_build");
      const Vector3& cell = *intent->action.position;
      EXPECT_GE(cell.z, FIELD_TOP - 4);  // up to two blocks over the site's surface
      EXPECT_LE(cell.z, FIELD_TOP - 2);
      built.insert({static_cast<int>(cell.x), static_cast<int>(cell.y)});
      // The intent only asks for a block. Writing it into the world lets the next decision see the
      // column grown and move on to another cell.
      world.apply(
          {1, 0, {{static_cast<int>(cell.x), static_cast<int>(cell.y), static_cast<int>(cell.z), true}}});
    }
    EXPECT_EQ(built.contains({256, 248}), c.door_built);
  }
}

// A defender 20 blocks west of its goal may take higher ground beside it. One block of height is
// not enough; two are.
TEST(LegacyFortifyTest, CommandingGroundMustStandTwoBlocksHigherAndIsKeptForItsTime) {
  for (int rise : {1, 2}) {
    SCOPED_TRACE(rise);
    std::vector<VoxelChange> cells;
    // The tactical cell east of the goal's (x 256..271, y 240..255) is raised.
    for (int y = 240; y < 256; ++y)
      for (int x = 256; x < 272; ++x) test::set_ground(cells, x, y, FIELD_TOP - rise);
    WorkerVoxelWorld world;
    world.load(test::field_snapshot(cells));
    // The tactical map is built from the loaded terrain, so this has to follow load and come
    // before the first decision.
    world.tactical.rebuild(TacticalMap::CELL_COUNT);
    ModeBotDecision decision;
    decision.position = {SCENE_X, SCENE_Y, FIELD_BODY_Z};
    decision.role = "ctf_defend";
    decision.arrival_radius = 2.0;
    SceneBrain scene(world, decision);
    const PlayerSnapshot bot = rifleman(1, 2, SCENE_X - 20.0, SCENE_Y);
    scene.decide(1, 10.0, {bot});
    const _BrainState* state = scene.brain.state_of(1, 1);
    EXPECT_EQ(state->tactical_goal.has_value(), rise == 2);
    ASSERT_TRUE(state->path_goal);
    if (rise == 2) {
      // Allows the chosen point to lie up to three blocks short of the raised cell's edge at x
      // 256.
      EXPECT_GE(state->tactical_goal->x, 256.0 - 3.0);
      EXPECT_EQ(*state->path_goal, *state->tactical_goal);
    } else {
      EXPECT_EQ(*state->path_goal, decision.position);
    }
    // Checked for both heights: the outcome is kept 6 to 10 s even when no commanding ground was
    // found.
    EXPECT_GE(state->tactical_goal_until, 16.0);
    EXPECT_LE(state->tactical_goal_until, 20.0);
    // The terrain changes, the goal stays for its time.
    const std::optional<Vector3> kept = state->tactical_goal;
    world.tactical.rebuild(TacticalMap::CELL_COUNT);
    // 15.0 is before the earliest expiry at 16.0, so the second decision must keep the stored
    // result, present or absent.
    scene.decide(1, 15.0, {bot});
    EXPECT_EQ(state->tactical_goal, kept);
  }
}

}  // namespace
}  // namespace tf::bots
