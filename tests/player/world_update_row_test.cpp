/*
 * Checks the per-player row of a world update and the timed records around it. The flag tests set
 * state on a player without a server and compare the packed bytes, both directly and through
 * world_update_snapshot(). Tests that depend on time use the server fixture, whose clock drives
 * spawn protection and whose loop count stamps anchors and jetpack notes. A recurring question is
 * what a spawn clears: eye history, anchors and the jetpack note end with the life, while zoom
 * records, arrival ticks and the owner sequence carry on.
 */
#include "player/world_update_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/server_world.h"
#include "player/player.h"
#include "voxel/player_mover.h"

#include "player/player_fixture.h"

namespace tf {
namespace {

// One player state and the three bytes it must produce. The setup runs on a fresh player, so a bit
// set by one case cannot leak into the next.
struct FlagCase {
  const char* name;
  std::function<void(Player&)> setup;
  std::uint8_t input_flags;
  std::uint8_t action_flags;
  std::uint8_t state_flags;
};

TEST(WorldUpdateRow, FlagBytesPackEachStateOnItsOwnBit) {
  const FlagCase cases[] = {
      {"nothing", [](Player&) {}, 0x00, 0x00, 0x00},
      {"up", [](Player& p) { p.update_input(1, 0, 0, 0, 0, 0, 0, 0); }, 0x01, 0, 0},
      {"down", [](Player& p) { p.update_input(0, 1, 0, 0, 0, 0, 0, 0); }, 0x02, 0, 0},
      {"left", [](Player& p) { p.update_input(0, 0, 1, 0, 0, 0, 0, 0); }, 0x04, 0, 0},
      {"right", [](Player& p) { p.update_input(0, 0, 0, 1, 0, 0, 0, 0); }, 0x08, 0, 0},
      {"jump", [](Player& p) { p.update_input(0, 0, 0, 0, 1, 0, 0, 0); }, 0x10, 0, 0},
      {"crouch", [](Player& p) { p.update_input(0, 0, 0, 0, 0, 1, 0, 0); }, 0x20, 0, 0},
      {"sneak", [](Player& p) { p.update_input(0, 0, 0, 0, 0, 0, 1, 0); }, 0x40, 0, 0},
      {"sprint", [](Player& p) { p.update_input(0, 0, 0, 0, 0, 0, 0, 1); }, 0x80, 0, 0},
      {"all buttons", [](Player& p) { p.update_input(1, 1, 1, 1, 1, 1, 1, 1); }, 0xFF, 0, 0},
      {"primary", [](Player& p) { p.update_action_input(1, 0, 0, 0, 0, 0, 0, 0, 0); }, 0, 0x01, 0},
      {"secondary", [](Player& p) { p.update_action_input(0, 1, 0, 0, 0, 0, 0, 0, 0); }, 0, 0x02, 0},
      {"zoom", [](Player& p) { p.update_action_input(0, 0, 1, 0, 0, 0, 0, 0, 0); }, 0, 0x40, 0},
      {"display weapon", [](Player& p) { p.update_action_input(0, 0, 0, 0, 1, 0, 0, 0, 0); }, 0, 0x10, 0},
      {"deployed", [](Player& p) { p.update_action_input(0, 0, 0, 0, 0, 0, 1, 0, 0); }, 0, 0x80, 0},
      {"client fire, pickup and palette flags are not relayed",
       [](Player& p) { p.update_action_input(0, 0, 0, 1, 0, 1, 0, 0, 1); }, 0, 0x00, 0},
      {"burning body", [](Player& p) { p.on_fire = true; }, 0, 0x20, 0},
      {"jetpack thrust advertised",
       [](Player& p) {
         p.jetpack_id = voxel::JETPACK_NORMAL;
         p.jetpack_active = true;
       },
       0, 0x04, 0},
      {"second pack burning",
       [](Player& p) {
         // The second pack sets its own bit on top of the shared thrust bit: 0x04 | 0x08 = 0x0C.
         // While idle it sets neither, as the next case shows.
         p.jetpack_id = voxel::JETPACK2;
         p.jetpack_active = true;
       },
       0, 0x0C, 0},
      {"second pack idle", [](Player& p) { p.jetpack_id = voxel::JETPACK2; }, 0, 0x00, 0},
      {"thrust applied but not advertised",
       [](Player& p) {
         p.jetpack_id = voxel::JETPACK_NORMAL;
         // The byte follows the advertised flag, jetpack_active; the physics flag on its own
         // leaves it at 0.
         p._jetpack_physics_active = true;
       },
       0, 0x00, 0},
      {"canopy advertised", [](Player& p) { p.parachute_active = true; }, 0, 0, 0x01},
      {"disguised", [](Player& p) { p.disguised = true; }, 0, 0, 0x02},
      {"builder hover",
       [](Player& p) {
         // Hover is relayed with the builder pack; the same button with a normal pack sets no bit
         // in the next case.
         p.jetpack_id = voxel::JETPACK_UGCBUILDER;
         p.update_action_input(0, 0, 0, 0, 0, 0, 0, 1, 0);
       },
       0, 0, 0x04},
      {"hover with a combat pack",
       [](Player& p) {
         p.jetpack_id = voxel::JETPACK_NORMAL;
         p.update_action_input(0, 0, 0, 0, 0, 0, 0, 1, 0);
       },
       0, 0, 0x00},
      {"goo", [](Player& p) { p.touching_goo = true; }, 0, 0, 0x08},
      {"everything at once",
       [](Player& p) {
         // The first, third, fifth and seventh buttons give 0x01 + 0x04 + 0x10 + 0x40 = 0x55.
         // Hover is pressed below as well, but the pack is not the builder's, so the state byte is
         // 0x01 + 0x02 + 0x08 = 0x0B.
         p.update_input(1, 0, 1, 0, 1, 0, 1, 0);
         p.jetpack_id = voxel::JETPACK2;
         p.jetpack_active = true;
         p.on_fire = true;
         p.parachute_active = true;
         p.disguised = true;
         p.touching_goo = true;
         p.update_action_input(1, 1, 1, 1, 1, 1, 1, 1, 1);
       },
       0x55, 0xFF, 0x0B},
  };
  for (const FlagCase& c : cases) {
    Player p(0, "p", TEAM1);
    c.setup(p);
    EXPECT_EQ(p.pack_input_flags(), c.input_flags) << c.name;
    EXPECT_EQ(p.pack_action_flags(), c.action_flags) << c.name;
    EXPECT_EQ(p.pack_state_flags(), c.state_flags) << c.name;
    // The row must carry the same bytes as the pack functions, so a mix-up between its three flag
    // fields would show here.
    const WorldUpdateRow row = p.world_update_snapshot();
    EXPECT_EQ(row.input_flags, c.input_flags) << c.name;
    EXPECT_EQ(row.action_flags, c.action_flags) << c.name;
    EXPECT_EQ(row.state_flags, c.state_flags) << c.name;
  }
}

TEST(WorldUpdateRow, SnapshotCarriesTheBodyInWireOrder) {
  test::PlayerServerFixture fx;
  // The rule gives 3 seconds of protection from the spawn on; 1.25 seconds pass before the
  // snapshot, which leaves 1.75.
  fx.server->config.game_rules.apply({{"RULE_SPAWN_PROTECTION_TIME", 3.0}});
  ASSERT_TRUE(fx.server->world_manager->load_map("no_such_map"));
  Player& p = fx.add_human(0, "p", TEAM1);
  p.spawn(100.5, 120.5, 30.0);
  // The input has length 5 and is stored normalised, hence 0.6 and 0.8 in the row.
  p.set_orientation_vector(0.0, 3.0, 4.0);
  p.set_velocity(0.25, 0.0, -0.5);
  p.wu_ack_loop = 4321;
  p.health = 73;
  p.jetpack_fuel = 42.5;
  p.set_tool(SPADE_TOOL);
  fx.clock.advance(1.25);

  WorldUpdateRow row = p.world_update_snapshot();
  EXPECT_EQ(row.position, (std::array<double, 3>{100.5, 120.5, 30.0}));
  EXPECT_NEAR(row.orientation[1], 0.6, 1e-12);
  EXPECT_NEAR(row.orientation[2], 0.8, 1e-12);
  EXPECT_EQ(row.velocity, (std::array<double, 3>{0.25, 0.0, -0.5}));
  EXPECT_EQ(row.ping, 0);
  EXPECT_EQ(row.wu_ack_loop, 4321);
  EXPECT_EQ(row.health, 73);
  EXPECT_EQ(row.tool, SPADE_TOOL);
  // With no pickup held the row carries 255; a held pickup's id replaces it, as the last check
  // shows.
  EXPECT_EQ(row.pickup_id, 255);
  EXPECT_EQ(row.jetpack_fuel, 42.5);
  EXPECT_NEAR(row.spawn_protection, 1.75, 1e-9);
  EXPECT_EQ(row.reserved, 0.0);

  p.pickup_id = 3;
  EXPECT_EQ(p.world_update_snapshot().pickup_id, 3);
}

TEST(WorldUpdateRow, SpawnProtectionRunsOutIsCappedAndEndsWithTheLife) {
  struct Case {
    const char* name;
    double rule;
    std::optional<double> cap;
    double elapsed;
    bool cancelled;
    bool dead;
    double remaining;
  };
  // The remaining time is the smaller of rule and cap, less the elapsed time and never below 0:
  // rule 3, cap 1 and 0.25 elapsed leave 1 - 0.25 = 0.75. A cap above the rule does not lengthen
  // the protection, and a cancellation or death ends it at once.
  const Case cases[] = {
      {"fresh life", 2.0, std::nullopt, 0.5, false, false, 1.5},
      {"run out", 2.0, std::nullopt, 2.5, false, false, 0.0},
      {"capped by the mode", 3.0, 1.0, 0.25, false, false, 0.75},
      {"cap above the rule", 1.0, 3.0, 0.25, false, false, 0.75},
      {"server default is none", 0.0, std::nullopt, 0.0, false, false, 0.0},
      {"cancelled by an attack", 3.0, std::nullopt, 0.0, true, false, 0.0},
      {"dead", 3.0, std::nullopt, 0.0, false, true, 0.0},
  };
  for (const Case& c : cases) {
    test::PlayerServerFixture fx;
    fx.server->config.game_rules.apply({{"RULE_SPAWN_PROTECTION_TIME", c.rule}});
    Player& p = fx.add_human(0, "p", TEAM1);
    p.spawn(10.5, 10.5, 10.0);
    p.spawn_protection_cap = c.cap;
    p.spawn_protection_cancelled = c.cancelled;
    // Written after spawn(), which makes the player alive and would undo an earlier dead state.
    p.alive = !c.dead;
    fx.clock.advance(c.elapsed);
    EXPECT_NEAR(p.spawn_protection_remaining(), c.remaining, 1e-9) << c.name;
    EXPECT_NEAR(p.world_update_snapshot().spawn_protection, c.remaining, 1e-9) << c.name;
  }
  // A player without a server has no clock or rule to draw on, so the answer is 0 even while
  // alive.
  Player detached(1, "d", TEAM1);
  detached.alive = true;
  EXPECT_EQ(detached.spawn_protection_remaining(), 0.0);
}

// Zoom of an action at label L from the zoom bits recorded for nearby labels.
struct ZoomCase {
  const char* name;
  std::vector<std::pair<long long, bool>> recorded;  // offsets from L
  // Differs from the expected result in every case but the last, so a lookup that merely returned
  // the live button would fail.
  bool current_button;
  bool zoomed;
};

TEST(LabelTimelinesOfPlayer, ZoomOfAnActionIsJudgedByTheFramesBeforeIt) {
  const long long L = 1000;
  // One zoomed frame from L-4 to L-1 is enough, even when L-1 itself is unzoomed: {-3 true, -1
  // false} gives true. L-5 is too old, so {-1 false, -5 true} gives false. Without a zoomed frame
  // in that span, an unzoomed L-1 or L denies the zoom. If both are unknown, an unzoomed record at
  // L-6 does not deny it.
  const ZoomCase cases[] = {
      {"L-2 zoomed, L not", {{-2, true}, {0, false}}, false, true},
      {"L-1 unzoomed decides over L-5", {{-1, false}, {-5, true}}, true, false},
      {"L-4 zoomed is the newest before L", {{0, false}, {-4, true}}, false, true},
      {"L and L-1 unknown", {{-6, false}}, false, true},
      {"L-3 zoomed still counts", {{-3, true}, {-1, false}}, false, true},
      {"L-1 and L unzoomed", {{-1, false}, {0, false}}, true, false},
      {"only L recorded unzoomed", {{0, false}}, true, false},
      {"nothing recorded: the button", {}, true, true},
  };
  for (const ZoomCase& c : cases) {
    Player p(0, "p", TEAM1);
    // Some cases record a newer label before an older one, so the lookup has to go by label and
    // not by order of arrival. The 7 is the arrival tick, the same for all records.
    for (const auto& [offset, zoom] : c.recorded) p.label_timelines.record_received_zoom(L + offset, zoom, 7);
    p.input.zoom = c.current_button;
    EXPECT_EQ(p.zoom_for_action(L), c.zoomed) << c.name;
  }
  Player p(0, "p", TEAM1);
  p.input.zoom = true;
  // An action without a label has no frame to look up, so the live button answers.
  EXPECT_TRUE(p.zoom_for_action(std::nullopt));
}

TEST(LabelTimelinesOfPlayer, EyeHistoryEndsWithTheLifeZoomAndArrivalDoNot) {
  test::PlayerServerFixture fx;
  Player& p = fx.add_human(0, "p", TEAM1);
  p.spawn(10.5, 10.5, 10.0);
  p.label_timelines.record_simulated(5, {1.0f, 2.0f, 3.0f}, {0.0f, 1.0f, 0.0f});
  p.label_timelines.record_received_zoom(5, true, 40);
  // A second record for label 5 replaces the zoom bit but not the arrival tick: 40 stays, and the
  // last check of this test finds the label unzoomed.
  p.label_timelines.record_received_zoom(5, false, 41);
  EXPECT_EQ(p.eye_at_loop(5), (Vec3f{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(p.orientation_at_loop(5), (Vec3f{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(p.label_arrival_tick(5), 40);  // the first arrival counts
  // The new spawn drops the eye and aim stored for label 5, so a lookup cannot return a position
  // of the previous life.
  p.spawn(20.5, 20.5, 10.0);
  EXPECT_EQ(p.eye_at_loop(5), std::nullopt);
  EXPECT_EQ(p.orientation_at_loop(5), std::nullopt);
  EXPECT_EQ(p.label_arrival_tick(5), 40);
  p.input.zoom = true;
  EXPECT_FALSE(p.zoom_for_action(6));  // L-1 recorded unzoomed decides
}

TEST(OwnerAnchors, AnchorsTakeTheServerTickAndTheNextSequenceAndEndWithTheLife) {
  test::PlayerServerFixture fx;
  fx.server->loop_count = 900;
  Player& p = fx.add_human(0, "p", TEAM1);
  p.spawn(10.5, 10.5, 10.0);

  p.record_owner_anchor(11, {1.0, 2.0, 3.0});
  p.record_owner_anchor(12, {1.5, 2.0, 3.0}, {0.1, 0.0, 0.0}, 905);
  // An explicit sequence also moves the counter: after 50, the broken row below takes 51 and the
  // anchor after the respawn 52. The tick is left out here, as in the first anchor, where the
  // server's loop count of 900 was filled in.
  p.record_owner_anchor(13, {2.0, 2.0, 3.0}, {}, std::nullopt, 50);
  ASSERT_EQ(p.owner_anchors().size(), 3U);
  EXPECT_EQ(p.owner_anchors()[0].queued_server_tick, 900);
  EXPECT_EQ(p.owner_anchors()[0].queued_owner_sequence, 1);
  EXPECT_EQ(p.owner_anchors()[1].queued_server_tick, 905);
  EXPECT_EQ(p.owner_anchors()[1].velocity, (std::array<double, 3>{0.1, 0.0, 0.0}));
  EXPECT_EQ(p.owner_anchors()[2].queued_owner_sequence, 50);
  // The advertised position follows the newest accepted anchor, so the broken row below must leave
  // it as it is.
  EXPECT_EQ(p._last_advertised_owner_position, (Vec3d{2.0, 2.0, 3.0}));

  // A broken row claims its sequence but is neither kept nor advertised.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  p.record_owner_anchor(14, {nan, 0.0, 0.0});
  EXPECT_EQ(p.owner_anchors().size(), 3U);
  EXPECT_EQ(p.owner_timeline.sequence(), 51);
  EXPECT_EQ(p._last_advertised_owner_position, (Vec3d{2.0, 2.0, 3.0}));

  p.spawn(20.5, 20.5, 10.0);
  EXPECT_TRUE(p.owner_anchors().empty());
  p.record_owner_anchor(15, {20.5, 20.5, 10.0});
  EXPECT_EQ(p.owner_anchors().back().queued_owner_sequence, 52);  // the counter survives the spawn
  // Stamps 100 to 299 are added; beyond 128 anchors the oldest ones go, including stamp 15, so the
  // front becomes 300 - 128 = 172.
  for (int i = 0; i < 200; ++i) p.record_owner_anchor(100 + i, {1.0, 1.0, 1.0});
  EXPECT_EQ(p.owner_anchors().size(), OWNER_ANCHOR_HISTORY_LIMIT);
  EXPECT_EQ(p.owner_anchors().front().stamp, 100 + 200 - 128);
}

TEST(OwnerAnchors, JetpackTransitionNoteRecordsTheMomentItWasQueued) {
  test::PlayerServerFixture fx;
  fx.server->loop_count = 77;
  Player& p = fx.add_human(0, "p", TEAM1);
  p.spawn(10.5, 10.5, 10.0);
  p.note_jetpack_transition_sent(true, 300);
  ASSERT_TRUE(p.last_jetpack_transition_debug);
  // No anchor has claimed a sequence yet, so the note stores none instead of 0.
  EXPECT_EQ(p.last_jetpack_transition_debug->sent_owner_sequence, std::nullopt);
  p.record_owner_anchor(301, {1.0, 1.0, 1.0});
  p.record_owner_anchor(302, {1.0, 1.0, 1.0});
  p.note_jetpack_transition_sent(false, 303);
  // Refers into the optional that the spawn below empties, so it must not be read after that call.
  const JetpackTransitionNote& note = *p.last_jetpack_transition_debug;
  EXPECT_FALSE(note.active);
  EXPECT_EQ(note.stamp, 303);
  // The note takes the sequence of the latest anchor and claims none itself: had the first note
  // used one up, the two anchors would have ended at 3.
  EXPECT_EQ(note.sent_owner_sequence, 2);
  EXPECT_EQ(note.server_loop, 77);
  // No input frame was recorded for this player, so the queue the note counts is empty.
  EXPECT_EQ(note.buffered_input_count, 0U);
  EXPECT_EQ(note.physics_started_source_loop, std::nullopt);
  p.spawn(10.5, 10.5, 10.0);
  EXPECT_FALSE(p.last_jetpack_transition_debug);
}

}  // namespace
}  // namespace tf
