// Kick ballots on the retail vote overlay, through the real packet handlers:
// who may open one, who may vote, the pass threshold, the result and the
// match-long exclusion of a kicked client.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin_services.h"
#include "gamedata/enums.h"
#include "new_player_fixture.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"
#include "session_fixture.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Votes are matched against this exact text, so spacing and the empty inner tuple matter. A near
// miss such as "('KICK_YES',)" counts for nothing.
constexpr const char* KICK_YES_TOKEN = "('KICK_YES', ())";
constexpr const char* KICK_NO_TOKEN = "('KICK_NO', ())";

// Adds ballot helpers to the join fixture. Kicks and votes are encoded as packets and passed
// through PacketHandler, so the tests cover decoding and dispatch as well as the vote rules.
class VoteBallotsTest : public JoinTest {
 protected:
  // The base setup runs first, then the handlers are registered. Without them the registry given
  // to PacketHandler would have nothing to dispatch to.
  void SetUp() override {
    JoinTest::SetUp();
    register_all_packet_handlers(registry);
  }

  // An in-game human whose peer has the given IPv4 address.
  FakeClient& human(int team, const std::string& name, const std::string& address) {
    // Each client is held through a unique_ptr, so the returned reference stays valid when later
    // calls make the list grow.
    clients.push_back(std::make_unique<FakeClient>());
    FakeClient& client = *clients.back();
    // The address must be in place before the connect call, because that is where a client
    // excluded by an earlier kick is turned away.
    client.peer.address.host = inet_addr(address.c_str());
    client.link.host = inet_addr(address.c_str());
    server->_on_connect_sync(&client.peer, 168);
    client.connection = server->get_connection(&client.peer);
    // This is an EXPECT because gtest's ASSERT macros return without a value and can't be used in
    // a function that returns a reference.
    EXPECT_NE(client.connection, nullptr);
    client.connection->use_link(std::make_unique<FakeLink>(client.link));
    // Marks the map and state as already sent, so new_player and client_data can finish the join
    // without a map transfer.
    client.connection->map_sent = true;
    client.connection->state_sent = true;
    new_player(client, team, 0, name);
    client_data(client);
    EXPECT_TRUE(client.connection->in_game);
    return client;
  }

  // Six humans on 10.0.0.1 .. 10.0.0.6, three a team.
  std::vector<FakeClient*> six_humans(const std::string& prefix = "10.0.0.") {
    // Odd numbers go to TEAM1 and even ones to TEAM2. The index is one behind the name, so
    // players[0] is P-1 on TEAM1 and players[5] is P-6 on TEAM2.
    std::vector<FakeClient*> out;
    for (int i = 1; i <= 6; ++i) {
      out.push_back(&human(i % 2 == 1 ? TEAM1 : TEAM2, "P-" + std::to_string(i), prefix + std::to_string(i)));
    }
    // Clears only after the last join, because each join can also send packets to those already in
    // the game.
    for (FakeClient* client : out) client->clear();
    return out;
  }

  // Valid only while the client has both a connection and a player, as neither pointer is checked.
  Player& player_of(const FakeClient& client) { return *client.connection->player; }

  // The same packet also withdraws a ballot when the starter sends KICK_CANCEL as the reason. The
  // target is named by player id, which has to fit in one byte.
  void kick(FakeClient& starter, const FakeClient& target, int reason = KICK_GRIEFING) {
    protocol::InitiateKickMessage packet;
    packet.reason = static_cast<std::uint8_t>(reason);
    packet.target_id = static_cast<std::uint8_t>(player_of(target).id);
    PacketHandler(*server, registry).handle(player_of(starter), packet.generate());
  }

  // The choice travels as the name of a single candidate rather than as an index, so any text can
  // be sent, including text the server never offered.
  void vote(FakeClient& voter, const std::string& token) {
    protocol::GenericVoteMessage packet;
    packet.message_type = VOTE_CAST;
    protocol::VoteCandidate candidate;
    candidate.name = token;
    packet.candidates.push_back(candidate);
    PacketHandler(*server, registry).handle(player_of(voter), packet.generate());
  }

