/*
 * Sends bodies through a Connection and checks which are refused, how the rest are framed and
 * flagged, and which reliable packets are then tracked. A tracked send carries a ReliableRelease,
 * and passing it to release_reliable_packet ends the tracking. The tests then set the stored
 * pointer to null, because TearDown releases whatever is still held and would otherwise release it
 * twice. Lapses are counted in server loops, so tests raise loop_count by hand instead of waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/framing.h"
#include "session_fixture.h"

namespace tf::test {
namespace {

using SendPathTest = SessionTest;

TEST_F(SendPathTest, RefusesUnsafeBodiesWithOneErrorLine) {
  struct Case {
    Bytes body;
    std::string line;
  };
  // The first byte, 0xF0, is the 240 in the expected log line. The empty body has no first byte
  // and is logged as -1.
  Bytes envelope = bytes({0xF0, 'T', 'F', 'C', '1', 0});
  const std::vector<Case> cases = {
      {{}, "Refused unsafe outbound packet id=-1 len=0"},
      {bytes({3, 1, 2}), "Refused unsafe outbound packet id=3 len=3"},
      {bytes({65}), "Refused unsafe outbound packet id=65 len=1"},
      // The cosmetics envelope needs an in-game, capable connection.
      {envelope, "Refused unsafe outbound packet id=240 len=6"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the count at one line per refusal.
    LogCapture capture;
    connection->send(c.body);
    EXPECT_TRUE(capture.contains(c.line)) << c.line;
    EXPECT_EQ(capture.count("Refused unsafe outbound packet"), 1U);
  }
  EXPECT_TRUE(link.sent.empty());
  // A refused body must not use up a reliable index either.
  EXPECT_EQ(connection->reliable_send_index, 0);
}

TEST_F(SendPathTest, FramesTheBodyAndChoosesFlags) {
  struct Case {
    bool reliable;
    int prefix;
    bool unsequenced;
    std::uint32_t flags;
  };
  const std::vector<Case> cases = {
      {true, 0x30, false, PACKET_FLAG_RELIABLE},
      {false, 0x30, false, 0},
      {true, 0x31, true, PACKET_FLAG_UNSEQUENCED},  // unsequenced overrides reliable
      {false, 0x32, true, PACKET_FLAG_UNSEQUENCED},
  };
  Bytes body(33, 0x07);
  for (const Case& c : cases) {
    link.sent.clear();
    connection->send(body, c.reliable, c.prefix, c.unsequenced);
    ASSERT_EQ(link.sent.size(), 1U);
    EXPECT_EQ(link.sent[0].flags, c.flags);
    Bytes expected = protocol::frame_packet(body, static_cast<std::uint8_t>(c.prefix));
    EXPECT_EQ(link.sent[0].framed, expected);
    // The 33 bytes travel as two literal runs, of 32 and 1, each behind one control byte. With the
    // prefix that makes 1 + 2 + 33 = 36.
    EXPECT_EQ(link.sent[0].framed.size(), 36U);
    release_reliable_packet(link.sent[0].release);
    link.sent[0].release = nullptr;
  }
}

TEST_F(SendPathTest, OversizedSnapshotPartTravelsAsUnreliableFragmentsOnly) {
  ASSERT_EQ(connection->snapshot_payload_limit(), 1329);
  // 1329 bytes need 42 runs of at most 32, so the frame is 1 + 42 + 1329 = 1372 bytes, exactly the
  // wire limit. One byte more goes over it.
  connection->send_snapshot(Bytes(1329, 2));
  connection->send_snapshot(Bytes(1330, 2));
  connection->send(Bytes(1330, 2), false, 0x30, true);  // not a snapshot: flags kept
  connection->send_snapshot(Bytes(1330, 2), false);
  ASSERT_EQ(link.sent.size(), 4U);
  EXPECT_EQ(link.sent[0].flags, PACKET_FLAG_UNSEQUENCED);
  EXPECT_EQ(link.sent[1].flags, PACKET_FLAG_UNRELIABLE_FRAGMENT);
  EXPECT_EQ(link.sent[2].flags, PACKET_FLAG_UNSEQUENCED);
  EXPECT_EQ(link.sent[3].flags, PACKET_FLAG_UNRELIABLE_FRAGMENT);
  // Only the two oversized snapshot parts count, not the plain send of the same size.
  EXPECT_EQ(connection->oversize_snapshot_sends, 2);
}

TEST_F(SendPathTest, WireLimitsFollowThePeerMtu) {
  // The wire limit is the MTU less 28, so 1400 gives 1372 and 576 gives 548. An MTU of zero or
  // below counts as 1400, and 60 would leave 32, which is raised to 64. The payload limit then
  // takes off the prefix and the control bytes: 64 - 1 - 2 = 61.
  const std::vector<std::pair<int, std::pair<int, int>>> cases = {
      {1400, {1372, 1329}}, {0, {1372, 1329}}, {-5, {1372, 1329}}, {60, {64, 61}}, {576, {548, 530}}};
  for (const auto& [mtu, limits] : cases) {
    // The MTU is changed after the connection was made, so the limits have to be read from the
    // link on each call.
    link.mtu = mtu;
    EXPECT_EQ(connection->unfragmented_wire_limit(), limits.first) << mtu;
    EXPECT_EQ(connection->snapshot_payload_limit(), limits.second) << mtu;
  }
}

TEST_F(SendPathTest, ReliableCreatePlayerHoldsItsRowUntilReleased) {
  connection->send(bytes({5, 5, 0, 0}));
  // The second body byte is the player id. The flag in the key is false for a player row and true
  // for an entity row, so equal ids of the two kinds do not clash.
  EXPECT_EQ(connection->held_snapshot_rows(), (std::set<SnapshotRowKey>{{false, 5}}));
  ASSERT_EQ(link.sent.size(), 1U);
  release_reliable_packet(link.sent[0].release);
  link.sent[0].release = nullptr;
  EXPECT_TRUE(connection->held_snapshot_rows().empty());
  EXPECT_FALSE(connection->reliable_unacked_through(1));
}

TEST_F(SendPathTest, ReliableCreateEntityHoldsUntilAcknowledgedOr120Ticks) {
  // The two id bytes are read as a signed 16-bit number, so FF FF is row -1 and not 65535.
  connection->send(bytes({21, 0xFF, 0xFF, 9}));
  connection->send(bytes({21, 0x34, 0x12}), false);  // unreliable: holds nothing
  connection->send(bytes({21, 0x34}));               // too short for an id
  const std::set<SnapshotRowKey> held{{true, -1}};
  // The hold still stands at exactly 120 loops and lapses at 121.
  server->loop_count += 120;
  EXPECT_EQ(connection->held_snapshot_rows(), held);
  server->loop_count += 1;
  EXPECT_TRUE(connection->held_snapshot_rows().empty());
}

TEST_F(SendPathTest, TwoHoldsOnOneRowLastUntilBothAreReleased) {
  connection->send(bytes({5, 7}));
  connection->send(bytes({5, 7}));
  release_reliable_packet(link.sent[0].release);
  link.sent[0].release = nullptr;
  // Holds are counted per packet. Clearing the row at the first release would free it while the
  // second packet is still on its way.
  EXPECT_EQ(connection->held_snapshot_rows(), (std::set<SnapshotRowKey>{{false, 7}}));
  release_reliable_packet(link.sent[1].release);
  link.sent[1].release = nullptr;
  EXPECT_TRUE(connection->held_snapshot_rows().empty());
}

TEST_F(SendPathTest, UnackedReliablePacketsLapseAfter600Ticks) {
  // The three packets get the indices 1 to 3, so a question about index 0 covers none of them.
  for (int i = 0; i < 3; ++i) connection->send(bytes({7, i}));
  EXPECT_EQ(connection->reliable_send_index, 3);
  EXPECT_FALSE(connection->reliable_unacked_through(0));
  EXPECT_TRUE(connection->reliable_unacked_through(2));
  release_reliable_packet(link.sent[0].release);
  link.sent[0].release = nullptr;
  // Index 1 is released but 2 is not, so the answer changes between the two bounds.
  EXPECT_FALSE(connection->reliable_unacked_through(1));
  EXPECT_TRUE(connection->reliable_unacked_through(2));
  server->loop_count += 601;
  EXPECT_FALSE(connection->reliable_unacked_through(3));
}

TEST_F(SendPathTest, TracksAtMost8192ReliablePacketsForgettingTheOldest) {
  // One packet more than the limit pushes out index 1, which then no longer counts as
  // unacknowledged, while index 2 is still tracked.
  for (int i = 0; i < 8193; ++i) connection->send(bytes({7, 0}));
  EXPECT_FALSE(connection->reliable_unacked_through(1));
  EXPECT_TRUE(connection->reliable_unacked_through(2));
}

TEST_F(SendPathTest, NothingIsTrackedWithoutAReleaseNotification) {
  // Without a notification nothing could report the end of a packet, so even a reliable
  // CreatePlayer holds no row and takes no index.
  link.release_notification = false;
  connection->send(bytes({5, 5}));
  ASSERT_EQ(link.sent.size(), 1U);
  EXPECT_EQ(link.sent[0].release, nullptr);
  EXPECT_TRUE(connection->held_snapshot_rows().empty());
  EXPECT_EQ(connection->reliable_send_index, 0);
}

TEST_F(SendPathTest, StoppingServerSendsAndLogsNothing) {
  server->_stopping = true;
  LogCapture capture;
  connection->send(bytes({7, 1}));
  // An empty body would normally log a refusal, so the stopping check has to come before the body
  // check.
  connection->send({});
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(capture.messages().empty());
}

// ENet frees packets during flush, reset and host destruction, possibly after
// the connection is gone: the notification must find nothing and do nothing.
TEST_F(SendPathTest, ReleaseAfterTheConnectionIsGoneDoesNothing) {
  connection->send(bytes({5, 5}));
  ReliableRelease* stale = link.sent[0].release;
  // The pointer is taken out of the list so that only this test releases it, after the disconnect.
  link.sent[0].release = nullptr;

  server->_on_disconnect_sync(&peer);
  EXPECT_EQ(server->get_connection(&peer), nullptr);

  // The same peer comes back; its slot is reused with a new generation.
  link.sent.clear();
  connect();
  connection->send(bytes({5, 5}));
  // The old and the new packet have the same index and the same row, so only the connection
  // identity in the notification can tell them apart.
  release_reliable_packet(stale);  // must not touch the new connection
  EXPECT_EQ(connection->held_snapshot_rows(), (std::set<SnapshotRowKey>{{false, 5}}));
  EXPECT_TRUE(connection->reliable_unacked_through(1));
}

TEST_F(SendPathTest, ReleaseWithoutAServerIsHarmless) {
  release_reliable_packet(nullptr);
  // The objects are handed over and not deleted here, so the call takes ownership. The first has
  // no server, and the second names a connection this server does not have.
  release_reliable_packet(new ReliableRelease{nullptr, {1, 1}, 1, SnapshotRowKey{false, 1}, 1});
  release_reliable_packet(new ReliableRelease{server.get(), {999, 7}, 1, std::nullopt, 0});
}

// The real ENet link: a packet the peer refuses is destroyed at once, and its
// notification leaves nothing tracked.
TEST_F(SendPathTest, EnetLinkReleasesARefusedPacketAtOnce) {
  // The peer is zeroed and therefore not connected, so ENet refuses the packet.
  connection->use_link(make_enet_peer_link(&peer));
  connection->send(bytes({5, 9}));
  EXPECT_EQ(connection->reliable_send_index, 1);
  EXPECT_TRUE(connection->held_snapshot_rows().empty());
  EXPECT_FALSE(connection->reliable_unacked_through(1));
}

TEST_F(SendPathTest, PacketTraceWritesTheBodyAndTheFrame) {
  server->config.packet_trace = true;
  LogCapture capture(LogLevel::debug);
  connection->send(bytes({7, 0xAB, 0x01}));
  connection->send(bytes({2, 0, 0}));  // suppressed by default
  EXPECT_EQ(capture.count("SEND packet_id="), 1U);
  EXPECT_THAT(capture.messages(),
              ::testing::Contains(::testing::HasSubstr("len=3 hex=07 AB 01 to 127.0.0.1:50000")));
  // 30 is the prefix and 02 the control byte for a literal run of three, stored as length minus
  // one; the body follows unchanged.
  EXPECT_TRUE(capture.contains("Compressed Hex Data: 30 02 07 AB 01"));
}

}  // namespace
}  // namespace tf::test
