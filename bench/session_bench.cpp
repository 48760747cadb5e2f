// The per-packet cost of the session's wire path: framing and flag choice
// for observer snapshot parts, reliable tracking with its release, and the
// inbound unframe, unmask and pre-join route.

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <memory>

#include "base/clock.h"
#include "bench_support.h"
#include "core/server.h"
#include "protocol/session_ticket.h"
#include "runtime/config.h"
#include "session/connection.h"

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

}  // namespace