  // Lists the types in the order received since the last clear(), which lets a test check a whole
  // ballot as one sequence.
  static std::vector<int> vote_types(const FakeClient& client) {
    std::vector<int> out;
    for (const auto& packet : client.all<protocol::GenericVoteMessage>()) out.push_back(packet.message_type);
    return out;
  }

  // Pairs each message's string id with its parameters, so a test can tell a bare denial from one
  // that carries the remaining seconds.
  static std::vector<std::pair<std::string, std::vector<std::string>>> overlays(const FakeClient& client) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& message : client.all<protocol::LocalisedMessage>()) out.emplace_back(message.string_id, message.parameters);
    return out;
  }

  // Filled in SetUp and shared by the short-lived PacketHandler that each kick or vote creates.
  HandlerRegistry registry;
};

// Opening the ballot already counts as the starter's yes, so two more are enough to reach the
// threshold of three.
TEST_F(VoteBallotsTest, AKickPassesOnTheThirdYesAndBarsTheAddressUntilTheNextMatch) {
  auto players = six_humans();
  FakeClient& starter = *players[0];
  FakeClient& target = *players[5];
  kick(starter, target, KICK_GRIEFING);
  VoteManager& votes = *server->vote_manager;
  ASSERT_TRUE(votes.active);
  EXPECT_EQ(votes.kind, "kick");

  // Reads the opening message as the target received it. The target gets the same two candidates
  // and can_vote is true, although its vote is ignored if it sends one.
  const auto opened = target.all<protocol::GenericVoteMessage>();
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].message_type, VOTE_START);
  EXPECT_EQ(opened[0].player_id, player_of(starter).id);
  EXPECT_EQ(opened[0].title, "('VOTE_TO_KICK_TITLE', ())");
  // The number in the inner tuple is the zero-based position of the reason among the parameters: 1
  // here, and 2 in the success title below, where the starter's name comes before the reason.
  EXPECT_EQ(opened[0].description,
            "(('VOTE_TO_KICK_DESCRIPTION', (1,)), ('P-6', 'KICK_REASON_GRIEFING', 'P-1'))");
  ASSERT_EQ(opened[0].candidates.size(), 2U);
  EXPECT_EQ(opened[0].candidates[0].name, KICK_YES_TOKEN);
  EXPECT_EQ(opened[0].candidates[1].name, KICK_NO_TOKEN);
  EXPECT_TRUE(opened[0].allow_revote);
  EXPECT_TRUE(opened[0].can_vote);

  // This makes two yes votes, the starter's and this one, so the ballot stays open and nobody is
  // disconnected.
  vote(*players[1], KICK_YES_TOKEN);
  EXPECT_TRUE(votes.active) << "two of the three yes votes needed";
  EXPECT_TRUE(target.link.disconnects.empty());
  vote(*players[2], KICK_YES_TOKEN);
  EXPECT_FALSE(votes.active);
  // A player who never voted sees the whole course. The deciding vote still produces its own
  // update before the closing message.
  EXPECT_THAT(vote_types(*players[3]), ElementsAre(VOTE_START, VOTE_UPDATE, VOTE_UPDATE, VOTE_CLOSED));
  const auto closed = players[3]->all<protocol::GenericVoteMessage>().back();
  EXPECT_EQ(closed.title, "(('VOTE_KICK_SUCCESSFUL', (2,)), ('P-6', 'P-1', 'KICK_REASON_GRIEFING'))");
  EXPECT_FALSE(closed.can_vote);
  EXPECT_THAT(target.link.disconnects, ElementsAre(23));
  EXPECT_EQ(votes.match_kick_reason("10.0.0.6"), 23);
  EXPECT_EQ(votes.match_kick_reason("10.0.0.5"), std::nullopt);

  // The same address comes back during the match and again after the next one starts.
  ENetPeer again{};
  again.address.host = inet_addr("10.0.0.6");
  {
    // The capture lives only in this block, so the line it finds must come from this connection
    // attempt.
    LogCapture capture;
    server->_on_connect_sync(&again, 168);
    EXPECT_TRUE(capture.contains("Rejected vote-kicked client"));
  }
  EXPECT_EQ(server->get_connection(&again), nullptr);
  votes.clear_match_kicks();
  // Uses a fresh peer, so the lookup can't find anything left from the refused attempt.
  ENetPeer later{};
  later.address.host = inet_addr("10.0.0.6");
  server->_on_connect_sync(&later, 168);
  EXPECT_NE(server->get_connection(&later), nullptr);
}

