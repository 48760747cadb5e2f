#pragma once

// A client transport that fails while sending one kind of packet (optionally
// only those naming one entity), for tests of what survives a failing send.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/server.h"
#include "protocol/framing.h"
#include "protocol/packets_entity.h"
#include "session/connection.h"

namespace tf::test {

class ThrowingLink final : public PeerLink {
 public:
  ThrowingLink(int packet_id, std::optional<int> entity_id) : packet_id_(packet_id), entity_id_(entity_id) {}
  void send(const Bytes& framed, std::uint32_t, ReliableRelease* release) override {
    const Bytes body = protocol::lzf_decompress(std::span<const std::uint8_t>(framed).subspan(1), 1 << 20);
    release_reliable_packet(release);
    if (body.empty() || body[0] != packet_id_) return;
    if (entity_id_ && body[0] == protocol::ChangeEntity::ID &&
        protocol::ChangeEntity::from_body(std::span<const std::uint8_t>(body).subspan(1)).entity_id != *entity_id_)
      return;
    throw std::runtime_error("link failed");
  }
  int mtu() const override { return 1400; }
  std::string address() const override { return "127.0.0.1:50001"; }
  void disconnect(int) override {}

 private:
  int packet_id_;
  std::optional<int> entity_id_;
};

// An in-game connection without a player whose sends of that packet fail.
inline std::shared_ptr<Connection> add_throwing_connection(TumbleforgeServer& server, int packet_id,
                                                           std::optional<int> entity_id = std::nullopt) {
  static int keys[64];
  static int used = 0;
  auto connection = std::make_shared<Connection>(server, std::make_unique<ThrowingLink>(packet_id, entity_id),
                                                 static_cast<std::uint32_t>(900 + used), 1U);
  connection->in_game = true;
  server.connections.emplace(reinterpret_cast<_ENetPeer*>(&keys[used++ % 64]), connection);
  return connection;
}

}  // namespace tf::test
