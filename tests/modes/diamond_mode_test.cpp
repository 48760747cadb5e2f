// Diamond mine: discovery by digging with its scripted draws and guarantee,
// pickups in reach and sight, drop-offs that cash in and rotate, loose
// cash-ins, lifetimes, the map vote and the pay after a stall.

#include <gtest/gtest.h>

#include <cmath>

#include "admin/admin_services.h"
#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/modes.h"
#include "modes/carried_test_support.h"
#include "modes/diamond_mode.h"
#include "projectiles/pickups.h"
#include "support/objective_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using objective_sites::GROUND_Z;
using objective_sites::STAND_Z;

// Three neutral drop-offs along y = 256, each 9 blocks wide.
constexpr std::array<int, 3> DROPOFF_X = {200, 250, 300};

// A Diamond Mine match with one player per team, both placed away from the drop-offs so that
// nothing is picked up or cashed in before a test asks for it.
struct DiaMatch {
  // With authored set to false the map gets no drop-off zones, which sends the mode down its
  // fallback path.
  explicit DiaMatch(std::function<void(ServerConfig&)> configure = {}, bool authored = true)
      : harness(options(std::move(configure), authored)),
        dia(harness.mode_as<DiamondMineMode>()),
        ann(harness.add_player("Ann", TEAM1)),
        bob(harness.add_player("Bob", TEAM2)) {
    // Both positions are about a hundred blocks from the drop-off line at y = 256 and far from
    // each other, so one player's diamond is out of the other's reach.
    stand(ann, 150.5, 150.5);
    stand(bob, 350.5, 350.5);
  }

  // Static because it runs in the initialiser list, before the harness it configures exists.
  static ModeHarness::Options options(std::function<void(ServerConfig&)> configure, bool authored) {
    ModeHarness::Options out = objective_options("dia", ObjectiveMap::authored_bases, std::move(configure));
    // Keeps the fixture's own preparation so that the replacement can run it first and add the
    // drop-offs afterwards.
    auto bases = out.prepare_world;
    out.prepare_world = [bases, authored](TumbleforgeServer& server) {
      bases(server);
      if (!authored) return;
      WorldManager& world = *server.world_manager;
      for (int x : DROPOFF_X) {
        // The order of insertion decides the drop-off indices used in the tests: 0 at x 200, 1 at
        // x 250, 2 at x 300. Each zone reaches 4 blocks to both sides, so the first spans x 196 to
        // 204.
        world.map_metadata.diamond_base_zones.push_back(
            authored_base_zone(world, TEAM_NEUTRAL, x, 256, GROUND_Z - 4, GROUND_Z + 4, 4));
      }
    };
    return out;
  }

  // Moves the player at once without ticking; pickups and cash-ins at the new place follow in the
  // next tick.
  void stand(Player& player, double x, double y) { player.set_position(x, y, STAND_Z); }
  // A diamond just uncovered at the player's feet, which he takes at the next tick.
  int give_diamond(Player& player) {
    // Bypasses digging and its random draws, so a test can hand out a diamond without scripting
    // the generator. The null argument leaves the diamond without a finder.
    const GroundDiamond& diamond = dia._spawn_diamond({player.x, player.y, static_cast<double>(GROUND_Z)},
                                                      harness.clock.wall(), nullptr);
    // The serial is copied before the tick, because the pickup removes the ground diamond and the
    // reference would then be invalid. The serial follows the diamond from ground to carrier and
    // back.
    const int serial = diamond.serial;
    harness.tick();
    EXPECT_EQ(dia.carriers.count(player.id), 1u);
    return serial;
  }
  int team_score(int team) const { return harness.server->teams.at(team)->score; }

  ModeHarness harness;
  DiamondMineMode& dia;
  Player& ann;
  Player& bob;
};

// Lays the cells out in rows of ten from (x, 100), one layer below the surface: index 3 is (123,
// 100) and index 23 is (123, 102). The list goes straight to the mode; the world's blocks are not
// touched.
std::vector<voxel::Cell> mined_batch(int count, int x = 120) {
  std::vector<voxel::Cell> cells;
  for (int i = 0; i < count; ++i) cells.push_back({x + i % 10, 100 + i / 10, GROUND_Z + 1});
  return cells;
}

