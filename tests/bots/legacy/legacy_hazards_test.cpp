/*
 * Puts a bot in small scenes and checks how BotBrain answers explosives, fresh damage and its own
 * armed charge. The first three tests let SceneBrain decide at a fixed time and read role,
 * priority, action and movement from the returned intent, or the goal kept in the brain's state.
 * The last two call the brain's target and launch-lane checks directly on a hand-made frame. In
 * the staged role cases the threats sit on the -x side, so a correct escape shows as a positive x
 * direction.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "combat_fixtures.h"

namespace tf::bots {
namespace {

using test::enemy_at;
using test::FIELD_BODY_Z;
using test::live_grenade;
using test::rifleman;
using test::SCENE_X;
using test::SCENE_Y;
using test::SceneBrain;

// One row of the role table: setup edits the frame before the brain sees it, and the fields from
// role on are the expected intent.
struct HazardCase {
  const char* name;
  std::function<void(PerceptionFrame&, PlayerSnapshot&)> setup;  // the frame holds the bot's snapshot
  bool enemy;                                                    // an enemy 20 blocks ahead
  std::string_view role;
  BotIntentPriority priority;
  BotActionKind action = BotActionKind::NONE;
};

TEST(LegacyHazardsTest, SurvivalStagesByRole) {
  // The grenade has a blast radius of 4 here, so the hazard limit is 4 + 2 = 6 blocks: 5.9 falls
  // inside it and 6.5 outside.
  const auto grenade_at = [](double distance) {
    return [distance](PerceptionFrame& frame, PlayerSnapshot&) {
      frame.entities.push_back(live_grenade(SCENE_X - distance, SCENE_Y));
    };
  };
  // The age is counted back from the frame's own creation time, so 2.0 s sits exactly on the limit
  // that still reacts. The shooter's position is stored in the snapshot, so a reaction needs no
  // visible enemy.
  const auto hit_ago = [](double seconds, int clip) {
    return [seconds, clip](PerceptionFrame& frame, PlayerSnapshot& bot) {
      bot.last_damage_source_id = 9;
      bot.last_damage_source_position = Vector3{SCENE_X - 15.0, SCENE_Y, FIELD_BODY_Z};
      bot.last_damage_at = frame.created_at - seconds;
      bot.ammo_clip = clip;
    };
  };
  const HazardCase cases[] = {
      {"a live grenade within radius + 2 beats an enemy in sight", grenade_at(5.9), true,
       "explosive_hazard_escape", BotIntentPriority::SURVIVAL},
      {"a grenade beyond radius + 2 leaves the fight", grenade_at(6.5), true, "combat_engage",
       BotIntentPriority::COMBAT},
      {"a spent grenade is no hazard",
       [](PerceptionFrame& frame, PlayerSnapshot&) {
         // Two blocks is well within the 6-block limit, so only the cleared alive flag can keep
         // this grenade from being a hazard.
         EntitySnapshot spent = live_grenade(SCENE_X - 2.0, SCENE_Y);
         spent.alive = false;
         frame.entities.push_back(spent);
       },
       false, "", BotIntentPriority::ROUTINE},
      {"a hit 2.0 s ago", hit_ago(2.0, 5), false, "damage_reaction", BotIntentPriority::COMBAT},
      {"a hit 2.0 s ago with an empty clip reloads", hit_ago(2.0, 0), false, "damage_reaction",
       BotIntentPriority::COMBAT, BotActionKind::RELOAD},
      {"a hit 2.1 s ago is forgotten", hit_ago(2.1, 5), false, "", BotIntentPriority::ROUTINE},
      {"a hit with an enemy in sight is fought", hit_ago(0.5, 5), true, "combat_engage",
       BotIntentPriority::COMBAT},
  };
  for (const HazardCase& c : cases) {
    SCOPED_TRACE(c.name);
    SceneBrain scene;
    PlayerSnapshot bot = rifleman(1, 2, SCENE_X, SCENE_Y);
    // The bot must stay first in the list: setup receives frame.players[0], and with another order
    // the damage and the clip would be written to the enemy.
    std::vector<PlayerSnapshot> players{bot};
    if (c.enemy) players.push_back(enemy_at(9, 20.0));
    const std::optional<BotIntent> intent =
        scene.decide(1, 10.0, players, [&](PerceptionFrame& frame) { c.setup(frame, frame.players[0]); });
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->debug_role, c.role);
    EXPECT_EQ(intent->priority, c.priority);
    EXPECT_EQ(intent->action.kind, c.action);
    if (c.role == "explosive_hazard_escape") {
      EXPECT_TRUE(intent->movement.sprint);
      EXPECT_GT(intent->movement.direction.x, 0.5);  // away from the grenade behind it
    }
    if (c.role == "damage_reaction") {
      EXPECT_GT(intent->movement.direction.x, 0.5);  // away from the shooter
    }
  }
}

TEST(LegacyHazardsTest, TwoHazardsPushAlongTheirWeightedSum) {
  SceneBrain scene;
  const std::optional<BotIntent> intent =
      scene.decide(1, 10.0, {rifleman(1, 2, SCENE_X, SCENE_Y)}, [](PerceptionFrame& frame) {
        frame.entities.push_back(live_grenade(SCENE_X - 2.0, SCENE_Y, 6.0));  // near and large: pushes +x
        frame.entities.push_back(live_grenade(SCENE_X, SCENE_Y - 5.0, 4.0));  // far and small: pushes +y
      });
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->debug_role, "explosive_hazard_escape");
  // Pushes (2, 0) x 8 / 4 and (0, 5) x 6 / 25: the escape goal lies along (4, 1.2), 10 blocks out.
  const std::optional<Vector3> goal = scene.brain.state_of(1, 1)->path_goal;
  ASSERT_TRUE(goal);
  // Direction and distance are checked apart. The expected angle is about 16.7 degrees; fleeing
  // only the nearer grenade would give 0 and fail here.
  EXPECT_NEAR(std::atan2(goal->y - SCENE_Y, goal->x - SCENE_X), std::atan2(1.2, 4.0), 1e-9);
  EXPECT_NEAR(std::hypot(goal->x - SCENE_X, goal->y - SCENE_Y), 10.0, 1e-9);
}

TEST(LegacyHazardsTest, AnArmedChargeIsWatchedFromTwelveBlocksUntilItsTimeEnds) {
  SceneBrain scene;
  const PlayerSnapshot bot = rifleman(1, 2, SCENE_X, SCENE_Y);
  // This decision creates the brain's state for player 1, generation 1; at() below throws if the
  // entry does not exist.
  scene.decide(1, 10.0, {bot});
  _BrainState& state = scene.brain.states().at({1, 1});
  const struct {
    double charge_x;
    double at;
    std::string_view role;
  } steps[] = {{SCENE_X - 5.0, 10.5, "blast_retreat"},
               {SCENE_X - 12.0, 11.0, "blast_overwatch"},
               {SCENE_X - 12.0, 18.0, ""}};
  // The end time is exclusive: the third step decides at exactly 18.0 with the charge still 12
  // blocks away, and the watch is already over.
  state.retreat_until = 18.0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.role);
    // The charge position is written again before each decision, so every step depends on its own
    // distance and time.
    state.retreat_from = Vector3{step.charge_x, SCENE_Y, FIELD_BODY_Z};
    const std::optional<BotIntent> intent = scene.decide(1, step.at, {bot});
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->debug_role, step.role);
    if (step.role == "blast_retreat") {
      EXPECT_GT(intent->movement.direction.x, 0.99);
    }
    if (step.role == "blast_overwatch") {
      EXPECT_TRUE(intent->movement.crouch);
    }
  }
  // Running out of time also clears the stored charge position, not just the role.
  EXPECT_FALSE(state.retreat_from);
}

TEST(LegacyHazardsTest, ExplosiveTargetsKeepClearOfTeammatesAndLiveCharges) {
  SceneBrain scene;
  const PlayerSnapshot bot = rifleman(1, 2, SCENE_X, SCENE_Y);
  const Vector3 point{SCENE_X + 30.0, SCENE_Y, FIELD_BODY_Z};
  // The teammate stands 9 blocks beside the target and the bot 30 blocks from it, so the teammate
  // alone settles the first three checks.
  PerceptionFrame frame = test::brain_frame(1, 1, 10.0, {bot, rifleman(2, 2, point.x, point.y + 9.0)});
  EXPECT_DOUBLE_EQ(BotBrain::_blast_radius(DYNAMITE_TOOL), 8.0);
  EXPECT_DOUBLE_EQ(BotBrain::_blast_radius(RPG_TOOL), 6.0);
  EXPECT_DOUBLE_EQ(BotBrain::_blast_radius(C4_TOOL), 8.0);
  EXPECT_DOUBLE_EQ(BotBrain::_blast_radius(RIFLE_TOOL), 0.0);
  EXPECT_FALSE(scene.brain._explosive_target_safe(frame, bot, point, DYNAMITE_TOOL, true));  // 9 < 8 + 1.5
  EXPECT_TRUE(scene.brain._explosive_target_safe(frame, bot, point, RPG_TOOL, true));        // 9 > 6 + 1.5
  EXPECT_TRUE(scene.brain._explosive_target_safe(frame, bot, point, RIFLE_TOOL, true));      // no blast
  // The observer itself counts unless ignored.
  const Vector3 underfoot{SCENE_X + 3.0, SCENE_Y, FIELD_BODY_Z};
  // The bot is 3 blocks from this point, inside 6 + 1.5 = 7.5, while the teammate is about 28
  // blocks away. Only the last argument, which leaves the observer out, changes the answer.
  EXPECT_FALSE(scene.brain._explosive_target_safe(frame, bot, underfoot, RPG_TOOL, false));
  EXPECT_TRUE(scene.brain._explosive_target_safe(frame, bot, underfoot, RPG_TOOL, true));
  // A live charge within both radii and a block.
  frame.players.resize(1);
  // The teammate has been cut from the frame, so from here the live charge is the only thing that
  // can rule the target out.
  frame.entities.push_back(live_grenade(point.x + 10.5, point.y));
  EXPECT_FALSE(scene.brain._explosive_target_safe(frame, bot, point, RPG_TOOL, true));  // 10.5 <= 6 + 4 + 1
  // Moved to 11.5 blocks, the charge is beyond 6 + 4 + 1 = 11 and no longer counts.
  frame.entities.edit()[0].position.x = point.x + 11.5;
  EXPECT_TRUE(scene.brain._explosive_target_safe(frame, bot, point, RPG_TOOL, true));
}

TEST(LegacyHazardsTest, LaunchLaneIsBlockedOnlyByAMateAlongItsMiddle) {
  SceneBrain scene;
  const PlayerSnapshot bot = rifleman(1, 2, SCENE_X, SCENE_Y);
  // The lane is 40 blocks long, so the shares below become distances from the bot: 1% is 0.4
  // blocks, 5% is 2 and 98% is 39.2. Mates very near either end are ignored.
  const Vector3 point{bot.eye.x + 40.0, bot.eye.y, bot.eye.z};
  const struct {
    const char* name;
    double along;  // share of the lane
    double off;    // blocks off the lane
    bool clear;
  } cases[] = {{"2 off at mid-line", 0.5, 2.0, false},
               {"2.5 off at mid-line", 0.5, 2.5, true},
               {"on the line at 1%", 0.01, 0.0, true},
               {"on the line at 98%", 0.98, 0.0, true},
               {"on the line at 5%", 0.05, 0.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerSnapshot mate = rifleman(2, 2, bot.position.x + 40.0 * c.along, bot.position.y + c.off);
    const PerceptionFrame frame = test::brain_frame(1, 1, 10.0, {bot, mate});
    EXPECT_EQ(scene.brain._friendly_launch_lane_clear(frame, bot, point), c.clear);
  }
  const PerceptionFrame alone = test::brain_frame(1, 1, 10.0, {bot});
  // A lane of zero length counts as blocked even with no teammate in the frame.
  EXPECT_FALSE(scene.brain._friendly_launch_lane_clear(alone, bot, bot.eye));
}

}  // namespace
}  // namespace tf::bots
