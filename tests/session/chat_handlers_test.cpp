/*
 * Sends chat, command and vote packets through the real dispatcher and checks who receives what.
 * The say() helper encodes a line and hands it to PacketHandler; the results are then read from
 * each fake client's received packets, split into player chat and system lines by sender id 255.
 * Commands end up in a list filled by a test command named "count". Time comes from the fixture's
 * clock, so rate limits move forward only when a test advances it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin_services.h"
#include "admin/commands.h"
#include "gamedata/enums.h"
#include "new_player_fixture.h"
#include "session/chat_handlers.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"
#include "session/roster_ledger.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;

// Joins real in-game clients through JoinTest and adds a handler registry plus a recording
// command. Tests compare the commands list with the clients' chat to tell whether a line was run,
// relayed, or dropped.
class ChatHandlersTest : public JoinTest {
 protected:
  void SetUp() override {
    JoinTest::SetUp();
    // Dispatch log state is kept outside the fixture, so it is reset here to stop one test's
    // packets from affecting the next.
    reset_dispatch_log_state();
    register_all_packet_handlers(registry);
    command_registry().clear();
    // The callback captures this fixture, which is why TearDown clears the command registry before
    // the fixture goes away. Recording raw_args lets tests check both how often a command ran and
    // the exact text it was given.
    register_command("count", {}, [this](CommandContext& context) { commands.push_back(context.raw_args); });
  }

  void TearDown() override {
    command_registry().clear();
    JoinTest::TearDown();
  }

  void say(Player& player, const std::string& text, int chat_type = CHAT_ALL) {
    protocol::ChatMessage packet;
    packet.player_id = static_cast<std::uint8_t>(player.id);
    packet.chat_type = static_cast<std::uint8_t>(chat_type);
    packet.value = text;
    // Encoding the packet and dispatching the bytes exercises decoding as well as the chat
    // handler.
    PacketHandler(*server, registry).handle(player, packet.generate());
  }

  // Chat lines from players (not system lines), as (sender, type, text).
  static std::vector<protocol::ChatMessage> relayed(const FakeClient& client) {
    std::vector<protocol::ChatMessage> out;
    for (const auto& chat : client.all<protocol::ChatMessage>()) {
      if (chat.player_id != 255) out.push_back(chat);
    }
    return out;
  }

  static std::vector<std::string> system_lines(const FakeClient& client) {
    std::vector<std::string> out;
    for (const auto& chat : client.all<protocol::ChatMessage>()) {
      if (chat.player_id == 255) out.push_back(chat.value);
    }
    return out;
  }

  // Needs a client whose connection already has a player, as in_game_client() provides; the
  // pointer is not checked.
  Player& player_of(const FakeClient& client) { return *client.connection->player; }

  HandlerRegistry registry;
  std::vector<std::string> commands;
};

TEST_F(ChatHandlersTest, SixLinesAtOnceRelayFiveAndOneMoreASecondLater) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  FakeClient& listener = in_game_client(TEAM2, "Listener");
  // The clock stands still during the loop, so all six lines draw on the same allowance of five.
  for (int i = 0; i < 6; ++i) say(player_of(talker), "line " + std::to_string(i));
  EXPECT_EQ(relayed(listener).size(), 5U);
  EXPECT_EQ(relayed(talker).size(), 5U);  // the sender gets its own lines back
  // The sixth line vanishes silently: unlike a paced command, it earns the sender no notice.
  EXPECT_TRUE(system_lines(talker).empty());

  // One second gives back a single line, so "again" passes and "too soon" is dropped, making 5 + 1
  // = 6 in total.
  clock.advance(1.0);
  say(player_of(talker), "again");
  say(player_of(talker), "too soon");
  const auto lines = relayed(listener);
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_EQ(lines.back().value, "again");
  EXPECT_EQ(lines.back().player_id, player_of(talker).id);
}

TEST_F(ChatHandlersTest, LinesAreCutToTwoHundredCharactersAndBlankLinesDropped) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  FakeClient& listener = in_game_client(TEAM2, "Listener");
  std::string long_line;
  for (int i = 0; i < 300; ++i) long_line += "\xC3\xA9";  // 300 two-byte characters
  say(player_of(talker), long_line);
  say(player_of(talker), "   \t ");
  say(player_of(talker), "");
  const auto lines = relayed(listener);
  ASSERT_EQ(lines.size(), 1U);
  // The limit counts characters, not bytes: 200 characters of two bytes each leave 400 bytes. A
  // cut at 200 bytes would keep only 100 of them.
  EXPECT_EQ(lines[0].value, long_line.substr(0, 400));
}

TEST_F(ChatHandlersTest, ChatTypesOtherThanTeamGoOutAsAllChat) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  FakeClient& mate = in_game_client(TEAM1, "Mate");
  FakeClient& enemy = in_game_client(TEAM2, "Enemy");
  // The sender asks for types reserved for other uses; the handler must replace them with CHAT_ALL
  // rather than pass them on.
  say(player_of(talker), "system?", CHAT_SYSTEM);
  say(player_of(talker), "big?", CHAT_BIG);
  say(player_of(talker), "team only", CHAT_TEAM);

  const auto to_enemy = relayed(enemy);
  // The enemy sees the two rewritten lines but not the team line, while the mate below gets all
  // three.
  ASSERT_EQ(to_enemy.size(), 2U);
  EXPECT_EQ(to_enemy[0].chat_type, CHAT_ALL);
  EXPECT_EQ(to_enemy[1].chat_type, CHAT_ALL);
  const auto to_mate = relayed(mate);
  ASSERT_EQ(to_mate.size(), 3U);
  EXPECT_EQ(to_mate[2].chat_type, CHAT_TEAM);
  EXPECT_EQ(to_mate[2].value, "team only");
}

TEST_F(ChatHandlersTest, SpectatorTeamChatReachesOnlySpectators) {
  FakeClient& watcher = in_game_client(TEAM1, "Watcher");
  FakeClient& other = in_game_client(TEAM1, "Other");
  FakeClient& player = in_game_client(TEAM2, "Player");
  // The team field is changed directly after joining, so team chat has to be routed by the
  // player's current team.
  player_of(watcher).team = TEAM_SPECTATOR;
  player_of(other).team = TEAM_SPECTATOR;
  say(player_of(watcher), "psst", CHAT_TEAM);
  EXPECT_EQ(relayed(other).size(), 1U);
  EXPECT_TRUE(relayed(player).empty());
}

TEST_F(ChatHandlersTest, ClientsThatDoNotKnowTheSenderDoNotGetItsLines) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  FakeClient& listener = in_game_client(TEAM2, "Listener");
  // Both clients forget the talker, yet the outcome differs: the listener gets nothing, while the
  // sender still receives its own line.
  listener.connection->known_player_lives.erase(player_of(talker).id);
  talker.connection->known_player_lives.erase(player_of(talker).id);
  say(player_of(talker), "hello?");
  EXPECT_TRUE(relayed(listener).empty());
  EXPECT_EQ(relayed(talker).size(), 1U);
}

TEST_F(ChatHandlersTest, MutedPlayersStillRunCommandsButTheirLinesGoNowhere) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  FakeClient& listener = in_game_client(TEAM2, "Listener");
  player_of(talker).muted = true;
  say(player_of(talker), "can you hear me");
  say(player_of(talker), "/count " + std::string(300, 'x'));
  EXPECT_TRUE(relayed(listener).empty());
  // A muted player does not even get an echo of its own line.
  EXPECT_TRUE(relayed(talker).empty());
  ASSERT_EQ(commands.size(), 1U);
  // The 300 counted characters are the argument alone, without the command word and the space
  // after it.
  EXPECT_EQ(commands[0].size(), 300U);  // commands are not cut to the chat length
}

TEST_F(ChatHandlersTest, CommandsArePacedWithOneNoticePerFiveSeconds) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  Player& player = player_of(talker);
  for (int i = 0; i < 6; ++i) say(player, "/count");
  // Six commands at one instant run five times; the sixth is counted as rate limited and answered
  // with the notice.
  EXPECT_EQ(commands.size(), 5U);
  EXPECT_EQ(player.anticheat_counts["command_rate_limited"], 1);
  EXPECT_THAT(system_lines(talker), ElementsAre(std::string(COMMAND_RATE_NOTICE)));

  // Half a second is not enough to earn another command, and this second refusal stays quiet
  // because a notice was just sent.
  clock.advance(0.5);
  say(player, "/count");
  EXPECT_EQ(commands.size(), 5U);
  EXPECT_EQ(system_lines(talker).size(), 1U);

  // The two half seconds add up to one, so the refused attempt in between did not restart the
  // wait.
  clock.advance(0.5);
  say(player, "/count");
  EXPECT_EQ(commands.size(), 6U);
  EXPECT_TRUE(relayed(talker).empty());  // commands never appear as chat
}

TEST_F(ChatHandlersTest, AdminCommandsAreNeverPaced) {
  FakeClient& admin = in_game_client(TEAM1, "Boss");
  player_of(admin).admin = true;
  for (int i = 0; i < 20; ++i) say(player_of(admin), "/count");
  EXPECT_EQ(commands.size(), 20U);
  // The bucket is never created for an admin, which shows that pacing is skipped rather than
  // merely given a larger allowance.
  EXPECT_FALSE(player_of(admin)._command_bucket.has_value());
}

TEST_F(ChatHandlersTest, UnknownCommandsAreAnsweredByTheDispatcher) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  say(player_of(talker), "/x");
  EXPECT_THAT(system_lines(talker), ElementsAre("Unknown command: /x"));
}

TEST_F(ChatHandlersTest, TheLocalTitleCommandIsSwallowedOutsideTheMapCreator) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  FakeClient& listener = in_game_client(TEAM2, "Listener");
  say(player_of(talker), "/__local_ugc_title My Map");
  say(player_of(talker), "/__local_ugc_title");
  EXPECT_TRUE(relayed(listener).empty());
  // No "Unknown command" reply may appear either, with or without a title after the word.
  EXPECT_TRUE(system_lines(talker).empty());
  // A longer word is an ordinary (unknown) command.
  say(player_of(talker), "/__local_ugc_titles");
  EXPECT_THAT(system_lines(talker), ElementsAre("Unknown command: /__local_ugc_titles"));
}

TEST_F(ChatHandlersTest, VotePacketsWithoutAnOpenBallotChangeNothing) {
  FakeClient& talker = in_game_client(TEAM1, "Talker");
  FakeClient& target = in_game_client(TEAM2, "Target");
  // Drops what the talker received while the other client joined, so the empty checks below see
  // only answers to the vote packets.
  talker.clear();
  protocol::InitiateKickMessage kick;
  kick.reason = 3;
  kick.target_id = static_cast<std::uint8_t>(player_of(target).id);
  PacketHandler(*server, registry).handle(player_of(talker), kick.generate());
  protocol::GenericVoteMessage vote;
  vote.message_type = 1;
  PacketHandler(*server, registry).handle(player_of(talker), vote.generate());
  EXPECT_TRUE(talker.link.sent.empty());
  EXPECT_TRUE(target.link.sent.empty());
  // Alone on its team, the talker's kick is refused to it alone.
  kick.reason = 0;
  PacketHandler(*server, registry).handle(player_of(talker), kick.generate());
  const auto refusals = talker.all<protocol::LocalisedMessage>();
  ASSERT_EQ(refusals.size(), 1U);
  EXPECT_EQ(refusals[0].string_id, "KICK_NOT_ENOUGH_PLAYERS");
  EXPECT_TRUE(target.link.sent.empty());
  // Neither the kick requests nor the stray vote may leave a ballot open.
  EXPECT_FALSE(server->vote_manager->active);
}

}  // namespace
}  // namespace tf::test
