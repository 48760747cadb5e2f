// The network thread's queues, driven without a thread on a real host, and
// its shards: several hosts on one port, with real ENet clients on loopback.

#include "core/network_thread.h"

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "support/enet_raw.h"
#include "support/harness.h"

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

  // A packet queued after the host went is still freed.
  static int freed_late = 0;
  ENetPacket* late = packet(ENET_PACKET_FLAG_RELIABLE);
  late->freeCallback = [](ENetPacket*) { ++freed_late; };
  network->send(peer, 1, late);
  network->publish();
  network.reset();
  EXPECT_EQ(freed_late, 1);
}

// ENet counts bytes in 32 bits, which a busy server wraps within the hour;
// our totals keep counting past 4 GiB.
TEST(NetworkThreadQueues, ByteTotalsCountPastFourGibibytes) {
  HostOnLoopback loopback;
  ASSERT_NE(loopback.host, nullptr);
  NetworkThread network(loopback.host, 512, 0);
  network.run_inline_pass();
  const NetworkCounters before = network.counters();
  loopback.host->totalSentData = 0xFFFFFF00u;
  loopback.host->totalReceivedData = 0x80000000u;
  network.run_inline_pass();
  // ENet's counters went on from there and wrapped.
  loopback.host->totalSentData += 0x300u;
  loopback.host->totalReceivedData += 0x80000010u;
  network.run_inline_pass();
  const NetworkCounters after = network.counters();
  EXPECT_EQ(after.sent_bytes - before.sent_bytes, std::int64_t{0xFFFFFF00} + 0x300);
  EXPECT_EQ(after.received_bytes - before.received_bytes, std::int64_t{0x80000000} + 0x80000010);
}

TEST(NetworkShards, ShardCountFollowsPeersAndCores) {
  struct Case {
    int peers;
    unsigned cores;
    int shards;
  };
  for (const Case& c : {Case{64, 8, 1}, Case{72, 8, 2}, Case{136, 8, 3}, Case{4095, 8, 4}, Case{4095, 64, 4},
                        Case{136, 4, 2}, Case{136, 2, 1}, Case{136, 1, 1}, Case{136, 0, 1}, Case{0, 8, 1}}) {
    EXPECT_EQ(NetworkThread::shard_count_for(c.peers, c.cores), c.shards) << c.peers << " peers, " << c.cores;
  }
}

// Three shard hosts on one loopback port, as a server runs them.
struct ShardedLoopback {
  explicit ShardedLoopback(int peer_limit) {
    enet_initialize();
    port = test::free_udp_port();
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    std::vector<ENetHost*> hosts;
    for (int i = 0; i < 3; ++i) {
      ENetHost* host = create_network_shard_host(address, peer_limit, true);
      if (host != nullptr) hosts.push_back(host);
    }
    made = hosts.size() == 3;
    network = std::make_unique<NetworkThread>(hosts, 512, 0, peer_limit);
  }
  ~ShardedLoopback() {
    network.reset();
    enet_deinitialize();
  }
  int port = 0;
  bool made = false;
  std::unique_ptr<NetworkThread> network;
};

// An ENet client from a loopback address of its own.
struct ShardTestClient {
  ShardTestClient(int port, std::uint32_t source_host) {
    ENetAddress source{};
    source.host = htonl(source_host);
    host = enet_host_create(&source, 1, 1, 0, 0);
    if (host == nullptr) return;
    ENetAddress bound{};
    enet_socket_get_address(host->socket, &bound);
    local_host = source.host;
    local_port = bound.port;
    ENetAddress server{};
    enet_address_set_host(&server, "127.0.0.1");
    server.port = static_cast<enet_uint16>(port);
    enet_host_connect(host, &server, 1, 0);
  }
  ~ShardTestClient() {
    if (host != nullptr) enet_host_destroy(host);
  }
  void pump() {
    ENetEvent event{};
    while (enet_host_service(host, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) connected = true;
      if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
      received.insert(received.end(), event.packet->data, event.packet->data + event.packet->dataLength);
      enet_packet_destroy(event.packet);
    }
  }
  ENetHost* host = nullptr;
  // The client's address; clients on different addresses may share a port.
  std::uint32_t local_host = 0;  // network byte order
  std::uint16_t local_port = 0;
  bool connected = false;
  std::vector<std::uint8_t> received;
};

