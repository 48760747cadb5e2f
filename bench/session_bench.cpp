// The per-packet cost of the session's wire path: framing and flag choice
// for observer snapshot parts, reliable tracking with its release, and the
// inbound unframe, unmask and pre-join route.

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench_support.h"
#include "core/server.h"
#include "protocol/session_ticket.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "session/player_names.h"

namespace {

using tf::bench::CountingLink;

using tf::Bytes;

struct Session {
  Session() {
    tf::ServerConfig config;
    config.bans_path = "/nonexistent/bans.json";
    server = std::make_unique<tf::TumbleforgeServer>(config, clock);
    // Registered like a real peer, so release notifications find it.
    server->_on_connect_sync(&peer, 168);
    connection = server->get_connection(&peer);
    connection->use_link(std::make_unique<CountingLink>());
  }
  tf::ManualClock clock;
  ENetPeer peer{};
  std::unique_ptr<tf::TumbleforgeServer> server;
  tf::Connection* connection = nullptr;
};

Session& session() {
  static Session instance;
  return instance;
}

void BM_SendSnapshotPart(benchmark::State& state) {
  Bytes body(static_cast<std::size_t>(state.range(0)), 0x5A);
  body[0] = 2;
  tf::Connection& connection = *session().connection;
  for (auto _ : state) connection.send_snapshot(body);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SendSnapshotPart)->Arg(64)->Arg(1329);

void BM_SendReliableCreatePlayer(benchmark::State& state) {
  const Bytes body = {5, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  tf::Connection& connection = *session().connection;
  for (auto _ : state) connection.send(body);
}
BENCHMARK(BM_SendReliableCreatePlayer);

void BM_ReceiveMaskedPreJoinPacket(benchmark::State& state) {
  tf::Connection& connection = *session().connection;
  connection.steam_key = Bytes{0xDE, 0xAD, 0xBE, 0xEF};
  Bytes body = {110, 1};  // ClientInMenu: handled without a reply
  tf::protocol::apply_mask(body, *connection.steam_key);
  Bytes wire{0x30};
  wire.insert(wire.end(), body.begin(), body.end());
  for (auto _ : state) connection.on_receive(wire);
}
BENCHMARK(BM_ReceiveMaskedPreJoinPacket);

// A peer that repeats its session ticket: after the first one taken, every
// repeat inside the half second is dropped before it is decoded. Without
// ENet (the packet enters at on_receive) and with the clock standing still.
void BM_PreJoinRepeatedTicket(benchmark::State& state) {
  Session local;
  const Bytes wire = [] {
    Bytes framed{0x30};
    const Bytes ticket = tf::protocol::encode_session_ticket(Bytes{});
    framed.insert(framed.end(), ticket.begin(), ticket.end());
    return framed;
  }();
  local.connection->on_receive(wire);  // taken: no event loop, so no handshake starts
  for (auto _ : state) local.connection->on_receive(wire);
  state.counters["dropped"] = static_cast<double>(local.connection->dropped_session_tickets);
}
BENCHMARK(BM_PreJoinRepeatedTicket);

// A ClockSync flood before the join, past the bucket's burst: each packet is
// refused without a reply. Without ENet, as above.
void BM_PreJoinClockSyncFlood(benchmark::State& state) {
  Session local;
  const Bytes wire = {0x30, 0, 1, 2, 3, 4};
  for (auto _ : state) local.connection->on_receive(wire);
  state.counters["dropped"] = static_cast<double>(local.connection->dropped_pre_join_clock_syncs);
}
BENCHMARK(BM_PreJoinClockSyncFlood);

// A joiner's requested name of the given size: only its head is normalised.
void BM_AllocateRequestedName(benchmark::State& state) {
  const std::string requested(static_cast<std::size_t>(state.range(0)), 'x');
  const std::vector<tf::OnlineName> online = {{"Kelo", false}, {"Deckard", true}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tf::allocate_unique_player_name(requested, online, {}, "[BOT]"));
  }
}
BENCHMARK(BM_AllocateRequestedName)->Arg(15)->Arg(100000);

}  // namespace