TEST_F(VoteBallotsTest, VotesThatDoNotCountAreIgnoredSilently) {
  auto players = six_humans();
  // This client sends new_player but not client_data, the step after which the other helpers
  // expect in_game to be true. It stands for someone still joining.
  FakeClient& loading = loaded_client();
  new_player(loading, TEAM1, 0, "Loading");
  Player& bot = add_player(30, "Bot", TEAM2);
  bot.is_bot = true;
  kick(*players[0], *players[5]);
  ASSERT_TRUE(server->vote_manager->active);
  // Drops the opening message, so an empty list further down proves that none of the ignored votes
  // caused an update.
  for (FakeClient* client : players) client->clear();

  vote(*players[5], KICK_NO_TOKEN);                  // the target
  vote(*players[1], "('KICK_YES',)");                // a token never sent
  vote(*players[1], "__import__('os')");             // compared, never evaluated
  vote(*players[0], KICK_YES_TOKEN);                 // the starter's own vote again
  // The player may not exist yet at this stage of joining, and vote() would dereference it.
  if (loading.connection->player != nullptr) vote(loading, KICK_YES_TOKEN);
  // The bot has no client to send a packet from, so its vote goes straight to the manager. Index 0
  // is the yes candidate.
  server->vote_manager->cast_candidate(bot, 0);
  EXPECT_THAT(vote_types(*players[2]), IsEmpty());
  // The starter appears exactly once, so its repeated yes was not added a second time.
  EXPECT_THAT(server->vote_manager->yes, ElementsAre(player_of(*players[0]).id));

  vote(*players[1], KICK_NO_TOKEN);
  vote(*players[1], KICK_NO_TOKEN);  // repeated: no second update
  EXPECT_THAT(vote_types(*players[2]), ElementsAre(VOTE_UPDATE));
  // The voter moves from the no list to the yes list. That gives two yes votes, one short of
  // passing, so an update goes out and the ballot stays open.
  vote(*players[1], KICK_YES_TOKEN);  // a changed mind counts
  EXPECT_THAT(vote_types(*players[2]), ElementsAre(VOTE_UPDATE, VOTE_UPDATE));
  EXPECT_THAT(server->vote_manager->no, IsEmpty());
}