TEST(NetworkShards, PeerLimitSessionsAndSendsSpanTheShards) {
  constexpr int PEER_LIMIT = 20;
  constexpr int CLIENTS = 24;
  ShardedLoopback loopback(PEER_LIMIT);
  ASSERT_TRUE(loopback.made);
  NetworkThread& network = *loopback.network;
  std::vector<std::unique_ptr<ShardTestClient>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(std::make_unique<ShardTestClient>(loopback.port, 0x7F000A00u + static_cast<std::uint32_t>(i)));
    ASSERT_NE(clients.back()->host, nullptr);
  }

  // Connects until PEER_LIMIT arrived, then a little longer: no more may come.
  std::vector<std::shared_ptr<const PeerEndpoint>> endpoints;
  const auto pump_all = [&](std::chrono::milliseconds span, std::size_t until) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline && endpoints.size() < until) {
      network.run_inline_pass();
      for (NetEvent& event : network.take_events()) {
        if (event.kind == NetEvent::Kind::connect) endpoints.push_back(event.endpoint);
      }
      for (auto& client : clients) client->pump();
    }
  };
  pump_all(std::chrono::seconds(3), PEER_LIMIT);
  ASSERT_EQ(endpoints.size(), static_cast<std::size_t>(PEER_LIMIT));
  pump_all(std::chrono::milliseconds(200), PEER_LIMIT + 1);
  EXPECT_EQ(endpoints.size(), static_cast<std::size_t>(PEER_LIMIT));
  EXPECT_EQ(network.counters().dropped_half_open_connects, 0);

  std::set<std::uint64_t> sessions;
  std::set<int> shards;
  for (const auto& endpoint : endpoints) {
    sessions.insert(endpoint->session);
    shards.insert(network.shard_of(endpoint->peer));
  }
  EXPECT_EQ(sessions.size(), endpoints.size());
  EXPECT_FALSE(shards.contains(-1));
  // The kernel spreads 24 source addresses over three sockets.
  EXPECT_GT(shards.size(), 1u);

  // Each connected client gets the byte sent to its own peer, whatever its shard.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint8_t> expected;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const std::uint8_t body[] = {static_cast<std::uint8_t>(i)};
    network.send(endpoints[i]->peer, endpoints[i]->session, enet_packet_create(body, 1, ENET_PACKET_FLAG_RELIABLE));
    expected[{endpoints[i]->host, endpoints[i]->port}] = body[0];
  }
  // A command for a session that is not the peer's is dropped.
  const std::uint8_t stray[] = {0xEE};
  network.send(endpoints[0]->peer, endpoints[0]->session + 1000,
               enet_packet_create(stray, 1, ENET_PACKET_FLAG_RELIABLE));
  const auto all_received = [&] {
    for (auto& client : clients) {
      if (client->connected && client->received.empty()) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!all_received() && std::chrono::steady_clock::now() < deadline) {
    network.run_inline_pass();
    network.take_events();
    for (auto& client : clients) client->pump();
  }
  int connected = 0;
  for (auto& client : clients) {
    if (!client->connected) continue;
    ++connected;
    const std::pair<std::uint32_t, std::uint16_t> address{client->local_host, client->local_port};
    ASSERT_TRUE(expected.contains(address));
    EXPECT_EQ(client->received, std::vector<std::uint8_t>{expected[address]});
  }
  EXPECT_EQ(connected, PEER_LIMIT);
  EXPECT_EQ(network.counters().stale_commands, 1);
}

// The burst's 200 source ports land on all three shards, which run on their
// own threads: the guard still admits exactly four of them.
TEST(NetworkShards, HalfOpenGuardSpansThreadedShards) {
  ShardedLoopback loopback(64);
  ASSERT_TRUE(loopback.made);
  NetworkThread& network = *loopback.network;
  network.start([] {});
  ASSERT_TRUE(test::send_enet_connect_burst(loopback.port, 200, 0x7F000002));
  // The shards' threads take the burst in when they get to run: a busy machine may keep them waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (network.counters().dropped_half_open_connects < 196 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  network.finish();
  EXPECT_EQ(network.counters().dropped_half_open_connects, 196);
}