TEST(DiamondModeTest, StartsWithTheFirstAuthoredDropOffAndDefaults) {
  DiaMatch match;
  DiamondMineMode& dia = match.dia;
  EXPECT_EQ(dia.score_limit, 15);
  EXPECT_EQ(dia.max_active_diamonds, 2);
  EXPECT_EQ(dia.max_active_bases, 1);
  EXPECT_EQ(dia.diamond_lifetime, 60.0);
  EXPECT_EQ(dia.time_limit, 900.0);
  // With the limit of 15 the map vote is due at 12 points.
  EXPECT_EQ(dia.map_vote_trigger_score(), 12);
  ASSERT_EQ(dia.dropoffs.size(), 3u);
  // One drop-off is open at a time, and it is the first in the list at the start, though three
  // exist.
  EXPECT_EQ(dia.active_dropoffs, std::vector<size_t>{0});
  EXPECT_EQ(dia.dropoffs[0].zone.bounds, (Bounds{196, 204, 252, 260, GROUND_Z - 4, GROUND_Z + 4}));

  // A joiner sees the open drop-off in white with the diamond icon, and the start cue.
  Player& eve = match.harness.add_player("Eve", TEAM1);
  // Clears what the join itself sent, so the zone and the cue below are the work of the explicit
  // reveal_to call.
  match.harness.clear_packets();
  dia.reveal_to(match.harness.connection_of(eve));
  const auto zones = match.harness.packets(eve, protocol::MinimapZone::ID);
  ASSERT_EQ(zones.size(), 1u);
  const auto zone = zones[0].as<protocol::MinimapZone>();
  EXPECT_EQ(zone.icon_id, ZONE_ICON_DIAMONDMINE);
  EXPECT_EQ(zone.color, (protocol::Color{255, 255, 255}));
  EXPECT_TRUE(was_announced(match.harness, eve, "DIAMOND_START"));
}

TEST(DiamondModeTest, WithoutAuthoredDropOffsThreeCorridorOnesAreBuilt) {
  LogCapture log;
  // An empty configure function and no authored zones leave the mode to build its own drop-offs.
  DiaMatch match({}, false);
  ASSERT_EQ(match.dia.dropoffs.size(), 3u);
  for (const DiamondDropoff& dropoff : match.dia.dropoffs) {
    EXPECT_EQ(dropoff.team, TEAM_NEUTRAL);
    EXPECT_EQ(dropoff.zone.bounds.x1 - dropoff.zone.bounds.x0, 24);
  }
  // The generated drop-offs run along x, so the first must lie to the west of the last.
  EXPECT_LT(match.dia.dropoffs[0].zone.center[0], match.dia.dropoffs[2].zone.center[0]);
  EXPECT_TRUE(log.contains("has no Diamond Mine sidecar; using dry corridor drop-offs"));
}

TEST(DiamondModeTest, TheBatchChanceFallsWithDiamondsInPlayAndFollowsTheScriptedDraw) {
  DiaMatch match;
  DiamondMineMode& dia = match.dia;
  ScriptedRandom& random = match.harness.random;
  // A carried diamond counts as being in play, which lowers the chance per block from 0.01 to
  // 0.006.
  match.give_diamond(match.ann);
  ASSERT_EQ(dia._active_diamond_count(), 1);
  EXPECT_DOUBLE_EQ(dia._discovery_chance(0), 0.01);
  EXPECT_DOUBLE_EQ(dia._discovery_chance(1), 0.006);
  // The chance that at least one of ten blocks holds a diamond: 1 - 0.994^10, about 0.058. The
  // whole batch is settled with one draw against it.
  const double q = 1.0 - std::pow(0.994, 10);

  // Just above the batch chance. The tiny offset puts the draw next to the limit, so a wrong
  // formula would change the result.
  random.script({q + 1e-9});
  dia.on_blocks_destroyed(&match.bob, mined_batch(10), true);
  EXPECT_TRUE(dia.ground_diamonds.empty()) << "a draw above the batch chance finds nothing";

  // The first value is just below the chance and succeeds; the second picks the cell: 0.35 x 10 =
  // 3.5, rounded down to index 3.
  random.script({q - 1e-9, 0.35});
  dia.on_blocks_destroyed(&match.bob, mined_batch(10), true);
  ASSERT_EQ(dia.ground_diamonds.size(), 1u);
  const GroundDiamond& found = dia.ground_diamonds.begin()->second;
  // The diamond appears in the middle of the cell, hence 0.5 added to each coordinate of (123,
  // 100, GROUND_Z + 1).
  EXPECT_EQ(found.position, (std::array<double, 3>{123.5, 100.5, GROUND_Z + 1.5})) << "the fourth cell";
  // Nobody has carried it yet, so there is no team to credit if it is cashed in loose.
  EXPECT_FALSE(found.last_team.has_value());

  // Two in play: the cap is reached and nothing is drawn.
  const size_t draws = random.draws();
  dia.on_blocks_destroyed(&match.bob, mined_batch(10), true);
  EXPECT_EQ(random.draws(), draws);
  EXPECT_EQ(dia.ground_diamonds.size(), 1u);
}

