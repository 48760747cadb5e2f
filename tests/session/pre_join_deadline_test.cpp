// The session ticket's deadline of a connection that has not joined, which
// only a ticket that parses answers: a timer of the server's clock, stepped
// here by hand.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tf::test
