// Capture the flag from pickup to the last capture: base zones, touch
// pickups within reach and sight, carry and escort pay, the carrier marker,
// captures, kill events, drops, returns, buried intel, pits under the base,
// and the classic variant.

#include <gtest/gtest.h>

#include <algorithm>

#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/modes.h"
#include "modes/classic_ctf_mode.h"
#include "modes/ctf_mode.h"
#include "modes/mode_test_support.h"
#include "player/class_selection.h"
#include "session/class_handlers.h"
#include "session/initial_info_builder.h"
#include "session/state_data_builder.h"
#include "support/objective_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using objective_sites::STAND_Z;

// A running match with Ann on TEAM1 and Bob on TEAM2, both put in the open. The helpers move
// players and read back what they were sent. Packets pile up from construction on, so tests that
// count them either clear first or count from the start of the match.
struct CtfMatch {
  explicit CtfMatch(ObjectiveMap map = ObjectiveMap::authored_bases, std::function<void(ServerConfig&)> configure = {},
                    const std::string& code = "ctf")
      : harness(objective_options(code, map, std::move(configure))),
        ctf(harness.mode_as<CTFMode>()),
        ann(harness.add_player("Ann", TEAM1)),
        bob(harness.add_player("Bob", TEAM2)) {
    stand(ann, 150.5, 256.5);
    stand(bob, 350.5, 256.5);
  }

  // Puts a player on the ground of a column. z grows downward, so subtracting 2.25 lifts the
  // position above the surface.
  void stand(Player& player, double x, double y) {
    const WorldManager& world = *harness.server->world_manager;
    player.set_position(x, y, world.get_height(static_cast<int>(x), static_cast<int>(y)) - 2.25);
  }
  void stand_at(Player& player, const std::array<double, 3>& at) { player.set_position(at[0], at[1], at[2]); }
  // Ann walks onto TEAM2's intel and takes it.
  void take_enemy_intel(Player& player) {
    // Works for either team and follows the intel to where it lies now, at home or dropped. The
    // pickup happens in the tick, and nothing here checks that it succeeded, so tests that depend
    // on it assert the holder.
    stand_at(player, ctf.intel_position(player.team == TEAM1 ? TEAM2 : TEAM1));
    harness.tick();
  }
  std::vector<std::pair<int, int>> rows_of(const Player& subject, int reason) {
    std::vector<std::pair<int, int>> out;
    // Reads the rows Bob received, whoever the subject is, so Bob must stay connected. The second
    // number is the subject's running total: a claim of 100 followed by a carry award of 50 shows
    // as 150.
    for (const auto& row : player_rows(harness, bob, subject.id)) {
      if (row.first == reason) out.push_back(row);
    }
    return out;
  }
  bool announced(const Player& player, const std::string& id, const std::vector<std::string>& parameters = {}) {
    const auto all = harness.announcements(player);
    // Id and parameters must both match exactly. Leaving the parameters out finds a message sent
    // without any, not a message with arbitrary ones.
    return std::find(all.begin(), all.end(), std::make_pair(id, parameters)) != all.end();
  }
  std::vector<int> sounds(const Player& player) {
    std::vector<int> out;
    for (const auto& packet : harness.packets(player, protocol::PlaySound::ID))
      out.push_back(packet.as<protocol::PlaySound>().sound_id);
    return out;
  }
  // Collects every ChangePlayer packet whatever its type, so a test that needs the visibility
  // marker also checks `type` or the flag.
  std::vector<protocol::ChangePlayer> markers(const Player& player) {
    std::vector<protocol::ChangePlayer> out;
    for (const auto& packet : harness.packets(player, protocol::ChangePlayer::ID))
      out.push_back(packet.as<protocol::ChangePlayer>());
    return out;
  }

  // Declaration order matters: members are initialised in this order, and the three references
  // below bind to objects that exist only once the harness is built.
  ModeHarness harness;
  CTFMode& ctf;
  Player& ann;
  Player& bob;
};

std::array<int, 6> ctf_zone_numbers(const protocol::MinimapZone& zone) {
  return {zone.x1, zone.y1, zone.z1, zone.x2, zone.y2, zone.z2};
}