TEST(DiamondModeTest, ThreeHundredMinedCellsAlwaysYieldADiamondAndOtherRemovalsNeverCount) {
  DiaMatch match;
  DiamondMineMode& dia = match.dia;
  ModeHarness& harness = match.harness;
  ScriptedRandom& random = harness.random;

  const size_t drawn_before = random.draws();
  // 400 cells are more than the guarantee needs, so if these removals counted, a diamond would
  // have to appear.
  dia.on_blocks_destroyed(&match.ann, mined_batch(400), false);
  EXPECT_EQ(dia._mined_since_discovery, 0);
  EXPECT_TRUE(dia.ground_diamonds.empty());
  EXPECT_EQ(random.draws(), drawn_before);

  // With no diamond in play, 150 blocks have a batch chance of about 0.78, so 0.999 is a miss and
  // the cells go to the guarantee's counter.
  random.script({0.999});
  dia.on_blocks_destroyed(&match.ann, mined_batch(150), true);
  EXPECT_TRUE(dia.ground_diamonds.empty());
  EXPECT_EQ(dia._mined_since_discovery, 150);

  harness.clear_packets();
  // The one scripted value goes to the choice of cell, where 0.0 takes the first of the batch.
  random.script({0.0});
  const size_t draws = random.draws();
  // 150 + 150 reaches 300, so the discovery is forced and the chance draw is skipped.
  dia.on_blocks_destroyed(&match.ann, mined_batch(150), true);
  EXPECT_EQ(random.draws(), draws + 1) << "a forced discovery draws only the cell";
  ASSERT_EQ(dia.ground_diamonds.size(), 1u);
  // A discovery resets the counter, so the next guarantee needs another 300 cells.
  EXPECT_EQ(dia._mined_since_discovery, 0);
  EXPECT_TRUE(was_announced(harness, match.bob, "DIAMOND_UNCOVERED", {"Ann"}));
  EXPECT_TRUE(sound_sent(harness, match.bob, DIAMOND_APPEAR_SOUND_ID));
  EXPECT_EQ(reason_rows(harness, match.bob, match.ann, DIA_UNCOVER_SCORE_REASON), std::vector<int>{10});

  // Within the 15 s pause nothing is drawn, but the cells still count.
  dia.on_blocks_destroyed(&match.ann, mined_batch(20), true);
  EXPECT_EQ(random.draws(), draws + 1);
  EXPECT_EQ(dia._mined_since_discovery, 20);
}

TEST(DiamondModeTest, CashInsPayAndRotateTheDropOffs) {
  DiaMatch match;
  DiamondMineMode& dia = match.dia;
  ModeHarness& harness = match.harness;
  Player& ann = match.ann;

  match.give_diamond(ann);
  harness.clear_packets();
  // (200.5, 256.5) lies inside the first drop-off; the tick that follows does the cash-in.
  match.stand(ann, DROPOFF_X[0] + 0.5, 256.5);
  harness.tick();
  EXPECT_TRUE(dia.carriers.empty());
  EXPECT_EQ(match.team_score(TEAM1), 1);
  // The carrier gets 100 personal points, separate from the one point for the team.
  EXPECT_EQ(ann.score, 100);
  EXPECT_EQ(reason_rows(harness, match.bob, ann, DIA_CAPTURE_SCORE_REASON), std::vector<int>{100});
  const auto rows = score_rows(harness, match.bob);
  // The team's point is sent as a row of its own, with the new team score as its value.
  EXPECT_NE(std::find(rows.begin(), rows.end(), ScoreRow{SCORE_TEAM, DIA_CAPTURE_SCORE_REASON, TEAM1, 1}),
            rows.end());
  EXPECT_TRUE(was_announced(harness, ann, "DIAMOND_CASHED_IN_YOURSELF"));
  EXPECT_TRUE(was_announced(harness, match.bob, "DIAMOND_CASHED_IN_OPPOSITION", {"Ann"}));
  EXPECT_TRUE(was_announced(harness, match.bob, "DIAMOND_BASE"));
  // Exactly one drop, one cleared zone and one newly opened drop-off belong to a cash-in; more
  // would mean that it ran twice.
  EXPECT_EQ(harness.packets(match.bob, protocol::DropPickup::ID).size(), 1u);
  EXPECT_EQ(harness.packets(match.bob, protocol::MinimapZoneClear::ID).size(), 1u);
  EXPECT_EQ(dia.active_dropoffs, std::vector<size_t>{1});
  EXPECT_FALSE(dia.dropoffs[0].active);

  // The exhausted first drop-off no longer takes diamonds; the second does, and the first reopens.
  match.stand(ann, 150.5, 150.5);
  match.give_diamond(ann);
  // Back at the drop-off that has just closed. The diamond must stay with the carrier, since only
  // an open drop-off takes it.
  match.stand(ann, DROPOFF_X[0] + 0.5, 256.5);
  harness.tick();
  EXPECT_EQ(dia.carriers.size(), 1u);
  match.stand(ann, DROPOFF_X[1] + 0.5, 256.5);
  harness.tick();
  EXPECT_EQ(match.team_score(TEAM1), 2);
  EXPECT_EQ(dia.active_dropoffs, std::vector<size_t>{0});
}