TEST_F(VoteBallotsTest, DenialsReachTheStarterAloneInOrder) {
  auto players = six_humans();
  FakeClient& starter = *players[0];
  // A denied attempt opens no ballot and starts no wait, which is why the same starter can open a
  // real one straight afterwards.
  kick(starter, starter);
  EXPECT_THAT(overlays(starter), ElementsAre(std::pair{std::string("KICK_DENIED_REASON_SELF_KICK"), std::vector<std::string>{}}));

  kick(starter, *players[5]);
  // Removes the self-kick denial and the opening message, so later checks on this client start
  // from an empty list.
  starter.clear();
  kick(*players[1], *players[4]);
  EXPECT_THAT(overlays(*players[1]),
              ElementsAre(std::pair{std::string("KICK_DENIED_REASON_VOTE_IN_PROGRESS"), std::vector<std::string>{}}));
  EXPECT_THAT(overlays(*players[2]), IsEmpty());

  // The ballot expires unanswered; the starter waits out 300 s from its start.
  clock.advance(31.0);
  // Expiry happens in tick(), so advancing the clock alone would leave the ballot active.
  server->vote_manager->tick();
  EXPECT_FALSE(server->vote_manager->active);
  EXPECT_EQ(players[2]->all<protocol::GenericVoteMessage>().back().title,
            "('VOTE_KICK_UNSUCCESSFUL', ('P-1', 'P-6'))");
  EXPECT_THAT(players[5]->link.disconnects, IsEmpty());
  kick(starter, *players[4]);
  // The wait runs from the start of the ballot and not from its end: 300 - 31 = 269 seconds
  // remain.
  EXPECT_THAT(overlays(starter),
              ElementsAre(std::pair{std::string("KICK_DENIED_REASON_VOTE_TOO_SOON"), std::vector<std::string>{"269"}}));
  // 299.5 seconds have now passed. The half second left is reported as 1, so the remainder is
  // rounded up and a refused starter is never told 0.
  clock.advance(268.5);
  starter.clear();
  kick(starter, *players[4]);
  EXPECT_THAT(overlays(starter),
              ElementsAre(std::pair{std::string("KICK_DENIED_REASON_VOTE_TOO_SOON"), std::vector<std::string>{"1"}}));
  clock.advance(0.5);
  // At exactly 300 seconds the wait is over, so the limit itself is accepted. Calling start_kick
  // directly exposes its result, which the packet route doesn't return.
  EXPECT_TRUE(server->vote_manager->start_kick(player_of(starter), player_of(*players[4]), KICK_HACKING, clock.wall()));

  // A withdrawal leaves the shorter wait.
  kick(starter, *players[4], KICK_CANCEL);
  EXPECT_FALSE(server->vote_manager->active);
  // Here the target comes before the starter, the reverse of the unsuccessful title above.
  EXPECT_EQ(players[2]->all<protocol::GenericVoteMessage>().back().title, "('VOTE_KICK_CANCELLED', ('P-5', 'P-1'))");
  clock.advance(10.0);
  starter.clear();
  // Ten seconds later 35 remain, so a withdrawn ballot costs 45 seconds in place of 300.
  kick(starter, *players[4]);
  EXPECT_THAT(overlays(starter),
              ElementsAre(std::pair{std::string("KICK_DENIED_REASON_VOTE_TOO_SOON"), std::vector<std::string>{"35"}}));
}

// Every refusal is answered, but a stream of them costs the log a few lines.
TEST_F(VoteBallotsTest, ARepeatedDenialIsLoggedAFewTimesWithTheCountHeldBack) {
  auto players = six_humans();
  FakeClient& starter = *players[0];
  LogCapture logs;
  // The clock stands still during the loop, so all 500 denials fall within one logging window. The
  // player gets every answer, while the log keeps three.
  for (int i = 0; i < 500; ++i) kick(starter, starter);
  EXPECT_EQ(overlays(starter).size(), 500u);
  EXPECT_EQ(logs.count("VOTE-KICK by P-1 against P-1 denied: KICK_DENIED_REASON_SELF_KICK"), 3u);
  EXPECT_TRUE(logs.contains("VOTE-KICK by P-1 against P-1 denied: KICK_DENIED_REASON_SELF_KICK"));
  // Five seconds later the line may be logged again, and it carries the number held back: 500 - 3
  // = 497.
  clock.advance(5.0);
  kick(starter, starter);
  EXPECT_TRUE(logs.contains("denied: KICK_DENIED_REASON_SELF_KICK (497 similar line(s) suppressed)"));
  // Another player's denials have their own allowance.
  kick(*players[1], *players[1]);
  EXPECT_TRUE(logs.contains("VOTE-KICK by P-2 against P-2 denied"));
}