TEST(CtfModeTest, BasesAndIntelStandWhereTheMapPutsThem) {
  CtfMatch match;
  CTFMode& ctf = match.ctf;
  // No overlay is set in this match, so these are the mode's defaults.
  EXPECT_EQ(ctf.score_limit, 5);
  EXPECT_EQ(ctf.time_limit, 1800.0);
  EXPECT_TRUE(ctf.intel_auto_return);
  EXPECT_FALSE(ctf.shoot_with_intel);
  // Authored zones: the intel rests on the base point itself.
  EXPECT_EQ(ctf.base_position(TEAM1), (std::array<double, 3>{100.5, 256.5, STAND_Z}));
  EXPECT_EQ(ctf.intel_position(TEAM1), ctf.base_position(TEAM1));
  EXPECT_EQ(ctf.intel_home_position(TEAM2), ctf.intel_position(TEAM2));
  // Bounds lists both x edges, then both y edges, then both z edges: x 94 to 106 and y 250 to 262
  // surround the base point at (100.5, 256.5).
  EXPECT_EQ(ctf.base_box(TEAM1), (Bounds{94, 106, 250, 262, 216, 224}));

  match.harness.clear_packets();
  ctf.reveal_to(match.harness.connection_of(match.ann));
  const auto zones = match.harness.packets(match.ann, protocol::MinimapZone::ID);
  ASSERT_EQ(zones.size(), 2u);
  const auto first = zones[0].as<protocol::MinimapZone>();
  EXPECT_EQ(first.key, TEAM_NEUTRAL);
  EXPECT_EQ(first.icon_id, ZONE_ICON_CTF);
  // The packet carries the six numbers in the same order as Bounds, whatever its field names
  // suggest: x1 is 94 and y1 is 106, the two x edges of the box.
  EXPECT_EQ(ctf_zone_numbers(first), (std::array<int, 6>{94, 106, 250, 262, 216, 224}));
  const auto color = match.harness.server->teams.at(TEAM2)->color;
  EXPECT_EQ(zones[1].as<protocol::MinimapZone>().color,
            (protocol::Color{static_cast<std::uint8_t>(color[0]), static_cast<std::uint8_t>(color[1]),
                             static_cast<std::uint8_t>(color[2])}));

  // One intel entity per team; the base markers never reach a client.
  const auto entities = match.harness.server->entity_registry->static_entities();
  EXPECT_EQ(std::count_if(entities.begin(), entities.end(), [](const auto& e) { return e->kind == "intel"; }), 2);
  EXPECT_EQ(std::count_if(entities.begin(), entities.end(), [](const auto& e) { return e->kind == "base"; }), 0);
}

TEST(CtfModeTest, WithoutAuthoredBasesTheIntelLiesTwelveBlocksTowardTheEnemy) {
  CtfMatch match(ObjectiveMap::no_bases);
  CTFMode& ctf = match.ctf;
  const auto base = ctf.base_position(TEAM1);
  const auto enemy = ctf.base_position(TEAM2);
  const auto intel = ctf.intel_position(TEAM1);
  // Projects the offset from base to intel onto the direction toward the enemy base: the dot
  // product divided by the distance between the bases. An intel lying sideways would give about 0,
  // one behind the base a negative number.
  const double along = ((intel[0] - base[0]) * (enemy[0] - base[0]) + (intel[1] - base[1]) * (enemy[1] - base[1])) /
                       std::hypot(enemy[0] - base[0], enemy[1] - base[1]);
  EXPECT_NEAR(along, 12.0, 1.0);
  const Bounds box = ctf.base_box(TEAM1);
  // Without an authored zone the box is built around the base point: 10 blocks wide in x, and from
  // 3 above to 6 below, since smaller z is higher. The z edges are rounded to the nearest whole
  // block.
  EXPECT_EQ(box.x1 - box.x0, 10);
  EXPECT_EQ(box.z0, static_cast<int>(std::nearbyint(base[2] - 3.0)));
  EXPECT_EQ(box.z1, static_cast<int>(std::nearbyint(base[2] + 6.0)));
}

