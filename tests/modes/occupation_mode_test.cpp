// Occupation: bombs taken at spawn points, lit by their first drop, struck
// inside or outside the target's footprint, disposals, carrier kills,
// survivors, resurfacing of trapped bombs, bot carriers, failed blasts and
// the pay after a stall.

#include <gtest/gtest.h>

#include <stdexcept>

#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/modes.h"
#include "modes/carried_test_support.h"
#include "modes/occupation_mode.h"
#include "projectiles/blast.h"
#include "projectiles/pickups.h"
#include "support/objective_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using objective_sites::GROUND_Z;
using objective_sites::STAND_Z;

constexpr double BOMB_POINT_X = 300.5;
constexpr double BOMB_POINT_Y = 256.5;

// Selects the target zone that the fixture's world hook installs for a match.
enum class OcTarget {
  defenders_base,  // TEAM2's authored base: x 394..406, y 250..262, around the ground
  high_box,        // an occupation zone over the same footprint, far above the ground
};

// Runs a server in the "oc" mode with one bomb point and two players: Ann attacks for TEAM1 and
// Bob defends for TEAM2. A test moves them, lets ticks run and then reads either the mode's own
// state or the packets a player was sent.
struct OcMatch {
  explicit OcMatch(std::function<void(ServerConfig&)> configure = {},
                   OcTarget target = OcTarget::defenders_base)
      : harness(options(std::move(configure), target)),
        oc(harness.mode_as<OccupationMode>()),
        ann(harness.add_player("Ann", TEAM1)),
        bob(harness.add_player("Bob", TEAM2)) {
    // Both start well away from the bomb point and the target footprint, so no bomb is taken and
    // nobody occupies the target until a test moves someone there.
    stand(ann, 150.5, 150.5);
    stand(bob, 350.5, 350.5);
  }

  static ModeHarness::Options options(std::function<void(ServerConfig&)> configure, OcTarget target) {
    ModeHarness::Options out = objective_options("oc", ObjectiveMap::authored_bases, std::move(configure));
    // The hook is copied out first because the assignment below replaces it, and the new hook
    // still has to call it to lay down the authored bases.
    auto bases = out.prepare_world;
    out.prepare_world = [bases, target](TumbleforgeServer& server) {
      bases(server);
      WorldManager& world = *server.world_manager;
      world.map_metadata.occupation_bomb_points = {{BOMB_POINT_X, BOMB_POINT_Y, double(GROUND_Z)}};
      // The centre 400, 256 with 6 blocks to each side gives x 394..406 and y 250..262, the
      // footprint of the authored base, so only the height differs between the two targets.
      if (target == OcTarget::high_box)
        world.map_metadata.occupation_base_zone = authored_base_zone(world, TEAM2, 400, 256, 100, 110, 6);
    };
    return out;
  }

  void stand(Player& player, double x, double y) { player.set_position(x, y, STAND_Z); }
  // The player walks to the bomb point and takes the bomb lying there.
  int take_bomb(Player& player) {
    stand(player, BOMB_POINT_X, BOMB_POINT_Y);
    // Setting the position takes nothing by itself; the pickup happens while the mode ticks.
    harness.tick();
    EXPECT_EQ(oc.carriers.count(player.id), 1u);
    // Gives the key of the bomb in oc.bombs. If the pickup did not happen the failure is already
    // recorded, and 0 is returned so that at() does not throw.
    return oc.carriers.count(player.id) ? oc.carriers.at(player.id) : 0;
  }
  // The carrier drops the bomb where he stands.
  void drop(Player& player) { ASSERT_EQ(oc.handle_drop_pickup(player, player.position(), {0, 0, 0}), true); }
  int team_score(int team) const { return harness.server->teams.at(team)->score; }
  bool team_row(const Player& receiver, int reason, int team, int value) const {
    const auto rows = score_rows(harness, receiver);
    // The value in a row is the team's total after the award, not the points added: a carrier kill
    // at 29 is looked up as 30.
    return std::find(rows.begin(), rows.end(), ScoreRow{SCORE_TEAM, reason, team, value}) != rows.end();
  }

  // Members are built in the order they are declared, and the references below are taken from the
  // harness, so it has to stay first.
  ModeHarness harness;
  OccupationMode& oc;
  Player& ann;
  Player& bob;
};