TEST(DiamondModeTest, ACarrierKilledInsideAnOpenDropOffEarnsHisTeamAPointAndHimselfNothing) {
  DiaMatch match;
  DiamondMineMode& dia = match.dia;
  ModeHarness& harness = match.harness;
  Player& ann = match.ann;
  match.give_diamond(ann);
  const int before = ann.score;
  match.stand(ann, DROPOFF_X[0] + 0.5, 256.5);
  // die runs with no tick after it, so the cash-in of the dropped diamond is still pending when
  // the packets are cleared. The expectations below therefore see that step without the kill's own
  // packets.
  ann.die(&match.bob, WEAPON_KILL);
  harness.clear_packets();
  harness.tick();
  EXPECT_TRUE(dia.carriers.empty());
  EXPECT_TRUE(dia.ground_diamonds.empty());
  EXPECT_EQ(match.team_score(TEAM1), 1);
  // Written as an upper bound because the death itself may lower the score; what must not appear
  // is a gain.
  EXPECT_LE(ann.score, before) << "no personal points for a loose cash-in";
  EXPECT_TRUE(reason_rows(harness, match.bob, ann, DIA_CAPTURE_SCORE_REASON).empty());
  EXPECT_TRUE(was_announced(harness, ann, "DIAMOND_CASHED_IN_LOOSE_YOURTEAM"));
  EXPECT_TRUE(was_announced(harness, match.bob, "DIAMOND_CASHED_IN_LOOSE_OPPOSITION"));
  // A loose cash-in rotates the drop-offs just like one made by a carrier.
  EXPECT_EQ(dia.active_dropoffs, std::vector<size_t>{1});
}

TEST(DiamondModeTest, WithLooseCashInOffADroppedDiamondStaysInTheDropOff) {
  DiaMatch match([](ServerConfig& config) {
    // Switches off the rule that lets a diamond score without a carrier; the rest of the setup
    // matches the test above.
    set_mode_overlay(config, "dia", "loose_cash_in", ConfigValue::make_boolean(false));
  });
  Player& ann = match.ann;
  match.give_diamond(ann);
  match.stand(ann, DROPOFF_X[0] + 0.5, 256.5);
  ann.die(&match.bob, WEAPON_KILL);
  // One second gives many ticks for a wrong cash-in to happen, yet stays far below the diamond's
  // lifetime of 60 s.
  match.harness.run_for(1.0);
  EXPECT_EQ(match.dia.ground_diamonds.size(), 1u);
  EXPECT_EQ(match.team_score(TEAM1), 0);
}