TEST(CtfModeTest, AnAuthoredZoneWithInvertedExtentsStillCaptures) {
  ModeHarness::Options options = objective_options("ctf", ObjectiveMap::authored_bases);
  // The fixture's own preparation is copied before the slot is overwritten and then run first,
  // because it creates the base zones that get inverted.
  auto authored = options.prepare_world;
  options.prepare_world = [authored](TumbleforgeServer& server) {
    authored(server);
    WorldManager& world = *server.world_manager;
    MapZone& zone = world.map_metadata.base_zones[TEAM1].front();
    // Swaps the two ends of each axis, pairs (0,1), (2,3) and (4,5), so every minimum becomes a
    // maximum. The box must still come out in normal order.
    for (size_t axis = 0; axis < 6; axis += 2) std::swap(zone.extents[axis], zone.extents[axis + 1]);
  };
  ModeHarness harness(options);
  CTFMode& ctf = harness.mode_as<CTFMode>();
  EXPECT_EQ(ctf.base_box(TEAM1), (Bounds{94, 106, 250, 262, 216, 224}));
  Player& ann = harness.add_player("Ann", TEAM1);
  ann.set_position(ctf.intel_position(TEAM2)[0], ctf.intel_position(TEAM2)[1], ctf.intel_position(TEAM2)[2]);
  harness.tick();
  ASSERT_EQ(ctf.intel_holder(TEAM2), &ann);
  // Two blocks off the base point in x and y but inside 94 to 106 and 250 to 262, so the capture
  // depends on the zone and not on touching the point.
  ann.set_position(102.5, 258.5, STAND_Z);
  harness.tick();
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 1);
}

TEST(CtfModeTest, TakingTheEnemyIntelFromHomeClaimsItAndTheCarrierIsPaidAndExposed) {
  CtfMatch match;
  ModeHarness& harness = match.harness;
  Player& cid = harness.add_player("Cid", TEAM1);
  Player& dee = harness.add_player("Dee", TEAM1);
  match.stand(cid, 150.5, 200.5);
  match.stand(dee, 150.5, 180.5);
  harness.clear_packets();

  match.take_enemy_intel(match.ann);
  Player& ann = match.ann;
  ASSERT_EQ(match.ctf.intel_holder(TEAM2), &ann);
  const auto picks = harness.packets(match.bob, protocol::PickPickup::ID);
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].as<protocol::PickPickup>().player_id, ann.id);
  EXPECT_EQ(picks[0].as<protocol::PickPickup>().pickup_id, INTEL_PICKUP);
  EXPECT_TRUE(picks[0].as<protocol::PickPickup>().burdensome);
  // Reason 52 with a total of 100: this is Ann's first award, so the total equals the claim pay.
  EXPECT_EQ(match.rows_of(ann, CTF_CLAIM_SCORE_REASON), (std::vector<std::pair<int, int>>{{52, 100}}));
  EXPECT_TRUE(match.announced(ann, "CTF_YOU_HAVE_FLAG"));
  // The carrier gets her own message in place of the team one, while Cid on the same team gets the
  // team one.
  EXPECT_FALSE(match.announced(ann, "CTF_TEAM_HAS_FLAG", {"Ann"}));
  EXPECT_TRUE(match.announced(cid, "CTF_TEAM_HAS_FLAG", {"Ann"}));
  EXPECT_TRUE(match.announced(match.bob, "CTF_ENEMY_HAS_FLAG", {"Ann"}));
  EXPECT_EQ(match.sounds(match.bob), (std::vector<int>{CLASSIC_PICKUP_SOUND_ID}));
  EXPECT_FALSE(match.ctf.intel_entity(TEAM2).has_value()) << "a carried intel has no entity";

  // Cid escorts at the first payout from 19 blocks; Dee is never close enough.
  const auto at = ann.position();
  cid.set_position(at[0], at[1] + 19.0, at[2]);
  dee.set_position(at[0], at[1] - 20.5, at[2]);
  // The two runs bracket the five-second payout: nothing after 4.9 s, one award after 5.1 s. Ann's
  // total is then 100 + 50 = 150, and Cid's 10 is his first escort pay.
  harness.run_for(4.9);
  EXPECT_TRUE(match.rows_of(ann, CTF_CARRY_SCORE_REASON).empty());
  harness.run_for(0.2);
  EXPECT_EQ(match.rows_of(ann, CTF_CARRY_SCORE_REASON), (std::vector<std::pair<int, int>>{{50, 150}}));
  EXPECT_EQ(match.rows_of(cid, CTF_ESCORT_SCORE_REASON), (std::vector<std::pair<int, int>>{{51, 10}}));

  // Cid moves to the same 20.5 blocks that keep Dee out. He was accepted at 19 and so stays an
  // escort, while Dee never came near enough to start.
  cid.set_position(at[0], at[1] + 20.5, at[2]);
  harness.run_for(5.0);
  EXPECT_EQ(match.rows_of(ann, CTF_CARRY_SCORE_REASON).size(), 2u);
  EXPECT_EQ(match.rows_of(cid, CTF_ESCORT_SCORE_REASON).size(), 2u) << "the hysteresis keeps an escort at 20.5";
  EXPECT_TRUE(match.rows_of(dee, CTF_ESCORT_SCORE_REASON).empty());

  EXPECT_TRUE(match.markers(match.bob).empty());
  EXPECT_FALSE(match.ctf.mode_marks_player(ann));
  // Carry time goes from about 10 s, where there was no marker, to just over 30 s, where exactly
  // one has been sent. It is not repeated on later ticks.
  harness.run_for(20.0);
  const auto marked = match.markers(match.bob);
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].player_id, ann.id);
  EXPECT_EQ(marked[0].type, SET_HIGH_MINIMAP_VISIBILITY);
  EXPECT_TRUE(marked[0].high_minimap_visibility);
  EXPECT_TRUE(match.ctf.mode_marks_player(ann));
  EXPECT_TRUE(match.ctf.escape_watch_objective_player(ann));

  // A joiner learns of the exposed carrier.
  Player& eve = harness.add_player("Eve", TEAM2);
  // Joining may already have sent Eve the marker; clearing makes sure that the one counted comes
  // from this reveal_to call.
  harness.clear_packets();
  match.ctf.reveal_to(harness.connection_of(eve));
  ASSERT_EQ(match.markers(eve).size(), 1u);
}

