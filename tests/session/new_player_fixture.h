#pragma once

// A real server object without a network and any number of clients, each a
// registered connection on a zeroed ENet peer with a fake transport that
// keeps what would be sent. Clients can be taken through the join: loaded,
// NewPlayerConnection, first ClientData.

#include <enet/enet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/server.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/framing.h"
#include "protocol/packet_table.h"
#include "protocol/packets.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "session_fixture.h"
#include "support/harness.h"

namespace tf::test {

struct FakeClient {
  ENetPeer peer{};
  FakePeerState link;
  Connection* connection = nullptr;

  // Server frames: the prefix byte, then the body in literal-only LZF form.
  static Bytes body_of(const FakeSend& send) {
    return protocol::lzf_decompress(std::span<const std::uint8_t>(send.framed).subspan(1));
  }

  // Every packet sent so far, unframed and decoded (null when unknown).
  std::vector<std::unique_ptr<protocol::Packet>> packets() const {
    std::vector<std::unique_ptr<protocol::Packet>> out;
    for (const FakeSend& send : link.sent) {
      out.push_back(protocol::decode_packet_with_id(body_of(send)));
    }
    return out;
  }
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const FakeSend& send : link.sent) out.push_back(body_of(send).at(0));
    return out;
  }
  // The decoded packets of one type, in order.
  template <class P>
  std::vector<P> all() const {
    std::vector<P> out;
    for (const auto& packet : packets()) {
      if (const auto* typed = dynamic_cast<const P*>(packet.get())) out.push_back(*typed);
    }
    return out;
  }
  std::size_t count(int id) const {
    std::size_t n = 0;
    for (int sent : ids()) n += sent == id ? 1 : 0;
    return n;
  }
  void clear() {
    link.release_all();
    link.sent.clear();
  }
};

class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.bans_path = (root.path() / "bans.json").string();
    config.maps_path = (root.path() / "maps").string();
    // Every fake client comes from one address and skips its ticket, as if
    // it had sent one: the limits on connections that have not joined are
    // for tests of their own.
    config.max_pre_join_per_address = 4095;
    configure(config);
    server = std::make_unique<TumbleforgeServer>(config, clock);
  }

  void TearDown() override {
    for (auto& client : clients) client->link.release_all();
    server.reset();
  }

  virtual void configure(ServerConfig&) {}

  FakeClient& add_client() {
    clients.push_back(std::make_unique<FakeClient>());
    FakeClient& client = *clients.back();
    server->_on_connect_sync(&client.peer, 168);
    client.connection = server->get_connection(&client.peer);
    EXPECT_NE(client.connection, nullptr);
    client.connection->use_link(std::make_unique<FakeLink>(client.link));
    return client;
  }

  // A client through the handshake: map and state sent.
  FakeClient& loaded_client() {
    FakeClient& client = add_client();
    client.connection->map_sent = true;
    client.connection->state_sent = true;
    return client;
  }

  static void new_player(FakeClient& client, int team, int class_id, const std::string& name) {
    protocol::NewPlayerConnection packet;
    packet.team = static_cast<std::uint8_t>(team);
    packet.class_id = static_cast<std::uint8_t>(class_id);
    packet.name = name;
    client.connection->handle_pre_join_packet(packet.generate());
  }

  // One ClientData frame as it arrives from the wire: the plain prefix and
  // a body of the smallest size the decoder takes, all zero.
  static void client_data(FakeClient& client) {
    Bytes framed(1 + 1 + 15, 0);
    framed[0] = 0x30;
    framed[1] = protocol::ClientData::ID;
    client.connection->on_receive(framed);
  }

  // A loaded client joined and revealed; its traffic so far is cleared.
  FakeClient& in_game_client(int team, const std::string& name) {
    FakeClient& client = loaded_client();
    new_player(client, team, 0, name);
    client_data(client);
    EXPECT_TRUE(client.connection->in_game);
    client.clear();
    return client;
  }

  // Every player gone and every client back out of the game, for the next case of a table.
  void reset_players() {
    for (auto& client : clients) {
      client->connection->player = nullptr;
      client->connection->in_game = false;
    }
    server->players.clear();
    for (auto& [id, team] : server->teams) team->players.clear();
  }

  // A player without a client (as a bot would be), alive on `team`.
  Player& add_player(int id, const std::string& name, int team) {
    auto player = std::make_shared<Player>(id, name, team);
    player->alive = true;
    player->spawned = true;
    server->players.insert({id, player});
    if (auto record = server->teams.find(team); record != server->teams.end()) record->second->add_player(*player);
    return *player;
  }

  TempRoot root;
  ManualClock clock;
  std::unique_ptr<TumbleforgeServer> server;
  std::vector<std::unique_ptr<FakeClient>> clients;
};

}  // namespace tf::test
