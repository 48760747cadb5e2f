// Molotov fire on a real server over the flat map (ground top at z 62): the
// fires a burst lights, their spread, drop and capacity, and the burns of the
// players near them. Spread draws come from a scripted source.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

#include "base/random_source.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "entities/entity_services.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/flat_world.h"
#include "projectiles/projectile_impacts.h"
#include "projectiles/projectile_specs.h"
#include "protocol/packets_entity.h"
#include "protocol/packets_player.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// Hands out the scripted draws, then 0.99 (a spread that never lights); counts every draw.
class ScriptedSpreadDraws final : public RandomSource {
 public:
  // Values are appended, so a second call queues behind draws not yet used.
  void script(std::initializer_list<double> values) { scripted_.insert(scripted_.end(), values); }
  double random() override {
    ++draws_;
    if (scripted_.empty()) return 0.99;
    const double value = scripted_.front();
    scripted_.pop_front();
    return value;
  }
  size_t draws() const { return draws_; }

 private:
  std::deque<double> scripted_;
  size_t draws_ = 0;
};

// The fire entities a peer was told about, in order.
std::vector<protocol::Entity> fires_created(const RecordedPeer& peer) {
  std::vector<protocol::Entity> out;
  for (const Bytes& bytes : peer.sent) {
    if (bytes.empty() || bytes[0] != protocol::CreateEntity::ID) continue;
    const auto packet = protocol::CreateEntity::from_body(std::span<const std::uint8_t>(bytes).subspan(1));
    // CreateEntity also serves other kinds of entity, so the type check keeps just the fires.
    if (packet.set_entity.type == BLOCKFIRE) out.push_back(packet.set_entity);
  }
  return out;
}

// The controller's random source is replaced before a test lights anything, so every spread draw
// is scripted and counted. Tests move the clock by hand and call update() themselves; no real time
// passes.
struct FireFixture : ::testing::Test {
  FireFixture() {
    world.start_mode();
    fire().set_rng(&draws);
  }

  FireController& fire() { return *world.server->fire_controller; }
  double now() const { return world.clock.wall(); }
  Player& at(int id, double x, double y, double z, int team) {
    Player& p = world.live(id, x, y, z, team);
    p.x = x;
    p.y = y;
    p.z = z;
    p.end_spawn_protection();
    return p;
  }
  // Cells come out in the controller's own order and are compared as a list, so the expected
  // lists, which run by x and then y, are sensitive to that order.
  std::vector<EntityCell> burning_cells() const {
    std::vector<EntityCell> out;
    for (const auto& [cell, id] : world.server->fire_controller->_burning_blocks) out.push_back(cell);
    return out;
  }
  // However long the interval, this makes one update after moving the clock. Several damage ticks
  // need several steps.
  void step(double seconds) {
    world.clock.advance(seconds);
    fire().update();
  }

  FlatWorld world;
  ScriptedSpreadDraws draws;
  LogCapture capture;
};