// The threads' CPU time survives their end: the last report window of a
// server that stops reads it after the threads are gone, and a thread that
// has ended has no clock left to read even before it is joined.
TEST(NetworkShards, CpuTimeIsKeptWhenTheThreadsEnd) {
  for (int round = 0; round < 5; ++round) {
    // Declared before the shards, whose threads may call the wake until they are joined.
    std::promise<void> woken;
    std::once_flag once;
    ShardedLoopback loopback(8);
    ASSERT_TRUE(loopback.made);
    NetworkThread& network = *loopback.network;
    network.start([&] { std::call_once(once, [&] { woken.set_value(); }); });
    // A started thread may not have run yet, and then its clock reads 0. The
    // thread that takes this query in hands it over and calls the wake.
    ASSERT_TRUE(test::send_udp_datagram(loopback.port, {0xFF, 0xFF, 0xFF, 0xFF, 0x54}));
    ASSERT_EQ(woken.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << round;
    const double running = network.cpu_seconds();
    network.finish();
    EXPECT_GT(running, 0.0) << round;
    EXPECT_GE(network.cpu_seconds(), running) << round;
  }
}

// Forged connects that never finish hold their address's share of
// unfinished connects only until their deadline on the server's clock; then
// a real client from that address gets in at once.
TEST(NetworkShards, UnfinishedConnectsExpireAndFreeTheirAddress) {
  enet_initialize();
  const int port = test::free_udp_port();
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = static_cast<enet_uint16>(port);
  ENetHost* host = create_network_shard_host(address, 16, false);
  ASSERT_NE(host, nullptr);
  ManualClock clock;
  NetworkThread network(host, 512, 0, clock);
  constexpr std::uint32_t SOURCE = 0x7F000002;  // 127.0.0.2
  ASSERT_TRUE(test::send_enet_connect_burst(port, 10, SOURCE));
  const auto pump_until = [&](const std::function<bool()>& done, std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      network.run_inline_pass();
      network.take_events();
    }
    return done();
  };
  ASSERT_TRUE(pump_until([&] { return network.counters().dropped_half_open_connects == 6; }, std::chrono::seconds(5)));

  // Before the deadline the address is still full: a real client waits.
  ShardTestClient early(port, SOURCE);
  ASSERT_NE(early.host, nullptr);
  clock.advance(NetworkThread::HALF_OPEN_TIMEOUT_SECONDS - 0.1);
  const auto early_pump = [&] {
    early.pump();
    return early.connected;
  };
  EXPECT_FALSE(pump_until(early_pump, std::chrono::milliseconds(300)));
  EXPECT_EQ(network.counters().expired_half_open_connects, 0);

  clock.advance(0.1);
  network.run_inline_pass();
  EXPECT_EQ(network.counters().expired_half_open_connects, 4);
  ShardTestClient real(port, SOURCE);
  ASSERT_NE(real.host, nullptr);
  bool connected_event = false;
  const auto real_in = [&] {
    real.pump();
    return real.connected && connected_event;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!real_in() && std::chrono::steady_clock::now() < deadline) {
    network.run_inline_pass();
    for (const NetEvent& event : network.take_events()) {
      if (event.kind == NetEvent::Kind::connect && event.endpoint->port == real.local_port) connected_event = true;
    }
  }
  EXPECT_TRUE(real.connected);
  EXPECT_TRUE(connected_event);
  network.finish();
  enet_deinitialize();
}

