// The deadlines of a connection that has not joined: the session ticket's,
// which only a ticket that parses answers, and the join's, which every such
// connection has whatever it sent. Both are timers of the server's clock,
// stepped here by hand.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gamedata/enums.h"
#include "protocol/framing.h"
#include "protocol/session_ticket.h"
#include "session/password_gate.h"
#include "session_fixture.h"

namespace tf::test {
namespace {

const Bytes TICKET = {0xC0, 0xFF, 0xEE, 0x42};

// Peers that connect through the network loop's connect path, each with a
// fake transport that answers its ENet peer as its identity.
class PreJoinDeadlineTest : public SessionTest {
 protected:
  struct Peer {
    ENetPeer enet{};
    FakePeerState state;
    Connection* connection = nullptr;
  };

  void configure(ServerConfig& config) override { config.max_pre_join_per_address = 64; }

  void SetUp() override {
    SessionTest::SetUp();
    link.enet_peer = &peer;
  }

  void TearDown() override {
    for (auto& other : peers) other->state.release_all();
    SessionTest::TearDown();
  }

  Peer& open() {
    peers.push_back(std::make_unique<Peer>());
    Peer& added = *peers.back();
    server->_on_connect_sync(&added.enet, 168);
    added.connection = server->get_connection(&added.enet);
    EXPECT_NE(added.connection, nullptr);
    if (added.connection != nullptr) {
      added.connection->use_link(std::make_unique<FakeLink>(added.state));
      added.state.enet_peer = &added.enet;
    }
    return added;
  }

  // A packet as a client sends it: prefix 0x30, then the body, masked once a
  // ticket is known (the ticket itself never is).
  static void receive(Connection& target, const Bytes& body) {
    Bytes payload = body;
    if (body[0] != protocol::SESSION_TICKET_ID && target.steam_key)
      protocol::apply_mask(payload, *target.steam_key);
    Bytes wire{0x30};
    wire.insert(wire.end(), payload.begin(), payload.end());
    target.on_receive(wire);
  }

  void run_timers_at(double monotonic) {
    clock.advance_monotonic(monotonic - clock.monotonic());
    server->timers.run_due(clock.monotonic());
  }