TEST_F(FireFixture, MolotovBlastsFirstThenLightsTheFiveNearestExposedVoxels) {
  world.server->config.build_damage = false;
  at(0, 80.5, 100.5, 59.75, TEAM1);
  Player& victim = at(1, 101.5, 100.5, 59.75, TEAM2);
  Projectile molotov(*find_projectile_spec(MOLOTOV_TOOL), MOLOTOV_TOOL, {100.5, 100.5, 62.0}, {0, 0, 0},
                     std::nullopt, 0, now());
  const Explosion burst = Explosion::from(molotov);
  // Damage and radius are read off the explosion before it is applied, which pins what the
  // molotov's spec hands over.
  EXPECT_DOUBLE_EQ(burst.damage, 50.0);
  EXPECT_DOUBLE_EQ(burst.blast_radius, 4.0);
  explode_projectile(*world.server, burst);

  EXPECT_LT(victim.health, 100);
  // The burst sits over the middle of voxel (100, 100, 62), so the five nearest are that voxel and
  // its four side neighbours.
  const std::vector<EntityCell> expected{
      {99, 100, 62}, {100, 99, 62}, {100, 100, 62}, {100, 101, 62}, {101, 100, 62}};
  EXPECT_EQ(burning_cells(), expected);
  // The blast's health update reaches the victim before any fire does.
  const RecordedPeer& peer = world.peer_of(1);
  // Both start at the list's size, meaning not found. If no SetHP was sent, first_hp stays at the
  // end and the comparison below fails rather than passing by accident.
  size_t first_hp = peer.sent.size(), first_fire = peer.sent.size();
  for (size_t i = 0; i < peer.sent.size(); ++i) {
    if (peer.sent[i].empty()) continue;
    if (peer.sent[i][0] == protocol::SetHP::ID) first_hp = std::min(first_hp, i);
    if (peer.sent[i][0] == protocol::CreateEntity::ID) first_fire = std::min(first_fire, i);
  }
  EXPECT_LT(first_hp, first_fire);
  const auto fires = fires_created(peer);
  ASSERT_EQ(fires.size(), 5U);
  for (const auto& entity : fires) {
    EXPECT_FLOAT_EQ(entity.fuse, 4.0F);
    EXPECT_EQ(entity.face, 4);
    EXPECT_EQ(entity.state, TEAM1);
    // With z pointing down, 61.99 is 0.01 above the ground top at 62.
    EXPECT_FLOAT_EQ(entity.pos_z, 61.99F);  // on the open top face
  }

  // The same burst point elsewhere lights the same pattern.
  fire().clear();
  // Moving the burst by 100 in x and 200 in y must move each lit cell by the same amount, for
  // example (99, 100) to (199, 300).
  explode_projectile(*world.server,
                     Explosion::from(Projectile(*find_projectile_spec(MOLOTOV_TOOL), MOLOTOV_TOOL,
                                                {200.5, 300.5, 62.0}, {0, 0, 0}, std::nullopt, 0, now())));
  const std::vector<EntityCell> shifted{
      {199, 300, 62}, {200, 299, 62}, {200, 300, 62}, {200, 301, 62}, {201, 300, 62}};
  EXPECT_EQ(burning_cells(), shifted);

  // Open air: nothing lit and no cluster left behind.
  fire().clear();
  // The cluster count is taken before the attempt, so a cluster opened for an impact that lights
  // nothing would show up.
  const auto clusters = fire()._clusters.size();
  EXPECT_TRUE(fire().ignite_impact(300.5, 300.5, 20.0, world.server->players.at(0).get()).empty());
  EXPECT_EQ(fire()._clusters.size(), clusters);
  // A departed thrower lights nothing.
  EXPECT_TRUE(fire().ignite_impact(100.5, 100.5, 62.0, nullptr).empty());
}

// Reach is measured from the voxel's centre, (100.5, 100.5, 62.5) for the first fire. The victim
// at exactly 3.0 catches fire and the one at 3.1 does not. The player on top of the second fire is
// 62.5 - 59.75 = 2.75 away and burns too.
TEST_F(FireFixture, NearbyPlayerCatchesFireAndBurnsTwoThreeTwoThreeUntilHeWades) {
  Player& thrower = at(0, 80.5, 100.5, 59.75, TEAM1);
  Player& victim = at(1, 103.5, 100.5, 62.5, TEAM2);  // 3.0 from the centre, same height
  Player& outside = at(2, 100.5, 103.6, 62.5, TEAM2);
  Player& on_top = at(3, 110.5, 100.5, 59.75, TEAM2);  // eye 2.75 above the centre
  ASSERT_TRUE(fire().ignite_block({100, 100, 62}, &thrower));
  ASSERT_TRUE(fire().ignite_block({110, 100, 62}, &thrower));
  fire().update();
  EXPECT_TRUE(victim.on_fire);
  EXPECT_TRUE(on_top.on_fire);
  EXPECT_FALSE(outside.on_fire);
  ASSERT_TRUE(fire().burning_players.contains(1));
  EXPECT_DOUBLE_EQ(fire().burning_players.at(1).expires_at, now() + 10.0);

  // Damage is whole health points per 0.3 second step. The alternation averages 2.5 a step, 10
  // points over the four.
  std::vector<int> taken;
  for (int i = 0; i < 4; ++i) {
    const int before = victim.health;
    step(0.3);
    taken.push_back(before - victim.health);
  }
  EXPECT_EQ(taken, (std::vector<int>{2, 3, 2, 3}));

  // Wading ends the burn at the next update and removes the player from burning_players, even with
  // the fire still beside him.
  victim.wade = true;
  step(0.01);
  EXPECT_FALSE(victim.on_fire);
  EXPECT_FALSE(fire().burning_players.contains(1));
}