TEST(CtfModeTest, AStallPaysOneCarryAwardAndADeadCarrierNone) {
  CtfMatch match;
  match.take_enemy_intel(match.ann);
  match.harness.run_for(1.0);
  // With the second already run, 13 s of carrying pass the payouts due at 5 s and 10 s. The long
  // gap must still yield one award, not one for each missed interval.
  match.harness.stall(12.0);
  match.harness.tick();
  EXPECT_EQ(match.rows_of(match.ann, CTF_CARRY_SCORE_REASON).size(), 1u);
  // A wall clock stepped back does not pay twice either.
  match.harness.skew_wall(-3.0);
  match.harness.run_for(1.0);
  EXPECT_EQ(match.rows_of(match.ann, CTF_CARRY_SCORE_REASON).size(), 1u);
  // The flag is set directly instead of calling die(), so the mode has had no death event and Ann
  // still counts as holder. The 7 s that follow exceed a payout interval, so a living carrier
  // would have been paid.
  match.ann.alive = false;  // died; the event is not delivered yet
  match.harness.run_for(7.0);
  EXPECT_EQ(match.rows_of(match.ann, CTF_CARRY_SCORE_REASON).size(), 1u);
}

TEST(CtfModeTest, CapturesScoreUpToTheLimitAndTheFifthEndsTheMatch) {
  CtfMatch match;
  ModeHarness& harness = match.harness;
  Player& ann = match.ann;
  for (int capture = 1; capture <= 5; ++capture) {
    // Clearing in each round is what lets the counts below be exactly 1 per capture. The packets
    // of the fifth capture survive the loop for the defeat message checked after it.
    harness.clear_packets();
    match.take_enemy_intel(ann);
    ASSERT_EQ(match.ctf.intel_holder(TEAM2), &ann) << "capture " << capture;
    match.stand_at(ann, match.ctf.base_position(TEAM1));
    harness.tick();
    EXPECT_EQ(match.ctf.intel_holder(TEAM2), nullptr);
    EXPECT_EQ(harness.server->teams.at(TEAM1)->score, capture);
    EXPECT_EQ(harness.packets(match.bob, protocol::DropPickup::ID).size(), 1u);
    const auto team_rows = score_rows(harness, match.bob);
    // The team row holds the absolute team score, so its value equals the number of the capture.
    EXPECT_NE(std::find(team_rows.begin(), team_rows.end(), ScoreRow{SCORE_TEAM, CTF_CAPTURE_SCORE_REASON, TEAM1, capture}),
              team_rows.end());
    EXPECT_EQ(match.rows_of(ann, CTF_CAPTURE_SCORE_REASON).size(), 1u);
    EXPECT_TRUE(match.announced(ann, "CTF_TEAM_SCORE", {"Ann"}));
    EXPECT_TRUE(match.announced(match.bob, "CTF_ENEMY_SCORE", {"Ann"}));
    // The captured intel is back home within the same tick, which lets the next pass of the loop
    // take it again.
    EXPECT_EQ(match.ctf.intel_position(TEAM2), match.ctf.intel_home_position(TEAM2));
    // False for captures 1 to 4 and true at the fifth, matching the default score limit of 5.
    EXPECT_EQ(match.ctf.ended, capture == 5);
  }
  EXPECT_EQ(ann.captures, 5);
  EXPECT_TRUE(match.announced(match.bob, "TEAM_DEFEAT", {"TEAM1_COLOR"}));
}

