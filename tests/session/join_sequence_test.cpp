// The join sequence as a client drives it through the inbound path, with the
// loader handshake running on an event loop: repeated session tickets
// before and after the join, a NewPlayerConnection that meets a repeated
// handshake, and what that leaves for the next client on a two-slot server.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <optional>

#include "core/map_journal.h"
#include "event_loop_access.h"
#include "gamedata/enums.h"
#include "new_player_fixture.h"
#include "protocol/session_ticket.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using namespace std::chrono_literals;

class JoinSequenceTest : public JoinTest {
 protected:
  void configure(ServerConfig& config) override { config.max_players = 2; }

  void SetUp() override {
    JoinTest::SetUp();
    NetworkTestAccess::use_io(*server, io);
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::flat);
    root.write("maps/Plain.vxl", std::string(map.begin(), map.end()));
    ASSERT_TRUE(server->world_manager->load_map("Plain"));
  }

  void TearDown() override {
    pump(50ms);
    JoinTest::TearDown();
  }

  void pump(std::chrono::milliseconds duration) {
    if (io.stopped()) io.restart();
    io.run_for(duration);
  }
  // Pumps the loop until `done` holds; at most about five seconds.
  bool pump_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) pump(5ms);
    return done();
  }

  // A packet as the client sends it: LZF-framed, unmasked (offline tickets are empty).
  static void receive(FakeClient& client, const Bytes& body) {
    client.connection->on_receive(protocol::frame_packet(body, protocol::PREFIX_LZF));
  }
  void ticket(FakeClient& client) { receive(client, protocol::encode_session_ticket(Bytes{})); }
  static void validate(FakeClient& client) { receive(client, protocol::MapDataValidation{}.generate()); }
  static void join_as(FakeClient& client, const std::string& name) {
    protocol::NewPlayerConnection packet;
    packet.team = 2;
    packet.name = name;
    receive(client, packet.generate());
  }
  bool waits_for_validation(FakeClient& client) {
    return pump_until([&] { return client.connection->has_waiter(protocol::MapDataValidation::ID); });
  }
  // The ticket's handshake, answered, up to the team menu.
  void load(FakeClient& client) {
    ticket(client);
    ASSERT_TRUE(waits_for_validation(client));
    validate(client);
    ASSERT_TRUE(pump_until([&] { return client.connection->map_sent && client.connection->state_sent; }));
  }
  // Loaded, joined and revealed.
  void play(FakeClient& client, const std::string& name) {
    load(client);
    join_as(client, name);
    ASSERT_NE(client.connection->player, nullptr);
    client_data(client);
    ASSERT_TRUE(client.connection->in_game);
  }

  // A second client on the two-slot server must get the slot the first left free.
  void second_client_joins() {
    FakeClient& other = add_client();
    clock.advance(1.0);
    play(other, "Bravo");
    EXPECT_TRUE(other.link.disconnects.empty());
    ASSERT_NE(other.connection->player, nullptr);
    EXPECT_EQ(other.connection->player->id, 1);
    EXPECT_TRUE(server->reserved_player_ids.empty());
  }

  asio::io_context io;
};

TEST_F(JoinSequenceTest, TicketAfterTheJoinIsIgnoredAndLeavesTheSecondSlotFree) {
  FakeClient& first = add_client();
  play(first, "Alpha");
  ASSERT_EQ(first.connection->player->id, 0);
  first.clear();

  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    clock.advance(1.0);
    ticket(first);
  }
  pump(300ms);
  EXPECT_TRUE(first.ids().empty()) << "no InitialInfo, map stream or StateData into a joined client";
  EXPECT_EQ(logs.count("Ignored SteamSessionTicket from 127.0.0.1:50000 after the join"), 1U);
  EXPECT_EQ(first.connection->dropped_session_tickets, 3);
  EXPECT_TRUE(server->reserved_player_ids.empty());
  EXPECT_FALSE(server->map_journal->is_loading(first.connection->connection_id()));
  second_client_joins();
}

TEST_F(JoinSequenceTest, JoinWaitsForARepeatedHandshakeThatIsStillWaitingForValidation) {
  FakeClient& first = add_client();
  load(first);
  clock.advance(1.0);
  ticket(first);  // the handshake starts over
  ASSERT_TRUE(waits_for_validation(first));

  LogCapture logs;
  join_as(first, "Alpha");
  EXPECT_EQ(first.connection->player, nullptr) << "the repeated handshake has not sent the map yet";
  EXPECT_TRUE(logs.contains("before the join handshake completed (map_sent=False state_sent=False)"));

  validate(first);
  ASSERT_TRUE(pump_until([&] { return first.connection->state_sent; }));
  join_as(first, "Alpha");
  ASSERT_NE(first.connection->player, nullptr);
  EXPECT_EQ(first.connection->player->id, 0);
  client_data(first);
  pump(300ms);

  const std::vector<protocol::StateData> states = first.all<protocol::StateData>();
  ASSERT_EQ(states.size(), 2U);
  EXPECT_EQ(states[0], states[1]) << "both handshakes described the same reserved id";
  const std::vector<int> ids = first.ids();
  const auto created = std::find(ids.begin(), ids.end(), protocol::CreatePlayer::ID);
  for (int id : {protocol::InitialInfo::ID, protocol::MapSyncStart::ID, protocol::StateData::ID}) {
    EXPECT_EQ(std::find(created, ids.end(), id), ids.end()) << "packet " << id << " after the join";
  }
  EXPECT_FALSE(server->map_journal->is_loading(first.connection->connection_id()));
  second_client_joins();
}

// A join that is accepted while a map stream of the same connection waits
// for its validation ends that stream at once: no reply, no chunks.
TEST_F(JoinSequenceTest, AcceptedJoinEndsAStreamStillWaitingForValidation) {
  FakeClient& first = add_client();
  load(first);
  std::optional<bool> stream;
  asio::co_spawn(io, first.connection->send_map_data(),
                 [&](std::exception_ptr error, bool ok) { stream = error ? false : ok; });
  ASSERT_TRUE(waits_for_validation(first));
  first.clear();

  join_as(first, "Alpha");
  ASSERT_NE(first.connection->player, nullptr);
  pump(20ms);  // well inside one wait slice: the join itself ended the wait
  EXPECT_EQ(stream, false);
  EXPECT_FALSE(first.connection->has_waiter(protocol::MapDataValidation::ID));
  validate(first);
  pump(300ms);
  EXPECT_EQ(first.count(protocol::MapDataValidation::ID), 0U);
  EXPECT_EQ(first.count(protocol::MapSyncStart::ID), 0U);
  second_client_joins();
}

TEST_F(JoinSequenceTest, RepeatedTicketsAreTakenAtMostTwicePerSecond) {
  FakeClient& client = add_client();
  LogCapture logs;
  for (int i = 0; i < 10; ++i) ticket(client);
  ASSERT_TRUE(waits_for_validation(client));
  pump(50ms);
  EXPECT_EQ(client.count(protocol::InitialInfo::ID), 1U);
  EXPECT_EQ(logs.count("Received SteamSessionTicket from"), 1U);
  EXPECT_EQ(client.connection->dropped_session_tickets, 9);

  clock.advance(TICKET_REPEAT_INTERVAL - 0.01);
  ticket(client);
  EXPECT_EQ(client.connection->dropped_session_tickets, 10);
  clock.advance(0.01);
  ticket(client);  // half a second after the last one taken
  ASSERT_TRUE(pump_until([&] { return client.count(protocol::InitialInfo::ID) == 2; }));
  EXPECT_EQ(client.connection->dropped_session_tickets, 10);
}

}  // namespace
}  // namespace tf::test