// The first burn would end at start + 10. The second ignition, at start + 4, moves the end to
// start + 14 and replaces the player credited with a kill.
TEST_F(FireFixture, LatestIgnitionExtendsTheBurnAndTakesTheCredit) {
  Player& first = at(0, 300.5, 100.5, 59.75, TEAM1);
  Player& second = at(1, 300.5, 110.5, 59.75, TEAM1);
  Player& victim = at(2, 100.5, 100.5, 59.75, TEAM2);
  const double start = now();
  fire().ignite_player(victim, first.id, start);
  world.clock.advance(4.0);
  fire().ignite_player(victim, second.id, now());
  EXPECT_DOUBLE_EQ(fire().burning_players.at(2).expires_at, start + 14.0);
  // Past the first burn's ten seconds it still burns.
  victim.health = 1000;
  // 13.7 lies beyond the first burn's end but before the extended one. Health was raised so that
  // damage due over the jump cannot kill him yet.
  world.clock.set_wall(start + 13.7);
  fire().update();
  EXPECT_TRUE(victim.on_fire);
  // With 2 health left, the next burn tick is fatal, and the kill goes to whoever lit him last.
  victim.health = 2;
  world.clock.set_wall(start + 13.9);
  fire().update();
  EXPECT_FALSE(victim.alive);
  EXPECT_EQ(second.kills, 1);
  EXPECT_EQ(first.kills, 0);

  // A burn that ran its time ends at the next update.
  Player& other = at(3, 120.5, 100.5, 59.75, TEAM2);
  fire().ignite_player(other, first.id, now());
  // This lands on the expiry time itself, so a burn is over once the clock reaches its end, not
  // only after passing it.
  world.clock.advance(10.0);
  fire().update();
  EXPECT_FALSE(other.on_fire);
}

// All three players stand 1.0 from the fire's centre, so distance plays no part and only team and
// ownership decide who burns.
TEST_F(FireFixture, FriendlyFireOffSparesTeammatesButNeverTheThrower) {
  world.server->config.friendly_fire = false;
  Player& thrower = at(0, 101.5, 100.5, 62.5, TEAM1);
  Player& mate = at(1, 99.5, 100.5, 62.5, TEAM1);
  Player& enemy = at(2, 100.5, 101.5, 62.5, TEAM2);
  ASSERT_TRUE(fire().ignite_block({100, 100, 62}, &thrower));
  fire().update();
  EXPECT_TRUE(thrower.on_fire);
  EXPECT_FALSE(mate.on_fire);
  EXPECT_TRUE(enemy.on_fire);
  // The setting is read at update time: the fire already burning reaches the teammate on the next
  // step without being lit again.
  world.server->config.friendly_fire = true;
  step(0.3);
  EXPECT_TRUE(mate.on_fire);
}

TEST_F(FireFixture, FireWhoseVoxelGoesRelightsTheVoxelBelowForItsTimeLeftAndNeverSpreads) {
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  // The fire lasts 4.0 seconds. Its voxel is taken away after 1.5, so the fire that replaces it
  // one voxel lower has 2.5 left instead of a fresh 4.0.
  const auto lit =
      fire().ignite_block({100, 100, 62}, &thrower, now(), std::nullopt, true, std::nullopt, false);
  ASSERT_TRUE(lit);
  world.clock.advance(1.5);
  world.set(100, 100, 62, false);
  fire().update();
  EXPECT_FALSE(fire().block_fires.contains(*lit));
  ASSERT_EQ(fire().block_fires.size(), 1U);
  const auto& dropped = fire().block_fires.begin()->second;
  EXPECT_EQ(dropped.block, (EntityCell{100, 100, 63}));
  EXPECT_NEAR(dropped.expires_at - now(), 2.5, 1e-6);
  EXPECT_FALSE(dropped.spread_pending);
  step(1.0);
  // Each spread attempt draws at least once, so zero draws means neither fire tried to spread.
  EXPECT_EQ(draws.draws(), 0U);

  // With air below, the fire simply goes out.
  fire().clear();
  ASSERT_TRUE(fire().ignite_block({120, 100, 62}, &thrower));
  // Both voxels have to go: with z 63 still solid, the fire would drop onto it as above. When the
  // last fire ends, its cluster is removed too.
  world.set(120, 100, 62, false);
  world.set(120, 100, 63, false);
  step(0.1);
  EXPECT_TRUE(fire().block_fires.empty());
  EXPECT_TRUE(fire()._clusters.empty());
}

// The burst shares a budget of five attempts among its fires, and failed attempts use it up as
// well. A successful attempt takes two draws, one for the chance and one for the candidate, so the
// first step makes 2 + 4 = 6 draws and leaves 5 + 1 = 6 fires.
TEST_F(FireFixture, FiveSpreadAttemptsOfABurstAreAllItEverMakes) {
  world.server->config.build_damage = false;
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  ASSERT_EQ(fire().ignite_impact(100.5, 100.5, 62.0, &thrower).size(), 5U);
  // The first fire's attempt lights its first candidate; the other four fail.
  draws.script({0.1, 0.0, 0.9, 0.9, 0.9, 0.9});
  step(0.5);
  EXPECT_EQ(draws.draws(), 6U);
  EXPECT_EQ(fire().block_fires.size(), 6U);
  const int cluster = fire().block_fires.begin()->second.cluster_id;
  EXPECT_EQ(fire()._clusters.at(cluster).spreads_left, 0);
  // The fire lit by spreading still owes its attempt, but the burst has none left.
  step(0.5);
  step(0.5);
  // The script is used up, but any further attempt would still draw 0.99 and raise the count, so 6
  // proves that none was made.
  EXPECT_EQ(draws.draws(), 6U);
  EXPECT_EQ(fire().block_fires.size(), 6U);
}