TEST(CtfModeTest, KillEventsPayInterceptsAndCarrierDefence) {
  CtfMatch match;
  ModeHarness& harness = match.harness;
  Player& cid = harness.add_player("Cid", TEAM1);
  match.take_enemy_intel(match.ann);
  const auto at = match.ann.position();

  // Bob stands 8 blocks from the carrier: Cid's kill defends him.
  match.bob.set_position(at[0] + 8.0, at[1], at[2]);
  // Cid is 15 blocks from Ann and 7 from his victim.
  cid.set_position(at[0] + 15.0, at[1], at[2]);
  match.bob.die(&cid, WEAPON_KILL);
  // die() only queues the kill as far as the mode is concerned; the tick delivers the event, and
  // the pay follows from that.
  harness.tick();
  EXPECT_EQ(match.rows_of(cid, CTF_CARRIER_DEFEND_SCORE_REASON).size(), 1u);
  // Bob has to be alive again to make the second kill. Respawning may place him anywhere, so he is
  // positioned afresh below.
  harness.server->respawn_player(match.bob);

  // Bob kills the carrier of his own intel, far from anything.
  match.stand(match.bob, 300.5, 150.5);
  match.ann.die(&match.bob, WEAPON_KILL);
  harness.tick();
  const auto intercepts = match.rows_of(match.bob, CTF_INTERCEPT_SCORE_REASON);
  ASSERT_EQ(intercepts.size(), 1u);
  EXPECT_EQ(match.ctf.intel_holder(TEAM2), nullptr) << "the death dropped the intel";
  EXPECT_GT(match.ctf.intel_drop_time(TEAM2), 0.0);
}

TEST(CtfModeTest, DropsRespectReachCooldownAndTheAutoReturn) {
  CtfMatch match;
  ModeHarness& harness = match.harness;
  Player& ann = match.ann;
  Player& cid = harness.add_player("Cid", TEAM1);
  match.take_enemy_intel(ann);
  const auto at = ann.position();
  harness.clear_packets();

  // A drop point 5.5 blocks away is ignored; the carrier keeps the intel.
  EXPECT_EQ(match.ctf.handle_drop_pickup(ann, {at[0] + 5.5, at[1], at[2]}, {0, 0, 0}), true);
  EXPECT_EQ(match.ctf.intel_holder(TEAM2), &ann);
  EXPECT_TRUE(harness.packets(match.bob, protocol::DropPickup::ID).empty());
  EXPECT_EQ(match.ctf.handle_drop_pickup(match.bob, at, {0, 0, 0}), false) << "not a carrier";

  const std::optional<int> old_entity = match.ctf.intel_entity(TEAM2);
  ann.die(&match.bob, WEAPON_KILL);
  harness.tick();
  ASSERT_EQ(match.ctf.intel_holder(TEAM2), nullptr);
  ASSERT_TRUE(match.ctf.intel_entity(TEAM2).has_value());
  EXPECT_NE(match.ctf.intel_entity(TEAM2), old_entity);
  const auto dropped = match.ctf.intel_position(TEAM2);
  // A dropped intel snaps to the middle of its block column in x, so a carrier at any fraction of
  // a block leaves it at .5.
  EXPECT_EQ(dropped[0], std::floor(at[0]) + 0.5);
  EXPECT_EQ(dropped[2], STAND_Z);
  EXPECT_FALSE(harness.packets(match.bob, protocol::CreateEntity::ID).empty());

  // Cid stands on the intel through both runs, so nothing but the cooldown delays him: refused at
  // 2.4 s, taken by 2.6 s.
  match.stand_at(cid, dropped);
  harness.run_for(2.4);
  EXPECT_EQ(match.ctf.intel_holder(TEAM2), nullptr) << "within 2.5 s of the drop";
  harness.run_for(0.2);
  EXPECT_EQ(match.ctf.intel_holder(TEAM2), &cid);
  EXPECT_TRUE(match.rows_of(cid, CTF_CLAIM_SCORE_REASON).empty()) << "no claim for a dropped intel";

  // Cid carries it off and drops it at his feet; nobody touches it for 60 s.
  match.stand(cid, 380.5, 256.5);
  EXPECT_EQ(match.ctf.handle_drop_pickup(cid, cid.position(), {0, 0, 0}), true);
  ASSERT_EQ(match.ctf.intel_holder(TEAM2), nullptr);
  // Cid must leave before the cooldown ends, or he would pick the intel up again and the 60 s wait
  // would never complete.
  match.stand(cid, 200.5, 200.5);
  harness.clear_packets();
  harness.run_for(59.9);
  EXPECT_NE(match.ctf.intel_position(TEAM2), match.ctf.intel_home_position(TEAM2));
  harness.run_for(0.2);
  EXPECT_EQ(match.ctf.intel_position(TEAM2), match.ctf.intel_home_position(TEAM2));
  // A drop time of 0 means the intel is not lying dropped; the return home resets it.
  EXPECT_EQ(match.ctf.intel_drop_time(TEAM2), 0.0);
  const auto sounds = match.sounds(match.bob);
  EXPECT_NE(std::find(sounds.begin(), sounds.end(), FLAG_RETURNED_SOUND_ID), sounds.end());
}

