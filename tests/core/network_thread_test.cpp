// The network thread's queues, driven without a thread on a real host.

#include "core/network_thread.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace tf {
namespace {

struct HostOnLoopback {
  HostOnLoopback() {
    enet_initialize();
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    host = enet_host_create(&address, 4, 1, 0, 0);
  }
  ~HostOnLoopback() { enet_deinitialize(); }
  ENetHost* host = nullptr;
};

ENetPacket* packet(std::uint32_t flags) {
  const std::uint8_t body[] = {0x30, 2, 0};
  return enet_packet_create(body, sizeof body, flags);
}

TEST(NetworkThreadQueues, FullCommandQueueShedsUnreliableSendsFirst) {
  HostOnLoopback loopback;
  ASSERT_NE(loopback.host, nullptr);
  auto network = std::make_unique<NetworkThread>(loopback.host, 512, 0);
  ENetPeer* peer = &loopback.host->peers[0];
  for (std::size_t i = 0; i < NetworkThread::OUTBOUND_UNRELIABLE_LIMIT; ++i)
    network->send(peer, 1, packet(0));
  network->publish();
  EXPECT_EQ(network->counters().dropped_outbound_packets, 0);

  // World updates go, reliable packets and disconnects still pass.
  network->send(peer, 1, packet(ENET_PACKET_FLAG_UNSEQUENCED));
  network->send(peer, 1, packet(ENET_PACKET_FLAG_RELIABLE));
  network->disconnect(peer, 1, 0);
  network->publish();
  EXPECT_EQ(network->counters().dropped_outbound_packets, 1);

  // Nothing was ever connected on that peer: every command is stale and freed.
  network->finish();
  EXPECT_EQ(network->counters().stale_commands,
            static_cast<std::int64_t>(NetworkThread::OUTBOUND_UNRELIABLE_LIMIT) + 2);
}

}  // namespace
}  // namespace tf
