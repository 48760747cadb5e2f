// The per-packet cost of the packets every in-game client sends all the
// time: ClientData through the dispatcher (hand decoder, admission bucket,
// input buffer, aim, buttons and held tool), the admission bucket alone, and
// a PositionData report. Target: well under 5 us per ClientData, so 64
// players at 60 frames a second cost under 2% of a 60 Hz tick budget.

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <memory>

#include "base/clock.h"
#include "bench_support.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "protocol/hand_decoders.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"
#include "session/movement_handlers.h"

namespace {

using NullLink = tf::bench::CountingLink;

using tf::Bytes;

struct Game {
  Game() {
    tf::ServerConfig config;
    config.bans_path = "/nonexistent/bans.json";
    server = std::make_unique<tf::TumbleforgeServer>(config, clock);
    server->_on_connect_sync(&peer, 168);
    connection = server->get_connection(&peer);
    connection->use_link(std::make_unique<NullLink>());
    auto joined = std::make_shared<tf::Player>(3, "Bench", 2, connection);
    server->players.insert({3, joined});
    connection->player = joined.get();
    player = joined.get();
    player->loadout = {tf::SPADE_TOOL, tf::BLOCK_TOOL, tf::RIFLE_TOOL};
    player->alive = true;
    player->spawned = true;
    player->set_tool(tf::SPADE_TOOL, true);
    tf::register_all_packet_handlers(registry);
  }
  // One 60 Hz frame of time passes, on both clocks.
  void advance_frame() {
    clock.advance(1.0 / 60.0);
    ++server->loop_count;
  }
  tf::ManualClock clock;
  ENetPeer peer{};
  std::unique_ptr<tf::TumbleforgeServer> server;
  tf::Connection* connection = nullptr;
  tf::Player* player = nullptr;
  tf::HandlerRegistry registry;
};

Game& game() {
  static Game instance;
  return instance;
}

void BM_ClientDataThroughDispatcher(benchmark::State& state) {
  Game& g = game();
  tf::protocol::RuntimeClientData data;
  data.player_id = 3;
  data.tool_id = tf::SPADE_TOOL;
  data.o_x = 0.6F;
  data.o_y = 0.8F;
  data.up = true;
  Bytes packet{static_cast<std::uint8_t>(tf::CLIENT_DATA_PACKET_ID)};
  const Bytes body = tf::protocol::encode_client_data_payload(data);
  packet.insert(packet.end(), body.begin(), body.end());
  tf::PacketHandler dispatcher(*g.server, g.registry);
  for (auto _ : state) {
    g.advance_frame();
    // The label rides with the server tick, as a paced client's does.
    const auto label = static_cast<std::uint32_t>(g.server->loop_count);
    for (int i = 0; i < 4; ++i) packet[1 + i] = static_cast<std::uint8_t>(label >> (8 * i));
    dispatcher.handle(*g.player, packet);
  }
  state.counters["refused"] = static_cast<double>(g.player->anticheat_counts.count("rate:client_data"));
}
BENCHMARK(BM_ClientDataThroughDispatcher);

void BM_RateAdmission(benchmark::State& state) {
  Game& g = game();
  for (auto _ : state) {
    g.advance_frame();
    benchmark::DoNotOptimize(tf::_rate_allowed(*g.server, g.player, tf::PacketRateKind::position_data));
  }
}
BENCHMARK(BM_RateAdmission);

void BM_PositionReport(benchmark::State& state) {
  Game& g = game();
  const tf::protocol::RuntimePositionData report{256.5F, 250.25F, 40.0F};
  for (auto _ : state) {
    g.advance_frame();
    tf::handle_position_data(*g.server, *g.player, report);
  }
}
BENCHMARK(BM_PositionReport);

}  // namespace
