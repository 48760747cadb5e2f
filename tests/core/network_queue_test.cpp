/*
 * Checks how incoming game packets wait between the network and the tick. The first tests use the
 * queue alone: its limits per connection and in total, its order, and the removal of one
 * connection's packets. The later ones go through the server, which fills the same kind of queue,
 * counts refused packets and drains it under a time budget. Packets carry their number in the
 * second byte, which is how the tests recognise order.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "runtime/metrics.h"
#include "core/network_loop.h"
#include "server_test_support.h"
#include "session/connection.h"
#include "support/harness.h"

namespace tf {
namespace {

// The number is cut to one byte, so packet 256 looks like packet 0. Order checks therefore stay
// below 256.
std::vector<std::uint8_t> packet(int n) {
  return {0x30, static_cast<std::uint8_t>(n & 0xFF)};
}

// Of the flooder's 300 packets 256 fit its share and 44 are refused. The other connection's 20,
// pushed in between, all get in, for a total of 276.
TEST(InboundPacketQueue, FloodingConnectionLosesOnlyItsOwnExcess) {
  InboundPacketQueue queue(4096);
  const ConnectionRef flooder{1, 1};
  const ConnectionRef other{2, 1};
  int dropped = 0;
  for (int i = 0; i < 300; ++i) {
    if (!queue.push(flooder, packet(i))) ++dropped;
    if (i < 20) {
      EXPECT_TRUE(queue.push(other, packet(i)));
    }
  }
  EXPECT_EQ(queue.count_for(flooder), 256u);
  EXPECT_EQ(dropped, 44);
  EXPECT_EQ(queue.count_for(other), 20u);
  EXPECT_EQ(queue.size(), 276u);
}

// With a total limit of 100 the share of one connection is 100 as well, not 256. The first sender
// places 60 packets, and the second gets the remaining 40 of its 60.
TEST(InboundPacketQueue, GlobalLimitAndSmallLimitShare) {
  InboundPacketQueue queue(100);
  EXPECT_EQ(queue.per_connection_cap(), 100u);
  for (std::uint32_t id = 1; id <= 2; ++id) {
    for (int i = 0; i < 60; ++i) queue.push(ConnectionRef{id, 1}, packet(i));
  }
  EXPECT_EQ(queue.size(), 100u);
  EXPECT_EQ(queue.count_for(ConnectionRef{2, 1}), 40u);
}

TEST(InboundPacketQueue, TakeKeepsOrderWithinTheBudget) {
  InboundPacketQueue queue;
  for (int i = 0; i < 100; ++i)
    queue.push(ConnectionRef{static_cast<std::uint32_t>(1 + i % 2), 1}, packet(i));
  std::vector<QueuedPacket> first = queue.take(64);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front().data[1], 0);
  EXPECT_EQ(first.back().data[1], 63);
  // Even numbers belong to connection 1 and odd ones to connection 2, so the 36 left after taking
  // 64 are 18 for each.
  EXPECT_EQ(queue.count_for(ConnectionRef{1, 1}), 18u);
  std::vector<QueuedPacket> second = queue.take(64);
  ASSERT_EQ(second.size(), 36u);
  EXPECT_EQ(second.front().data[1], 64);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.count_for(ConnectionRef{1, 1}), 0u);
}

TEST(InboundPacketQueue, RemovingOneConnectionKeepsTheOthersInOrderAndGenerationsApart) {
  InboundPacketQueue queue;
  const ConnectionRef old_generation{1, 1};
  const ConnectionRef reused{1, 2};
  // Odd packets go to the old generation and even ones to the new. Removing the old leaves 0, 2
  // and 4, although both share id 1.
  for (int i = 0; i < 6; ++i) queue.push(i % 2 ? old_generation : reused, packet(i));
  queue.remove_connection(old_generation);
  EXPECT_EQ(queue.count_for(old_generation), 0u);
  std::vector<QueuedPacket> left = queue.take(10);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].data[1], 0);
  EXPECT_EQ(left[2].data[1], 4);
  // The freed share is usable again at once.
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(queue.push(old_generation, packet(i)));
}

class NullLink final : public PeerLink {
 public:
  // There is no host that would free a packet later, so the release is settled at once.
  void send(const Bytes&, std::uint32_t, ReliableRelease* release) override {
    release_reliable_packet(release);
  }
  int mtu() const override { return 1400; }
  std::string address() const override { return "127.0.0.1:1"; }
  void disconnect(int) override {}
};

TEST(ServerInboundQueue, ThreeHundredPacketsFromOnePeerQueue256AndCount44) {
  test::ServerFixture f;
  auto flooder = std::make_shared<Connection>(f.server, std::make_unique<NullLink>(), 1, 1);
  auto other = std::make_shared<Connection>(f.server, std::make_unique<NullLink>(), 2, 1);
  for (int i = 0; i < 300; ++i) f.server._queue_ingame_packet(flooder, packet(i));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(f.server._queue_ingame_packet(other, packet(i)));
  EXPECT_EQ(f.server._pending_ingame_packets.size(), 266u);
  EXPECT_EQ(f.server.metrics->dropped_ingame_packets, 44);
}

// The connection is built directly and never registered with the server. Its packets are taken off
// the queue without being handled, so they cannot block those behind them.
TEST(ServerInboundQueue, DrainSkipsPacketsOfConnectionsThatAreNotRegistered) {
  test::ServerFixture f;
  auto stray = std::make_shared<Connection>(f.server, std::make_unique<NullLink>(), 7, 3);
  for (int i = 0; i < 5; ++i) f.server._queue_ingame_packet(stray, packet(i));
  f.server._drain_ingame_packets();
  EXPECT_TRUE(f.server._pending_ingame_packets.empty());
  EXPECT_EQ(f.server.find_connection(7, 3), nullptr);
}

// Every reading moves the clock on by `step`: each packet drained takes that long.
class SteppingClock final : public Clock {
 public:
  double wall() const override { return 1'767'225'600.0; }
  // Mutable state lets a const reading move time forward.
  double monotonic() const override { return now_ += step; }
  double step = 0.0;

 private:
  mutable double now_ = 1000.0;
};

TEST(ServerInboundQueue, DrainStopsAtItsTimeBudgetAndTheRestWaitsInOrder) {
  test::LogCapture capture;
  SteppingClock clock;
  TumbleforgeServer server(ServerConfig{}, clock);
  auto stray = std::make_shared<Connection>(server, std::make_unique<NullLink>(), 7, 3);
  for (int i = 0; i < 100; ++i) server._queue_ingame_packet(stray, packet(i));

  // Three steps make 3.3 ms, still within the budget, and four make 4.4 ms, so the drain stops
  // after four packets and 96 wait.
  clock.step = 0.0011;  // 4 ms budget: four packets
  server._drain_ingame_packets();
  EXPECT_EQ(server._pending_ingame_packets.size(), 96u);
  EXPECT_EQ(server.metrics->loop.deferred_packet_drains, 1);
  EXPECT_TRUE(
      capture.contains("Packet drain reached its time budget after 4 packet(s); 96 wait for the next tick"));

  server._drain_ingame_packets();
  ASSERT_EQ(server._pending_ingame_packets.size(), 92u);
  // Two drains took packets 0 to 7, so number 8 is next. Taking it to look at it also removes it,
  // leaving 91.
  std::vector<QueuedPacket> left = server._pending_ingame_packets.take(1);
  EXPECT_EQ(left.front().data[1], 8);

  // Time now stands still, so the time budget cannot run out and one drain empties the queue. The
  // deferral count stays at 2, while the log line appeared once for both deferrals.
  clock.step = 0.0;  // the count budget alone
  server._drain_ingame_packets();
  EXPECT_TRUE(server._pending_ingame_packets.empty());
  EXPECT_EQ(server.metrics->loop.deferred_packet_drains, 2);
  EXPECT_EQ(capture.count("Packet drain reached its time budget"), 1u);
}

}  // namespace
}  // namespace tf