TEST(DiamondModeTest, TheTwelfthDiamondAsksForTheMapVoteAndTheFifteenthEndsTheRound) {
  DiaMatch match;
  ModeHarness& harness = match.harness;
  VoteManager& votes = *harness.server->vote_manager;
  Team& blue = *harness.server->teams.at(TEAM1);
  // The player steps away first, because give_diamond ticks and would cash in at once inside an
  // open drop-off. The target is looked up on each call, as it changes with the rotation.
  auto cash_in = [&] {
    match.stand(match.ann, 150.5, 150.5);
    match.give_diamond(match.ann);
    match.stand(match.ann, match.dia.dropoffs[match.dia.active_dropoffs.front()].zone.center[0],
                match.dia.dropoffs[match.dia.active_dropoffs.front()].zone.center[1]);
    harness.tick();
  };
  // The score is set directly to save ten cash-ins. The next two make it 11, which asks for
  // nothing, and 12, which meets the trigger.
  blue.score = 10;
  cash_in();
  EXPECT_TRUE(votes.map_history.empty()) << "11 is below the trigger";
  cash_in();
  EXPECT_EQ(blue.score, 12);
  // The history fills when a map vote is prepared, so it serves as the sign that one was
  // requested.
  EXPECT_FALSE(votes.map_history.empty()) << "the vote was asked for";
  EXPECT_FALSE(match.dia.ended);
  blue.score = 14;
  // A copy, since the comparison after the final cash-in needs the state from before it.
  const auto open_before = match.dia.active_dropoffs;
  cash_in();
  EXPECT_TRUE(match.dia.ended);
  EXPECT_EQ(match.dia.active_dropoffs, open_before) << "the drop-off that ended the round is not rotated";
}

TEST(DiamondModeTest, PickupsTakeTheLowestIdAndWaitOutADropsDelay) {
  DiaMatch match;
  DiamondMineMode& dia = match.dia;
  ModeHarness& harness = match.harness;
  Player& bob = match.bob;
  const double now = harness.clock.wall();
  // The lower id was dropped just now; the other lies ready beside it.
  const int first = dia._spawn_diamond({bob.x + 1.0, bob.y, double(GROUND_Z)}, now, nullptr, 2.5).entity_id;
  const GroundDiamond& second = dia._spawn_diamond({bob.x - 1.0, bob.y, double(GROUND_Z)}, now, nullptr);
  const int second_id = second.entity_id;
  // The whole test rests on this order, so it stops here if the ids come out differently.
  ASSERT_LT(first, second_id);
  const int first_serial = dia.ground_diamonds.at(first).serial;
  // After 2.0 s the delay is still running. The ready diamond is in reach but is not taken,
  // because the one with the lower id is considered first.
  harness.run_for(2.0);
  EXPECT_TRUE(dia.carriers.empty()) << "neither is taken while the lower one waits";
  // 2.6 s in total is past the delay, and the lower id is picked up.
  harness.run_for(0.6);
  ASSERT_EQ(dia.carriers.count(bob.id), 1u);
  EXPECT_EQ(dia.carriers.at(bob.id), first_serial);
  EXPECT_EQ(bob.pickup_id, DIAMOND_PICKUP_ID);
  // The pickup state carries the serial, so the player record alone tells which diamond is held.
  EXPECT_EQ(bob.pickup_state, first_serial);
  // A player carries one diamond at a time, so the second stays on the ground.
  EXPECT_TRUE(dia.ground_diamonds.contains(second_id));
}

TEST(DiamondModeTest, ADropGivesAFullLifetimeAndExpiryDestroysTheDiamond) {
  DiaMatch match;
  DiamondMineMode& dia = match.dia;
  ModeHarness& harness = match.harness;
  Player& ann = match.ann;
  const int serial = match.give_diamond(ann);
  // Half the lifetime passes while the diamond is carried. A drop that kept the old expiry would
  // leave about 30 s instead of the full 60.
  harness.run_for(30.0);
  harness.clear_packets();
  EXPECT_EQ(dia.handle_drop_pickup(ann, ann.position(), {0.0, 0.0, 0.0}), true);
  ASSERT_EQ(dia.ground_diamonds.size(), 1u);
  // A copy, because the test still needs the id and the times after the diamond has expired and
  // left the map.
  const GroundDiamond dropped = dia.ground_diamonds.begin()->second;
  const double now = harness.clock.wall();
  EXPECT_EQ(dropped.serial, serial);
  EXPECT_EQ(dropped.last_team, TEAM1);
  EXPECT_EQ(dropped.expires_at, now + 60.0);
  EXPECT_EQ(dropped.pickup_after, now + 2.5);
  EXPECT_EQ(dropped.position[2], double(GROUND_Z));
  EXPECT_TRUE(sound_sent(harness, match.bob, DIAMOND_DROP_SOUND_ID));
  harness.run_for(2.0);
  EXPECT_TRUE(dia.carriers.empty()) << "not even the dropper, who stands on it, takes it back yet";
  // Moved away before the 2.5 s delay ends; staying would mean picking the diamond up again and
  // losing the expiry under test.
  match.stand(ann, 180.5, 180.5);
  harness.run_for(18.0);

  // A joiner's diamond shows the lifetime left.
  Player& eve = harness.add_player("Eve", TEAM2);
  // Far from the diamond, so the new player does not pick it up during the following ticks.
  eve.set_position(350.5, 350.5, STAND_Z);
  dia.reveal_to(harness.connection_of(eve));
  const auto created = created_entities(harness, eve);
  const auto shown = std::find_if(created.begin(), created.end(), [&](const protocol::Entity& entity) {
    return entity.entity_id == dropped.entity_id;
  });
  ASSERT_NE(shown, created.end());
  EXPECT_EQ(shown->type, DIAMOND_PICKUP);
  // 2 s and 18 s have passed since the drop, so the entity must be sent with about 40 s left and
  // not with the full 60.
  EXPECT_NEAR(shown->fuse, dropped.expires_at - harness.clock.wall(), 0.05);
  EXPECT_NEAR(shown->fuse, 40.0, 0.1);

  harness.clear_packets();
  // 41 s covers the 40 s still left, so the expiry falls within this run.
  harness.run_for(41.0);
  EXPECT_TRUE(dia.ground_diamonds.empty());
  EXPECT_EQ(destroyed_entities(harness, match.bob), std::vector<int>{dropped.entity_id});
  EXPECT_TRUE(sound_sent(harness, match.bob, DIAMOND_DISAPPEAR_SOUND_ID));
  EXPECT_EQ(harness.server->entity_registry->get(dropped.entity_id), nullptr);
}

