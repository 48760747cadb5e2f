// One world-update snapshot of a 32-player server through real ENet hosts on
// loopback: the observer parts a recipient gets are sent to every recipient
// peer, the server host flushes (framing, the range coder, the kernel's UDP
// send) and a client host receives and frees them. This is the network
// thread's share of a snapshot tick; the range coder can be switched off to
// show its own cost. The client host's receive (and its range decoder) is
// inside the timing too, since it shares the machine and the loopback.

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/enet_compressor.h"
#include "session/world_update_replication.h"
#include "snapshot_world.h"

namespace {

using tf::Bytes;
using tf::bench::FullServer;

// The framed observer parts and owner rows recipient 0 receives in one snapshot tick.
std::vector<std::pair<Bytes, std::uint32_t>> one_recipients_snapshot() {
  FullServer& world = tf::bench::full_server();
  world.links[0]->keep = true;
  world.links[0]->kept.clear();
  world.server->loop_count += 2;
  for (const auto& [id, player] : world.server->players)
    player->last_applied_input_loop = world.server->loop_count;
  world.server->replication->broadcast_world_updates();
  world.links[0]->keep = false;
  return std::move(world.links[0]->kept);
}

struct LoopbackPair {
  LoopbackPair(int recipients, bool range_coder) {
    if (enet_initialize() != 0) throw std::runtime_error("ENet could not be initialised");
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    server = enet_host_create(&address, static_cast<size_t>(recipients), 1, 0, 0);
    client = enet_host_create(nullptr, static_cast<size_t>(recipients), 1, 0, 0);
    if (server == nullptr || client == nullptr) throw std::runtime_error("ENet could not create the hosts");
    if (range_coder) {
      tf::use_selective_range_coder(server);
      enet_host_compress_with_range_coder(client);
    }
    address.port = server->address.port;
    for (int i = 0; i < recipients; ++i) enet_host_connect(client, &address, 1, 168);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (static_cast<int>(peers.size()) < recipients && std::chrono::steady_clock::now() < deadline) {
      ENetEvent event{};
      while (enet_host_service(server, &event, 1) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) peers.push_back(event.peer);
      }
      while (enet_host_service(client, &event, 0) > 0) {
      }
    }
    if (static_cast<int>(peers.size()) < recipients)
      throw std::runtime_error("the client peers did not connect");
  }
  ~LoopbackPair() {
    enet_host_destroy(client);
    enet_host_destroy(server);
    enet_deinitialize();
  }

  // Receives what the server sent; answers the number of packets taken.
  int receive(int expected) {
    int received = 0;
    ENetEvent event{};
    for (int tries = 0; received < expected && tries < 1000; ++tries) {
      while (enet_host_service(client, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          enet_packet_destroy(event.packet);
          ++received;
        }
      }
    }
    // Acknowledgements and pings back to the server.
    while (enet_host_service(server, &event, 0) > 0) {
    }
    return received;
  }

  ENetHost* server = nullptr;
  ENetHost* client = nullptr;
  std::vector<ENetPeer*> peers;
};

// Args: recipients, range coder (1) or not (0).
void BM_EnetSnapshotOverLoopback(benchmark::State& state) {
  const auto snapshot = one_recipients_snapshot();
  LoopbackPair pair(static_cast<int>(state.range(0)), state.range(1) != 0);
  std::size_t payload = 0;
  for (const auto& [framed, flags] : snapshot) payload += framed.size();
  const enet_uint32 sent_before = pair.server->totalSentData;
  int lost = 0;
  for (auto _ : state) {
    for (ENetPeer* peer : pair.peers) {
      for (const auto& [framed, flags] : snapshot) {
        enet_peer_send(peer, 0, enet_packet_create(framed.data(), framed.size(), flags));
      }
    }
    enet_host_flush(pair.server);
    const int expected = static_cast<int>(snapshot.size() * pair.peers.size());
    lost += expected - pair.receive(expected);
  }
  const double snapshots = static_cast<double>(state.iterations()) * static_cast<double>(pair.peers.size());
  state.counters["payload_bytes"] = static_cast<double>(payload);
  state.counters["wire_bytes"] = static_cast<double>(pair.server->totalSentData - sent_before) / snapshots;
  state.counters["lost_packets"] = lost;
}
BENCHMARK(BM_EnetSnapshotOverLoopback)
    ->ArgNames({"recipients", "range_coder"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({32, 1})
    ->Args({32, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