TEST(OccupationModeTest, StartsWithTheTargetZoneAndOneBombAtItsPoint) {
  OcMatch match;
  OccupationMode& oc = match.oc;
  EXPECT_EQ(oc.score_limit, 30);
  EXPECT_EQ(oc.max_active_bombs, 1);
  EXPECT_EQ(oc.bomb_fuse_time, 10.0);
  ASSERT_TRUE(oc.target_zone.has_value());
  EXPECT_EQ(oc.target_zone->bounds, (Bounds{394, 406, 250, 262, GROUND_Z - 4, GROUND_Z + 4}));
  ASSERT_EQ(oc.bombs.size(), 1u);
  // Only one bomb exists at a time in most of these matches, so begin() is enough to find it.
  const OccupationBomb& bomb = oc.bombs.begin()->second;
  EXPECT_EQ(bomb.position, (std::array<double, 3>{BOMB_POINT_X, BOMB_POINT_Y, double(GROUND_Z)}));
  ASSERT_TRUE(bomb.entity_id.has_value());
  EXPECT_EQ(match.harness.server->entity_registry->get(*bomb.entity_id)->kind, "occupation_bomb");

  Player& eve = match.harness.add_player("Eve", TEAM2);
  // Eve joined after the start. With her earlier packets dropped, the single zone and the
  // defender's text can only come from the reveal_to call.
  match.harness.clear_packets();
  oc.reveal_to(match.harness.connection_of(eve));
  const auto zones = match.harness.packets(eve, protocol::MinimapZone::ID);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].as<protocol::MinimapZone>().icon_id, ZONE_ICON_OCCUPATION);
  EXPECT_TRUE(was_announced(match.harness, eve, "OCCUPATION_START_DEFEND"));
  EXPECT_EQ(oc.end_message_id(TEAM1), 5);
  EXPECT_EQ(oc.end_message_id(std::nullopt), 8);
}

TEST(OccupationModeTest, AStrikeOverTheFootprintScoresWhateverItsHeightAndABombReturnsTenSecondsLater) {
  // The zone hangs far above the bomb on the ground, so the three points below show that only x
  // and y decide whether a strike hits.
  OcMatch match({}, OcTarget::high_box);
  OccupationMode& oc = match.oc;
  ModeHarness& harness = match.harness;
  Player& ann = match.ann;
  Player& bob = match.bob;
  // A second defender, so that one can outlive the blast and be paid while the other dies and gets
  // nothing.
  Player& dan = harness.add_player("Dan", TEAM2);

  match.take_bomb(ann);
  // The same pickup is worded by side: the carrier's team gets the attack text and the other team
  // the defend text.
  EXPECT_TRUE(was_announced(harness, ann, "PLAYER_HAS_BOMB_ATTACK", {"Ann"}));
  EXPECT_TRUE(was_announced(harness, bob, "PLAYER_HAS_BOMB_DEFEND", {"Ann"}));
  EXPECT_EQ(ann.pickup_id, BOMB_PICKUP_ID);

  match.stand(ann, 400.5, 256.5);
  harness.clear_packets();
  match.drop(ann);
  const OccupationBomb& bomb = oc.bombs.begin()->second;
  ASSERT_TRUE(bomb.armed);
  ASSERT_TRUE(bomb.entity_id.has_value());
  // Copied out because the bomb will have left the map by the time its destroyed entity is looked
  // for.
  const int entity_id = *bomb.entity_id;
  EXPECT_EQ(harness.server->entity_registry->get(entity_id)->kind, "occupation_bomb_armed");
  const auto created = created_entities(harness, bob);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].type, BOMB_PICKUP);
  EXPECT_FLOAT_EQ(created[0].fuse, 10.0f);
  EXPECT_TRUE(sound_sent(harness, bob, BOMB_DROP_SOUND_ID));

  // Bob watches from just under 7 blocks and lives; Dan, just out of reach, dies. Ann walks away.
  match.stand(ann, 150.5, 150.5);
  // 407.1 - 400.5 is 6.6 blocks from the bomb, close enough to earn the survivor award and far
  // enough to live.
  match.stand(bob, 407.1, 256.5);
  // 260.0 - 256.5 is 3.5 blocks: inside the deadly part of the blast, but not so near that Dan
  // takes the bomb and carries it off.
  match.stand(dan, 400.5, 260.0);
  harness.clear_packets();
  harness.run_for(10.0);
  EXPECT_TRUE(oc.bombs.empty());
  EXPECT_EQ(match.team_score(TEAM1), 3);
  EXPECT_TRUE(match.team_row(ann, OCC_BOOM_SCORE_REASON, TEAM1, 3));
  // The receiver comes first and the scored player second: Bob is told of Ann's award, which she
  // gets although she left the target long before the blast.
  EXPECT_EQ(reason_rows(harness, bob, ann, OCC_BOOM_SCORE_REASON).size(), 1u);
  const std::string defenders = harness.server->teams.at(TEAM2)->name;
  EXPECT_TRUE(was_announced(harness, ann, "BOMB_SUCCESSFUL", {defenders}));
  EXPECT_TRUE(sound_sent(harness, ann, BOMB_EXPLODE_SOUND_ID));
  const auto destroyed = destroyed_entities(harness, ann);
  EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), entity_id), destroyed.end());
  EXPECT_TRUE(bob.alive);
  EXPECT_EQ(reason_rows(harness, ann, bob, OCC_SURVIVE_SCORE_REASON).size(), 1u);
  EXPECT_FALSE(dan.alive);
  EXPECT_TRUE(reason_rows(harness, ann, dan, OCC_SURVIVE_SCORE_REASON).empty());

  harness.clear_packets();
  // The return delay counts from the blast. After 9.8 seconds there must be no bomb yet, and after
  // 9.8 + 0.3 = 10.1 seconds there must be one.
  harness.run_for(9.8);
  EXPECT_TRUE(oc.bombs.empty());
  harness.run_for(0.3);
  EXPECT_EQ(oc.bombs.size(), 1u);
  EXPECT_TRUE(was_announced(harness, ann, "TAKE_BOMB_TO_ENEMY_BASE"));
  EXPECT_TRUE(was_announced(harness, bob, "STOP_BOMB_REACHING_BASE"));
}

