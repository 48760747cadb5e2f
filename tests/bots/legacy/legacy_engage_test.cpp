/*
 * Checks how the legacy brain fights once an enemy is in view: reloading, firing, cover,
 * explosives, zombie claws, weaving and jumps. Where a reaction or cooldown matters, a test
 * decides the same SceneBrain repeatedly with rising times, because the brain remembers when it
 * saw the enemy and when it last acted. The snapshots stay as the test wrote them unless the test
 * edits them, so no shot lowers ammunition and no bot moves by itself. Time limits that fall
 * between frames are checked with a slack of one frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "bots/strategy/engagement_envelope.h"
#include "combat_fixtures.h"

namespace tf::bots {
namespace {

using test::enemy_at;
using test::rifleman;
using test::SCENE_REACTION;
using test::SCENE_X;
using test::SCENE_Y;
using test::SceneBrain;

// The bot first sees the enemy at t = 10 and is decided again `elapsed` later.
struct EngageCase {
  const char* name;
  // Applied to a healthy rifleman with 10 rounds in the clip, 50 in reserve and 50 blocks; an
  // empty function leaves him so.
  std::function<void(PlayerSnapshot&)> setup;
  // Blocks from the bot to the enemy along +x, which is also the way the bot faces.
  double distance;
  // Zero means that the very first decision is the one judged, so the case must hold without any
  // reaction time.
  double elapsed;
  std::string_view role;
  BotActionKind action;
  int tool = -1;  // the intent's tool, when the case cares
};

TEST(LegacyEngageTest, ActionsByAmmunitionReactionRangeAndPressure) {
  // Read from the envelope table, so the out-of-range case stays 5 blocks past the limit if the
  // rifle's envelope is retuned.
  const double rifle_hard_max = envelope_for(RIFLE_TOOL).hard_max;
  // Held weapon and loadout change together; the clip and reserve stay at the rifleman's 10 and
  // 50.
  const auto sniper = [](PlayerSnapshot& bot) {
    bot.loadout = {SPADE_TOOL, SNIPER_TOOL};
    bot.weapon_tool = bot.tool = SNIPER_TOOL;
  };
  // Health 30 with the full 50 blocks, which is enough for a block line.
  const auto pressured = [](PlayerSnapshot& bot) { bot.health = 30; };
  const EngageCase cases[] = {
      {"empty clip with reserve reloads at once", [](PlayerSnapshot& bot) { bot.ammo_clip = 0; }, 20.0, 0.0,
       "combat_engage", BotActionKind::RELOAD, RIFLE_TOOL},
      {"a reloading bot neither fires nor throws", [](PlayerSnapshot& bot) { bot.reloading = true; }, 20.0,
       1.0, "combat_engage", BotActionKind::NONE},
      {"nothing before the reaction time",
       {},
       20.0,
       SCENE_REACTION - 0.01,
       "combat_engage",
       BotActionKind::NONE},
      {"fires once the reaction time has passed",
       {},
       20.0,
       SCENE_REACTION,
       "combat_engage",
       BotActionKind::FIRE,
       RIFLE_TOOL},
      {"no shot beyond the hard maximum",
       {},
       rifle_hard_max + 5.0,
       1.0,
       "combat_engage",
       BotActionKind::NONE},
      {"a sniper at 20 scopes", sniper, 20.0, 1.0, "marksman_scoped_engage", BotActionKind::FIRE,
       SNIPER_TOOL},
      {"a sniper at 15 does not", sniper, 15.0, 1.0, "combat_engage", BotActionKind::FIRE, SNIPER_TOOL},
      {"dry with a spade swings within reach",
       [](PlayerSnapshot& bot) { bot.ammo_clip = bot.ammo_reserve = 0; }, 4.0, 1.0, "combat_engage",
       BotActionKind::MELEE, SPADE_TOOL},
      {"dry without a melee tool does nothing",
       [](PlayerSnapshot& bot) {
         // Both counts must be zero, since an empty clip with a reserve leads to a reload instead.
         bot.ammo_clip = bot.ammo_reserve = 0;
         bot.loadout = {RIFLE_TOOL};
       },
       4.0, 1.0, "combat_engage", BotActionKind::NONE},
      {"pressured with blocks walls itself in", pressured, 20.0, 0.0, "combat_block_line_cover",
       BotActionKind::BUILD_LINE, BLOCK_TOOL},
      {"pressured without blocks places a cover construct",
       [](PlayerSnapshot& bot) {
         // Twenty blocks do not buy the block line, so the brain turns to its constructs. The
         // superdome is listed first on purpose: the check further down expects the small wall, so
         // list order alone must not decide.
         bot.health = 30;
         bot.blocks = 20;
         bot.loadout = {SPADE_TOOL, PREFAB_TOOL, RIFLE_TOOL};
         bot.prefabs = {"prefab_superdome", "prefab_small_wall"};
       },
       20.0, 0.0, "combat_prefab_cover", BotActionKind::PLACE_PREFAB, PREFAB_TOOL},
      {"no cover with the enemy within 8", pressured, 7.5, 1.0, "combat_engage", BotActionKind::FIRE,
       RIFLE_TOOL},
      {"a pressured bot with nothing to build with fights",
       [](PlayerSnapshot& bot) {
         // Without blocks or a prefab tool neither kind of cover is possible, and the bot must
         // fall through to firing.
         bot.health = 30;
         bot.blocks = 0;
       },
       20.0, 1.0, "combat_engage", BotActionKind::FIRE, RIFLE_TOOL},
  };
  for (const EngageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh brain per case keeps one row's reaction time and cooldowns out of the next.
    SceneBrain scene;
    PlayerSnapshot bot = rifleman(1, 2, SCENE_X, SCENE_Y);
    if (c.setup) c.setup(bot);
    const std::vector<PlayerSnapshot> players{bot, enemy_at(9, c.distance)};
    // This decision is when the brain first notices the enemy, so the reaction time counts from
    // 10.0.
    std::optional<BotIntent> intent = scene.decide(1, 10.0, players);
    // Replaces the first intent; only the later one is checked. With elapsed 0.3 the brain is
    // asked again at 10.3.
    if (c.elapsed > 0.0) intent = scene.decide(1, 10.0 + c.elapsed, players);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->debug_role, c.role);
    EXPECT_EQ(intent->action.kind, c.action);
    EXPECT_EQ(intent->priority, BotIntentPriority::COMBAT);
    if (c.tool >= 0) {
      EXPECT_EQ(intent->tool_id, c.tool);
    }
    // Zoom and secondary fire go together, and both must be off in every role but the scoped one.
    const bool scoped = c.role == "marksman_scoped_engage";
    EXPECT_EQ(intent->zoom, scoped);
    EXPECT_EQ(intent->secondary_fire, scoped);
    if (c.action == BotActionKind::FIRE) {
      ASSERT_TRUE(intent->look);
      EXPECT_TRUE(intent->look->visible);
      EXPECT_EQ(intent->look->target_player_id, 9);
      // The burst is checked against the envelope of the tool the intent names, both ends
      // included, so rifle and sniper rows each use their own limits.
      const EngagementEnvelope envelope = envelope_for(static_cast<int>(intent->tool_id));
      EXPECT_GE(intent->action.burst, envelope.burst_shots.first);
      EXPECT_LE(intent->action.burst, envelope.burst_shots.second);
    }
    if (c.action == BotActionKind::MELEE) {
      EXPECT_TRUE(intent->movement.sprint);
    }
    if (c.action == BotActionKind::PLACE_PREFAB) {
      EXPECT_EQ(intent->action.argument, "prefab_small_wall");
    }
  }
}

// Decides the bot every 0.1 s for `seconds` and counts its oriented launches.
int oriented_launches(const std::vector<PlayerSnapshot>& players, double seconds) {
  // One scene covers the whole span, so cooldowns carry on from frame to frame.
  SceneBrain scene;
  int launches = 0;
  for (double t = 10.0; t < 10.0 + seconds; t += 0.1) {
    const std::optional<BotIntent> intent = scene.decide(1, t, players);
    if (intent && intent->action.kind == BotActionKind::ORIENTED) {
      // Called from inside a test, so a wrong tool is reported there as a failure without ending
      // the count.
      EXPECT_EQ(intent->action.tool_id, RPG_TOOL);
      ++launches;
    }
  }
  return launches;
}

// The rows place the near limit between 11.5 and 12 blocks and the far one between 30 and 66. A
// lone enemy at 25 health is not worth an explosive, but the same enemy with a healthy comrade
// beside him is.
TEST(LegacyEngageTest, ExplosivesOnlyWithinTheirBandAndNeverAtALoneWeakEnemy) {
  PlayerSnapshot bot = rifleman(1, 2, SCENE_X, SCENE_Y);
  bot.loadout.push_back(RPG_TOOL);
  const struct {
    const char* name;
    double distance;
    int health;
    bool second_enemy;
    bool launches;
  } cases[] = {
      {"30 blocks", 30.0, 100, false, true},
      {"12 blocks", 12.0, 100, false, true},
      {"11.5 blocks", 11.5, 100, false, false},
      {"66 blocks", 66.0, 100, false, false},
      {"lone enemy at 25 health", 30.0, 25, false, false},
      {"two enemies, one at 25", 30.0, 25, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerSnapshot enemy = enemy_at(9, c.distance);
    enemy.health = c.health;
    std::vector<PlayerSnapshot> players{bot, enemy};
    // The comrade stands 2 blocks farther and 0.05 radians aside: at 32 blocks that is about 1.6
    // blocks of sideways distance, so the two form a cluster.
    if (c.second_enemy) players.push_back(enemy_at(8, c.distance + 2.0, 0.05));
    // Thirty seconds is about 300 decisions, which gives a launch many chances to appear and makes
    // a count of zero meaningful.
    const int launches = oriented_launches(players, 30.0);
    if (c.launches)
      EXPECT_GT(launches, 0);
    else
      EXPECT_EQ(launches, 0);
  }
}

// Both shooters are decided by the same brain, which is what lets the spacing hold across the team
// and not just per bot.
TEST(LegacyEngageTest, OneTeamsOrientedAttacksStartAtLeastTheTeamSpacingApart) {
  SceneBrain scene;
  PlayerSnapshot first = rifleman(1, 2, SCENE_X, SCENE_Y);
  PlayerSnapshot second = rifleman(2, 2, SCENE_X, SCENE_Y + 6.0);
  first.loadout.push_back(RPG_TOOL);
  second.loadout.push_back(RPG_TOOL);
  const std::vector<PlayerSnapshot> players{first, second, enemy_at(9, 30.0)};
  std::vector<double> starts;
  // Both bots are asked at each tick. Two launches in one tick would record equal times and a gap
  // of 0, which fails the spacing check.
  for (double t = 10.0; t < 70.0; t += 0.05)
    for (std::int64_t id : {1, 2}) {
      const std::optional<BotIntent> intent = scene.decide(id, t, players);
      if (intent && intent->action.kind == BotActionKind::ORIENTED) starts.push_back(t);
    }
  // At least four starts give three gaps to measure; with fewer the loop below could pass while
  // checking little.
  ASSERT_GE(starts.size(), 4u);
  // The times are sums of 0.05, so a gap of exactly 25 ticks may come out a hair under 1.25; the
  // tolerance absorbs that.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 1.25 - 1e-9);
}

// Very close, a claw lands whatever the facing. At 2.5 blocks the zombie must face the prey, with
// the limit between 30 and 45 degrees, and between 4 and 5 blocks the strike gives way to a charge
// even straight on.
TEST(LegacyEngageTest, ZombieClawsByDistanceAndFacing) {
  const double deg = std::numbers::pi / 180.0;
  const struct {
    const char* name;
    std::int64_t class_id;
    double distance;
    double facing;  // off the line to the target
    std::string_view role;
  } cases[] = {
      {"within 1.2 sideways", CLASS_ZOMBIE, 1.0, 90.0 * deg, "zombie_contact_strike"},
      {"at 2.0 sideways", CLASS_ZOMBIE, 2.0, 90.0 * deg, "zombie_contact_charge"},
      {"at 2.5 facing 30 degrees off", CLASS_ZOMBIE, 2.5, 30.0 * deg, "zombie_contact_strike"},
      {"at 2.5 facing 45 degrees off", CLASS_ZOMBIE, 2.5, 45.0 * deg, "zombie_contact_charge"},
      {"at 4.0 straight on", CLASS_FAST_ZOMBIE, 4.0, 0.0, "zombie_contact_strike"},
      {"at 5.0 straight on", CLASS_JUMP_ZOMBIE, 5.0, 0.0, "zombie_contact_charge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SceneBrain scene;
    PlayerSnapshot zombie = test::field_bot(1, 2, SCENE_X, SCENE_Y);
    zombie.class_id = c.class_id;
    zombie.health = 100;
    zombie.loadout = {ZOMBIEHAND_TOOL};
    zombie.weapon_tool = ZOMBIEHAND_TOOL;
    const PlayerSnapshot prey = enemy_at(9, c.distance);
    scene.decide(1, 10.0, {zombie, prey});  // seen face on, the bot is alerted
    // Turned only after the first decision: a zombie that began by looking 90 degrees away might
    // not have noticed the prey at all.
    zombie.orientation = {std::cos(c.facing), std::sin(c.facing), 0.0};
    // Half a second later, which is past the scene's 0.3 s reaction time.
    const std::optional<BotIntent> intent = scene.decide(1, 10.5, {zombie, prey});
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->debug_role, c.role);
    EXPECT_EQ(intent->tool_id, ZOMBIEHAND_TOOL);
    EXPECT_EQ(intent->action.kind,
              c.role == "zombie_contact_strike" ? BotActionKind::MELEE : BotActionKind::NONE);
    ASSERT_TRUE(intent->look);
    // z grows downward, so a positive offset lowers the aim.
    EXPECT_DOUBLE_EQ(intent->look->aim_offset_z, 1.0);
  }
}

// The test moves the zombie by its own intents and reads the weave from strafe_sign. It then
// places zombie and prey close together and expects a straight charge.
TEST(LegacyEngageTest, FastZombieWeavesAtMidRangeAndChargesStraightUpClose) {
  SceneBrain scene;
  PlayerSnapshot zombie = test::field_bot(1, 2, SCENE_X, SCENE_Y);
  zombie.class_id = CLASS_FAST_ZOMBIE;
  zombie.health = 100;
  zombie.loadout = {ZOMBIEHAND_TOOL};
  std::set<int> sides;
  // Negative until a first change of side is seen. That change only starts the clock, because the
  // length of the side before it is unknown.
  double last_switch = -1.0;
  int previous = 0;
  for (double t = 10.0; t < 14.0; t += 0.05) {
    // The prey keeps 10 blocks ahead of the running zombie.
    PlayerSnapshot prey = enemy_at(9, 10.0);
    prey.position.x = zombie.position.x + 10.0;
    prey.eye.x = prey.position.x;
    const std::optional<BotIntent> intent = scene.decide(1, t, {zombie, prey});
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->debug_role, "zombie_contact_charge");
    const Vector3& move = intent->movement.direction;
    // 0.3 blocks per 0.05 s frame is a run of 6 blocks a second. The eye is moved along with the
    // body so that the next frame stays consistent.
    zombie.position.x += 0.3 * move.x;
    zombie.position.y += 0.3 * move.y;
    zombie.eye.x = zombie.position.x;
    zombie.eye.y = zombie.position.y;
    ASSERT_NEAR(std::hypot(move.x, move.y), 1.0, 1e-9);
    // For a unit vector, x above 0.9 keeps the heading within about 26 degrees of +x, so the weave
    // never turns into plain strafing.
    EXPECT_GT(move.x, 0.9);  // still toward the prey
    const int side = scene.brain.state_of(1, 1)->strafe_sign;
    sides.insert(side);
    // Zero marks the first frame, which has no earlier side to compare with.
    if (previous != 0 && side != previous) {
      if (last_switch > 0.0) {
        EXPECT_GE(t - last_switch, 0.55 - 1e-9);
        // A side lasts 0.55 to 0.9 s, but a change shows only at the next frame, which can add up
        // to 0.05 s.
        EXPECT_LE(t - last_switch, 0.9 + 0.05 + 1e-9);
      }
      last_switch = t;
    }
    previous = side;
  }
  EXPECT_EQ(sides.size(), 2u);
  // Back on a column centre with the prey 3.5 ahead along +x: no weave.
  zombie.position.x = zombie.eye.x = SCENE_X + 20.0;
  zombie.position.y = zombie.eye.y = SCENE_Y;
  // Distances in enemy_at count from the scene's middle: 250.5 + 23.5 = 274, which is 3.5 ahead of
  // the zombie at 270.5.
  PlayerSnapshot near = enemy_at(9, 23.5);
  const std::optional<BotIntent> close = scene.decide(1, 14.0, {zombie, near});
  ASSERT_TRUE(close);
  EXPECT_NEAR(close->movement.direction.y, 0.0, 1e-9);
}

}  // namespace
}  // namespace tf::bots

namespace tf::bots {
namespace {

// The enemy is 10 blocks east and the wall is to the west, so the sign of the x movement tells
// withdrawing from peeking. A bot at 25 health must neither shoot nor build in either phase.
TEST(LegacyEngageTest, AHurtBotHoldsInCoverAndPeeksOutWithoutActing) {
  // A wall four blocks high three columns west of the bot hides the ground behind it.
  std::vector<VoxelChange> cells;
  for (int y = 244; y <= 257; ++y) test::set_ground(cells, 247, y, test::FIELD_TOP - 4);
  WorkerVoxelWorld world;
  world.load(test::field_snapshot(cells));
  SceneBrain scene(world);
  PlayerSnapshot bot = rifleman(1, 2, SCENE_X, SCENE_Y);
  bot.health = 25;
  const std::vector<PlayerSnapshot> players{bot, enemy_at(9, 10.0)};
  std::vector<std::pair<bool, double>> phases;  // (in cover, start)
  for (double t = 10.0; t < 18.0; t += 0.05) {
    const std::optional<BotIntent> intent = scene.decide(1, t, players);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->action.kind, BotActionKind::NONE);
    EXPECT_TRUE(intent->movement.crouch);
    EXPECT_TRUE(intent->movement.sneak);
    const Vector3& move = intent->movement.direction;
    // Negative x leads toward the wall. A peek is a pure sidestep, so its y component must be
    // about 1 in size.
    const bool into_cover = move.x < -0.5;
    if (!into_cover) {
      EXPECT_NEAR(std::abs(move.y), 1.0, 1e-9);  // stepping out sideways
    }
    // Stores only changes of phase, so neighbouring entries alternate between cover and peek.
    if (phases.empty() || phases.back().first != into_cover) phases.emplace_back(into_cover, t);
  }
  // Four phases leave two whole ones in the middle, one peek and one stay in cover, so both
  // branches below are reached.
  ASSERT_GE(phases.size(), 4u);
  EXPECT_TRUE(phases.front().first);
  // Starts at the second phase and stops before the last, which is cut off by the end of the run
  // and has no next start to measure against.
  for (std::size_t i = 1; i + 1 < phases.size(); ++i) {
    const double length = phases[i + 1].second - phases[i].second;
    if (phases[i].first) {
      // Cover lasts 1.2 to 2.5 s and a peek 0.6 to 1.2 s, each with one frame of slack.
      EXPECT_GE(length, 1.2 - 0.05);
      EXPECT_LE(length, 2.5 + 0.05);
    } else {
      EXPECT_GE(length, 0.6 - 0.05);
      EXPECT_LE(length, 1.2 + 0.05);
    }
  }
}

// The jump zombie leaps at range on level ground, while the plain and fast ones are expected to
// jump at prey standing higher.
TEST(LegacyEngageTest, ZombieJumpsByClassDistanceAndHeight) {
  // A ledge two blocks up carries the prey when it stands "higher".
  std::vector<VoxelChange> cells;
  // The ledge covers x 265 to 275. Prey at distance 17 stands at x 267.5, on top of it; prey at 10
  // or 40 is at 260.5 or 290.5, on level ground.
  for (int y = 240; y <= 260; ++y)
    for (int x = 265; x <= 275; ++x) test::set_ground(cells, x, y, test::FIELD_TOP - 2);
  WorkerVoxelWorld world;
  world.load(test::field_snapshot(cells));
  const struct {
    const char* name;
    std::int64_t class_id;
    double distance;
    bool prey_higher;
    bool jumps;
  } cases[] = {
      {"jump zombie at 10", CLASS_JUMP_ZOMBIE, 10.0, false, true},
      {"jump zombie at 40", CLASS_JUMP_ZOMBIE, 40.0, false, false},
      {"plain zombie at 10", CLASS_ZOMBIE, 10.0, false, false},
      {"plain zombie at 17, prey higher", CLASS_ZOMBIE, 17.0, true, true},
      {"fast zombie at 17, prey higher", CLASS_FAST_ZOMBIE, 17.0, true, true},
      {"a medic never jumps here", CLASS_MEDIC, 10.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SceneBrain scene(world);
    PlayerSnapshot zombie = test::field_bot(1, 2, SCENE_X, SCENE_Y);
    zombie.class_id = c.class_id;
    zombie.loadout = {ZOMBIEHAND_TOOL};
    PlayerSnapshot prey = enemy_at(9, c.distance);
    if (c.prey_higher) {
      // Less z is higher. Body and eye rise together by the ledge's two blocks.
      prey.position.z -= 2.0;
      prey.eye.z -= 2.0;
    }
    const std::optional<BotIntent> intent = scene.decide(1, 10.0, {zombie, prey});
    ASSERT_TRUE(intent);
    // The same claw loadout on a class that is no zombie leads to the ordinary combat role, which
    // is what this row is for.
    if (c.class_id == CLASS_MEDIC) {
      EXPECT_EQ(intent->debug_role, "combat_engage");
      continue;
    }
    EXPECT_EQ(intent->movement.jump, c.jumps);
    if (c.jumps) {
      // The cooldown holds the next jump back.
      EXPECT_FALSE(scene.decide(1, 10.3, {zombie, prey})->movement.jump);
    }
  }
}

}  // namespace
}  // namespace tf::bots