TEST_F(VoteBallotsTest, AloneWithBotsOnATeamIsNotEnoughPlayers) {
  FakeClient& starter = human(TEAM1, "Solo", "10.0.0.1");
  FakeClient& target = human(TEAM2, "Other", "10.0.0.2");
  // Four bots bring the starter's team to five players, yet the kick is refused, because bots
  // don't count towards the required number.
  for (int id = 20; id < 24; ++id) add_player(id, "Bot" + std::to_string(id), TEAM1).is_bot = true;
  starter.clear();
  kick(starter, target);
  EXPECT_THAT(overlays(starter), ElementsAre(std::pair{std::string("KICK_NOT_ENOUGH_PLAYERS"), std::vector<std::string>{}}));
  EXPECT_FALSE(server->vote_manager->active);
}

TEST_F(VoteBallotsTest, OnLoopbackAPassedKickDisconnectsOnlyTheTargetAndRecordsNothing) {
  auto players = six_humans("127.0.0.");
  // Gives every link the same loopback host after joining, as when all clients run on one machine.
  // An exclusion by address would then shut out everyone.
  for (FakeClient* client : players) client->link.host = inet_addr("127.0.0.1");
  kick(*players[0], *players[5]);
  vote(*players[1], KICK_YES_TOKEN);
  vote(*players[2], KICK_YES_TOKEN);
  EXPECT_THAT(players[5]->link.disconnects, ElementsAre(23));
  // The other five share the target's address, so this shows the disconnect is aimed at the client
  // and not at the host.
  for (int i = 0; i < 5; ++i) EXPECT_THAT(players[i]->link.disconnects, IsEmpty());
  EXPECT_THAT(server->vote_manager->match_kicks, IsEmpty());
  EXPECT_EQ(server->vote_manager->match_kick_reason("127.0.0.1"), std::nullopt);

  // The starter's cooldown is its own, not the shared address's.
  players[1]->clear();
  // With a wait kept per address, this kick would be refused because of the ballot players[0] has
  // just held.
  kick(*players[1], *players[4]);
  EXPECT_THAT(overlays(*players[1]), IsEmpty());
  EXPECT_TRUE(server->vote_manager->active);
  // Closes the second ballot first. Otherwise the next kick would be denied for a vote in progress
  // and the wait would not be tested.
  server->vote_manager->cancel(true);
  players[0]->clear();
  kick(*players[0], *players[4]);
  EXPECT_EQ(overlays(*players[0]).at(0).first, "KICK_DENIED_REASON_VOTE_TOO_SOON");
}

TEST_F(VoteBallotsTest, DeparturesAndJoinersDuringABallot) {
  auto players = six_humans();
  kick(*players[0], *players[5]);
  // A joiner sees the open ballot with its counts.
  FakeClient& joiner = loaded_client();
  new_player(joiner, TEAM2, 0, "Late");
  client_data(joiner);
  ASSERT_TRUE(joiner.connection->in_game);
  // One start message is enough for the joiner to catch up, and no separate update follows it.
  EXPECT_THAT(vote_types(joiner), ElementsAre(VOTE_START));

  // A voter leaving drops its vote; the target leaving fails the ballot.
  vote(*players[1], KICK_YES_TOKEN);
  // Calls the manager's departure step directly. The yes is withdrawn, which leaves the starter's
  // alone, and the ballot continues.
  server->vote_manager->forget_player(player_of(*players[1]).id);
  EXPECT_THAT(server->vote_manager->yes, ElementsAre(player_of(*players[0]).id));
  // Losing the target closes the ballot with the same title as an expiry. No disconnect is sent
  // and no address is recorded, so the target isn't barred for leaving.
  server->vote_manager->forget_player(player_of(*players[5]).id);
  EXPECT_FALSE(server->vote_manager->active);
  EXPECT_EQ(players[2]->all<protocol::GenericVoteMessage>().back().title, "('VOTE_KICK_UNSUCCESSFUL', ('P-1', 'P-6'))");
  EXPECT_THAT(players[5]->link.disconnects, IsEmpty());
  EXPECT_THAT(server->vote_manager->match_kicks, IsEmpty());
}

}  // namespace
}  // namespace tf::test