void set_ctf_overlay(ServerConfig& config, const std::string& key, bool value) {
  // try_emplace creates the table only when the mode has none, so a second call adds its key
  // beside the first instead of replacing it.
  ConfigValue& overlay = config.mode_settings.try_emplace("ctf", ConfigValue::make_table()).first->second;
  overlay.set(key, ConfigValue::make_boolean(value));
}

TEST(CtfModeTest, ATouchReturnPaysOnePointAndTheOwnIntelRuleHoldsTheCapture) {
  CtfMatch match(ObjectiveMap::authored_bases, [](ServerConfig& config) {
    set_ctf_overlay(config, "intel_return_on_touch", true);
    set_ctf_overlay(config, "intel_in_own_base_to_score", true);
  });
  ModeHarness& harness = match.harness;
  Player& ann = match.ann;
  Player& bob = match.bob;
  EXPECT_TRUE(match.ctf.intel_return_on_touch);
  // Bob carries Ann's intel off and drops it; Ann carries Bob's home.
  match.take_enemy_intel(bob);
  match.stand(bob, 250.5, 256.5);
  ASSERT_EQ(match.ctf.handle_drop_pickup(bob, bob.position(), {0, 0, 0}), true);
  // Bob is sent away from his own drop so that he cannot take it again while Ann fetches the other
  // intel.
  match.stand(bob, 300.5, 150.5);
  match.take_enemy_intel(ann);
  match.stand_at(ann, match.ctf.base_position(TEAM1));
  // Ann stays in her base for many ticks. The capture is held back, not cancelled, and she keeps
  // the intel.
  harness.run_for(1.0);
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 0) << "her own intel is not home";
  EXPECT_EQ(match.ctf.intel_holder(TEAM2), &ann);

  // Cid touches his team's dropped intel: it goes home and he earns a point.
  Player& cid = harness.add_player("Cid", TEAM1);
  harness.clear_packets();
  match.stand_at(cid, match.ctf.intel_position(TEAM1));
  harness.tick();
  EXPECT_EQ(match.ctf.intel_position(TEAM1), match.ctf.intel_home_position(TEAM1));
  // The return is paid without a score reason: reason 0, and a total of 1 because Cid has earned
  // nothing else.
  EXPECT_EQ(match.rows_of(cid, NO_SCORE_REASON), (std::vector<std::pair<int, int>>{{0, 1}}));
  EXPECT_TRUE(match.announced(bob, "CTF_FLAG_RETURNED", {"Cid", "TEAM1_COLOR"}));
  // Ann has not moved since she was held back, so one more tick is enough to score once her own
  // intel is home.
  harness.tick();
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 1) << "home again, the capture counts";
}

TEST(CtfModeTest, AVictimKilledNearHisOwnCarrierEarnsTheDistraction) {
  CtfMatch match;
  ModeHarness& harness = match.harness;
  Player& cid = harness.add_player("Cid", TEAM1);
  match.take_enemy_intel(match.ann);
  const auto at = match.ann.position();
  // The victim is 15 blocks from Ann and the killer is far off, so the award rests on where Cid
  // died, and it goes to Cid himself.
  cid.set_position(at[0], at[1] + 15.0, at[2]);
  match.stand(match.bob, 300.5, 150.5);
  cid.die(&match.bob, WEAPON_KILL);
  harness.tick();
  EXPECT_EQ(match.rows_of(cid, CTF_DISTRACT_SCORE_REASON), (std::vector<std::pair<int, int>>{{53, 100}}));
}

