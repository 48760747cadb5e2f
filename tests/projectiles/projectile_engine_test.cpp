// The projectile table, the footprint of radius damage and the engine's
// flight models over a tiny sparse world, stepped by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "gamedata/enums.h"
#include "projectiles/projectile_engine.h"
#include "projectiles/projectile_specs.h"

namespace tf {
namespace {

// One tick at 60 per second.
constexpr double DT = 1.0 / 60.0;

// Just the inserted cells are solid and everything else is air. The function from test() reads the
// set through this, so it sees later inserts and must not outlive the world.
struct SparseWorld {
  std::set<ProjectileCell> solid;
  ProjectileSolidTest test() const {
    return [this](int x, int y, int z) { return solid.contains(ProjectileCell{x, y, z}); };
  }
};

ProjectileBody body(int id, double x, double y, double z) {
  return ProjectileBody{id, true, true, x, y, z, false};
}

double speed_of(const Projectile& p) {
  return std::sqrt(p.vx * p.vx + p.vy * p.vy + p.vz * p.vz);
}

TEST(ProjectileSpecs, RadiusFootprintsAreSpheresNotCubes) {
  const struct {
    // The counts match cells whose squared distance is below (r + 0.5) squared. Radius 1 allows up
    // to 2.25, which is the 27-cell cube less its 8 corners, 19. Radius 2 allows up to 6.25,
    // giving 81. A fraction is cut off, so 2.9 counts as 2, while -3 and NaN leave the centre cell
    // alone.
    double radius;
    size_t cells;
  } cases[] = {{0, 1}, {1, 19}, {2, 81}, {3, 179}, {4, 389}, {5, 739}, {2.9, 81}, {-3, 1}, {NAN, 1}};
  for (const auto& c : cases) EXPECT_EQ(radius_damage_offsets(c.radius).size(), c.cells) << c.radius;
  const auto one = radius_damage_offsets(1);
  // The corner (-1, -1, -1) has squared distance 3 and is left out, so the first cell in loop
  // order is (-1, -1, 0).
  EXPECT_EQ(one.front(), (ProjectileCell{-1, -1, 0}));  // dx outermost, dz innermost
  // Served from the cache after ten other radii came and went.
  for (int r = 0; r < 10; ++r) radius_damage_offsets(r);
  EXPECT_EQ(radius_damage_offsets(1), one);
}

TEST(ProjectileSpecs, TableRowsAndExpiryExplosions) {
  EXPECT_EQ(projectile_specs().size(), 16U);
  EXPECT_EQ(find_projectile_spec(46), nullptr);  // the map-creator rocket launcher is no projectile
  // A tool without a row gives null, so callers have to check before they dereference; spawn()
  // returns null for the same tool.
  EXPECT_EQ(find_projectile_spec(C4_TOOL), nullptr);
  const ProjectileSpec& grenade = *find_projectile_spec(GRENADE_TOOL);
  EXPECT_EQ(grenade.behavior, "bounce");
  EXPECT_EQ(grenade.damage, 230.0);
  EXPECT_EQ(grenade.kill_type, 3);
  EXPECT_EQ(grenade.damage_type, 7);
  EXPECT_EQ(grenade.blast_radius, 4.0);
  EXPECT_EQ(find_projectile_spec(RPG2_TOOL)->damage, 40.0);
  EXPECT_EQ(find_projectile_spec(RPG2_TOOL)->blast_radius, 6.0);
  EXPECT_EQ(find_projectile_spec(DYNAMITE_TOOL)->damage, 300.0);
  EXPECT_EQ(find_projectile_spec(STICKY_GRENADE_TOOL)->knockback_min, 0.75);
  // The UGC tools share the name of the ordinary projectile but have damage types of their own, so
  // kills must not be told apart by name.
  const ProjectileSpec& ugc_drill = *find_projectile_spec(UGC_DRILLGUN_TOOL);
  EXPECT_EQ(ugc_drill.name, "drill");
  EXPECT_EQ(ugc_drill.kill_type, UGC_DRILL_KILL);
  EXPECT_EQ(ugc_drill.damage_type, 33);
  EXPECT_EQ(find_projectile_spec(UGC_SNOWBLOWER_TOOL)->name, "snowball");
  EXPECT_EQ(find_projectile_spec(UGC_SNOWBLOWER_TOOL)->damage_type, 32);

  for (int tool : {DRILLGUN_TOOL, UGC_DRILLGUN_TOOL}) {
    const Projectile drill(*find_projectile_spec(tool), tool, {1, 2, 3}, {0, 0, 0}, std::nullopt, 4, 100.0);
    // Launched at 100.0, so a drill lives for 3 seconds. The fuse is passed as nullopt and plays
    // no part.
    EXPECT_EQ(drill.lifespan_at, 103.0);
    // The second argument picks the expiry blast. For a drill that is 95 damage, against 50 when
    // it is left out, as in the last check of this loop.
    const Explosion expiry = Explosion::from(drill, true);
    EXPECT_EQ(expiry.damage, 95.0);
    EXPECT_EQ(expiry.block_damage, 10.0);
    EXPECT_EQ(expiry.blast_radius, 3.5);
    EXPECT_EQ(expiry.knockback_min, 0.1);
    EXPECT_EQ(expiry.knockback_max, 0.2);
    EXPECT_EQ(Explosion::from(drill).damage, 50.0);
  }
  const ProjectileSpec& shell = *find_projectile_spec(GRENADE_LAUNCHER_WEAPON_TOOL);
  const Explosion shell_expiry = Explosion::from(Projectile(shell, 55, {}, {}, std::nullopt, 1, 0.0), true);
  EXPECT_EQ(shell_expiry.damage, 100.0);
  EXPECT_EQ(shell_expiry.block_damage, 6.0);
  EXPECT_EQ(shell_expiry.blast_radius, 4.0);
  EXPECT_EQ(shell_expiry.knockback_max, 0.25);

  const Projectile early(grenade, GRENADE_TOOL, {}, {}, -2.0, 1, 50.0);
  // 50.0 - 2.0 would lie before the launch; the fuse is raised to zero, so it explodes at the
  // launch time.
  EXPECT_EQ(early.explode_at, 50.0);
}

TEST(ProjectileEngine, ContactFlightSubStepsAndStopsShortOfAWall) {
  // 75 blocks/s: three sub-steps of 1.25/3 per tick; 150: six of 2.5/6.
  const struct {
    int tool;
    double speed;
    int wall_x;
    // The rocket halts at the last sub-step outside the wall. At 75 it goes 10.417, 10.833, and
    // the third step, 11.25, would be in cell 11, so it stops after two. At 150 the fifth step,
    // 12.083, would be in cell 12, so it stops after four.
    double stop_x;
  } cases[] = {{RPG_TOOL, 75.0, 11, 10.0 + 2 * 1.25 / 3}, {RPG2_TOOL, 150.0, 12, 10.0 + 4 * 2.5 / 6}};
  for (const auto& c : cases) {
    SparseWorld world;
    world.solid.insert({c.wall_x, 50, 30});
    ProjectileEngine engine;
    engine.spawn(c.tool, {10.0, 50.5, 30.5}, {c.speed, 0, 0}, std::nullopt, 1, 0.0);
    const auto outcomes = engine.update(DT, world.test(), DT);
    ASSERT_EQ(outcomes.size(), 1U) << c.tool;
    // std::get throws if the outcome is another kind, so this line also checks the kind.
    const auto& explosion = std::get<Explosion>(outcomes[0]);
    EXPECT_NEAR(explosion.x, c.stop_x, 1e-9) << c.tool;
    // The block reported is the wall that was hit, not the free cell where the rocket stopped.
    EXPECT_EQ(explosion.contact_block, (ProjectileCell{c.wall_x, 50, 30}));
    EXPECT_TRUE(engine.projectiles.empty());
  }
}

TEST(ProjectileEngine, RocketPassesItsThrowerAndStopsAtATeammate) {
  SparseWorld world;
  ProjectileEngine engine;
  engine.spawn(RPG_TOOL, {10.0, 50.5, 30.0}, {75, 0, 0}, std::nullopt, 1, 0.0);
  // The thrower stands half a block ahead in the line of flight, so without the exemption the
  // rocket would go off in his face on the first tick.
  const ProjectileBody thrower = body(1, 10.5, 50.5, 29.5);
  std::vector<ProjectileBody> players{thrower};
  EXPECT_TRUE(engine.update(DT, world.test(), DT, players).empty());
  // The thrower's teammate a few blocks on: a body like any other.
  players.push_back(body(2, 13.5, 50.5, 29.5));
  std::vector<ProjectileOutcome> outcomes;
  // The rocket is at 11.25 after the first tick and 12.5 after the second, so the hit falls in the
  // third. The limit of ten keeps a miss from looping for ever.
  for (int tick = 2; tick < 10 && outcomes.empty(); ++tick)
    outcomes = engine.update(DT, world.test(), tick * DT, players);
  ASSERT_EQ(outcomes.size(), 1U);
  const auto& hit = std::get<Explosion>(outcomes[0]);
  // The sub-step would end at 12.917, inside the body. The blast is placed at 12.55, where the
  // path enters the box, so damage does not depend on how the sub-steps fall.
  EXPECT_NEAR(hit.x, 13.5 - 0.95, 1e-9);  // the enlarged box's face
  EXPECT_FALSE(hit.contact_block.has_value());
}

TEST(ProjectileEngine, GrenadeInAPureCornerTurnsOnlyVerticallyAndKeepsAThirdOfItsSpeed) {
  SparseWorld world;
  // One tick leads from 10.9 to 11.1 on both axes. The cells beside the path, (11, 10) and (10,
  // 11), are free, so neither the x nor the y move is blocked alone and there is no side to turn
  // from.
  world.solid.insert({11, 11, 10});  // only the diagonal cell
  ProjectileEngine engine;
  engine.spawn(GRENADE_TOOL, {10.9, 10.9, 10.5}, {12, 12, 0}, 2.5, 1, 0.0);
  engine.update(DT, world.test(), 0.01);
  ASSERT_EQ(engine.projectiles.size(), 1U);
  const Projectile& after = engine.projectiles[0];
  // The blocked move is taken back completely: the grenade spends the tick where it was and just
  // its velocity changes.
  EXPECT_EQ(after.x, 10.9);
  EXPECT_EQ(after.y, 10.9);
  EXPECT_EQ(after.z, 10.5);
  // Gravity adds 0.5 to vz before the move, so it counts in the speed that is cut down.
  const double before_speed = std::sqrt(12.0 * 12 * 2 + 0.5 * 0.5);
  // vx keeps its sign and drops to 4.32, so the grenade still heads for the corner; just vz is
  // turned round.
  EXPECT_NEAR(after.vx, 12 * 0.36, 1e-12);
  EXPECT_NEAR(after.vz, -0.5 * 0.36, 1e-12);
  EXPECT_NEAR(speed_of(after), before_speed * 0.36, 1e-12);
  EXPECT_EQ(after.contact_block, (ProjectileCell{11, 11, 10}));
}

TEST(ProjectileEngine, GrenadeBouncesOffTheFloorAndPassesThroughPlayers) {
  SparseWorld world;
  world.solid.insert({10, 10, 11});
  ProjectileEngine engine;
  // A positive vz falls. With gravity it is 6.5, which would carry the grenade from 10.99 to about
  // 11.1, into the floor cell; it leaves at -2.34.
  engine.spawn(GRENADE_TOOL, {10.5, 10.5, 10.99}, {0, 0, 6}, 2.5, 1, 0.0);
  // The body stands in the grenade's own column, so a test against players would have ended or
  // attached it.
  const std::vector<ProjectileBody> players{body(2, 10.5, 10.5, 9.0)};
  EXPECT_TRUE(engine.update(DT, world.test(), 0.01, players).empty());
  EXPECT_EQ(engine.projectiles[0].z, 10.99);
  EXPECT_NEAR(engine.projectiles[0].vz, -(6 + 0.5) * 0.36, 1e-12);
  EXPECT_FALSE(engine.projectiles[0].attached_player_id.has_value());
}

TEST(ProjectileEngine, FusesLifespansAndTheFlightLimit) {
  SparseWorld world;
  ProjectileEngine engine;
  engine.spawn(GRENADE_TOOL, {5, 5, 5}, {10, 0, 0}, 0.0, 1, 100.0);
  // now is an absolute time apart from the step length, so a test can skip seconds with a single
  // call.
  auto outcomes = engine.update(DT, world.test(), 100.0);
  ASSERT_EQ(outcomes.size(), 1U);
  // Expired fuses are handled before movement, otherwise the blast would be a sixth of a block
  // further on.
  EXPECT_EQ(std::get<Explosion>(outcomes[0]).x, 5.0);  // exploded where it was launched

  // A rocket's client fuse is discarded; after ten seconds of flight it goes off anyway.
  engine.spawn(RPG_TOOL, {100, 100, -20}, {0, 0, 0}, 1.0, 1, 0.0);
  // At 5.0 the client's 1.0 second fuse would long have run out. Speed zero in empty space leaves
  // the flight limit as the one thing that can end this rocket.
  EXPECT_TRUE(engine.update(DT, world.test(), 5.0).empty());
  outcomes = engine.update(DT, world.test(), 10.5);
  ASSERT_EQ(outcomes.size(), 1U);
  EXPECT_EQ(std::get<Explosion>(outcomes[0]).damage, 140.0);

  // A drill bores against a wall every tick, then expires with its destroyed blast.
  world.solid.insert({21, 20, 20});
  // At 40 blocks per second each tick would carry the drill 0.67 blocks, into cell 21. The test
  // does not remove the cell, so the drill meets it again on each tick.
  engine.spawn(DRILLGUN_TOOL, {20.8, 20.5, 20.5}, {40, 0, 0}, std::nullopt, 1, 0.0);
  for (int tick = 1; tick <= 3; ++tick) {
    outcomes = engine.update(DT, world.test(), tick * DT);
    ASSERT_EQ(outcomes.size(), 1U);
    // A contact reports the block but keeps the drill in the engine; digging is left to the
    // caller.
    EXPECT_EQ(std::get<DrillContact>(outcomes[0]).block, (ProjectileCell{21, 20, 20}));
  }
  // Exactly 3 seconds after launch the lifespan is over. There is a single outcome, so expiry
  // replaces that tick's contact.
  outcomes = engine.update(DT, world.test(), 3.0);
  ASSERT_EQ(outcomes.size(), 1U);
  EXPECT_EQ(std::get<Explosion>(outcomes[0]).damage, 95.0);
  EXPECT_TRUE(engine.projectiles.empty());
}

TEST(ProjectileEngine, StickyGrenadeRidesItsCarrierAndStaysWhenItDies) {
  SparseWorld world;
  ProjectileEngine engine;
  // The fuse of 0.0 must not set it off in flight; the time that counts is set when it sticks.
  engine.spawn(STICKY_GRENADE_TOOL, {10.0, 50.5, 30.0}, {60, 0, 0}, 0.0, 1, 0.0);
  std::vector<ProjectileBody> players{body(2, 11.5, 50.5, 29.5)};
  EXPECT_TRUE(engine.update(DT, world.test(), DT, players).empty());
  const Projectile& stuck = engine.projectiles.at(0);
  ASSERT_TRUE(stuck.stuck);
  EXPECT_EQ(stuck.attached_player_id, 2);
  // The timer starts at the tick of sticking, not at launch.
  EXPECT_EQ(stuck.explode_at, DT + ProjectileEngine::STICK_ARM_SECONDS);
  // Draining empties the queue, so the second drain below returns just what happened since.
  auto events = engine.drain_attachment_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(std::get<StickyAttachment>(events[0]).target_id, 2);

  players[0].x = 20.0;
  engine.update(DT, world.test(), 2 * DT, players);
  EXPECT_EQ(engine.projectiles[0].x, 20.0);
  // The grenade follows the body at a fixed height: 29.5 + 1.0 is 30.5, one block below the body's
  // own z.
  EXPECT_EQ(engine.projectiles[0].z, 30.5);
  players[0].alive = false;
  engine.update(DT, world.test(), 3 * DT, players);
  // When the carrier dies the grenade stays at his last place instead of vanishing, and it keeps
  // its timer for the explosion checked at the end.
  EXPECT_EQ(engine.projectiles[0].x, 20.0);
  EXPECT_FALSE(engine.projectiles[0].attached_player_id.has_value());
  events = engine.drain_attachment_events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<StickyDetachment>(events[0]));
  EXPECT_EQ(engine.update(DT, world.test(), 6.0, players).size(), 1U);
}

TEST(ProjectileEngine, LaunchedMineLeavingTheMapDeploysWithoutSupport) {
  SparseWorld world;
  ProjectileEngine engine;
  // The first tick covers 1.25 blocks, so the mine passes x 0 at once. It still becomes a
  // deployment, with no support cell because there was no block to rest on.
  engine.spawn(MINE_LAUNCHER_TOOL, {0.2, 5, 5}, {-75, 0, 0}, 3.0, 1, 0.0);
  const auto outcomes = engine.update(DT, world.test(), DT);
  ASSERT_EQ(outcomes.size(), 1U);
  EXPECT_FALSE(std::get<ProjectileDeployment>(outcomes[0]).support_cell.has_value());
}

TEST(ProjectileEngine, RemoveByThrowerKeepsTheOthersInOrder) {
  ProjectileEngine engine;
  EXPECT_TRUE(engine.remove_by_thrower(3).empty());
  // Thrower 3 is put between and after the others, so a removal that swaps elements into the gaps
  // would be noticed.
  for (int thrower : {1, 3, 2, 3}) engine.spawn(GRENADE_TOOL, {1, 1, 1}, {}, 2.0, thrower, 0.0);
  EXPECT_EQ(engine.remove_by_thrower(3).size(), 2U);
  ASSERT_EQ(engine.projectiles.size(), 2U);
  EXPECT_EQ(engine.projectiles[0].thrower_id, 1);
  EXPECT_EQ(engine.projectiles[1].thrower_id, 2);
  EXPECT_EQ(engine.spawn(C4_TOOL, {1, 1, 1}, {}, 2.0, 1, 0.0), nullptr);
}

}  // namespace
}  // namespace tf