// Every end of a connection carries who made it: the server with its
// reason, the client, or ENet for a peer that stopped acknowledging.
TEST(NetworkShards, DisconnectEventsTellWhoEndedTheConnection) {
  enet_initialize();
  const int port = test::free_udp_port();
  ENetAddress address{};
  enet_address_set_host(&address, "127.0.0.1");
  address.port = static_cast<enet_uint16>(port);
  ENetHost* host = create_network_shard_host(address, 8, false);
  ASSERT_NE(host, nullptr);
  NetworkThread network(host, 512, 0);
  std::vector<std::unique_ptr<ShardTestClient>> clients;
  std::map<std::uint16_t, std::shared_ptr<const PeerEndpoint>> endpoints;  // by client port
  std::map<std::uint16_t, NetEvent> ends;
  const auto pump = [&](std::chrono::milliseconds span, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      network.run_inline_pass();
      for (NetEvent& event : network.take_events()) {
        if (event.kind == NetEvent::Kind::connect) endpoints[event.endpoint->port] = event.endpoint;
        if (event.kind == NetEvent::Kind::disconnect) ends[event.endpoint->port] = std::move(event);
      }
      for (auto& client : clients) {
        if (client->host != nullptr) client->pump();
      }
    }
    return done();
  };
  for (std::uint32_t i = 0; i < 3; ++i) clients.push_back(std::make_unique<ShardTestClient>(port, 0x7F000021u + i));
  ASSERT_TRUE(pump(std::chrono::seconds(3), [&] { return endpoints.size() == 3; }));
  const std::uint16_t kicked = clients[0]->local_port;
  const std::uint16_t leaving = clients[1]->local_port;
  const std::uint16_t silent = clients[2]->local_port;

  network.disconnect(endpoints[kicked]->peer, endpoints[kicked]->session, 2);
  enet_peer_disconnect(clients[1]->host->peers, 0);
  // The silent peer's own ENet goes; the server gives up on it a little sooner than usual.
  enet_peer_timeout(endpoints[silent]->peer, 32, 3500, 4000);
  enet_host_destroy(clients[2]->host);
  clients[2]->host = nullptr;
  ASSERT_TRUE(pump(std::chrono::seconds(8), [&] { return ends.size() == 3; }));

  EXPECT_EQ(ends[kicked].end, NetEvent::End::server);
  EXPECT_EQ(ends[kicked].data, 2u);
  EXPECT_EQ(ends[leaving].end, NetEvent::End::client);
  EXPECT_EQ(ends[silent].end, NetEvent::End::timeout);
  EXPECT_GE(ends[silent].silent_seconds, NetworkThread::TIMEOUT_SILENCE_SECONDS);
  network.finish();
  enet_deinitialize();
}

// Datagrams a test client throws away on arrival, as a lossy link would;
// while the link is down, when each one that carried `marker` came.
int lost_datagrams_left = 0;
bool link_down = false;
std::vector<std::uint8_t> marker;
std::vector<std::chrono::steady_clock::time_point> marked_arrivals;

int ENET_CALLBACK lose_datagrams(ENetHost* host, ENetEvent*) {
  if (link_down) {
    const auto* begin = static_cast<const std::uint8_t*>(host->receivedData);
    const auto* end = begin + host->receivedDataLength;
    if (!marker.empty() && std::search(begin, end, marker.begin(), marker.end()) != end)
      marked_arrivals.push_back(std::chrono::steady_clock::now());
    return 1;
  }
  if (lost_datagrams_left <= 0) return 0;
  --lost_datagrams_left;
  return 1;
}

struct OneShardOnLoopback {
  OneShardOnLoopback() {
    enet_initialize();
    port = test::free_udp_port();
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = static_cast<enet_uint16>(port);
    ENetHost* host = create_network_shard_host(address, 4, false);
    if (host != nullptr) network = std::make_unique<NetworkThread>(host, 512, 0);
  }
  ~OneShardOnLoopback() {
    if (network) network->finish();
    network.reset();
    enet_deinitialize();
  }
  int port = 0;
  std::unique_ptr<NetworkThread> network;
};