TEST(CtfModeTest, ARestartClearsTheMarkerAndPutsBothIntelsHome) {
  CtfMatch match;
  ModeHarness& harness = match.harness;
  match.take_enemy_intel(match.ann);
  // Past the roughly 30 s of carrying after which a carrier is exposed, so the restart has a
  // marker to clear.
  harness.run_for(31.0);
  ASSERT_TRUE(match.ctf.carrier_exposed(TEAM2));
  harness.clear_packets();
  match.ctf._restart_round();
  const auto cleared = match.markers(match.bob);
  ASSERT_FALSE(cleared.empty());
  // The first ChangePlayer packet after the restart must switch the visibility off; otherwise
  // clients would keep showing Ann.
  EXPECT_FALSE(cleared.front().high_minimap_visibility);
  EXPECT_EQ(match.ctf.intel_holder(TEAM2), nullptr);
  EXPECT_FALSE(match.ann.pickup_id.has_value());
  EXPECT_EQ(match.ctf.intel_position(TEAM2), match.ctf.intel_home_position(TEAM2));
  // The restart sends both base zones again, one per team.
  EXPECT_EQ(harness.packets(match.bob, protocol::MinimapZone::ID).size(), 2u);
}

TEST(CtfModeTest, ACarrierWhoLeavesDropsTheIntelWithAPacket) {
  CtfMatch match;
  match.take_enemy_intel(match.ann);
  const auto at = match.ann.position();
  match.harness.clear_packets();
  match.harness.disconnect(match.ann);
  // Checked with no tick requested in between: leaving must release the intel at once, before the
  // departed player can be looked at as its holder.
  EXPECT_EQ(match.ctf.intel_holder(TEAM2), nullptr);
  EXPECT_EQ(match.harness.packets(match.bob, protocol::DropPickup::ID).size(), 1u);
  EXPECT_EQ(match.ctf.intel_position(TEAM2)[0], std::floor(at[0]) + 0.5);
}

TEST(CtfModeTest, AnIntelBuriedByPlacedBlocksRisesAndItsHomeMoves) {
  CtfMatch match;
  LogCapture log;
  WorldManager& world = *match.harness.server->world_manager;
  const auto home = match.ctf.intel_home_position(TEAM2);
  const int x = static_cast<int>(home[0]);
  const int y = static_cast<int>(home[1]);
  // Fills the two cells directly above the ground in the intel's own column, which is why it later
  // rises by exactly 2.
  fill_cells(world, x, x, y, y, objective_sites::GROUND_Z - 2, objective_sites::GROUND_Z - 1);
  // The burial is not corrected at once: nothing has moved after 4 s, and the recovery has
  // happened by 6.5 s.
  match.harness.run_for(4.0);
  EXPECT_EQ(match.ctf.intel_position(TEAM2), home);
  match.harness.run_for(2.5);
  // Smaller z is higher. Home moves along with the intel, so a later return does not put it back
  // inside the blocks.
  const std::array<double, 3> risen{home[0], home[1], home[2] - 2.0};
  EXPECT_EQ(match.ctf.intel_position(TEAM2), risen);
  EXPECT_EQ(match.ctf.intel_home_position(TEAM2), risen);
  EXPECT_TRUE(log.contains(match.harness.server->teams.at(TEAM2)->name + " intel buried; recovering"));
}