TEST(OccupationModeTest, ADefenderWhoCarriesALitBombAwayIsPaidForTheInterceptedDisposal) {
  OcMatch match;
  OccupationMode& oc = match.oc;
  ModeHarness& harness = match.harness;
  match.take_bomb(match.ann);
  // She drops it at the bomb point, outside the target, which is enough to light it.
  match.drop(match.ann);
  match.stand(match.ann, 150.5, 150.5);
  // This leaves about 10 - 2.6 = 7.4 seconds of fuse when Bob takes the bomb, so the 8 seconds run
  // further down are sure to include the blast.
  harness.run_for(2.6);
  match.take_bomb(match.bob);
  EXPECT_TRUE(oc.bombs.begin()->second.intercepted);
  EXPECT_TRUE(was_announced(harness, match.ann, "PLAYER_HAS_BOMB_KILL", {"Bob"}));
  EXPECT_TRUE(was_announced(harness, match.bob, "PLAYER_HAS_BOMB_HIDE", {"Bob"}));
  // This spot is outside the target's footprint, so the blast counts as a disposal and TEAM1 stays
  // at 0.
  match.stand(match.bob, 250.5, 300.5);
  harness.run_for(8.0);
  EXPECT_TRUE(oc.bombs.empty()) << "it went off in his hands";
  EXPECT_EQ(reason_rows(harness, match.ann, match.bob, OCC_INTERCEPT_DISPOSAL_SCORE_REASON).size(), 1u);
  EXPECT_EQ(match.team_score(TEAM1), 0);
  EXPECT_TRUE(was_announced(harness, match.ann, "BOMB_FAIL", {harness.server->teams.at(TEAM2)->name}));
}

TEST(OccupationModeTest, KillingACarrierPaysTheKillerAndHisTeamAndEndsTheRoundOnlyWithATarget) {
  struct Case {
    const char* name;
    std::optional<bool> score_target;  // nothing: the default target of 30
    bool ends;
  };
  for (const Case& c : {Case{"default target", std::nullopt, true}, Case{"target off", false, false}}) {
    SCOPED_TRACE(c.name);
    OcMatch match([&](ServerConfig& config) {
      // Without a value no overlay is written and the default limit holds; an overlay of false
      // turns the limit off, which the mode stores as 0.
      if (c.score_target)
        set_mode_overlay(config, "oc", "score_limit", ConfigValue::make_boolean(*c.score_target));
    });
    ModeHarness& harness = match.harness;
    EXPECT_EQ(match.oc.score_limit, c.score_target ? 0 : 30);
    // One short of the default limit, so the single point for the carrier kill decides whether the
    // round ends.
    harness.server->teams.at(TEAM2)->score = 29;
    match.take_bomb(match.ann);
    // Four blocks off, Bob does not take the bomb that Ann drops in dying; the check for no
    // carriers at the end depends on it.
    match.stand(match.bob, match.ann.x + 4.0, match.ann.y);
    match.ann.die(&match.bob, WEAPON_KILL);
    harness.tick();
    EXPECT_EQ(match.team_score(TEAM2), 30);
    EXPECT_TRUE(match.team_row(match.bob, OCC_INTERCEPT_SCORE_REASON, TEAM2, 30));
    EXPECT_EQ(reason_rows(harness, match.ann, match.bob, OCC_INTERCEPT_SCORE_REASON).size(), 1u);
    EXPECT_EQ(match.oc.ended, c.ends);
    if (!c.ends) {
      // The dead carrier's drop lit the bomb.
      ASSERT_EQ(match.oc.bombs.size(), 1u);
      EXPECT_TRUE(match.oc.bombs.begin()->second.armed);
      EXPECT_TRUE(match.oc.carriers.empty());
    }
  }
}