TEST_F(FireFixture, AtCapacityAnImpactEvictsTheSoonestToExpireAndSpreadLightsNothing) {
  world.server->config.build_damage = false;
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  std::vector<int> ids;
  // The fires stand on a 12 by 8 grid, 4 voxels apart, so no two share a cell. Lifetimes rise by
  // 0.01 from 1.0 to 1.95 seconds, which makes the order of expiry the order of ids, and none has
  // expired after the 0.5 second step below.
  for (int i = 0; i < FireController::MAX_ACTIVE_BLOCK_FIRES; ++i) {
    const auto id = fire().ignite_block({10 + (i % 12) * 4, 10 + (i / 12) * 4, 62}, &thrower, now(),
                                        std::nullopt, true, 1.0 + 0.01 * i, true);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // A spread at capacity is refused even when the draw says yes.
  draws.script({0.0, 0.0});
  world.clock.advance(0.5);
  fire().update();
  EXPECT_EQ(fire().block_fires.size(), 96U);
  // Shows that a spread was attempted; without it, the unchanged count of 96 could just mean that
  // no attempt fell due.
  EXPECT_GT(draws.draws(), 0U);

  // Cleared so that the DestroyEntity count covers the evictions alone.
  world.peer_of(0).sent.clear();
  const auto lit = fire().ignite_impact(200.5, 200.5, 62.0, &thrower);
  EXPECT_EQ(lit.size(), 5U);
  EXPECT_EQ(fire().block_fires.size(), 96U);
  // Five new fires push out the five with the shortest lifetimes, 1.0 to 1.04 seconds. The next in
  // line, at 1.05, stays.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fire().block_fires.contains(ids[static_cast<size_t>(i)])) << i;
  EXPECT_TRUE(fire().block_fires.contains(ids[5]));
  EXPECT_EQ(world.peer_of(0).count_id(protocol::DestroyEntity::ID), 5);
}

TEST_F(FireFixture, FireEatsItsVoxelWithTheFireDamageType) {
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  const auto id = fire().ignite_block({100, 100, 62}, &thrower);
  ASSERT_TRUE(id);
  // Stops as soon as the voxel is gone; the limit of 30 steps, 12 seconds, keeps a failure from
  // looping forever.
  for (int i = 0; i < 30 && world.server->world_manager->get_solid(100, 100, 62); ++i) step(0.4);
  EXPECT_FALSE(world.server->world_manager->get_solid(100, 100, 62));
  // Without its thrower a fire stops eating its voxel.
  fire().clear();
  ASSERT_TRUE(fire().ignite_block({110, 100, 62}, &thrower));
  fire().block_fires.begin().value().owner_id = 42;  // a thrower no longer on the server
  // Nine steps make 3.6 seconds, less than the fire's 4.0, so the fire has not simply burned out
  // when the voxel is found standing.
  for (int i = 0; i < 9; ++i) step(0.4);
  EXPECT_TRUE(world.server->world_manager->get_solid(110, 100, 62));
}

// A mode whose damage hook fails once, as a broken hook would.
struct BurnHookFailsOnce : BaseMode {
  // The mode replaces the server's running one by plain assignment, so it marks itself started.
  explicit BurnHookFailsOnce(TumbleforgeServer& server) : BaseMode(server, "failing") { started = true; }
  std::optional<double> modify_incoming_damage(Player&, double, Player*, int) override {
    // Counting before the throw limits the failure to the first burn that asks.
    if (failures++ == 0) throw std::runtime_error("hook broke");
    return std::nullopt;
  }
  int failures = 0;
};

// Both players are set alight directly, with no block fire near, so the damage comes from their
// burns alone. The first one's burn hits the throwing hook, while the second must still lose its 2
// points in the same update.
TEST_F(FireFixture, OneFailingBurnIsLoggedAndTheOthersStillBurn) {
  Player& thrower = at(0, 300.5, 300.5, 59.75, TEAM1);
  Player& first = at(1, 100.5, 100.5, 59.75, TEAM2);
  Player& second = at(2, 120.5, 100.5, 59.75, TEAM2);
  fire().ignite_player(first, thrower.id);
  fire().ignite_player(second, thrower.id);
  world.server->mode = std::make_unique<BurnHookFailsOnce>(*world.server);
  step(0.3);
  EXPECT_TRUE(capture.contains("Fire update failed"));
  EXPECT_EQ(second.health, 98);
  // The failure must not cancel the first player's burn: with the hook working again, this step
  // hurts him.
  step(0.3);
  EXPECT_LT(first.health, 100);
}

}  // namespace
}  // namespace tf::test
