/*
 * Pins the combat decisions of a bot on a small voxel field: where it aims, when it stops firing,
 * when it shifts its stance, ducks, takes cover or runs from a hazard. The functions under test
 * take the current time as an argument and keep their memory in an Engagement, so the tests step a
 * made-up clock forward and read the deadlines back from that struct. Calls that share an
 * Engagement depend on the ones before them and must stay in time order. Deadlines are mostly
 * probed just before and exactly at the limit, where the held state has already ended.
 */
#include "bots/brain/brain_combat_tactics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "combat_fixtures.h"

namespace tf::bots {
namespace {

using test::brain_frame;
using test::brain_player;
using test::field_point;
using test::FieldScene;
using test::fighter_profile;
using test::raise_column;

// The exact numerators pin the hash itself, so a change to its arithmetic fails here even if the
// results still look well spread. The expected values are 16-bit numbers over 65535, which puts
// them between 0 and 1.
TEST(CombatTactics, MixIsAFixedHashOfItsIntegers) {
  EXPECT_DOUBLE_EQ(mix(0), 25810 / 65535.0);
  EXPECT_DOUBLE_EQ(mix(1, 2, 3), 56360 / 65535.0);
  EXPECT_DOUBLE_EQ(mix(-1), 44796 / 65535.0);
  EXPECT_DOUBLE_EQ(mix(-1), mix(std::int64_t{0xFFFFFFFF}));  // taken modulo 2^32
  // The order of the arguments counts: the same three integers reversed must not collide.
  EXPECT_NE(mix(1, 2, 3), mix(3, 2, 1));
}

TEST(CombatTactics, AimGoesToTheTorsoOnlyWhenItIsInSight) {
  // A sill one block high halfway: it hides the torso line but not the eye line.
  std::vector<VoxelChange> cells;
  // Smaller z is higher, so subtracting from FIELD_TOP raises the column. Offset 5 is midway
  // between the shooter at 0 and the enemy at 10.
  raise_column(cells, 5, 0, test::FIELD_TOP - 2);
  const FieldScene sill(cells);
  const FieldScene open;
  const PlayerSnapshot self = brain_player(1, 2, field_point(0, 0));
  const PlayerSnapshot enemy = brain_player(2, 3, field_point(10, 0));
  Engagement engagement;
  BotProfile profile = fighter_profile();

  // An offset of 0.0 aims at the eye line. The rows bracket both switches: skill 0.81 still takes
  // the torso while 0.82 goes for the head, and with the clock at 100.0 a head-aim deadline of
  // 100.1 still holds while one of 100.0 has run out.
  const struct {
    double skill;
    const FieldScene* scene;
    double head_aim_until;
    double offset;
  } rows[] = {
      {0.5, &open, 0.0, TORSO_OFFSET}, {0.5, &sill, 0.0, 0.0},    {0.82, &open, 0.0, 0.0},
      {0.81, &open, 0.0, TORSO_OFFSET}, {0.5, &open, 100.1, 0.0}, {0.5, &open, 100.0, TORSO_OFFSET},
  };
  for (const auto& row : rows) {
    // The profile and engagement are shared by the rows, so both varied fields are set on each
    // pass and nothing carries over.
    profile.skill = row.skill;
    engagement.head_aim_until = row.head_aim_until;
    EXPECT_EQ(aim_offset(*row.scene->brain_world, self, enemy, profile, engagement, 100.0), row.offset)
        << row.skill << " " << row.head_aim_until;
  }
}

TEST(CombatTactics, WantedFireWithoutAcceptedShotsBlocksFireForAWhile) {
  PlayerSnapshot self = brain_player(1, 2, field_point(0, 0));
  Engagement engagement;
  // The first call that wants fire only starts the count. With a cadence of 0.3 the wait is 1.5 s,
  // since 0.3 + 1.0 is shorter than that, so 101.49 passes and 101.5 blocks.
  EXPECT_FALSE(fire_blocked(engagement, self, true, 100.0, 0.3));
  EXPECT_EQ(engagement.wanting_fire_since, 100.0);
  EXPECT_FALSE(fire_blocked(engagement, self, true, 101.49, 0.3));
  EXPECT_TRUE(fire_blocked(engagement, self, true, 101.5, 0.3));
  // The verdict lasts 2.5 s from the moment it falls: 101.5 + 2.5 = 104.0. Head aim gets the same
  // deadline, so the bot tries the eye line while its fire is blocked.
  EXPECT_DOUBLE_EQ(engagement.blocked_until, 104.0);
  EXPECT_DOUBLE_EQ(engagement.head_aim_until, 104.0);
  // Not wanting fire forgets the count but not the verdict.
  EXPECT_TRUE(fire_blocked(engagement, self, false, 103.9, 0.3));
  EXPECT_FALSE(engagement.wanting_fire_since.has_value());
  EXPECT_FALSE(fire_blocked(engagement, self, false, 104.0, 0.3));

  // An accepted shot within max(1.0, cadence) restarts the count.
  Engagement firing;
  self.last_action_kind = "fire";
  self.last_action_accepted = true;
  EXPECT_FALSE(fire_blocked(firing, self, true, 200.0, 0.3));
  self.last_action_at = 201.0;
  // The shot at 201.0 is 0.5 s old, inside the 1.0 s window, so the count moves from 200.0 to
  // 201.5 instead of blocking at once.
  EXPECT_FALSE(fire_blocked(firing, self, true, 201.5, 0.3));
  EXPECT_EQ(firing.wanting_fire_since, 201.5);
  EXPECT_FALSE(fire_blocked(firing, self, true, 202.75, 0.3));  // the shot is old now: counting from 201.5
  // 203.0 is 1.5 s after the restarted count, which shows that the old start at 200.0 no longer
  // matters.
  EXPECT_TRUE(fire_blocked(firing, self, true, 203.0, 0.3));
  // A refused shot counts as none; a slow cadence waits cadence + 1.0.
  Engagement slow;
  self.last_action_accepted = false;
  EXPECT_FALSE(fire_blocked(slow, self, true, 300.0, 1.25));
  EXPECT_FALSE(fire_blocked(slow, self, true, 302.0, 1.25));
  // 1.25 + 1.0 = 2.25 s exceeds the 1.5 s floor, so the block falls at 302.25 and not yet at
  // 302.0.
  EXPECT_TRUE(fire_blocked(slow, self, true, 302.25, 1.25));

  // A new enemy clears the blocked-fire and head-aim memory only.
  Engagement memory;
  memory.blocked_until = 9.0;
  memory.head_aim_until = 9.0;
  memory.wanting_fire_since = 5.0;
  memory.relocations = 3;
  memory.retarget(brain_player(2, 3, field_point(5, 0)));
  EXPECT_EQ(memory.blocked_until, 0.0);
  EXPECT_FALSE(memory.wanting_fire_since.has_value());
  EXPECT_EQ(memory.relocations, 3);
  memory.blocked_until = 9.0;
  // Only the position differs from the previous call, so moving about does not make an enemy new
  // and the block survives.
  memory.retarget(brain_player(2, 3, field_point(6, 0)));  // the same enemy
  EXPECT_EQ(memory.blocked_until, 9.0);
}

TEST(CombatTactics, WalkableHeadingsStayOnDryGroundWithSmallSteps) {
  std::vector<VoxelChange> cells;
  raise_column(cells, 2, 0, test::FIELD_TOP - 1);  // one step up: walkable
  raise_column(cells, 0, 2, test::FIELD_TOP - 2);  // two steps up: not
  // Emptying the column from the surface down to z 238 digs the pit two cells west of the bot.
  for (int z = test::FIELD_TOP; z < 239; ++z) cells.push_back(test::air_cell(test::FIGHT_X - 2, test::FIGHT_Y, z));
  const FieldScene scene(cells);
  const PlayerSnapshot self = brain_player(1, 2, field_point(0, 0));
  EXPECT_TRUE(walkable_heading(*scene.brain_world, self, {1, 0, 0}));
  EXPECT_FALSE(walkable_heading(*scene.brain_world, self, {0, 1, 0}));
  EXPECT_FALSE(walkable_heading(*scene.brain_world, self, {-1, 0, 0}));  // a water pit at 2
  // A reach of 1.0 stops short of the pit, so the heading refused at the default reach is accepted
  // here.
  EXPECT_TRUE(walkable_heading(*scene.brain_world, self, {-1, 0, 0}, 1.0));
  EXPECT_TRUE(walkable_heading(*scene.brain_world, self, {0, -1, 0}, 3.0));
}

TEST(CombatTactics, AStationaryShooterSettlesThenShiftsSideways) {
  const FieldScene scene;
  PlayerSnapshot self = brain_player(1, 2, field_point(0, 0));
  const PlayerSnapshot enemy = brain_player(2, 3, field_point(30, 0));
  const BotProfile profile = fighter_profile();
  Engagement engagement;
  // The first call has no spot yet, so it records one with a hold time and returns no heading.
  EXPECT_FALSE(stationary_relocation(*scene.brain_world, self, enemy, profile, engagement, 100.0));
  ASSERT_TRUE(engagement.spot.has_value());
  // The hold is checked by its bounds, 7.5 to 11.5 s, then read back so the calls below can land
  // just before its end and exactly on it.
  const double hold = engagement.spot_hold;
  EXPECT_GE(hold, 4.0 + 7.0 * 0.5);
  EXPECT_LE(hold, 4.0 + 7.0 * 0.5 + 4.0);
  EXPECT_FALSE(stationary_relocation(*scene.brain_world, self, enemy, profile, engagement, 100.0 + hold - 0.01));
  const std::optional<Vector3> shift =
      stationary_relocation(*scene.brain_world, self, enemy, profile, engagement, 100.0 + hold);
  // An assertion that stops the test, because the next line dereferences the optional.
  ASSERT_TRUE(shift.has_value());
  EXPECT_NEAR(std::fabs(shift->y), 1.0, 1e-9);  // sideways to an enemy due east (no radial blend at 0.5/0.5)
  EXPECT_EQ(engagement.relocations, 1);
  EXPECT_FALSE(engagement.spot.has_value());
  const double until = engagement.relocate_until;
  EXPECT_GE(until, 100.0 + hold + 1.2);
  EXPECT_LE(until, 100.0 + hold + 2.4);
  // The stride goes on until it ends, then the shooter settles again.
  EXPECT_EQ(stationary_relocation(*scene.brain_world, self, enemy, profile, engagement, until - 0.01), shift);
  EXPECT_FALSE(stationary_relocation(*scene.brain_world, self, enemy, profile, engagement, until));
  EXPECT_TRUE(engagement.spot.has_value());

  // A hit 0.5 s after settling moves it at once, on a shorter stride.
  Engagement pressed;
  // Clears the damage time, so the settling call at 200.0 sees no recent hit.
  self.last_damage_at = 0.0;
  EXPECT_FALSE(stationary_relocation(*scene.brain_world, self, enemy, profile, pressed, 200.0));
  self.last_damage_at = 200.4;
  // The hit at 200.4 is already known, but only 0.45 s have passed since settling, so the shooter
  // stays put until 200.5.
  EXPECT_FALSE(stationary_relocation(*scene.brain_world, self, enemy, profile, pressed, 200.45));
  ASSERT_TRUE(stationary_relocation(*scene.brain_world, self, enemy, profile, pressed, 200.5).has_value());
  // The upper bound drops from the 2.4 s of an unforced stride to 1.8 s.
  EXPECT_LE(pressed.relocate_until, 200.5 + 1.8);
}

TEST(CombatTactics, ReloadCoverDucksBehindALowWallWithoutSearching) {
  std::vector<VoxelChange> cells;
  raise_column(cells, 3, 0, test::FIELD_TOP - 2);  // waist high between the two
  const FieldScene scene(cells);
  const PlayerSnapshot self = brain_player(1, 2, field_point(0, 0));
  const Vector3 threat_eye = field_point(12, 0);
  Engagement engagement;
  const auto [cover, duck] = find_cover(*scene.brain_world, self, threat_eye, engagement, 100.0);
  EXPECT_TRUE(duck);
  EXPECT_FALSE(cover.has_value());
  // Two timers start together: the duck is kept for 3 s, while the next search is allowed after 1
  // s.
  EXPECT_DOUBLE_EQ(engagement.cover_until, 103.0);
  EXPECT_DOUBLE_EQ(engagement.next_cover_search_at, 101.0);
  // The duck holds for 3 s, then a new search runs.
  EXPECT_TRUE(find_cover(*scene.brain_world, self, threat_eye, engagement, 102.9).second);
  // The search time still reads 101.0 at 102.9, which proves that the held duck was answered from
  // memory although a search was already allowed.
  EXPECT_DOUBLE_EQ(engagement.next_cover_search_at, 101.0);
  EXPECT_TRUE(find_cover(*scene.brain_world, self, threat_eye, engagement, 103.0).second);
  EXPECT_DOUBLE_EQ(engagement.next_cover_search_at, 104.0);
}

TEST(CombatTactics, ReloadCoverStepsBehindAPillarOrWaitsASecondAfterFailing) {
  std::vector<VoxelChange> cells;
  raise_column(cells, 2, 2, test::FIELD_TOP - 10);  // a pillar north-east of the bot
  const FieldScene scene(cells);
  const PlayerSnapshot self = brain_player(1, 2, field_point(0, 0));
  const Vector3 threat_eye = field_point(20, 0);
  Engagement engagement;
  const auto [cover, duck] = find_cover(*scene.brain_world, self, threat_eye, engagement, 100.0);
  EXPECT_FALSE(duck);
  ASSERT_TRUE(cover.has_value());
  // Two out at 120 degrees is (-1, 1.73), which lands in cell (-1, 2). The line from there to the
  // threat at (20, 0) has dropped only about 0.29 by the time it reaches the pillar at x 2, so the
  // pillar cuts it.
  EXPECT_EQ(*cover, field_point(-1, 2));  // two out at 120 degrees: the pillar hides it
  EXPECT_FALSE(scene.brain_world->has_line_of_sight(*cover, threat_eye));
  // A spot to step to is kept for 4 s, one second longer than a duck, and the call at 103.9
  // returns the same point.
  EXPECT_DOUBLE_EQ(engagement.cover_until, 104.0);
  EXPECT_EQ(find_cover(*scene.brain_world, self, threat_eye, engagement, 103.9).first, cover);

  // In the open nothing hides the bot; the next search waits 1.0 s.
  const FieldScene open;
  Engagement exposed;
  EXPECT_EQ(find_cover(*open.brain_world, self, threat_eye, exposed, 100.0),
            (std::pair<std::optional<Vector3>, bool>{std::nullopt, false}));
  EXPECT_DOUBLE_EQ(exposed.next_cover_search_at, 101.0);
  // The result is ignored here, as only the timer matters: at 100.99 it stays put, so no search
  // ran, and at 101.0 it moves on by another second.
  find_cover(*open.brain_world, self, threat_eye, exposed, 100.99);
  EXPECT_DOUBLE_EQ(exposed.next_cover_search_at, 101.0);
  find_cover(*open.brain_world, self, threat_eye, exposed, 101.0);
  EXPECT_DOUBLE_EQ(exposed.next_cover_search_at, 102.0);
}

// Builds a live threat with a blast radius of 4. Velocity and detonation time keep their defaults,
// and callers set them where a case needs them.
EntitySnapshot hazard(std::int64_t id, const Vector3& position, const char* kind, int team) {
  EntitySnapshot entity;
  entity.entity_id = id;
  entity.position = position;
  entity.kind = kind;
  entity.team = team;
  entity.hazardous = true;
  entity.blast_radius = 4.0;
  return entity;
}

TEST(CombatTactics, HazardsAreFledOnlyWhenNoticedNearAndDueSoon) {
  const FieldScene scene;
  const PlayerSnapshot self = brain_player(1, 2, field_point(0, 0));
  BotProfile sharp = fighter_profile();
  sharp.skill = 1.0;  // notices every threat

  struct Row {
    const char* name;
    EntitySnapshot entity;
    bool flees;
  };
  EntitySnapshot own_soon = hazard(7, field_point(2, 0), "dynamite", 2);
  own_soon.detonate_at = 103.5;
  // The variants are copies with one field changed, so a different outcome from the base case can
  // only come from that field.
  EntitySnapshot own_late = own_soon;
  own_late.detonate_at = 104.5;
  EntitySnapshot enemy_charge = own_soon;
  enemy_charge.team = 3;
  EntitySnapshot rocket = hazard(8, field_point(3, 0), "projectile", 3);
  rocket.velocity = {0.0, 0.0, -60.0};
  EntitySnapshot grenade = hazard(9, field_point(10, 0), "projectile", 3);
  // At 20 per second the 0.4 s lead moves the danger point 8 closer, from 10 to 2, well within the
  // reach of 4 + 3 = 7. The far copy starts at 16 and its point lands at 8, just outside.
  grenade.velocity = {-20.0, 0.0, 0.0};
  EntitySnapshot far_grenade = grenade;
  far_grenade.position = field_point(16, 0);  // its point 8 off lies beyond 4 + 3
  EntitySnapshot spent = grenade;
  spent.alive = false;
  const Row rows[] = {
      {"own charge due in 3.5 s", own_soon, true}, {"own charge due in 4.5 s", own_late, false},
      {"enemy charge", enemy_charge, false},       {"rocket at 60", rocket, false},
      {"grenade at 20", grenade, true},            {"grenade beyond reach", far_grenade, false},
      {"spent grenade", spent, false},
  };
  for (const Row& row : rows) {
    PerceptionFrame frame = brain_frame({self});
    frame.entities.push_back(row.entity);
    // A fresh engagement for each row, since an escape heading held from one row until 100.6 would
    // make the next one flee too.
    Engagement engagement;
    const std::optional<Vector3> heading = hazard_escape(*scene.brain_world, frame, self, sharp, engagement, 100.0);
    EXPECT_EQ(heading.has_value(), row.flees) << row.name;
    if (heading) {
      EXPECT_LT(heading->x, -0.99) << row.name;  // straight away from a threat due east
      EXPECT_DOUBLE_EQ(engagement.evade_until, 100.6);
    }
  }

  // A held heading outlasts the threat for 0.6 s.
  Engagement engagement;
  engagement.evade_until = 100.6;
  engagement.evade_heading = {0.0, 1.0, 0.0};
  // The frame holds no entities, so a heading returned from it can only be the remembered one.
  const PerceptionFrame calm = brain_frame({self});
  EXPECT_EQ(hazard_escape(*scene.brain_world, calm, self, sharp, engagement, 100.5), (Vector3{0.0, 1.0, 0.0}));
  EXPECT_FALSE(hazard_escape(*scene.brain_world, calm, self, sharp, engagement, 100.6).has_value());

  // The hazard point leads a moving projectile by at most 0.4 s, at its own height.
  EntitySnapshot lobbed = grenade;
  lobbed.velocity = {-20.0, 5.0, 9.0};
  // The full lead gives 0.4 * (-20, 5) = (-8, 2), and the vertical speed of 9 is left out.
  EXPECT_EQ(_hazard_point(lobbed, 100.0), (Vector3{grenade.position.x - 8.0, grenade.position.y + 2.0, grenade.position.z}));
  // With detonation 0.1 s away the lead shrinks to that time, so the point moves by 20 * 0.1 = 2
  // instead of 8.
  lobbed.detonate_at = 100.1;
  EXPECT_NEAR(_hazard_point(lobbed, 100.0).x, grenade.position.x - 2.0, 1e-9);
}

}  // namespace
}  // namespace tf::bots
