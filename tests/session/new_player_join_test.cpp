/*
 * Drives real joins through a server object and checks what comes out: the server's player and
 * team records, the packets each fake client would receive, the disconnect reasons and the log
 * lines. A test makes a loaded client and hands it a NewPlayerConnection, which creates the
 * player; being in game is a separate state that follows the first ClientData frame. Broadcast
 * checks therefore use a second client that is already in game and whose earlier traffic has been
 * cleared. Table tests run all their cases on one server, so config, players and teams carry over
 * from case to case unless the loop sets them again. Time stands still unless a test moves the
 * manual clock and then runs the due timers itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "player/class_selection.h"
#include "new_player_fixture.h"
#include "session/roster_ledger.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;

class NewPlayerJoinTest : public JoinTest {
 protected:
  // The client is still there a moment before `due` and dropped with the
  // time-out reason at it.
  void expect_timed_out_at(FakeClient& client, double due) {
    // `due` is an absolute monotonic time, so the step is worked out from the current clock and
    // lands 0.01 s short of it. Moving the clock fires nothing by itself, which is why the timers
    // are run after each of the two steps. The caller must not have passed `due` already, or the
    // first step would go backwards.
    clock.advance_monotonic(due - 0.01 - clock.monotonic());
    server->timers.run_due(clock.monotonic());
    EXPECT_TRUE(client.link.disconnects.empty());
    clock.advance_monotonic(0.01);
    server->timers.run_due(clock.monotonic());
    EXPECT_THAT(client.link.disconnects, ElementsAre(ERROR_TIMEOUT));
  }
};

// Covers a plain join on an empty server, where the first player gets id 0. The order of packets
// is part of what is checked: CreatePlayer comes first, and the packets that refer to that player
// follow it.
TEST_F(NewPlayerJoinTest, JoinerGetsItsCharacterHealthAndStockInOrder) {
  LogCapture logs(LogLevel::info);
  FakeClient& client = loaded_client();
  new_player(client, 2, 0, "Kelo");

  ASSERT_NE(client.connection->player, nullptr);
  Player& player = *client.connection->player;
  EXPECT_EQ(player.id, 0);
  EXPECT_EQ(player.name, "Kelo");
  EXPECT_EQ(player.team, TEAM1);
  EXPECT_TRUE(player.alive && player.spawned);
  EXPECT_EQ(server->players.at(0).get(), &player);
  EXPECT_THAT(server->teams.at(TEAM1)->players, ElementsAre(&player));
  // Joining creates the player but does not put the connection in the game. That waits for the
  // first ClientData, which this test never sends.
  EXPECT_FALSE(client.connection->in_game);
  EXPECT_FALSE(client.connection->_joining);

  // Matching the whole id list fixes both the order and the number of packets, so the at(0) calls
  // below cannot run past the end and there is no second packet of a type to miss.
  EXPECT_THAT(client.ids(), ElementsAre(protocol::CreatePlayer::ID, protocol::SetColor::ID,
                                        protocol::SetHP::ID, protocol::Restock::ID));
  const auto create = client.all<protocol::CreatePlayer>().at(0);
  EXPECT_EQ(create.player_id, 0);
  EXPECT_EQ(create.name, "Kelo");
  EXPECT_EQ(create.team, 2);
  EXPECT_EQ(create.dead, 0);
  const auto hp = client.all<protocol::SetHP>().at(0);
  EXPECT_EQ(hp.hp, 100);
  EXPECT_EQ(hp.damage_type, 2);
  const auto restock = client.all<protocol::Restock>().at(0);
  EXPECT_EQ(restock.player_id, 0);
  EXPECT_EQ(restock.type, 0);
  for (const FakeSend& send : client.link.sent) EXPECT_EQ(send.flags, PACKET_FLAG_RELIABLE);

  EXPECT_TRUE(logs.contains("Player Kelo (ID 0, identity=legacy) joined wire team 2 as internal team 2"));
  // The joiner knows its own life, so packets naming it reach it.
  EXPECT_TRUE(knows_player(*client.connection, 0));
}

// Three connections in different states show who hears of a join: one in game, one loaded but not
// in game, and the joiner. The joiner's name differs from Kelo only by a Greek letter that looks
// like K, and it still counts as a duplicate.
TEST_F(NewPlayerJoinTest, OthersInGameSeeTheJoinerAndItsNotice) {
  FakeClient& first = in_game_client(2, "Kelo");
  FakeClient& loading = loaded_client();  // not in game: hears nothing
  LogCapture logs(LogLevel::info);
  FakeClient& second = loaded_client();
  new_player(second, 3, 0,
             "\xCE\x9A"
             "elo");  // Greek capital kappa

  // The literal is split because a hex escape takes in every hex digit that follows. Written in
  // one piece, the e of "elo" would become part of \x9A.
  const std::string renamed =
      "\xCE\x9A"
      "elo~2";
  EXPECT_EQ(second.connection->player->name, renamed);
  EXPECT_TRUE(
      logs.contains("Renamed duplicate/unsafe player '\xCE\x9A"
                    "elo' to '\xCE\x9A"
                    "elo~2'"));

  // in_game_client cleared the first client's traffic after its own join, so the single
  // CreatePlayer left here is the second player's, with id 1.
  const auto creates = first.all<protocol::CreatePlayer>();
  ASSERT_EQ(creates.size(), 1U);
  EXPECT_EQ(creates[0].player_id, 1);
  EXPECT_EQ(creates[0].name, renamed);
  EXPECT_EQ(creates[0].team, 3);
  EXPECT_EQ(first.all<protocol::SetColor>().size(), 1U);
  EXPECT_TRUE(knows_player(*first.connection, 1));
  // The notice carries a string id and two parameters, the name after renaming and then the team's
  // name, so watchers read the same name that CreatePlayer gave them.
  const auto notices = first.all<protocol::LocalisedMessage>();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].string_id, "PLAYER_JOINED");
  EXPECT_TRUE(notices[0].localise_parameters);
  EXPECT_THAT(notices[0].parameters, ElementsAre(renamed, server->teams.at(TEAM2)->name));

  EXPECT_TRUE(loading.link.sent.empty());
  EXPECT_FALSE(knows_player(*loading.connection, 1));
}

// Two kinds of replacement are told apart. Staff-like, bot-like and blank names are dropped for
// "Player", while a name that only clashes with Kelo keeps its spelling and gains "~2". Ke1o
// clashes too, because the digit 1 is taken for the letter l. Bottle shows that merely starting
// with "Bot" is not enough to be refused.
TEST_F(NewPlayerJoinTest, UnsafeAndStaffNamesBecomePlayer) {
  struct Case {
    std::string requested;
    std::string expected;
  };
  const Case cases[] = {
      {"Admin", "Player"}, {"(B0T)x", "Player"}, {"   ", "Player"},
      {"Kelo", "Kelo~2"},  {"Ke1o", "Ke1o~2"},   {"Bottle", "Bottle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Without the reset, the joiner of the case before would still hold its name, and the second
    // "Player" would itself be a duplicate. Kelo is then put back so that each case meets exactly
    // one other player.
    reset_players();
    add_player(7, "Kelo", TEAM2);
    FakeClient& client = loaded_client();
    new_player(client, 2, 0, c.requested);
    ASSERT_NE(client.connection->player, nullptr);
    EXPECT_EQ(client.connection->player->name, c.expected);
  }
}

// Parameter 0 is the joiner's name and parameter 1 the team's. Parameters are sent marked for
// localisation, so a plain "Bob" gets a blank that sets it apart from a string id, whereas the
// renamed "elo~2" form in the test above goes out unchanged.
TEST_F(NewPlayerJoinTest, TeamNameInTheJoinNoticeIsShownByName) {
  FakeClient& first = in_game_client(2, "Kelo");
  FakeClient& second = loaded_client();
  new_player(second, 2, 0, "Bob");
  const auto notices = first.all<protocol::LocalisedMessage>();
  ASSERT_EQ(notices.size(), 1U);
  // A name shaped like a string id carries a trailing blank.
  EXPECT_EQ(notices[0].parameters.at(0), "Bob ");
}

TEST_F(NewPlayerJoinTest, ClientNamesCannotForgeLogLines) {
  // The newline would start a second line that reads like a real join, and \x1b[2K is the terminal
  // sequence that erases a line. Both must show up in the log only in escaped form.
  const std::string forged = "Kelo\nPlayer Admin (ID 0, identity=legacy) joined\x1b[2K";
  // The name is quoted by two different log lines, one for a rename and one for a refusal.
  // Switching require_identity takes the join down each path in turn.
  for (bool require_identity : {false, true}) {
    SCOPED_TRACE(require_identity);
    server->config.renewal.require_identity = require_identity;
    LogCapture logs(LogLevel::debug);
    FakeClient& client = loaded_client();
    new_player(client, 2, 0, forged);
    // With nothing captured, the loop below would pass without checking a single message.
    ASSERT_FALSE(logs.messages().empty());
    for (const std::string& message : logs.messages()) {
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
    }
    EXPECT_TRUE(logs.contains(require_identity ? "Rejected unverified legacy player Kelo\\nPlayer"
                                               : "Renamed duplicate/unsafe player 'Kelo\\nPlayer"));
  }
}

// A 100 kB request is cut before it is normalised or logged: the name is its
// head, and every line that quotes it shows 64 bytes and the marker.
TEST_F(NewPlayerJoinTest, HugeNameIsCutBeforeItIsNormalisedOrLogged) {
  // The request is 4 + 100000 = 100004 bytes. A log line shows the first 64, that is "Kelo" and 60
  // x, and the marker counts the rest: 100004 - 64 = 99940.
  const std::string huge = "Kelo" + std::string(100000, 'x');
  for (bool require_identity : {false, true}) {
    SCOPED_TRACE(require_identity);
    server->config.renewal.require_identity = require_identity;
    LogCapture logs(LogLevel::debug);
    FakeClient& client = loaded_client();
    new_player(client, 2, 0, huge);
    if (!require_identity) {
      ASSERT_NE(client.connection->player, nullptr);
      EXPECT_EQ(client.connection->player->name, "Keloxxxxxxxxxxx");
    }
    const std::string shown = "Kelo" + std::string(60, 'x');
    EXPECT_TRUE(logs.contains(require_identity
                                  ? "Rejected unverified legacy player " + shown + "[+99940 bytes] on"
                                  : "Renamed duplicate/unsafe player '" + shown +
                                        "'[+99940 bytes] to 'Keloxxxxxxxxxxx'"));
    // The limit is put on every captured line at debug level, not just on the one matched above,
    // so a line that quoted the full request anywhere along the way would fail here.
    for (const std::string& message : logs.messages())
      EXPECT_LT(message.size(), 300U) << message.substr(0, 80);
  }
}

// A tag is kept whole or replaced by an empty string, never trimmed: 16 bytes pass and 17 give
// nothing. Letters, hyphens and underscores are accepted, while a blank, a newline, an escape byte
// or a non-ASCII letter empties even a short tag.
TEST(LocalLanguage, OnlyShortTagsAreKept) {
  struct Case {
    std::string sent;
    std::string kept;
  };
  const Case cases[] = {
      {"en", "en"},
      {"pt-BR", "pt-BR"},
      {"zh_Hant_TW", "zh_Hant_TW"},
      {"abcdefghijklmnop", "abcdefghijklmnop"},  // 16 bytes
      {"abcdefghijklmnopq", ""},                 // 17
      {"", ""},
      {"en US", ""},
      {"fr\n", ""},
      {"de\x1b[2K", ""},
      {"\xC3\xA9n", ""},
      {std::string(100000, 'e'), ""},
  };
  // The trace is cut to 20 bytes so that a failure on the 100000-byte case does not print all of
  // it.
  for (const Case& c : cases) EXPECT_EQ(normalize_local_language(c.sent), c.kept) << c.sent.substr(0, 20);
}

// The language goes out in the joiner's CreatePlayer, to everyone in game and
// to every later joiner's roster: only the bounded form is stored.
TEST_F(NewPlayerJoinTest, JoinerLanguageIsBoundedBeforeItIsStoredOrRelayed) {
  FakeClient& watcher = in_game_client(2, "Watcher");
  for (const std::string& sent : {std::string(100000, 'e'), std::string("pt-BR")}) {
    SCOPED_TRACE(sent.size());
    // The two rounds sit on either side of the limit: 100000 bytes must be stored as an empty
    // string, while the 5 bytes of "pt-BR" must come through unchanged.
    const std::string kept = sent.size() > MAX_LOCAL_LANGUAGE_BYTES ? "" : sent;
    // The watcher stays in game for both rounds. Clearing it makes at(0) below refer to this
    // round's joiner and not to the one before.
    watcher.clear();
    FakeClient& client = loaded_client();
    // The packet is built by hand because new_player has no argument for the language. The size in
    // the name gives Lang100000 and Lang5, so the second joiner is not renamed as a duplicate.
    protocol::NewPlayerConnection packet;
    packet.team = 2;
    packet.name = "Lang" + std::to_string(sent.size());
    packet.local_language = sent;
    client.connection->handle_pre_join_packet(packet.generate());
    ASSERT_NE(client.connection->player, nullptr);
    EXPECT_EQ(client.connection->player->local_language, kept);
    EXPECT_EQ(client.all<protocol::CreatePlayer>().at(0).local_language, kept);
    EXPECT_EQ(watcher.all<protocol::CreatePlayer>().at(0).local_language, kept);
    // Server frames hold their body as literal-only LZF, so compression cannot hide a long tag. A
    // relayed 100000-byte language could not fit under 200 bytes.
    EXPECT_LT(watcher.link.sent.at(0).framed.size(), 200U);
  }
}

// A reservation is held in two places, on the connection and in the server's set, and a join must
// clear both. Id 5 proves that the reservation was used, since a first joiner otherwise gets id 0.
TEST_F(NewPlayerJoinTest, ReservedIdIsTakenOutOfTheReservedSet) {
  FakeClient& client = loaded_client();
  client.connection->reserved_player_id = 5;
  server->reserved_player_ids.insert(5);
  new_player(client, 2, 0, "Kelo");
  ASSERT_NE(client.connection->player, nullptr);
  EXPECT_EQ(client.connection->player->id, 5);
  EXPECT_FALSE(server->reserved_player_ids.contains(5));
  EXPECT_FALSE(client.connection->reserved_player_id.has_value());
}

TEST_F(NewPlayerJoinTest, RefusedJoinsDisconnectWithTheirReason) {
  struct Case {
    const char* label;
    int max_players;
    bool require_identity;
    int reason;
    const char* log_line;
  };
  // Each row leaves one reason to refuse. With max_players 1 the occupant fills the server while
  // identity is not required; with 24 there is plenty of room and only the identity rule can turn
  // the joiner away.
  const Case cases[] = {
      {"full", 1, false, ERROR_FULL, "Server full, rejecting connection"},
      {"identity", 24, true, ERROR_RANKED_SERVER,
       "Rejected unverified legacy player Kelo on identity-required server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server->config.max_players = c.max_players;
    server->config.renewal.require_identity = c.require_identity;
    reset_players();
    add_player(0, "Occupant", TEAM1);
    LogCapture logs(LogLevel::info);
    FakeClient& client = loaded_client();
    new_player(client, 2, 0, "Kelo");
    EXPECT_EQ(client.connection->player, nullptr);
    EXPECT_THAT(client.link.disconnects, ElementsAre(c.reason));
    EXPECT_TRUE(logs.contains(c.log_line));
    // The one player left is the occupant, so a refused joiner takes no slot, and the next check
    // shows that it was sent no packet before the disconnect.
    EXPECT_EQ(server->players.size(), 1U);
    EXPECT_TRUE(client.link.sent.empty());
  }
}

// A joiner that never sends the frame that brings it into the game holds a
// player and a slot without ever playing; the join deadline, which starts
// again at the join, ends it as a player leaves. Its first frame settles it.
TEST_F(NewPlayerJoinTest, AJoinerThatNeverSendsItsFirstFrameGoesAtTheJoinDeadline) {
  const double deadline = TumbleforgeServer::JOIN_DEADLINE_SECONDS;
  FakeClient& gated = loaded_client();
  FakeClient& playing = loaded_client();
  for (FakeClient* client : {&gated, &playing}) client->link.enet_peer = &client->peer;
  // Joining 10 s before the time allowed since connecting runs out separates the two possible
  // deadlines. With D as the deadline, the join is at D - 10 and the time-out is expected at 2D -
  // 10; a deadline still counted from the connect would have ended the client at D.
  clock.advance_monotonic(deadline - 10.0);
  const double joined = clock.monotonic();
  new_player(gated, 2, 0, "Kelo");
  new_player(playing, 2, 0, "Mira");
  ASSERT_NE(gated.connection->player, nullptr);
  // Both clients joined at the same moment, so this one frame is all that separates the player who
  // stays from the one who is dropped.
  client_data(playing);
  ASSERT_TRUE(playing.connection->in_game);

  expect_timed_out_at(gated, joined + deadline);
  EXPECT_EQ(server->join_timeouts, 1);

  // Two more full deadlines pass to show that the playing client's deadline is gone and not just
  // postponed. The unchanged counter shows that the dropped client is not counted twice.
  clock.advance_monotonic(2 * deadline);
  server->timers.run_due(clock.monotonic());
  EXPECT_TRUE(playing.link.disconnects.empty());
  EXPECT_EQ(server->join_timeouts, 1);
}

// The join gives a gated player the whole time for its first frame once: a
// client that joins again after a map change, never having sent that frame,
// keeps the deadline of its first join.
TEST_F(NewPlayerJoinTest, AJoinAfterAMapChangeKeepsTheDeadlineOfTheFirstJoin) {
  // With D as the deadline, the first join is at 100 and the second at D + 50. The time-out must
  // still come at 100 + D, which is 50 s after the second join; a deadline started afresh would
  // run until 2D + 50 and leave the client connected at the moment checked.
  const double deadline = TumbleforgeServer::JOIN_DEADLINE_SECONDS;
  FakeClient& gated = loaded_client();
  gated.link.enet_peer = &gated.peer;
  clock.advance_monotonic(100.0);
  const double joined = clock.monotonic();
  new_player(gated, 2, 0, "Kelo");
  ASSERT_NE(gated.connection->player, nullptr);

  // A map change takes the player away and streams the new scene; the client joins again.
  clock.advance_monotonic(deadline - 50.0);
  // The order follows a scene change: the player goes first, then the connection's scene state is
  // reset, and the two flags are set again as loaded_client does, so that the connection is ready
  // for another join.
  reset_players();
  gated.connection->reset_for_scene_reload();
  gated.connection->map_sent = true;
  gated.connection->state_sent = true;
  new_player(gated, 2, 0, "Kelo");
  ASSERT_NE(gated.connection->player, nullptr);

  expect_timed_out_at(gated, joined + deadline);
}

TEST_F(NewPlayerJoinTest, RequestedTeamIsResolved) {
  struct Case {
    int wire_team;
    bool spectators;
    int expected_team;
    const char* warning;  // "" for none
  };
  // Team 0 means spectator only while the rule allows it and otherwise falls back to team 2, as
  // team 1 does. Team 7 also ends on team 2 but with a different warning, so the log tells an
  // unknown number from a known team that cannot be played.
  const Case cases[] = {
      {2, true, TEAM1, ""},
      {3, true, TEAM2, ""},
      {0, true, TEAM_SPECTATOR, ""},
      {0, false, TEAM1, "Client requested non-playable wire team 0 during initial spawn; defaulting to 2"},
      {1, true, TEAM1, "Client requested non-playable wire team 1 during initial spawn; defaulting to 2"},
      {7, true, TEAM1, "Unknown wire team 7 during initial spawn; defaulting to 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire_team);
    server->config.game_rules.apply({{"RULE_ENABLE_SPECTATORS", c.spectators}});
    FakeClient& watcher = in_game_client(3, "Watcher");
    // Capture starts after the watcher has joined and at warning level, so the ordinary info line
    // about a join does not spoil the check for an empty log.
    LogCapture logs(LogLevel::warning);
    FakeClient& client = loaded_client();
    new_player(client, c.wire_team, 0, "Kelo");
    ASSERT_NE(client.connection->player, nullptr);
    Player& player = *client.connection->player;
    EXPECT_EQ(player.team, c.expected_team);
    EXPECT_EQ(client.all<protocol::CreatePlayer>().at(0).team, c.expected_team);
    if (*c.warning != '\0') {
      EXPECT_TRUE(logs.contains(c.warning));
    } else {
      EXPECT_TRUE(logs.messages().empty());
    }
    if (c.expected_team == TEAM_SPECTATOR) {
      // A spectator has no body, gets no spawn health and is not announced.
      EXPECT_FALSE(player.alive || player.spawned);
      EXPECT_EQ(client.count(protocol::SetHP::ID), 0U);
      EXPECT_EQ(watcher.count(protocol::LocalisedMessage::ID), 0U);
      // The empty test has to come first, because back() on an empty list is undefined.
      EXPECT_TRUE(server->teams.at(TEAM1)->players.empty() ||
                  server->teams.at(TEAM1)->players.back() != &player);
    } else {
      EXPECT_EQ(watcher.count(protocol::LocalisedMessage::ID), 1U);
    }
    // Takes out the watcher as well as the joiner. Each round brings in a fresh pair with the same
    // two names, which would otherwise be renamed as duplicates.
    reset_players();
  }
}

TEST_F(NewPlayerJoinTest, JoinBalanceMovesAJoinerFromTheBiggerSide) {
  struct Case {
    int team1;
    int team2;
    int requested;
    bool auto_balance;
    int expected;
  };
  // Sizes are compared before the joiner is counted. At 5 vs 3 the lead is 2, so a request for
  // team 2 is moved to team 3; at 4 vs 3 the lead is 1 and the request stands.
  const Case cases[] = {
      {5, 3, 2, true, 3}, {4, 3, 2, true, 2},   // one more is below the threshold of 2
      {3, 5, 2, true, 2},                       // asking for the smaller side
      {3, 5, 3, true, 2}, {5, 3, 2, false, 2},  // balance switched off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.team1 << " vs " << c.team2 << " asking " << c.requested);
    server->config.auto_balance = c.auto_balance;
    reset_players();
    // The id runs on through both loops, because players are keyed by id across teams: 5 vs 3
    // gives ids 0 to 4 on the first team and 5 to 7 on the second.
    int id = 0;
    for (int i = 0; i < c.team1; ++i, ++id) add_player(id, "a" + std::to_string(i), TEAM1);
    for (int i = 0; i < c.team2; ++i, ++id) add_player(id, "b" + std::to_string(i), TEAM2);
    LogCapture logs(LogLevel::info);
    FakeClient& client = loaded_client();
    new_player(client, c.requested, 0, "Joiner");
    ASSERT_NE(client.connection->player, nullptr);
    EXPECT_EQ(client.connection->player->team, c.expected);
    EXPECT_EQ(client.connection->_join_rebalanced, c.expected != c.requested);
    if (c.expected != c.requested) {
      // A joiner is moved only off the bigger side, so the larger count belongs to the requested
      // team in the log line and the smaller one to the team it ends up on.
      const int bigger = std::max(c.team1, c.team2);
      const int smaller = std::min(c.team1, c.team2);
      EXPECT_TRUE(logs.contains("Auto-balance: joiner moved from team " + std::to_string(c.requested) + " (" +
                                std::to_string(bigger) + ") to team " + std::to_string(c.expected) + " (" +
                                std::to_string(smaller) + ")"));
    } else {
      EXPECT_EQ(logs.count("Auto-balance"), 0U);
    }
  }
}

TEST_F(NewPlayerJoinTest, DisabledPendingClassFallsBackToAnAvailableOne) {
  server->config.game_rules.apply({{"RULE_ENABLE_CLASS_COMMANDO", false}});
  LogCapture logs(LogLevel::info);
  FakeClient& client = loaded_client();
  client.connection->pending_selection = true;
  client.connection->pending_class_id = CLASS_SOLDIER;
  new_player(client, 2, CLASS_SOLDIER, "Kelo");
  ASSERT_NE(client.connection->player, nullptr);
  // The replacement class is read back from the player and not fixed here. What matters is that it
  // differs from the disabled one and that the log and CreatePlayer name the same class.
  const int chosen = client.connection->player->class_id();
  EXPECT_NE(chosen, CLASS_SOLDIER);
  EXPECT_TRUE(logs.contains("Join class 0 is not available; using class " + std::to_string(chosen)));
  EXPECT_EQ(client.all<protocol::CreatePlayer>().at(0).class_id, chosen);
}

// The packet asks for one class and the pending selection holds another. The pending one wins,
// both on the player and in what the client is told.
TEST_F(NewPlayerJoinTest, PendingSelectionIsUsedForTheJoin) {
  FakeClient& client = loaded_client();
  client.connection->pending_selection = true;
  client.connection->pending_class_id = CLASS_MINER;
  new_player(client, 2, CLASS_SOLDIER, "Kelo");
  ASSERT_NE(client.connection->player, nullptr);
  EXPECT_EQ(client.connection->player->class_id(), CLASS_MINER);
  EXPECT_EQ(client.all<protocol::CreatePlayer>().at(0).class_id, CLASS_MINER);
}

TEST_F(NewPlayerJoinTest, JoinDeathPutsTheJoinerIntoTheWaitingState) {
  // The wait travels in one byte, so 300 s is sent as 255, the most it can hold, and does not wrap
  // round to 44.
  server->config.respawn_time = 300.0;  // clamped to what the byte holds
  FakeClient& client = loaded_client();
  new_player(client, 2, 0, "Kelo");
  Player& player = *client.connection->player;
  client.clear();
  // The join itself left the player alive, so the death is set by hand before the packet is asked
  // for. The traffic was cleared first, which leaves this call's KillAction as the only one.
  player.alive = false;
  client.connection->_send_join_death(player);

  const auto kills = client.all<protocol::KillAction>();
  ASSERT_EQ(kills.size(), 1U);
  EXPECT_EQ(kills[0].player_id, player.id);
  EXPECT_EQ(kills[0].killer_id, player.id);
  EXPECT_EQ(kills[0].respawn_time, 255);
  ASSERT_TRUE(player.last_kill_action_data.has_value());
  // The death is remembered under the token of the player's current life, once as the join death
  // and once among the deaths this client knows of. Both must match the same life.
  EXPECT_EQ(client.connection->join_death_token, player_life_token(player));
  EXPECT_EQ(client.connection->known_player_deaths.at(player.id), player_life_token(player));
}

// A mode that places, equips, positions and holds back joiners itself.
class PlacingJoinMode final : public BaseMode {
 public:
  explicit PlacingJoinMode(TumbleforgeServer& s) : BaseMode(s, "placing") {
    // The mode has to announce this hook. Announcing it is enough to turn join balance off, even
    // when the hook then returns no team.
    offered_hooks.prepare_join_team = true;
  }
  std::optional<int> prepare_join_team(int requested) override {
    requested_teams.push_back(requested);
    return team;
  }
  std::optional<ClassSelection> prepare_join_selection(int, const ClassSelection&) override {
    return normalize_class_selection(CLASS_MINER, {});
  }
  // Records the class at the moment of the call, which lets a test show that the mode's selection
  // was already applied to the player when the spawn was being prepared.
  void prepare_player_spawn(Player& player) override { prepared_class = player.class_id(); }
  std::optional<std::array<double, 3>> get_spawn_point(Player&) override { return std::array{30.5, 40.5, 20.0}; }
  std::optional<std::array<double, 3>> get_spawn_orientation(Player&) override {
    return std::array{0.0, 1.0, 0.0};
  }
  std::optional<bool> can_player_respawn(Player&) override { return respawn; }
  std::optional<double> respawn_time_for(Player&) override { return 12.9; }

  std::optional<int> team = TEAM2;
  // Unset means the mode gives no answer and the joiner spawns as usual; false holds the joiner
  // back as dead.
  std::optional<bool> respawn;
  std::vector<int> requested_teams;
  int prepared_class = -1;
};

TEST_F(NewPlayerJoinTest, TheModesJoinHooksDecideTeamClassPlaceAndLife) {
  auto owned = std::make_unique<PlacingJoinMode>(*server);
  // The reference is taken before ownership moves to the server. The object itself stays where it
  // is, so the test can go on changing the mode and reading what it recorded.
  PlacingJoinMode& mode = *owned;
  server->mode = std::move(owned);
  // Balance would send a team-2 joiner to team 3 here: the mode overrules it.
  server->config.auto_balance = true;
  for (int id = 0; id < 4; ++id) add_player(id, "a" + std::to_string(id), TEAM1);
  mode.team = TEAM1;

  FakeClient& seen = in_game_client(2, "Watcher");
  seen.clear();
  FakeClient& client = loaded_client();
  new_player(client, 2, CLASS_SOLDIER, "Kelo");
  ASSERT_NE(client.connection->player, nullptr);
  Player& player = *client.connection->player;
  EXPECT_EQ(player.team, TEAM1);
  EXPECT_FALSE(client.connection->_join_rebalanced);
  EXPECT_EQ(mode.requested_teams.back(), TEAM1);
  EXPECT_EQ(player.class_id(), CLASS_MINER);
  EXPECT_EQ(mode.prepared_class, CLASS_MINER);
  EXPECT_TRUE(player.alive && player.spawned);
  const auto create = client.all<protocol::CreatePlayer>().at(0);
  EXPECT_EQ(create.class_id, CLASS_MINER);
  EXPECT_FLOAT_EQ(create.x, 30.5F);
  EXPECT_FLOAT_EQ(create.y, 40.5F);
  EXPECT_FLOAT_EQ(create.ori_y, 1.0F);
  EXPECT_EQ(seen.all<protocol::CreatePlayer>().size(), 1U);

  // Held back: created for itself only, dead, told the mode's wait.
  mode.respawn = false;
  seen.clear();
  FakeClient& late = loaded_client();
  new_player(late, 3, CLASS_SOLDIER, "Late");
  ASSERT_NE(late.connection->player, nullptr);
  EXPECT_FALSE(late.connection->player->alive || late.connection->player->spawned);
  // Exact equality works because nothing moves the manual clock between the join and this check.
  EXPECT_EQ(late.connection->player->death_time, clock.wall());
  EXPECT_EQ(late.all<protocol::CreatePlayer>().size(), 1U);
  EXPECT_TRUE(seen.all<protocol::CreatePlayer>().empty());
  EXPECT_TRUE(seen.all<protocol::SetColor>().empty());
  const auto kills = late.all<protocol::KillAction>();
  ASSERT_EQ(kills.size(), 1U);
  // The mode's wait of 12.9 s is cut down to whole seconds, not rounded up to 13.
  EXPECT_EQ(kills[0].respawn_time, 12);
}

TEST_F(NewPlayerJoinTest, AModeThatOffersTheTeamHookButDeclinesStillSkipsBalance) {
  auto owned = std::make_unique<PlacingJoinMode>(*server);
  // The hook now returns no team, so the requested team 2 stands. With 4 against 0 and balance
  // switched on, the joiner would otherwise have been moved to team 3.
  owned->team.reset();
  server->mode = std::move(owned);
  server->config.auto_balance = true;
  for (int id = 0; id < 4; ++id) add_player(id, "a" + std::to_string(id), TEAM1);
  FakeClient& client = loaded_client();
  new_player(client, 2, CLASS_SOLDIER, "Kelo");
  ASSERT_NE(client.connection->player, nullptr);
  EXPECT_EQ(client.connection->player->team, TEAM1);
  EXPECT_FALSE(client.connection->_join_rebalanced);
}

TEST_F(NewPlayerJoinTest, TeamFullNoticeIsSentOnceAndOnlyToAMovedJoiner) {
  FakeClient& client = loaded_client();
  new_player(client, 2, 0, "Kelo");
  client.clear();
  // An ordinary joiner has no rebalance mark, so the call must send nothing.
  client.connection->_send_join_rebalance_notice();
  EXPECT_TRUE(client.link.sent.empty());

  client.connection->_join_rebalanced = true;
  client.connection->_send_join_rebalance_notice();
  // The first call sends the notice and clears the mark, which is what makes this second call
  // silent.
  client.connection->_send_join_rebalance_notice();
  const auto notices = client.all<protocol::LocalisedMessage>();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].string_id, "TEAM_FULL");
  EXPECT_EQ(notices[0].chat_type, CHAT_BIG);
  EXPECT_FALSE(client.connection->_join_rebalanced);
}

}  // namespace
}  // namespace tf::test
