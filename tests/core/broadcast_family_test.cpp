/*
 * Checks which clients receive each kind of broadcast and how announcement text is prepared. The
 * fixture tests bring fake clients to different stages (in game, joined but still loading, without
 * a player), call the server, then read the packets each client's link recorded. Packets about a
 * player or an entity also depend on what each connection was told before, which the tests set up
 * by editing its tables of known lives and ids. Recorded packets are cleared before a check
 * wherever joining traffic would disturb the counts. The overlay tests at the end need no server
 * and call the text functions directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../session/new_player_fixture.h"
#include "core/broadcasts.h"
#include "gamedata/enums.h"
#include "session/roster_ledger.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;

class BroadcastTest : public JoinTest {
 protected:
  // A payload for tests that care about the receivers and not the content. Its packet id, 49, is
  // neither recorded as a terrain change nor left out of the debug log, so it triggers no special
  // handling in those tests.
  static Bytes chat_bytes() {
    protocol::ChatMessage chat;
    chat.player_id = 255;
    chat.chat_type = CHAT_SYSTEM;
    chat.value = "hello";
    return chat.generate();
  }
};

TEST_F(BroadcastTest, PlainBroadcastReachesOnlyClientsInGame) {
  FakeClient& blue = in_game_client(2, "Blue");
  FakeClient& green = in_game_client(3, "Green");
  FakeClient& loading = loaded_client();
  new_player(loading, 2, 0, "Loading");  // joined, but not revealed yet
  FakeClient& fresh = add_client();      // no player at all
  loading.clear();

  struct Case {
    const char* label;
    const Player* exclude;
    bool reliable;
    bool gameplay;
    std::vector<const FakeClient*> receivers;
  };
  // Clearing the gameplay flag widens the audience: the client still loading and the one without a
  // player then receive the packet too. The exclusion still applies, so that row leaves out green.
  const Case cases[] = {
      {"default", nullptr, true, true, {&blue, &green}},
      {"exclude", blue.connection->player, true, true, {&green}},
      {"unreliable", nullptr, false, true, {&blue, &green}},
      {"not gameplay", green.connection->player, true, false, {&blue, &loading, &fresh}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every client starts each case empty, so a size of 1 can come only from the broadcast under
    // test.
    for (auto& client : clients) client->clear();
    server->broadcast(chat_bytes(), c.exclude, c.reliable, c.gameplay);
    for (auto& client : clients) {
      const bool expected = std::find(c.receivers.begin(), c.receivers.end(), client.get()) != c.receivers.end();
      // This has to be an ASSERT: it ends the test before sent[0] is read from an empty list.
      ASSERT_EQ(client->link.sent.size(), expected ? 1U : 0U) << client->connection->address();
      if (expected) {
        EXPECT_EQ(client->link.sent[0].flags, c.reliable ? PACKET_FLAG_RELIABLE : 0U);
      }
    }
  }
}

TEST_F(BroadcastTest, NothingIsSentWhileStopping) {
  FakeClient& client = in_game_client(2, "Blue");
  server->_stopping = true;
  server->broadcast(chat_bytes());
  server->broadcast_team(TEAM1, chat_bytes());
  EXPECT_EQ(server->broadcast_known_player_packet(chat_bytes(), client.connection->player->id), 0);
  EXPECT_TRUE(client.link.sent.empty());
  // The flag is put back before the fixture takes the server down.
  server->_stopping = false;
}

TEST_F(BroadcastTest, TeamBroadcastReachesTheTeamInGame) {
  FakeClient& blue = in_game_client(2, "Blue");
  FakeClient& green = in_game_client(3, "Green");
  // This client is on the receiving team but not yet in game, so the test fails if the team alone
  // decides.
  FakeClient& loading_blue = loaded_client();
  new_player(loading_blue, 2, 0, "Later");
  loading_blue.clear();
  green.clear();
  blue.clear();
  server->broadcast_team(TEAM1, chat_bytes());
  EXPECT_EQ(blue.link.sent.size(), 1U);
  EXPECT_TRUE(green.link.sent.empty());
  EXPECT_TRUE(loading_blue.link.sent.empty());
}

TEST_F(BroadcastTest, PlayerLeftReachesOnlyClientsThatKnewThePlayer) {
  FakeClient& knows = in_game_client(2, "Knows");
  Player& bot = add_player(9, "Bot", TEAM2);
  // The entry is planted directly, so the test does not rest on how the bot would have been
  // announced. The erase below does the opposite for the other client, whatever its join put in
  // the table.
  remember_player_life(*knows.connection, bot);
  FakeClient& never_saw = in_game_client(3, "Never");
  never_saw.connection->known_player_lives.erase(9);
  FakeClient& loading = loaded_client();
  new_player(loading, 2, 0, "Loading");
  // The loading client knows the bot as well, so being left out below can only be due to its
  // stage.
  remember_player_life(*loading.connection, bot);
  for (auto& client : clients) client->clear();

  server->broadcast_player_left(9);
  EXPECT_THAT(knows.all<protocol::PlayerLeft>(), ElementsAre(::testing::Field(&protocol::PlayerLeft::player_id, 9)));
  EXPECT_TRUE(never_saw.link.sent.empty());
  EXPECT_TRUE(loading.link.sent.empty());

  server->_forget_departed_player_id(9);
  EXPECT_FALSE(knows_player(*knows.connection, 9));
  // The loading client keeps its entry, so its roster catch-up says PlayerLeft.
  EXPECT_TRUE(knows_player(*loading.connection, 9));
  // With the entry gone, packets tied to player 9 no longer reach this client, either through the
  // known-player call or through a plain broadcast whose last argument names the player.
  knows.clear();
  EXPECT_EQ(server->broadcast_known_player_packet(chat_bytes(), 9), 0);
  server->broadcast(chat_bytes(), nullptr, true, true, true, 9);
  EXPECT_TRUE(knows.link.sent.empty());
}

TEST_F(BroadcastTest, CreatedPlayerIsAnnouncedAndRememberedInGameOnly) {
  FakeClient& watcher = in_game_client(2, "Watcher");
  FakeClient& loading = loaded_client();
  Player& bot = add_player(9, "Bot", TEAM2);
  bot.set_color(0xABCDEF);
  server->_broadcast_create_player(bot, {100.5, 200.5, 30.0});

  // The order matters: the player is created first and coloured after.
  EXPECT_THAT(watcher.ids(), ElementsAre(protocol::CreatePlayer::ID, protocol::SetColor::ID));
  const auto create = watcher.all<protocol::CreatePlayer>().at(0);
  EXPECT_EQ(create.player_id, 9);
  EXPECT_EQ(create.team, 3);
  EXPECT_EQ(create.x, 100.5F);
  EXPECT_EQ(create.y, 200.5F);
  EXPECT_EQ(protocol::pack_color(watcher.all<protocol::SetColor>().at(0).value), 0xABCDEFU);
  // The table holds the token of this particular life and not just the id, so the entry must match
  // the bot as it is now.
  EXPECT_EQ(watcher.connection->known_player_lives.at(9), player_life_token(bot));
  EXPECT_TRUE(loading.link.sent.empty());
  EXPECT_FALSE(knows_player(*loading.connection, 9));
}

TEST_F(BroadcastTest, EntityPacketsFollowWhatEachClientWasTold) {
  FakeClient& told = in_game_client(2, "Told");
  FakeClient& untold = in_game_client(3, "Untold");
  FakeClient& loading = loaded_client();
  told.connection->known_entity_ids.insert(40000);
  loading.connection->known_entity_ids.insert(40000);

  // The return value counts the clients reached. Two know the entity, but one of them is still
  // loading, so it is 1.
  EXPECT_EQ(server->broadcast_known_entity_packet(chat_bytes(), 40000), 1);
  told.clear();
  server->broadcast_destroy_entity(40000);
  // The first call removes the id from the client's set, so the repeat finds nobody to tell and
  // the total stays at one packet.
  server->broadcast_destroy_entity(40000);
  const auto destroyed = told.all<protocol::DestroyEntity>();
  ASSERT_EQ(destroyed.size(), 1U);
  EXPECT_EQ(destroyed[0].entity_id, protocol::wire_entity_id(40000));
  EXPECT_FALSE(told.connection->known_entity_ids.contains(40000));
  EXPECT_EQ(untold.count(protocol::DestroyEntity::ID), 0U);
  EXPECT_TRUE(loading.link.sent.empty());
}

TEST_F(BroadcastTest, TerrainPacketsAreOfferedToTheJournal) {
  struct Case {
    int packet_id;
    bool gameplay;
    bool record_mutation;
    bool offered;
  };
  // The packet's id, the gameplay flag and the record flag must all agree before a change is
  // recorded. Id 37 shows the record flag turning it off, id 32 the gameplay flag, and 49 and 2
  // are ids that are not recorded at all.
  const Case cases[] = {
      {7, true, true, true},    {32, true, true, true},  {33, true, true, true},
      {37, true, true, true},   {40, true, true, true},  {37, true, false, false},
      {32, false, true, false}, {49, true, true, false}, {2, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet_id);
    // The difference is taken for each case, so the rows do not depend on the joins or on one
    // another.
    const auto before = server->_map_mutation_sequence;
    // Only the first byte carries meaning here; the zeros behind it stand in for a body.
    server->broadcast(Bytes{static_cast<std::uint8_t>(c.packet_id), 0, 0}, nullptr, true, c.gameplay,
                      c.record_mutation);
    EXPECT_EQ(server->_map_mutation_sequence - before, c.offered ? 1U : 0U);
  }
}

TEST_F(BroadcastTest, DebugLineSkipsSuppressedPacketIds) {
  in_game_client(2, "Blue");
  // The capture opens after the client has joined, so the joining traffic is not in it, and it
  // takes in debug lines.
  LogCapture logs(LogLevel::debug);
  for (int id : {2, 4, 11}) server->broadcast(Bytes{static_cast<std::uint8_t>(id), 0});
  server->broadcast_team(TEAM1, Bytes{11, 0});
  EXPECT_EQ(logs.count("SEND broadcast"), 0U);
  EXPECT_EQ(logs.count("SEND team="), 0U);
  server->broadcast(chat_bytes());
  EXPECT_TRUE(logs.contains("SEND broadcast packet_id=49 len=" + std::to_string(chat_bytes().size()) +
                            " to 1 clients"));
  // Nobody is on this team, yet the line is still written. TEAM2 appears in it as 3.
  server->broadcast_team(TEAM2, chat_bytes());
  EXPECT_TRUE(logs.contains("SEND team=3 packet_id=49 len="));
}

TEST_F(BroadcastTest, LeaveIsAnnouncedBeforePlayerLeftAndTheIdIsReused) {
  FakeClient& stays = in_game_client(2, "Stays");
  FakeClient& leaves = in_game_client(3, "Leaves");
  // The id is copied now because the player is gone after the disconnect, and it is compared three
  // times below.
  const int left_id = leaves.connection->player->id;
  stays.clear();

  server->_on_disconnect_sync(&leaves.peer);
  const std::vector<int> ids = stays.ids();
  ASSERT_EQ(ids.size(), 2U);
  EXPECT_THAT(ids, ElementsAre(protocol::LocalisedMessage::ID, protocol::PlayerLeft::ID));
  const auto notice = stays.all<protocol::LocalisedMessage>().at(0);
  EXPECT_EQ(notice.string_id, "PLAYER_LEFT");
  EXPECT_THAT(notice.parameters, ElementsAre("Leaves"));
  // The name is sent as plain text, so the client must not look it up as a string id.
  EXPECT_FALSE(notice.localise_parameters);
  EXPECT_EQ(stays.all<protocol::PlayerLeft>().at(0).player_id, left_id);
  EXPECT_FALSE(knows_player(*stays.connection, left_id));
  leaves.link.release_all();
  // The list owns the fake client, so the reference "leaves" must not be used after this line.
  clients.erase(std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.get() == &leaves; }));

  FakeClient& next = loaded_client();
  new_player(next, 3, 0, "Next");
  // The id went free with the departure, and the next player to join takes it up again.
  EXPECT_EQ(next.connection->player->id, left_id);
}

TEST_F(BroadcastTest, PluginMessageIsAnOverlayOrAChatLine) {
  FakeClient& client = in_game_client(2, "Blue");
  // Without a chat type the message becomes an overlay and its team tokens are replaced. With
  // CHAT_SYSTEM it is a chat line and the text stays as written. The refused empty message adds no
  // packet, hence the two counted below.
  server->broadcast_message("TEAM1_COLOR wins");
  server->broadcast_message("TEAM1_COLOR stays", CHAT_SYSTEM);
  EXPECT_THROW(server->broadcast_message(""), std::invalid_argument);
  const auto chat = client.all<protocol::ChatMessage>();
  ASSERT_EQ(chat.size(), 2U);
  EXPECT_EQ(chat[0].player_id, 255);
  EXPECT_EQ(chat[0].chat_type, CHAT_BIG);
  EXPECT_EQ(chat[0].value, "Blue wins");
  EXPECT_EQ(chat[1].chat_type, CHAT_SYSTEM);
  EXPECT_EQ(chat[1].value, "TEAM1_COLOR stays");
}

TEST(FreeformOverlay, OnlyWholeTokensAreReplaced) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A token is left alone when a capital, a digit or an underscore touches it, as in
  // "TEAM1_COLORS" or "9TEAM2_COLOR". A small letter in front does not count as part of the token,
  // so "aTEAM1_COLOR" becomes "aBlue". Tokens are matched in capitals only.
  const Case cases[] = {
      {"TEAM1_COLOR wins", "Blue wins"},
      {"go TEAM2_COLOR!", "go Green!"},
      {"TEAM_NEUTRAL/ZOMBIE_TEAM/SURVIVOR_TEAM", "Neutral/Zombie/Survivor"},
      {"TEAM1_COLORS", "TEAM1_COLORS"},
      {"XTEAM1_COLOR", "XTEAM1_COLOR"},
      {"TEAM1_COLOR_", "TEAM1_COLOR_"},
      {"9TEAM2_COLOR", "9TEAM2_COLOR"},
      {"team1_color", "team1_color"},
      {"aTEAM1_COLOR", "aBlue"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_freeform_variables(c.text), c.expected) << c.text;
  // The limit is inclusive: 256 characters pass and 257 are refused.
  EXPECT_NO_THROW(build_overlay_message(std::string(256, 'x')));
  EXPECT_THROW(build_overlay_message(std::string(257, 'x')), std::invalid_argument);
}

TEST(LocalisedOverlay, TextIsBoundedBeforeAnyPacketIsBuilt) {
  const std::string longest(MAX_ANNOUNCEMENT_LENGTH, 'x');
  EXPECT_NO_THROW(build_localised_overlay("PLAYER_JOINED", {longest}));
  EXPECT_NO_THROW(build_localised_overlay("PLAYER_JOINED", std::vector<std::string>(16, "p")));
  struct Case {
    std::string string_id;
    std::vector<std::string> parameters;
    const char* error;
  };
  // Each row breaks one limit by the smallest step. Parameters are numbered from zero in the
  // messages, so an empty second one is reported as parameter[1].
  const Case cases[] = {
      {"", {}, "string_id must not be empty"},
      {std::string(257, 'x'), {}, "string_id exceeds 256 characters"},
      {"PLAYER_JOINED", {"a", ""}, "parameter[1] must not be empty"},
      {"PLAYER_JOINED", {longest + "x"}, "parameter[0] exceeds 256 characters"},
      {"PLAYER_JOINED", std::vector<std::string>(17, "p"), "localized announcement exceeds 16 parameters"},
  };
  for (const Case& c : cases) {
    try {
      build_localised_overlay(c.string_id, c.parameters);
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
  // Characters, not bytes: 256 two-byte letters still pass.
  std::string greek;
  // Each letter takes two bytes in UTF-8, so the text is 512 bytes long but counts as 256
  // characters.
  for (int i = 0; i < 256; ++i) greek += "\xCE\xBB";
  EXPECT_NO_THROW(build_localised_overlay("PLAYER_JOINED", {greek}));
}

TEST(LocalisedOverlay, NamesShapedLikeStringIdsGetATrailingBlank) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // A name counts as shaped like an id when it starts with an ASCII letter or underscore and goes
  // on with ASCII letters, digits or underscores only. A leading digit, a blank, punctuation or a
  // letter outside ASCII already rules it out, and such names stay unchanged, as does the empty
  // one.
  const Case cases[] = {
      {"Bob", "Bob "},       {"_x1", "_x1 "},           {"PLAYER_LEFT", "PLAYER_LEFT "},
      {"1Bob", "1Bob"},      {"Bob!", "Bob!"},          {"Bo b", "Bo b"},
      {"", ""},              {"K\xCE\xB5lo", "K\xCE\xB5lo"},
  };
  for (const Case& c : cases) EXPECT_EQ(localisation_safe_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace tf::test