  std::vector<std::unique_ptr<Peer>> peers;
};

// The same on a private server.
class PrivatePreJoinDeadlineTest : public PreJoinDeadlineTest {
 protected:
  void configure(ServerConfig& config) override {
    PreJoinDeadlineTest::configure(config);
    config.join_password = "harbour-lights";
  }
};

Bytes password_answer(const std::string& answer) {
  Bytes packet{PASSWORD_PROVIDED_PACKET_ID};
  packet.insert(packet.end(), answer.begin(), answer.end());
  packet.push_back(0);
  return packet;
}

// Tickets that parse (an empty one too) answer the ticket deadline; one that
// does not parse leaves it running, though the join goes on as for any
// ticket: on a server with a join password the client is asked for it.
TEST_F(PrivatePreJoinDeadlineTest, OnlyATicketThatParsesAnswersTheTicketDeadline) {
  struct Case {
    const char* name;
    std::vector<Bytes> tickets;  // half a second apart
    bool settles;
  };
  const std::vector<Case> cases = {
      {"a ticket", {protocol::encode_session_ticket(TICKET)}, true},
      {"an empty ticket (offline)", {protocol::encode_session_ticket({})}, true},
      {"a ticket with its flight trailer", {protocol::encode_session_ticket(TICKET, 2)}, true},
      {"the id alone", {{105}}, false},
      {"a length cut short", {{105, 4, 0}}, false},
      {"a negative length", {{105, 0xFF, 0xFF, 0xFF, 0xFF}}, false},
      {"a ticket that runs past the packet", {{105, 50, 0, 0, 0, 1, 2}}, false},
      {"a broken ticket, then a good one", {{105}, protocol::encode_session_ticket(TICKET)}, true},
      {"a good ticket, then a broken one", {protocol::encode_session_ticket(TICKET), {105}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer& client = open();
    const double connected = clock.monotonic();
    for (const Bytes& ticket : c.tickets) {
      receive(*client.connection, ticket);
      clock.advance(TICKET_REPEAT_INTERVAL);
    }
    EXPECT_EQ(client.connection->ticket_received(), c.settles);
    // The join went on: the password was asked for, once.
    ASSERT_EQ(client.state.sent.size(), 1U);
    EXPECT_EQ(client.state.sent[0].framed, protocol::frame_packet(Bytes{PASSWORD_NEEDED_PACKET_ID}));

    run_timers_at(connected + server->config.ticket_timeout_seconds - 0.01);
    EXPECT_TRUE(client.state.disconnects.empty());
    run_timers_at(connected + server->config.ticket_timeout_seconds);
    EXPECT_EQ(client.state.disconnects, c.settles ? std::vector<int>{} : std::vector<int>{ERROR_TIMEOUT});
  }
}

// At its address's share of connections that have not joined, a new
// connection makes the oldest one without a ticket give way: a broken ticket
// is no ticket, a good one is never taken for a stalled connection.
TEST_F(PreJoinDeadlineTest, ABrokenTicketGivesWayToANewConnectionFromItsAddress) {
  server->config.max_pre_join_per_address = 1;
  receive(*connection, {105});
  Peer& next = open();
  ASSERT_NE(next.connection, nullptr);
  EXPECT_EQ(link.disconnects, std::vector<int>{ERROR_FULL});
  EXPECT_EQ(server->pre_join_limit_drops, 1);

  receive(*next.connection, protocol::encode_session_ticket(TICKET));
  ENetPeer refused{};
  server->_on_connect_sync(&refused, 168);
  EXPECT_EQ(server->get_connection(&refused), nullptr);
  EXPECT_TRUE(next.state.disconnects.empty());
}

// Wherever a connection stops on its way in, it goes at its join deadline:
// counted from its connect or from the right password, and for a client that
// was in the game, from the scene reload that took it out; while it is asked
// for the password, that time-out comes first.
TEST_F(PrivatePreJoinDeadlineTest, EveryStallBeforeTheJoinGoesAtTheJoinDeadline) {
  const double join = TumbleforgeServer::JOIN_DEADLINE_SECONDS;
  const double password_timeout = server->config.password_timeout_seconds;
  struct Case {
    const char* name;
    // Takes the client to where it stalls, from the moment it connected; the
    // time it is due, counted from that moment.
    std::function<double(Connection&)> stall;
  };
  const auto ticket = [this](Connection& client) {
    receive(client, protocol::encode_session_ticket(TICKET));
  };
  // Past the password with the map and the state sent, two seconds after its connect.
  const auto loaded = [&](Connection& client) {
    ticket(client);
    clock.advance(2.0);
    receive(client, password_answer("harbour-lights"));
    client.map_sent = true;
    client.state_sent = true;
  };
  const std::vector<Case> cases = {
      {"asked for the password, never answers",
       [&](Connection& client) {
         ticket(client);
         return password_timeout + join;
       }},
      {"gives the password, then says nothing",
       [&](Connection& client) {
         ticket(client);
         clock.advance(30.0);
         receive(client, password_answer("harbour-lights"));
         return 30.0 + join;
       }},
      {"loaded the map and the state, never sends its join",
       [&](Connection& client) {
         loaded(client);
         return 2.0 + join;
       }},
      {"in its team menu through map changes, never joins",
       [&](Connection& client) {
         loaded(client);
         for (int change = 0; change < 3; ++change) {
           clock.advance(90.0);
           client.reset_for_scene_reload();
           client.map_sent = true;
           client.state_sent = true;
         }
         return 2.0 + join;
       }},
      {"reloaded by a scene change, never joins again",
       [&](Connection& client) {
         ticket(client);
         receive(client, password_answer("harbour-lights"));
         // Joined (as the join settles its deadlines), then detached by a map change.
         auto player = std::make_shared<Player>(7, "Deckard", 2, &client);
         client.player = player.get();
         client.settle_pre_join_deadlines();
         clock.advance(join + 100.0);
         client.player = nullptr;
         client.reset_for_scene_reload();
         return 2 * join + 100.0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer& client = open();
    const double connected = clock.monotonic();
    const double due = connected + c.stall(*client.connection);
    ASSERT_TRUE(client.state.disconnects.empty());
    run_timers_at(due - 0.01);
    EXPECT_TRUE(client.state.disconnects.empty());
    run_timers_at(due);
    EXPECT_EQ(client.state.disconnects, std::vector<int>{ERROR_TIMEOUT});
    EXPECT_EQ(client.connection->disconnect_reason, ERROR_TIMEOUT);
  }
  EXPECT_EQ(server->join_timeouts, static_cast<std::int64_t>(cases.size()));
}

// A connection that joins, or whose peer goes, takes both its deadlines
// with it: nothing fires for it later and no timer is left behind.
TEST_F(PreJoinDeadlineTest, JoiningOrLeavingSettlesBothDeadlines) {
  const std::size_t before = server->timers.size();
  Peer& leaving = open();
  Peer& joining = open();
  EXPECT_EQ(server->timers.size(), before + 4);
  receive(*joining.connection, protocol::encode_session_ticket(TICKET));
  EXPECT_EQ(server->timers.size(), before + 3);

  server->_on_disconnect_sync(&leaving.enet);
  EXPECT_EQ(server->timers.size(), before + 1);
  // What the join does once the player is in the server's table.
  joining.connection->settle_pre_join_deadlines();
  EXPECT_EQ(server->timers.size(), before);

  run_timers_at(clock.monotonic() + 2 * TumbleforgeServer::JOIN_DEADLINE_SECONDS);
  EXPECT_TRUE(leaving.state.disconnects.empty());
  EXPECT_TRUE(joining.state.disconnects.empty());
  EXPECT_EQ(server->join_timeouts, 0);
}

// Many drops at once write one line; the next line, a while later, tells
// how many went unlogged.
TEST_F(PreJoinDeadlineTest, JoinDeadlineDropsAreLoggedAtABoundedPace) {
  LogCapture capture;
  const double connected = clock.monotonic();
  receive(*connection, protocol::encode_session_ticket({}));
  for (int i = 0; i < 20; ++i) receive(*open().connection, protocol::encode_session_ticket({}));
  run_timers_at(connected + TumbleforgeServer::JOIN_DEADLINE_SECONDS);
  EXPECT_EQ(server->join_timeouts, 21);
  EXPECT_EQ(capture.count("not joined within"), 1U);
  EXPECT_TRUE(capture.contains("(1 such drop(s) since the last line)"));

  Peer& late = open();
  receive(*late.connection, protocol::encode_session_ticket({}));
  run_timers_at(clock.monotonic() + TumbleforgeServer::JOIN_DEADLINE_SECONDS);
  EXPECT_EQ(capture.count("not joined within"), 2U);
  EXPECT_TRUE(capture.contains("(21 such drop(s) since the last line)"));
}

}  // namespace
}  // namespace tf::test