// A client whose first answers from the server are all lost still finishes
// its handshake well before unfinished connects are dropped: ENet alone
// would resend the answer only after 0.5, 1.5 and 3.5 s.
TEST(NetworkShards, AHandshakeWhoseFirstAnswersAreLostFinishesInTime) {
  OneShardOnLoopback loopback;
  ASSERT_NE(loopback.network, nullptr);
  NetworkThread& network = *loopback.network;
  ShardTestClient client(loopback.port, 0x7F000031u);
  ASSERT_NE(client.host, nullptr);
  lost_datagrams_left = 3;
  link_down = false;
  client.host->intercept = lose_datagrams;
  bool connect_event = false;
  const auto started = std::chrono::steady_clock::now();
  while (!(client.connected && connect_event) &&
         std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2500)) {
    network.run_inline_pass();
    for (const NetEvent& event : network.take_events())
      connect_event |= event.kind == NetEvent::Kind::connect;
    client.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lost_datagrams_left, 0);
  EXPECT_TRUE(client.connected);
  EXPECT_TRUE(connect_event);
  EXPECT_EQ(network.counters().expired_half_open_connects, 0);
}

// A link that loses everything for three seconds. ENet alone doubles the
// wait between resends of a reliable packet (here from a few milliseconds
// to more than a second within the three) and gives the peer up after its
// sixth unanswered send once five seconds have passed; the network thread
// keeps resending at least once a second and gives up only after ten
// seconds of silence, so the packet arrives soon after the link is back.
TEST(NetworkShards, AReliablePacketIsResentEverySecondThroughALinkThatLosesEverything) {
  OneShardOnLoopback loopback;
  ASSERT_NE(loopback.network, nullptr);
  NetworkThread& network = *loopback.network;
  ShardTestClient client(loopback.port, 0x7F000032u);
  ASSERT_NE(client.host, nullptr);
  // The client's own ENet is not under test: it waits as long as it takes.
  enet_peer_timeout(client.host->peers, 0, 60000, 60000);
  std::shared_ptr<const PeerEndpoint> endpoint;
  bool ended = false;
  const auto pump_until = [&](std::chrono::milliseconds span, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      network.run_inline_pass();
      for (NetEvent& event : network.take_events()) {
        if (event.kind == NetEvent::Kind::connect) endpoint = event.endpoint;
        ended |= event.kind == NetEvent::Kind::disconnect;
      }
      client.pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  ASSERT_TRUE(pump_until(std::chrono::seconds(2), [&] { return client.connected && endpoint != nullptr; }));
  // One packet both ways first, so that ENet knows the round trip is short
  // and starts its resends a few milliseconds apart.
  const std::uint8_t hello[] = {0x30, 1, 0};
  network.send(endpoint->peer, endpoint->session,
               enet_packet_create(hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE));
  network.publish();
  ASSERT_TRUE(pump_until(std::chrono::seconds(1), [&] { return !client.received.empty(); }));
  pump_until(std::chrono::milliseconds(50), [] { return false; });
  client.received.clear();

  const std::vector<std::uint8_t> body = {0x30, 0xC4, 0x5E, 0x77, 0x19, 0xA2, 0x3B, 0xE8};
  lost_datagrams_left = 0;
  marker = body;
  marked_arrivals.clear();
  link_down = true;
  client.host->intercept = lose_datagrams;
  const auto down = std::chrono::steady_clock::now();
  network.send(endpoint->peer, endpoint->session,
               enet_packet_create(body.data(), body.size(), ENET_PACKET_FLAG_RELIABLE));
  network.publish();
  pump_until(std::chrono::seconds(3), [&] { return ended; });
  link_down = false;
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(pump_until(std::chrono::milliseconds(2500), [&] { return ended || !client.received.empty(); }));
  EXPECT_FALSE(ended);
  EXPECT_EQ(client.received, body);
  EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(1500));

  // The longest wait for a resend while the link was down.
  std::vector<std::chrono::steady_clock::time_point> times = {down};
  times.insert(times.end(), marked_arrivals.begin(), marked_arrivals.end());
  times.push_back(back);
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
  EXPECT_GE(marked_arrivals.size(), 4U);
  EXPECT_LT(longest, std::chrono::milliseconds(1200));
}