TEST(CtfModeTest, APitUnderTheBaseScoresButARoofedTunnelOrADeepPitDoesNot) {
  using namespace objective_sites;
  struct Case {
    const char* name;
    std::array<double, 3> at;
    bool captures;
  };
  // The tunnel and the open pit have the same depth, so the roof alone makes the difference
  // between them. The deep pit is compared with the shallow one to show the depth limit.
  const std::vector<Case> cases = {
      {"roofed tunnel", {TUNNEL_X0 + 2.5, TUNNEL_Y + 0.5, PLATEAU_Z + SHALLOW_PIT_DEPTH - 2.25}, false},
      {"30 deep", {DEEP_PIT_X + 0.5, PIT_Y + 0.5, PLATEAU_Z + DEEP_PIT_DEPTH - 2.25}, false},
      {"open pit 10 deep", {SHALLOW_PIT_X + 0.5, PIT_Y + 0.5, PLATEAU_Z + SHALLOW_PIT_DEPTH - 2.25}, true},
  };
  for (const Case& c : cases) {
    // A fresh match per case keeps the score at 0 or 1, with no capture carried over from the case
    // before.
    CtfMatch match(ObjectiveMap::pit_and_tunnel);
    // Every case measures its depth from the plateau, so the base must stand on top of it and not
    // at the bottom of a pit.
    ASSERT_EQ(match.ctf.base_position(TEAM1)[2], PLATEAU_Z - 2.25);
    match.take_enemy_intel(match.ann);
    ASSERT_EQ(match.ctf.intel_holder(TEAM2), &match.ann);
    match.stand_at(match.ann, c.at);
    match.harness.tick();
    EXPECT_EQ(match.harness.server->teams.at(TEAM1)->score, c.captures ? 1 : 0) << c.name;
  }
}

TEST(CtfModeTest, ClassicCtfLocksTheClassicSoldier) {
  ModeHarness harness(objective_options("cctf", ObjectiveMap::no_bases));
  auto& classic = harness.mode_as<ClassicCTFMode>();
  EXPECT_EQ(classic.score_limit, 5);
  EXPECT_EQ(classic.time_limit, 5400.0);
  EXPECT_TRUE(classic.shoot_with_intel);
  EXPECT_FALSE(classic.intel_auto_return);
  EXPECT_FALSE(classic.intel_return_on_touch);
  const auto base = classic.base_position(TEAM1);
  const auto intel = classic.intel_position(TEAM1);
  // The classic intel lies about 3 blocks from its base where there are no authored zones, against
  // 12 in the ordinary mode.
  EXPECT_NEAR(std::hypot(intel[0] - base[0], intel[1] - base[1]), 3.0, 1.0);

  InitialInfoContent info = build_initial_info(*harness.server);
  EXPECT_TRUE(info.classic);
  EXPECT_FALSE(info.enable_minimap);
  EXPECT_TRUE(info.allow_shooting_holding_intel);
  for (int tool : {FLAREBLOCK_TOOL, CLASSIC_SMG_TOOL, CLASSIC_SHOTGUN_TOOL})
    EXPECT_EQ(std::count(info.disabled_tools.begin(), info.disabled_tools.end(), tool), 1) << tool;
  // The built info already contains the mode's disabled tools. Configuring it a second time must
  // not list a tool twice, so the count stays at 1.
  classic.configure_initial_info(info);
  EXPECT_EQ(std::count(info.disabled_tools.begin(), info.disabled_tools.end(), FLAREBLOCK_TOOL), 1);

  const StateDataContent state = build_state_data(*harness.server);
  EXPECT_EQ(state.team1_classes, std::vector<int>{CLASS_CLASSIC_SOLDIER});
  EXPECT_EQ(state.team2_classes, std::vector<int>{CLASS_CLASSIC_SOLDIER});
  EXPECT_TRUE(state.team1_locked_class);
  EXPECT_TRUE(state.team2_locked_class);

  // A medic request stands for any other class: joining a team turns it into the classic soldier,
  // while a spectator's selection passes through unchanged.
  const ClassSelection asked = normalize_class_selection(CLASS_MEDIC);
  const std::optional<ClassSelection> joined = classic.prepare_join_selection(TEAM1, asked);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->class_id, CLASS_CLASSIC_SOLDIER);
  EXPECT_EQ(classic.prepare_join_selection(TEAM_SPECTATOR, asked), asked);

  Player& ann = harness.add_player("Ann", TEAM1);
  EXPECT_EQ(classic.allows_class_selection(ann, *joined), true);
  EXPECT_EQ(classic.allows_class_selection(ann, asked), false);
  protocol::ChangeClass change;
  change.class_id = CLASS_MEDIC;
  handle_change_class(*harness.server, ann, change);
  // No pending selection at all is fine, and so is one for another class. The first half also
  // guards the dereference when the optional is empty.
  EXPECT_FALSE(ann.pending_selection && ann.pending_selection->class_id == CLASS_MEDIC);
  EXPECT_TRUE(ann.alive) << "an ignored change costs no life";
}

}  // namespace
}  // namespace tf::test
