// Minimap billboards with their audiences, the camera focus, the never-sent
// progress bar and the team rule flags, live and replayed to late joiners.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modes/mode_test_support.h"
#include "session/hud_packets.h"

namespace tf::test {
namespace {

TEST(HudPacketsTest, BillboardsRefuseBadInputAndClampPositions) {
  ModeHarness harness;
  Player& player = harness.add_player("Player", TEAM1);
  harness.clear_packets();
  TumbleforgeServer& server = *harness.server;
  // A valid position, so that each refusal below comes from the one bad argument beside it.
  const hud::HudPosition origin{1, 2, 3};

  EXPECT_FALSE(hud::add_billboard(server, 100, 0, "Base_icon", origin)) << "names compare with their case";
  EXPECT_FALSE(hud::add_billboard(server, 100, 0, std::string(65, 'a'), origin));
  EXPECT_FALSE(hud::add_billboard(server, 100, 0, "", origin));
  // 32768 is one past the largest signed 16-bit value, and the key 256 below is one past the
  // largest byte.
  EXPECT_FALSE(hud::add_billboard(server, 32768, 0, "base_icon", origin));
  EXPECT_FALSE(hud::add_billboard(server, 100, 256, "base_icon", origin));
  EXPECT_FALSE(hud::add_billboard(server, 100, 0, "base_icon", {std::nan(""), 0, 0}));
  EXPECT_TRUE(harness.packets(player, 41).empty());

  // Takes the lowest signed 16-bit id and a position outside the range on two axes. Finite
  // coordinates are clamped, not refused: 600 becomes 511.984375 and -700 becomes -511.984375,
  // while 10 passes unchanged.
  EXPECT_TRUE(hud::add_billboard(server, -32768, 7, "Minimap_Zombie", {600, 10, -700}, false,
                                 hud::HudColor::packed(0x102030)));
  const auto sent = harness.packets(player, 41);
  ASSERT_EQ(sent.size(), 1U);
  const auto billboard = sent[0].as<protocol::MinimapBillboard>();
  EXPECT_EQ(billboard.entity_id, -32768);
  EXPECT_EQ(billboard.key, 7);
  EXPECT_FLOAT_EQ(billboard.x, 511.984375F);
  EXPECT_FLOAT_EQ(billboard.y, 10.0F);
  EXPECT_FLOAT_EQ(billboard.z, -511.984375F);
  // The packed value is read from its high byte down, so 0x102030 gives 0x10, 0x20 and 0x30.
  EXPECT_EQ(billboard.color, (protocol::Color{0x10, 0x20, 0x30}));
  // Colour parts wrap modulo 256 instead of clamping: 257 becomes 1 and -1 becomes 255.
  EXPECT_EQ(hud::HudColor::triple(256 + 1, -1, 7), (hud::HudColor{1, 255, 7}));

  // Both progress calls report false, and no packet with id 65 goes out.
  EXPECT_FALSE(hud::set_progress(server, std::nullopt, 0.5, 1.0));
  EXPECT_FALSE(hud::clear_progress(server, std::nullopt));
  EXPECT_TRUE(harness.packets(player, 65).empty());
}

TEST(HudPacketsTest, AudiencesShrinkAndLateJoinersSeeOnlyTheirs) {
  ModeHarness harness;
  TumbleforgeServer& server = *harness.server;
  std::vector<Player*> players;
  for (int i = 0; i < 5; ++i) players.push_back(&harness.add_player("P" + std::to_string(i), TEAM1));
  harness.clear_packets();

  ASSERT_TRUE(hud::add_billboard(server, hud::BILLBOARD_ID_BASE, 0, "marker_attack_16", {10, 10, 10}));
  // Removing a billboard for some recipients keeps the stored entry for the rest. Two of the five
  // players drop out, which leaves an explicit audience of three ids.
  ASSERT_TRUE(hud::remove_billboard(server, hud::BILLBOARD_ID_BASE,
                                    hud::HudRecipients{{players[0], players[1]}}));
  EXPECT_EQ(harness.packets(*players[0], 42).size(), 1U);
  EXPECT_TRUE(harness.packets(*players[2], 42).empty());
  ASSERT_TRUE(server.hud_state);
  const auto& audience = server.hud_state->billboards.at(hud::BILLBOARD_ID_BASE).player_ids;
  ASSERT_TRUE(audience);
  EXPECT_EQ(audience->size(), 3U);

  Player& late = harness.add_player("Late", TEAM2);
  harness.clear_packets();
  // The audience is now a fixed set of ids, so a player who joins later is not in it, even though
  // the billboard was first added for everyone.
  EXPECT_EQ(hud::reveal_billboards(server, &late), 0) << "outside the shrunk audience";
  EXPECT_EQ(hud::reveal_billboards(server, players[3]), 1);

  // A tracking billboard reaches only clients that know its entity.
  harness.connection_of(*players[4]).known_entity_ids.insert(5);
  harness.clear_packets();
  ASSERT_TRUE(hud::add_billboard(server, 5, 0, "minimap_bomb", {0, 0, 0}, true));
  EXPECT_EQ(harness.packets(*players[4], 41).size(), 1U);
  EXPECT_TRUE(harness.packets(*players[3], 41).empty());
  // Late gets neither billboard: the first has an audience without this player, and the second
  // tracks entity 5, which this client does not know.
  EXPECT_EQ(hud::reveal_billboards(server, &late), 0);

  hud::clear_all_billboards(server);
  EXPECT_TRUE(server.hud_state->billboards.empty());
  // Clearing also tells the clients: player 2 was still in the audience and receives the removal
  // packet.
  EXPECT_FALSE(harness.packets(*players[2], 42).empty());
}

TEST(HudPacketsTest, TeamRulesAreSetSentAndReplayed) {
  ModeHarness harness;
  TumbleforgeServer& server = *harness.server;
  Player& player = harness.add_player("Player", TEAM1);
  harness.clear_packets();

  EXPECT_FALSE(hud::set_team_lock_score(server, 9, true)) << "no such team";
  ASSERT_TRUE(hud::set_team_lock_score(server, TEAM2, true));
  EXPECT_TRUE(hud::team_score_locked(server, TEAM2));
  EXPECT_TRUE(server.teams.at(TEAM2)->locked_score);
  // Written straight to the field, which sends no packet, so the one SetScore expected below must
  // come from releasing the lock.
  server.teams.at(TEAM2)->score = 4;
  ASSERT_TRUE(hud::set_team_lock_score(server, *server.teams.at(TEAM2), false));
  const auto all = harness.packets(player);
  std::vector<int> ids;
  for (const auto& packet : all) ids.push_back(packet.id);
  // The refused call for team 9 adds nothing here. The lock and the release each send an 81, and
  // the release adds the 85 with the score of 4.
  EXPECT_EQ(ids, (std::vector<int>{81, 81, 85})) << "a released lock is followed by the score";
  EXPECT_FALSE(all[1].as<protocol::TeamLockScore>().locked);
  const auto score = all[2].as<protocol::SetScore>();
  EXPECT_EQ(score.value, 4);
  EXPECT_EQ(score.reason, NO_SCORE_REASON);

  ASSERT_TRUE(hud::set_team_infinite_blocks(server, TEAM1, true));
  EXPECT_TRUE(hud::team_infinite_blocks(server, TEAM1));
  // An unknown team reads as false instead of throwing.
  EXPECT_FALSE(hud::team_infinite_blocks(server, 42));

  Player& late = harness.add_player("Late", TEAM2);
  harness.clear_packets();
  // One packet replays TEAM2's lock rule and one TEAM1's infinite blocks. The lock is replayed
  // although it has been released, so a rule stays recorded once it was set.
  EXPECT_EQ(hud::reveal_hud_state(server, &late), 2);
  EXPECT_EQ(harness.packets(late, 81).size(), 1U);
  EXPECT_TRUE(harness.packets(late, 82).at(0).as<protocol::TeamInfiniteBlocks>().infinite_blocks);

  // The reset drops the record used for replays but leaves the flags on the team objects, so the
  // two can differ afterwards.
  hud::reset_state(server);
  EXPECT_EQ(hud::reveal_team_rules(server, &late), 0);
  EXPECT_TRUE(hud::team_infinite_blocks(server, TEAM1)) << "the team keeps its flag";
}

TEST(HudPacketsTest, FocusGoesOnlyToInGameRecipientsOnce) {
  ModeHarness harness;
  Player& a = harness.add_player("A", TEAM1);
  Player& b = harness.add_player("B", TEAM2);
  // B keeps a connection but is out of the game, so being named as a recipient is not enough to
  // get the focus.
  harness.connection_of(b).in_game = false;
  harness.clear_packets();
  // A is named twice, once as a player and once as a connection, and both lead to the same client.
  // The call succeeds even though B is skipped.
  EXPECT_TRUE(hud::poi_focus(*harness.server, {1000, 5, 5},
                             hud::HudRecipients{{&a, &harness.connection_of(a), &b}}));
  const auto focus = harness.packets(a, 18);
  ASSERT_EQ(focus.size(), 1U) << "a connection already taken is skipped";
  EXPECT_FLOAT_EQ(focus[0].as<protocol::POIFocus>().target_x, 511.984375F);
  EXPECT_TRUE(harness.packets(b, 18).empty());
  // An infinite coordinate is refused, whereas the finite 1000 above is clamped to the edge.
  EXPECT_FALSE(hud::poi_focus(*harness.server, {std::numeric_limits<double>::infinity(), 0, 0}));
}

}  // namespace
}  // namespace tf::test