TEST(DiamondModeTest, AStallPaysEveryMissedCarryAndEscortPeriodAtOnce) {
  DiaMatch match;
  ModeHarness& harness = match.harness;
  Player& ann = match.ann;
  Player& cid = harness.add_player("Cid", TEAM1);
  match.give_diamond(ann);
  // Five blocks from the carrier and on the same team, which is close enough to count as an
  // escort.
  cid.set_position(ann.x + 5.0, ann.y, ann.z);
  harness.clear_packets();
  const int carrier_before = ann.score;
  const int escort_before = cid.score;
  // The clock jumps 12 s without a tick, so the single tick that follows has to catch up on the
  // missed periods.
  harness.stall(12.0);
  harness.tick();
  // Due at 5 and 10: two periods in one payment each.
  EXPECT_EQ(reason_rows(harness, match.bob, ann, DIA_CARRY_SCORE_REASON),
            std::vector<int>{carrier_before + 100});
  EXPECT_EQ(reason_rows(harness, match.bob, cid, DIA_ESCORT_SCORE_REASON),
            std::vector<int>{escort_before + 20});
  // About 14 s have passed, short of the third period at 15 s, so there is no new row yet.
  harness.run_for(2.0);
  EXPECT_EQ(reason_rows(harness, match.bob, ann, DIA_CARRY_SCORE_REASON).size(), 1u);
  // At about 15.5 s the third period is paid. The schedule stays on multiples of five and does not
  // restart from the late payment.
  harness.run_for(1.5);
  EXPECT_EQ(reason_rows(harness, match.bob, ann, DIA_CARRY_SCORE_REASON).size(), 2u);
}

TEST(DiamondModeTest, KillingACarrierIsAnInterceptAndNewRoundsClearEverything) {
  DiaMatch match;
  DiamondMineMode& dia = match.dia;
  ModeHarness& harness = match.harness;
  match.give_diamond(match.ann);
  // Close enough to make the kill a plausible fight over the diamond; the pickup delay keeps it on
  // the ground for the check that follows.
  match.stand(match.bob, match.ann.x + 2.0, match.ann.y + 2.0);
  match.ann.die(&match.bob, WEAPON_KILL);
  harness.tick();
  EXPECT_EQ(reason_rows(harness, match.ann, match.bob, DIA_INTERCEPT_SCORE_REASON).size(), 1u);
  ASSERT_EQ(dia.ground_diamonds.size(), 1u);
  const int entity_id = dia.ground_diamonds.begin()->first;
  // Starting the mode again stands for a new round. It must remove the leftover diamond from the
  // mode's own map and from the entity registry, or the entity would live on without an owner.
  dia.on_mode_start();
  EXPECT_TRUE(dia.ground_diamonds.empty());
  EXPECT_EQ(harness.server->entity_registry->get(entity_id), nullptr);
}

}  // namespace
}  // namespace tf::test