TEST(OccupationModeTest, AnUnlitBuriedBombResurfacesAndALitOneStays) {
  LogCapture log;
  OcMatch match;
  OccupationMode& oc = match.oc;
  ModeHarness& harness = match.harness;
  WorldManager& world = *harness.server->world_manager;
  const int x = static_cast<int>(BOMB_POINT_X);
  const int y = static_cast<int>(BOMB_POINT_Y);
  // The id is kept by value because resurfacing gives the bomb another entity.
  const int old_entity = *oc.bombs.begin()->second.entity_id;
  // Heights grow downwards, so this lays three layers on top of the ground over 3 by 3 columns,
  // and GROUND_Z - 3 becomes the new surface.
  fill_cells(world, x - 1, x + 1, y - 1, y + 1, GROUND_Z - 3, GROUND_Z - 1);
  harness.run_for(7.0);
  const OccupationBomb& bomb = oc.bombs.begin()->second;
  EXPECT_TRUE(log.contains("Occupation bomb 1 buried; resurfacing"));
  ASSERT_TRUE(bomb.entity_id.has_value());
  // Resurfacing swaps the entity: the bomb gets a new id and the old one is gone from the
  // registry, so a stored id goes stale here.
  EXPECT_NE(*bomb.entity_id, old_entity);
  EXPECT_EQ(harness.server->entity_registry->get(old_entity), nullptr);
  EXPECT_EQ(bomb.position[2], GROUND_Z - 3.0) << "on the new top of its column";

  // Lit, it is left where it lies even when buried.
  match.stand(match.ann, bomb.position[0], bomb.position[1]);
  // STAND_Z belongs to the old ground, which is now buried, so the height is set again from the
  // bomb's own position, 2.25 blocks above it.
  match.ann.set_position(bomb.position[0], bomb.position[1], bomb.position[2] - 2.25);
  harness.tick();
  ASSERT_EQ(oc.carriers.count(match.ann.id), 1u);
  match.drop(match.ann);
  const int lit_entity = *oc.bombs.begin()->second.entity_id;
  match.ann.set_position(150.5, 150.5, STAND_Z);
  // Three more layers directly on top of the first fill bury the bomb again.
  fill_cells(world, x - 1, x + 1, y - 1, y + 1, GROUND_Z - 6, GROUND_Z - 4);
  // The first resurfacing is still in the log and would spoil the check that no second one
  // happens.
  log.clear();
  // As long as the wait that was enough for the unlit bomb, yet shorter than the 10 second fuse,
  // so the bomb must still be there to look at.
  harness.run_for(7.0);
  ASSERT_EQ(oc.bombs.size(), 1u);
  EXPECT_EQ(oc.bombs.begin()->second.entity_id, lit_entity);
  EXPECT_FALSE(log.contains("resurfacing"));
}