// A LAN probe sent to the broadcast address reaches every shard's socket;
// the gameplay thread sees it once. A second sender's probe is its own.
TEST(NetworkShards, BroadcastQueryCopiesPassOnce) {
  ShardedLoopback loopback(8);
  ASSERT_TRUE(loopback.made);
  NetworkThread& network = *loopback.network;
  const std::uint8_t probe[] = {'H', 'E', 'L', 'L', 'O'};
  for (int shard = 0; shard < 3; ++shard) EXPECT_TRUE(network.on_raw_datagram(nullptr, 0x0100007F, 5000, probe, 5));
  EXPECT_TRUE(network.on_raw_datagram(nullptr, 0x0100007F, 5001, probe, 5));
  std::vector<std::uint16_t> ports;
  for (const NetEvent& event : network.take_events()) {
    if (event.kind == NetEvent::Kind::query) ports.push_back(event.port);
  }
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{5000, 5001}));

  // One host: every datagram is its own, as it always was.
  HostOnLoopback single;
  ASSERT_NE(single.host, nullptr);
  NetworkThread alone(single.host, 512, 0);
  for (int i = 0; i < 2; ++i) alone.on_raw_datagram(single.host, 0x0100007F, 5000, probe, 5);
  EXPECT_EQ(alone.take_events().size(), 2u);
}

// A flood of queries from one address is cut to its bucket (and counted);
// another address is still answered, and the bucket refills with time.
TEST(NetworkThreadQueues, QueryFloodIsCutPerSourceAddress) {
  HostOnLoopback loopback;
  ASSERT_NE(loopback.host, nullptr);
  ManualClock clock;
  NetworkThread network(loopback.host, 512, 0, clock);
  const std::uint8_t info[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x54};
  const auto passed_from = [&](std::uint32_t host) {
    int passed = 0;
    for (const NetEvent& event : network.take_events()) {
      if (event.kind == NetEvent::Kind::query && event.host == host) ++passed;
    }
    return passed;
  };
  constexpr std::uint32_t FLOODER = 0x0100007F;  // 127.0.0.1
  constexpr std::uint32_t OTHER = 0x0200007F;    // 127.0.0.2
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(network.on_raw_datagram(loopback.host, FLOODER, 6000, info, sizeof info));
  EXPECT_EQ(passed_from(FLOODER), static_cast<int>(NetworkThread::QUERY_BURST));
  EXPECT_EQ(network.counters().rate_limited_queries, 40 - static_cast<int>(NetworkThread::QUERY_BURST));
  network.on_raw_datagram(loopback.host, OTHER, 6000, info, sizeof info);
  EXPECT_EQ(passed_from(OTHER), 1);

  clock.advance(1.0);
  for (int i = 0; i < 40; ++i) network.on_raw_datagram(loopback.host, FLOODER, 6000, info, sizeof info);
  EXPECT_EQ(passed_from(FLOODER), static_cast<int>(NetworkThread::QUERY_RATE_PER_SECOND));

  // Many sources together meet the total bucket.
  clock.advance(10.0);
  int passed = 0;
  for (std::uint32_t source = 0; source < 2000; ++source) {
    network.on_raw_datagram(loopback.host, htonl(0x0A000000U + source), 6000, info, sizeof info);
    for (const NetEvent& event : network.take_events()) passed += event.kind == NetEvent::Kind::query ? 1 : 0;
  }
  EXPECT_EQ(passed, static_cast<int>(NetworkThread::QUERY_TOTAL_BURST));
}

// A query reaches the gameplay thread cut to its first bytes, with the cut
// still telling a longer datagram apart.
TEST(NetworkThreadQueues, QueryBytesTravelInline) {
  HostOnLoopback loopback;
  ASSERT_NE(loopback.host, nullptr);
  NetworkThread network(loopback.host, 512, 0);
  std::vector<std::uint8_t> datagram(200, 0xAB);
  std::fill_n(datagram.begin(), 4, 0xFF);
  network.on_raw_datagram(loopback.host, 0x0100007F, 6000, datagram.data(), datagram.size());
  const std::vector<NetEvent> events = network.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].query_size, NetEvent::QUERY_BYTES);
  EXPECT_TRUE(std::equal(events[0].query.begin(), events[0].query.end(), datagram.begin()));
}

}  // namespace
}  // namespace tf
