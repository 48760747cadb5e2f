/*
 * Checks what a bot does with an enemy in view: which weapon it uses, when it fires, throws,
 * reloads or ducks, and how it moves meanwhile. Most scenes call the combat stage directly on a
 * flat scripted world, passing one state that carries cooldowns, goals and stall stages between
 * calls. Scenes that depend on walls use the real collision world with drawn columns. The final
 * scene goes through the whole decision and shows which stage wins when several apply. Times are
 * given as offsets from FIGHT_NOW so that each cooldown can be worked out.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bots/brain/simple_bot_brain.h"
#include "bots/strategy/engagement_envelope.h"
#include "combat_fixtures.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::field_point;
using test::FieldScene;
using test::fighter_profile;
using test::raise_column;
using test::ReducedBrainWorld;

constexpr double FIGHT_NOW = 100.0;

// A point on the reduced world's flat ground, east of the bot by `dx`.
Vector3 flat_point(double dx, double dy = 0.0, double dz = 0.0) {
  // A negative `dz` is up, as z grows downward: flat_point(2.5, 0, -3) lies three blocks above the
  // bot.
  return {100.5 + dx, 100.5 + dy, test::STANDING_Z + dz};
}

// The loadout holds the one weapon only, so there is no melee tool, explosive or wall to fall back
// on unless a scene adds it.
PlayerSnapshot armed(std::int64_t id, int team, const Vector3& position, int weapon = RIFLE_TOOL, int clip = 10,
                     int reserve = 50) {
  PlayerSnapshot player = brain_player(id, team, position);
  player.loadout = {weapon};
  player.weapon_tool = weapon;
  player.tool = weapon;
  player.weapon_ammo = {{weapon, clip, reserve}};
  player.health = 100;
  return player;
}

PerceptionFrame fight_frame(std::vector<PlayerSnapshot> players, const BotProfile& profile,
                            double now = FIGHT_NOW) {
  PerceptionFrame frame = brain_frame(std::move(players), now);
  frame.profile = profile;
  return frame;
}

// One bot's fight with its memory. `state` survives between calls to fight(), so a second call
// meets the cooldowns and stall stage of the first; independent cases need a new Duel.
struct Duel {
  ReducedBrainWorld world;
  SimpleBotBrain brain{world, 8.0};
  _BotState state;
  BotProfile profile = fighter_profile();

  BotIntent fight(const PlayerSnapshot& self, const PlayerSnapshot& enemy, double now = FIGHT_NOW,
                  const std::optional<ModeBotDecision>& decision = std::nullopt,
                  std::vector<PlayerSnapshot> others = {}) {
    // The bot goes first because the frame takes its observer from the front of the list.
    std::vector<PlayerSnapshot> players = {self, enemy};
    players.insert(players.end(), others.begin(), others.end());
    const PerceptionFrame frame = fight_frame(players, profile, now);
    std::optional<BotIntent> intent = brain._combat_intent(frame, self, state, enemy, decision, now);
    EXPECT_TRUE(intent.has_value());
    // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so a missing
    // intent is reported above and replaced by a default one rather than dereferenced.
    return intent.value_or(BotIntent{});
  }
};

// A zombie swings at 2.0 blocks and pursues at 2.5. The swing stands still and leaves no goal
// behind, while the pursuit stores one for the route to follow.
TEST(CombatIntent, ZombiesSwingUpCloseAndPursueOtherwise) {
  for (const auto& [gap, swings] : {std::pair{2.0, true}, std::pair{2.5, false}}) {
    Duel duel;
    PlayerSnapshot zombie = armed(1, 2, flat_point(0), ZOMBIEHAND_TOOL);
    zombie.class_id = CLASS_ZOMBIE;
    const BotIntent intent = duel.fight(zombie, armed(2, 3, flat_point(gap)));
    EXPECT_EQ(intent.tool_id, ZOMBIEHAND_TOOL) << gap;
    EXPECT_EQ(intent.action.kind == BotActionKind::MELEE, swings) << gap;
    EXPECT_EQ(intent.debug_role, swings ? "combat_melee" : "combat_pursuit") << gap;
    EXPECT_EQ(intent.priority, BotIntentPriority::COMBAT);
    if (swings) {
      EXPECT_EQ(intent.movement.direction, Vector3{});
      EXPECT_FALSE(duel.state.goal.has_value());
    } else {
      // The reduced world routes straight at the goal, so the first step points due east.
      EXPECT_GT(intent.movement.direction.x, 0.99);  // along the route to the enemy
      ASSERT_TRUE(duel.state.goal.has_value());
      EXPECT_EQ(duel.state.goal->role, "combat_pursuit");
      EXPECT_EQ(duel.state.goal->arrival_radius, 1.5);
    }
  }
}

// The first enemy is 3.16 blocks away (3 across, 1 to the side), inside the reach of 3.2, so the
// spade comes before a reload. Beyond it the reserve decides between reloading and pursuing. The
// last row is 3.9 away in space but only 2.5 across, which is enough for a swing when no reserve
// is left.
TEST(CombatIntent, AnEmptyClipSwingsUpCloseElseReloadsOrPursues) {
  const struct {
    const char* name;
    Vector3 enemy;
    int reserve;
    BotActionKind action;
    std::string role;
  } rows[] = {
      {"within 3.2 with reserve", flat_point(3.0, 1.0), 20, BotActionKind::MELEE, "combat_visible"},
      {"beyond 3.2 with reserve", flat_point(3.3), 20, BotActionKind::RELOAD, "combat_visible"},
      {"beyond 3.2 without reserve", flat_point(5.0), 0, BotActionKind::NONE, "combat_pursuit"},
      {"above, within 3 across, no reserve", flat_point(2.5, 0.0, -3.0), 0, BotActionKind::MELEE, "combat_visible"},
  };
  for (const auto& row : rows) {
    Duel duel;
    PlayerSnapshot self = armed(1, 2, flat_point(0), RIFLE_TOOL, 0, row.reserve);
    // The spade is what makes the melee rows possible; armed() gives only the rifle.
    self.loadout = {RIFLE_TOOL, SPADE_TOOL};
    const BotIntent intent = duel.fight(self, armed(2, 3, row.enemy));
    EXPECT_EQ(intent.action.kind, row.action) << row.name;
    EXPECT_EQ(intent.debug_role, row.role) << row.name;
    if (row.action == BotActionKind::MELEE) {
      EXPECT_EQ(intent.tool_id, SPADE_TOOL) << row.name;
      EXPECT_EQ(intent.movement.direction, Vector3{}) << row.name;
    }
    if (row.action == BotActionKind::RELOAD) {
      EXPECT_EQ(intent.action.tool_id, RIFLE_TOOL) << row.name;
      EXPECT_FALSE(intent.movement.sprint) << row.name;
    }
  }
}

// Discipline 0.25, 0.5 and 0.75 give bursts of 2, 3 and 4. The rows with 0 hold fire for a reason
// other than discipline: 0.24 s since the enemy was acquired is short of the reaction time of
// 0.25, and half a block past the rifle's hard limit is too far.
TEST(CombatIntent, BurstsFollowDisciplineAndFireWaitsForReactionAndRange) {
  // Taking the limit from the weapon's own envelope keeps the out-of-range row valid when the
  // rifle is retuned.
  const EngagementEnvelope rifle = envelope_for(RIFLE_TOOL);
  const struct {
    double discipline;
    double acquired_ago;
    double gap;
    int burst;  // 0: no fire
  } rows[] = {
      {0.25, 1.0, 30.0, 2}, {0.75, 1.0, 30.0, 4}, {0.5, 1.0, 30.0, 3},
      {0.5, 0.24, 30.0, 0},  // before the reaction time of 0.25
      {0.5, 0.25, 30.0, 3},  {0.5, 1.0, rifle.hard_max + 0.5, 0},
  };
  for (const auto& row : rows) {
    Duel duel;
    duel.profile.burst_discipline = row.discipline;
    duel.profile.reaction_time = 0.25;
    // Set before the call so that the reaction time is measured from here and not from the first
    // sight in this frame.
    duel.state.acquired_at = FIGHT_NOW - row.acquired_ago;
    const BotIntent intent = duel.fight(armed(1, 2, flat_point(0)), armed(2, 3, flat_point(row.gap)));
    EXPECT_EQ(intent.action.kind == BotActionKind::FIRE, row.burst > 0) << row.discipline << " " << row.gap;
    if (row.burst == 0) continue;
    EXPECT_EQ(intent.action.burst, row.burst) << row.discipline;
    EXPECT_EQ(intent.action.tool_id, RIFLE_TOOL);
    EXPECT_EQ(intent.debug_role, "combat_visible");
    ASSERT_TRUE(intent.look.has_value());
    EXPECT_TRUE(intent.look->visible);
    EXPECT_EQ(intent.look->target_player_id, 2);
    if (row.discipline == 0.25) {
      EXPECT_NEAR(intent.action.burst_pause, 0.95, 1e-12);
    }
  }
}

// The grenade rows bracket its window of 10 to 42 blocks, and the rocket starts at 12. A lone
// enemy must have more than 22 health to be worth a grenade. The drill is already launched at 9.
TEST(CombatIntent, GrenadesAndRocketsHaveWindowsAndGuards) {
  const struct {
    const char* name;
    int tool;
    double gap;
    int health;
    bool launches;
  } rows[] = {
      {"grenade at 9.9", GRENADE_TOOL, 9.9, 100, false},  {"grenade at 10", GRENADE_TOOL, 10.0, 100, true},
      {"grenade at 42", GRENADE_TOOL, 42.0, 100, true},   {"grenade at 42.1", GRENADE_TOOL, 42.1, 100, false},
      {"lone target at 22", GRENADE_TOOL, 20.0, 22, false}, {"lone target at 23", GRENADE_TOOL, 20.0, 23, true},
      {"rocket at 11.9", RPG_TOOL, 11.9, 100, false},     {"rocket at 12", RPG_TOOL, 12.0, 100, true},
      {"drill at 9", DRILLGUN_TOOL, 9.0, 100, true},
  };
  for (const auto& row : rows) {
    Duel duel;
    PlayerSnapshot self = armed(1, 2, flat_point(0));
    self.loadout = {RIFLE_TOOL, row.tool};
    self.oriented_stock = {{row.tool, 1}};
    PlayerSnapshot enemy = armed(2, 3, flat_point(row.gap));
    enemy.health = row.health;
    const BotIntent intent = duel.fight(self, enemy);
    EXPECT_EQ(intent.action.kind == BotActionKind::ORIENTED, row.launches) << row.name;
    if (!row.launches) {
      // A refused launch does not waste the turn: the bot falls back to its rifle.
      EXPECT_EQ(intent.action.kind, BotActionKind::FIRE) << row.name;
      continue;
    }
    EXPECT_EQ(intent.tool_id, row.tool) << row.name;
    EXPECT_EQ(intent.debug_role, "combat_oriented") << row.name;
    // Only the rocket launcher's action carries an end position.
    EXPECT_EQ(intent.action.end_position.has_value(), row.tool == RPG_TOOL) << row.name;
    ASSERT_TRUE(intent.look.has_value());
    EXPECT_DOUBLE_EQ(intent.look->aim_offset_z, SimpleBotBrain::_projectile_aim_offset(row.tool, row.gap));
    // 100 + 5.5 + 2.0 + 0.6 = 108.1, so the next launch has to wait 8.1 s.
    EXPECT_DOUBLE_EQ(duel.state.next_oriented_at, FIGHT_NOW + 5.5 + 0.5 * 4.0 + 1 * 0.6) << row.name;
  }

  // Two clustered enemies draw the grenade even at low health.
  Duel cluster;
  PlayerSnapshot self = armed(1, 2, flat_point(0));
  self.loadout = {RIFLE_TOOL, GRENADE_TOOL};
  self.oriented_stock = {{GRENADE_TOOL, 2}};
  PlayerSnapshot weak = armed(2, 3, flat_point(20));
  // On its own a target with 10 health is refused, as the row with 22 shows. The second enemy two
  // blocks behind it is what allows the throw.
  weak.health = 10;
  EXPECT_EQ(cluster.fight(self, weak, FIGHT_NOW, std::nullopt, {armed(3, 3, flat_point(22))}).action.kind,
            BotActionKind::ORIENTED);
}

// Negative offsets aim higher, since z grows downward. The grenade needs 5.4 at 30 blocks; growing
// with the square of the distance that would be about 10.6 at 42, but it is held at 9. The molotov
// stops at 6. A tool without launch speed and a negative distance both give no offset.
TEST(CombatIntent, ProjectileDropRaisesTheAimUpToACap) {
  EXPECT_NEAR(SimpleBotBrain::_projectile_aim_offset(GRENADE_TOOL, 30.0), -5.4, 1e-12);
  EXPECT_DOUBLE_EQ(SimpleBotBrain::_projectile_aim_offset(GRENADE_TOOL, 42.0), -9.0);
  EXPECT_DOUBLE_EQ(SimpleBotBrain::_projectile_aim_offset(MOLOTOV_TOOL, 80.0), -6.0);
  EXPECT_DOUBLE_EQ(SimpleBotBrain::_projectile_aim_offset(UGC_DRILLGUN_TOOL, 30.0), 0.0);  // no launch speed
  EXPECT_DOUBLE_EQ(SimpleBotBrain::_projectile_aim_offset(RIFLE_TOOL, 30.0), 0.0);
  EXPECT_DOUBLE_EQ(SimpleBotBrain::_projectile_aim_offset(GRENADE_TOOL, -5.0), 0.0);
}

// The wall stands halfway to the enemy and six cells high, well above the standing eye. The drawn
// field is needed here, because sight in the reduced world is a flag that ignores cells.
TEST(CombatIntent, ARocketNeedsAClearEyeLine) {
  for (const bool wall : {false, true}) {
    std::vector<VoxelChange> cells;
    if (wall) raise_column(cells, 10, 0, test::FIELD_TOP - 6);
    FieldScene scene(cells);
    SimpleBotBrain brain(*scene.world, 8.0);
    PlayerSnapshot self = armed(1, 2, field_point(0, 0));
    self.loadout = {RIFLE_TOOL, RPG_TOOL};
    self.oriented_stock = {{RPG_TOOL, 1}};
    const PlayerSnapshot enemy = armed(2, 3, field_point(20, 0));
    const PerceptionFrame frame = fight_frame({self, enemy}, fighter_profile());
    _BotState state;
    EXPECT_EQ(brain._oriented_attack_choice(frame, self, enemy, state, fighter_profile(), FIGHT_NOW).has_value(),
              !wall);
  }
}

// Launches within a team are at least a second apart: after one at 100.0, a mate is refused at
// 100.99 and allowed at 101.0. The refused try does not restart the wait. The calls must stay in
// this order, as the brain remembers the last launch between them.
TEST(CombatIntent, TeamLaunchesAreSpacedAndBlastsSpareFriends) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  const BotProfile profile = fighter_profile();
  PlayerSnapshot first = armed(1, 2, flat_point(0));
  first.loadout = {GRENADE_TOOL};
  first.oriented_stock = {{GRENADE_TOOL, 3}};
  PlayerSnapshot second = first;
  second.player_id = 4;
  // The copy would otherwise keep the first bot's eye, from which the lane is measured.
  second.position = second.eye = flat_point(0, 10);
  const PlayerSnapshot enemy = armed(2, 3, flat_point(20, 5));
  PlayerSnapshot stranger = first;  // of the other team: never held back by this team
  stranger.player_id = 5;
  stranger.team = 3;
  stranger.position = stranger.eye = flat_point(40, 5);
  const PerceptionFrame frame = fight_frame({first, second, enemy, stranger}, profile);
  // Separate states keep a bot's own cooldown from hiding the team's spacing. Only `a` is used
  // twice, to show that cooldown at 101.5.
  _BotState a, b, c, d;
  EXPECT_TRUE(brain._oriented_attack_choice(frame, first, enemy, a, profile, 100.0).has_value());
  EXPECT_FALSE(brain._oriented_attack_choice(frame, second, enemy, b, profile, 100.99).has_value());
  EXPECT_TRUE(brain._oriented_attack_choice(frame, stranger, second, d, profile, 100.99).has_value());
  EXPECT_TRUE(brain._oriented_attack_choice(frame, second, enemy, c, profile, 101.0).has_value());
  EXPECT_FALSE(brain._oriented_attack_choice(frame, first, enemy, a, profile, 101.5).has_value());  // own cooldown

  // A teammate 2.0 off the lane at mid-lane blocks it, 2.3 off does not, one behind never does.
  const struct {
    Vector3 mate;
    bool clear;
  } lanes[] = {{flat_point(10, 2.0), false}, {flat_point(10, 2.3), true}, {flat_point(-0.5, 0.0), true},
               {flat_point(20, 0.0), true}};
  // At mid-lane the limit lies between 2.0 and 2.3 to the side. Mates half a block behind the
  // thrower or right at the target's spot do not block.
  for (const auto& lane : lanes) {
    PlayerSnapshot mate = armed(7, 2, lane.mate);
    const PerceptionFrame with_mate = fight_frame({first, mate}, profile);
    EXPECT_EQ(brain._friendly_launch_lane_clear(with_mate, first, flat_point(20)), lane.clear) << lane.mate.y;
  }
  // A target equal to the bot's own eye gives a lane without direction, which is refused.
  EXPECT_FALSE(brain._friendly_launch_lane_clear(fight_frame({first}, profile), first, first.eye));

  // Blast safety: the bot unless ignored, teammates and live hazards.
  const PerceptionFrame alone = fight_frame({first}, profile);
  // The bot must be more than 7 blocks from a grenade's target. The last argument drops this
  // check, which is why a blast one block away passes below.
  EXPECT_FALSE(brain._explosive_target_safe(alone, first, flat_point(7.0), GRENADE_TOOL, false));
  EXPECT_TRUE(brain._explosive_target_safe(alone, first, flat_point(7.01), GRENADE_TOOL, false));
  EXPECT_TRUE(brain._explosive_target_safe(alone, first, flat_point(1.0), GRENADE_TOOL, true));
  // A rifle has no blast to judge, so the answer is no even at a distance that suits a grenade.
  EXPECT_FALSE(brain._explosive_target_safe(alone, first, flat_point(20.0), RIFLE_TOOL, false));
  const PerceptionFrame near_mate = fight_frame({first, armed(7, 2, flat_point(25.5))}, profile);
  // The mate is 5.5 blocks from the target, too near although the bot itself is far enough away.
  EXPECT_FALSE(brain._explosive_target_safe(near_mate, first, flat_point(20.0), GRENADE_TOOL, false));
  PerceptionFrame near_mine = alone;
  EntitySnapshot mine;
  mine.position = flat_point(26.0);
  mine.hazardous = true;
  mine.blast_radius = 1.0;
  near_mine.entities.push_back(mine);
  // A hazard 6.0 blocks from the target still forbids the blast, and 6.1 allows it.
  EXPECT_FALSE(brain._explosive_target_safe(near_mine, first, flat_point(20.0), GRENADE_TOOL, false));
  mine.position = flat_point(26.1);
  // The frame holds its own copy of the mine, so moving `mine` alone would leave the old one in
  // place.
  near_mine.entities = {};
  near_mine.entities.push_back(mine);
  EXPECT_TRUE(brain._explosive_target_safe(near_mine, first, flat_point(20.0), GRENADE_TOOL, false));
}

// The bot's position never changes, so each full second without progress raises the stall stage:
// steps of 0.25 s reach stages 1 to 4 at steps 4, 8, 12 and 16.
TEST(CombatIntent, StalledMovementStrafesBackThenRunsAtThenAwayThenPursues) {
  Duel duel;
  // No ammunition and no melee tool: the bot holds its band and strides.
  const PlayerSnapshot self = armed(1, 2, flat_point(0), RIFLE_TOOL, 0, 0);
  // At 40 blocks the enemy is far too distant for the melee and pursuit rules of an empty clip up
  // close to interfere.
  const PlayerSnapshot enemy = armed(2, 3, flat_point(40));
  std::vector<std::pair<int, BotIntent>> stages;
  for (int step = 0; step <= 16; ++step) {
    const BotIntent intent = duel.fight(self, enemy, FIGHT_NOW + 0.25 * step);
    stages.emplace_back(duel.state.combat_stall_stage, intent);
  }
  EXPECT_EQ(stages[3].first, 0);
  EXPECT_EQ(stages[4].first, 1);
  EXPECT_EQ(stages[8].first, 2);
  EXPECT_EQ(stages[12].first, 3);
  EXPECT_EQ(stages[16].first, 4);
  // Stage 1 strafes back against the sideways stride.
  const Vector3 side = stages[4].second.movement.direction;
  EXPECT_NEAR(std::fabs(side.y), 1.0, 1e-9);
  // The side is read after the whole run, so the stage 1 strafe is compared with the stride's side
  // at the end and not at that moment.
  EXPECT_NEAR(side.y, -duel.state.footwork.side, 1e-9);
  // The enemy is due east: stage 2 runs straight at it, and stage 3 straight away.
  EXPECT_EQ(stages[8].second.movement.direction, (Vector3{1.0, 0.0, 0.0}));
  EXPECT_EQ(stages[12].second.movement.direction, (Vector3{-1.0, 0.0, 0.0}));
  EXPECT_EQ(stages[16].second.debug_role, "combat_pursuit");
  EXPECT_EQ(stages[3].second.debug_role, "combat_visible");

  // Progress of 0.4 clears the stage; so does a pause in the fight.
  _BotState state;
  // One second on the same spot, from 10.0 to 11.0, makes stage 1.
  for (const double now : {10.0, 10.5, 11.0}) duel.brain._update_combat_progress(state, flat_point(0), now);
  EXPECT_EQ(state.combat_stall_stage, 1);
  // Moving 0.4 counts as progress and restarts the clock, so the next stall is due at 12.5.
  duel.brain._update_combat_progress(state, flat_point(0.4), 11.5);
  EXPECT_EQ(state.combat_stall_stage, 0);
  duel.brain._update_combat_progress(state, flat_point(0.4), 12.0);
  duel.brain._update_combat_progress(state, flat_point(0.4), 12.5);
  EXPECT_EQ(state.combat_stall_stage, 1);
  // 0.8 s since the last update counts as a break in the fight. The gaps of 0.5 s before did not.
  duel.brain._update_combat_progress(state, flat_point(0.4), 13.3);
  EXPECT_EQ(state.combat_stall_stage, 0);
  // A bot that does not want to move cannot be stalled, so the stage is dropped even from 3.
  state.combat_wants_movement = false;
  state.combat_stall_stage = 3;
  duel.brain._update_combat_progress(state, flat_point(0.4), 13.4);
  EXPECT_EQ(state.combat_stall_stage, 0);
}

// From 18 blocks on the sniper zooms and keeps its feet on the ground. At 17 the same hurt bot
// with a full jetpack hops aside, so the scope alone makes the difference.
TEST(CombatIntent, ASniperFarOffFightsScopedAndNeverHopsOrJumps) {
  for (const double gap : {17.0, 18.0, 30.0}) {
    Duel duel;
    duel.profile.aggression = 0.9;
    PlayerSnapshot self = armed(1, 2, flat_point(0), SNIPER_TOOL);
    self.jetpack_id = JETPACK_NORMAL;
    self.jetpack_fuel = 1000.0;
    // Half health, a hit 0.1 s ago and high aggression make a hop due in all three rows; without
    // them the scoped rows would prove nothing.
    self.health = 50;
    self.last_damage_at = FIGHT_NOW - 0.1;  // pressured: a hop is due when allowed
    const BotIntent intent = duel.fight(self, armed(2, 3, flat_point(gap)));
    const bool scoped = gap >= 18.0;
    EXPECT_EQ(intent.zoom, scoped) << gap;
    EXPECT_EQ(intent.secondary_fire, scoped) << gap;
    if (scoped) {
      EXPECT_FALSE(intent.movement.jump) << gap;
      EXPECT_FALSE(duel.state.flight_step.has_value()) << gap;
      EXPECT_EQ(intent.priority, BotIntentPriority::COMBAT);
    } else {
      EXPECT_TRUE(duel.state.flight_step.has_value()) << gap;  // the unscoped sniper hops aside
      EXPECT_EQ(intent.movement.affordance, MovementAffordance::JETPACK) << gap;
      // The flight stage flies the hop from its first step, eyes on the enemy.
      EXPECT_EQ(intent.debug_role, "combat_jetpack_takeoff") << gap;
      EXPECT_TRUE(intent.movement.jetpack_thrust) << gap;
      ASSERT_TRUE(intent.look.has_value());
      EXPECT_EQ(intent.look->target, flat_point(gap)) << gap;
      // The hop replaces walking, so no goal is stored for the route.
      EXPECT_FALSE(duel.state.goal.has_value()) << gap;
    }
  }
}

// A priority of 0.8 keeps the bot walking to its objective while it shoots, and 0.69 lets the
// fight take over, so the switch lies between them. The objective is north and the enemy east,
// which lets the direction tell the two apart.
TEST(CombatIntent, AGuardedObjectiveKeepsTheBotOnItsWay) {
  Duel duel;
  ModeBotDecision decision;
  decision.position = flat_point(0, 40);
  decision.role = "escort_vip";
  decision.posture = ModeBotPosture::ESCORT;
  decision.objective_priority = 0.8;
  decision.sprint = false;
  const BotIntent intent = duel.fight(armed(1, 2, flat_point(0)), armed(2, 3, flat_point(30)), FIGHT_NOW, decision);
  EXPECT_EQ(intent.debug_role, "combat_objective:escort_vip");
  EXPECT_GT(intent.movement.direction.y, 0.99);
  EXPECT_EQ(intent.debug_goal, decision.position);
  EXPECT_EQ(intent.action.kind, BotActionKind::FIRE);  // still shooting on the way
  // The route stage walks the mode's own goal, as goal selection would make it.
  ASSERT_TRUE(duel.state.goal.has_value());
  EXPECT_EQ(duel.state.goal->role, "escort_vip");
  EXPECT_TRUE(*duel.state.goal == SimpleBotBrain::_goal_from_mode_decision(decision));

  decision.objective_priority = 0.69;
  // A new Duel, because the first one has already stored the objective as its goal.
  Duel free;
  EXPECT_EQ(free.fight(armed(1, 2, flat_point(0)), armed(2, 3, flat_point(30)), FIGHT_NOW, decision).debug_role,
            "combat_visible");
}

// Covers three answers to a reload under fire: back off in the open, duck behind a low wall, or
// place a prefab wall when hurt. The duck is remembered in the state and holds on after the enemy
// is out of view.
TEST(CombatIntent, AReloadingBotBacksOffOrDucksAndCoversOrWallsUp) {
  // In the open the reload backs off sideways; behind a low wall it ducks.
  for (const bool low_wall : {false, true}) {
    std::vector<VoxelChange> cells;
    // Two cells high, three blocks toward the enemy: just under the standing origin at 2.25, so
    // only a crouched body is hidden.
    if (low_wall) raise_column(cells, 3, 0, test::FIELD_TOP - 2);
    FieldScene scene(cells);
    SimpleBotBrain brain(*scene.world, 8.0);
    PlayerSnapshot self = armed(1, 2, field_point(0, 0), RIFLE_TOOL, 0, 30);
    const PlayerSnapshot enemy = armed(2, 3, field_point(30, 0));
    const PerceptionFrame frame = fight_frame({self, enemy}, fighter_profile());
    _BotState state;
    const BotIntent intent = *brain._combat_intent(frame, self, state, enemy, std::nullopt, FIGHT_NOW);
    EXPECT_EQ(intent.action.kind, BotActionKind::RELOAD);
    EXPECT_FALSE(intent.movement.sprint);
    EXPECT_EQ(intent.movement.crouch, low_wall);
    if (low_wall) {
      EXPECT_EQ(intent.movement.direction, Vector3{});
    } else {
      EXPECT_LT(intent.movement.direction.x, -0.3);  // backing off while sidestepping
    }
    // The next frames keep a reloading bot ducked without a target.
    self.reloading = true;
    // No recent hit, since a fresh one ends the duck.
    self.last_damage_at = 0.0;
    state.contact_position = enemy.position;
    // The enemy is left out and a second has passed, so staying down must come from the state
    // written by the first call.
    const PerceptionFrame later = fight_frame({self}, fighter_profile(), FIGHT_NOW + 1.0);
    const std::optional<BotIntent> held = brain._cover_reload(later, self, state, FIGHT_NOW + 1.0);
    // In the open no duck was stored, so this stage has nothing to hold and passes.
    EXPECT_EQ(held.has_value(), low_wall);
    if (held) {
      EXPECT_EQ(held->debug_role, "cover_reload");
      EXPECT_TRUE(held->movement.crouch);
      EXPECT_EQ(held->tool_id, RIFLE_TOOL);
      ASSERT_TRUE(held->look.has_value());
      EXPECT_EQ(held->look->target.z, self.eye.z);
    }
  }

  // Hurt, hit and reloading with a wall in the pack: a cover wall toward the enemy.
  Duel duel;
  PlayerSnapshot self = armed(1, 2, flat_point(0), RIFLE_TOOL, 0, 30);
  self.loadout = {RIFLE_TOOL, PREFAB_TOOL};
  // The ladder is not a wall, which leaves two candidates. Sorted, "prefab_small_wall" comes first
  // and "prefab_supersmallwall" second; id 1 modulo 2 picks index 1, the second.
  self.prefabs = {"prefab_supersmallwall", "prefab_small_wall", "prefab_ladder"};
  self.blocks = 40;
  self.reloading = true;
  self.health = 40;
  self.last_damage_at = FIGHT_NOW - 1.0;
  const BotIntent wall = duel.fight(self, armed(2, 3, flat_point(30)));
  EXPECT_EQ(wall.debug_role, "fortify_prefab_cover");
  EXPECT_EQ(wall.action.kind, BotActionKind::PLACE_PREFAB);
  EXPECT_EQ(wall.action.argument, "prefab_supersmallwall");  // sorted, then by id 1 of 2
  // Three blocks from the bot on the line to the enemy, which is due east and hence yaw 0.
  EXPECT_EQ(wall.action.position, flat_point(3.0));
  EXPECT_DOUBLE_EQ(wall.action.yaw, 0.0);
  EXPECT_EQ(wall.priority, BotIntentPriority::TRAVERSAL);
  // 100 + 18 + 2 = 120 is the earliest time for another cover wall.
  EXPECT_DOUBLE_EQ(duel.state.next_cover_at, FIGHT_NOW + 18.0 + 2.0);
  // The cooldown holds the next one back.
  EXPECT_NE(duel.fight(self, armed(2, 3, flat_point(30)), FIGHT_NOW + 0.2).debug_role, "fortify_prefab_cover");
}

// One jump is granted first. Afterwards a single condition is broken at a time: the hit was
// already used, a wall is in the way, the bot crouches, or its health is 80.
TEST(CombatIntent, TacticalJumpsNeedAClearRunwayAndAFreshHit) {
  std::vector<VoxelChange> cells;
  raise_column(cells, -3, 0, test::FIELD_TOP - 6);  // a wall three blocks west
  FieldScene scene(cells);
  SimpleBotBrain brain(*scene.world, 8.0);
  PlayerSnapshot self = armed(1, 2, field_point(0, 0));
  self.health = 60;
  self.last_damage_at = FIGHT_NOW - 0.5;
  BotProfile profile = fighter_profile();
  profile.aggression = 0.6;
  const PerceptionFrame frame = fight_frame({self}, profile);
  MovementIntent movement;
  movement.direction = {1.0, 0.0, 0.0};
  _BotState state;
  EXPECT_TRUE(brain._safe_tactical_hop(frame, self, state, movement, FIGHT_NOW));
  EXPECT_DOUBLE_EQ(state.last_hop_damage_at, FIGHT_NOW - 0.5);
  // 100 + 3.5 + 1.0 + 0.37 = 104.87.
  EXPECT_NEAR(state.next_hop_at, FIGHT_NOW + 3.5 + 1.0 + 0.37, 1e-12);
  // The same hit never grants a second jump.
  state.next_hop_at = 0.0;
  EXPECT_FALSE(brain._safe_tactical_hop(frame, self, state, movement, FIGHT_NOW));

  // A new state has neither a cooldown nor a used hit, which leaves the wall as the reason.
  _BotState fresh;
  movement.direction = {-1.0, 0.0, 0.0};  // toward the wall
  EXPECT_FALSE(brain._safe_tactical_hop(frame, self, fresh, movement, FIGHT_NOW));
  movement.direction = {1.0, 0.0, 0.0};
  movement.crouch = true;
  EXPECT_FALSE(brain._safe_tactical_hop(frame, self, fresh, movement, FIGHT_NOW));
  // Crouching is undone before the health changes, so the last refusal has one cause.
  movement.crouch = false;
  self.health = 80;
  EXPECT_FALSE(brain._safe_tactical_hop(frame, self, fresh, movement, FIGHT_NOW));
}

// Of the three columns beside the bot only the one four blocks up qualifies; two is too low to
// gain anything and nine is too high to reach.
TEST(CombatIntent, AClimbingPackPerchesOnHighGroundBeside) {
  std::vector<VoxelChange> cells;
  raise_column(cells, 1, 0, test::FIELD_TOP - 4);   // four up to the east
  raise_column(cells, 0, 1, test::FIELD_TOP - 9);   // nine up to the north: too high
  raise_column(cells, -1, 0, test::FIELD_TOP - 2);  // two up to the west: too low
  FieldScene scene(cells);
  SimpleBotBrain brain(*scene.world, 8.0);
  const PlayerSnapshot self = armed(1, 2, field_point(0, 0));
  const PlayerSnapshot enemy = armed(2, 3, field_point(20, 0));
  const std::optional<Vector3> perch = brain._high_ground_perch(self, enemy);
  ASSERT_TRUE(perch.has_value());
  // The perch is the middle of the column at standing height, 2.25 above its top.
  EXPECT_EQ(*perch, (Vector3{test::FIGHT_X + 1.5, test::FIGHT_Y + 0.5, test::FIELD_TOP - 4 - 2.25}));
  // The climb has to start from the ground.
  PlayerSnapshot airborne = self;
  airborne.grounded = false;
  EXPECT_FALSE(brain._high_ground_perch(airborne, enemy).has_value());
  // A reduced world cannot tell whether the column is clear: no perch.
  ReducedBrainWorld reduced;
  SimpleBotBrain blind(reduced, 8.0);
  EXPECT_FALSE(blind._high_ground_perch(self, enemy).has_value());
}

// Runs the full decision, so the order of stages is tested too: fleeing a grenade wins over the
// visible enemy, and the held duck applies when no enemy is in view.
TEST(CombatIntent, TheDecisionFleesALiveGrenadeAndHoldsCoverWhileReloading) {
  ReducedBrainWorld world;
  SimpleBotBrain brain(world, 8.0);
  BotProfile sharp = fighter_profile();
  sharp.skill = 1.0;
  PlayerSnapshot self = armed(1, 2, flat_point(0));
  PerceptionFrame frame = fight_frame({self, armed(2, 3, flat_point(30))}, sharp);
  EntitySnapshot grenade;
  grenade.entity_id = 12;
  grenade.kind = "projectile";
  grenade.team = 3;
  // Two blocks east and inside its blast radius of 4, so the way out is west.
  grenade.position = flat_point(2.0);
  grenade.hazardous = true;
  grenade.blast_radius = 4.0;
  frame.entities.push_back(grenade);
  std::optional<BotIntent> intent = brain.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "evade_explosive");
  EXPECT_EQ(intent->priority, BotIntentPriority::SURVIVAL);
  EXPECT_TRUE(intent->movement.sprint);
  EXPECT_LT(intent->movement.direction.x, -0.99);
  // While fleeing, the bot does not aim at the enemy it can see.
  EXPECT_FALSE(intent->look.has_value());

  // Airborne, the bot does not run from it.
  self.grounded = false;
  frame = fight_frame({self}, sharp, FIGHT_NOW + 1.0);
  // The new frame starts without entities, so the grenade has to be added again.
  frame.entities.push_back(grenade);
  intent = brain.decide(frame);
  ASSERT_TRUE(intent.has_value());
  EXPECT_NE(intent->debug_role, "evade_explosive");

  // A reloading bot with a remembered duck stays down with no enemy in view,
  // until it was hit 0.6 s ago or less.
  self.grounded = true;
  self.reloading = true;
  // This points at the brain's own record for player 1, generation 1, created by the decisions
  // above. Writing to it plants the duck without staging a fight behind cover.
  _BotState* state = brain.state_of(1, 1);
  ASSERT_NE(state, nullptr);
  state->engagement.cover_duck = true;
  // Lasts until 105.0, past both decisions below, so it cannot be the expiry that ends the duck.
  state->engagement.cover_until = FIGHT_NOW + 5.0;
  intent = brain.decide(fight_frame({self}, sharp, FIGHT_NOW + 2.0));
  ASSERT_TRUE(intent.has_value());
  EXPECT_EQ(intent->debug_role, "cover_reload");
  EXPECT_EQ(intent->priority, BotIntentPriority::COMBAT);
  EXPECT_FALSE(intent->look.has_value());  // no contact remembered
  // At 103.0 this hit is 0.5 s old, recent enough to get the bot out of its cover.
  self.last_damage_at = FIGHT_NOW + 2.5;
  intent = brain.decide(fight_frame({self}, sharp, FIGHT_NOW + 3.0));
  ASSERT_TRUE(intent.has_value());
  EXPECT_NE(intent->debug_role, "cover_reload");
}

}  // namespace
}  // namespace tf::bots