TEST(OccupationModeTest, BotCarriersDropByTheirRole) {
  OcMatch match;
  OccupationMode& oc = match.oc;
  ModeHarness& harness = match.harness;
  Player& zed = harness.add_player("Zed", TEAM2, true);
  // Far out at the bomb point he would drop it at once: a second bomb lies near the target.
  oc.bomb_spawn_points.push_back({415.5, 256.5, double(GROUND_Z)});
  // Called directly because the first bomb already fills the limit of one active bomb. The pickup
  // that follows shows it landed at the point just added.
  ASSERT_TRUE(oc._spawn_bomb(harness.clock.wall()));
  match.stand(zed, 415.5, 256.5);
  harness.tick();
  ASSERT_EQ(oc.carriers.count(zed.id), 1u);
  // Saved now, since the carrier entry disappears with the drop while the bomb stays in oc.bombs
  // under this id.
  const int taken = oc.carriers.at(zed.id);
  // The footprint ends at x 406: 19 blocks out he keeps it, 20 out he drops it.
  match.stand(zed, 406.0 + 19.0, 256.5);
  harness.tick();
  EXPECT_EQ(oc.carriers.count(zed.id), 1u);
  match.stand(zed, 406.0 + 20.0, 256.5);
  harness.tick();
  EXPECT_TRUE(oc.carriers.empty());
  EXPECT_TRUE(oc.bombs.at(taken).armed);

  // A bot attacker with an unlit bomb drops it inside the target; with a lit one he keeps it.
  OcMatch second;
  Player& kit = second.harness.add_player("Kit", TEAM1, true);
  second.take_bomb(kit);
  second.stand(kit, 400.5, 256.5);
  second.harness.tick();
  EXPECT_TRUE(second.oc.carriers.empty());
  second.harness.run_for(2.6);
  ASSERT_EQ(second.oc.carriers.count(kit.id), 1u) << "he picks the lit bomb up again";
  // One more tick in the target with a lit bomb. If the drop rule fired here too, he would drop
  // and retake the same bomb over and over.
  second.harness.tick();
  EXPECT_EQ(second.oc.carriers.count(kit.id), 1u);
}

// The server's blast fails for every bomb.
class FailingBlastOccupation final : public OccupationMode {
 public:
  using OccupationMode::OccupationMode;
  int blasts = 0;

 protected:
  // Counts before it throws, so the test can tell a single failed attempt from one repeated on
  // each tick.
  void _apply_bomb_blast(const BlastRequest&) override {
    ++blasts;
    throw std::runtime_error("blast refused");
  }
};

TEST(OccupationModeTest, AFailedBlastStillRemovesTheBombAndQueuesTheNext) {
  OcMatch match;
  ModeHarness& harness = match.harness;
  auto installed = std::make_unique<FailingBlastOccupation>(*harness.server);
  // Taken before the pointer is moved into the server, after which installed is empty.
  FailingBlastOccupation& oc = *installed;
  // match.oc still refers to the mode replaced here, so the rest of the test uses the local oc and
  // keeps away from take_bomb and drop, which go through the old reference.
  harness.server->mode = std::move(installed);
  // The harness started only the mode it created; this one has to be started by hand before it has
  // a bomb to take.
  oc.on_mode_start();
  match.stand(match.ann, BOMB_POINT_X, BOMB_POINT_Y);
  harness.tick();
  ASSERT_EQ(oc.carriers.count(match.ann.id), 1u);
  ASSERT_EQ(oc.handle_drop_pickup(match.ann, match.ann.position(), {0, 0, 0}), true);
  match.stand(match.ann, 150.5, 150.5);
  const int entity_id = *oc.bombs.begin()->second.entity_id;
  harness.run_for(10.1);
  // One call and no more: the bomb must be removed even when its blast throws, or it would go off
  // again on the next tick.
  EXPECT_EQ(oc.blasts, 1);
  EXPECT_TRUE(oc.bombs.empty());
  EXPECT_EQ(harness.server->entity_registry->get(entity_id), nullptr);
  EXPECT_EQ(oc._pending_spawns.size(), 1u);
  // The next bomb is due about 10 seconds after the blast, near 20.0, and the clock now reaches
  // 10.1 + 10.0 = 20.1 seconds after the drop.
  harness.run_for(10.0);
  EXPECT_EQ(oc.bombs.size(), 1u);
}

TEST(OccupationModeTest, AStallPaysEveryMissedCarryAndOccupyPeriodAtOnce) {
  OcMatch match;
  ModeHarness& harness = match.harness;
  Player& cid = harness.add_player("Cid", TEAM1);
  match.take_bomb(match.ann);
  // Cid stands inside the target footprint to earn occupation pay while Ann earns carry pay
  // elsewhere.
  match.stand(cid, 400.5, 256.5);
  harness.clear_packets();
  // Score rows carry totals, so the expected values are built on what each player had before the
  // stall.
  const int carrier_before = match.ann.score;
  const int occupier_before = cid.score;
  harness.stall(12.0);
  // This single tick has to settle the whole 12 seconds, in one row of 100 points for each player
  // rather than a row for each period.
  harness.tick();
  EXPECT_EQ(reason_rows(harness, match.bob, match.ann, OCC_CARRY_SCORE_REASON),
            std::vector<int>{carrier_before + 100});
  EXPECT_EQ(reason_rows(harness, match.bob, cid, OCC_OCCUPY_SCORE_REASON),
            std::vector<int>{occupier_before + 100});
}

}  // namespace
}  // namespace tf::test
