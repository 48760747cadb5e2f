#pragma once

// A real server object without a network and humans on fake transports that
// record what would be sent and every disconnect.

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "core/server.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "protocol/framing.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "support/harness.h"

namespace tf::test {

struct RecordedPeer {
  std::vector<Bytes> sent;  // packet bodies, id byte first
  std::vector<int> disconnects;

  // True when some packet sent to this peer holds the text.
  bool received_text(const std::string& text) const {
    for (const Bytes& packet : sent) {
      const std::string body(packet.begin(), packet.end());
      if (body.find(text) != std::string::npos) return true;
    }
    return false;
  }
  int count_id(int id) const {
    int n = 0;
    for (const Bytes& packet : sent) n += !packet.empty() && packet[0] == id ? 1 : 0;
    return n;
  }
};

// Every packet of one family a peer was sent, decoded, with its position in the stream.
template <class Packet>
std::vector<std::pair<size_t, Packet>> sent_of(const RecordedPeer& peer) {
  std::vector<std::pair<size_t, Packet>> out;
  for (size_t i = 0; i < peer.sent.size(); ++i) {
    const Bytes& bytes = peer.sent[i];
    if (bytes.empty() || bytes[0] != Packet::ID) continue;
    out.emplace_back(i, Packet::from_body(std::span<const std::uint8_t>(bytes).subspan(1)));
  }
  return out;
}

class PeerRecordingLink final : public PeerLink {
 public:
  explicit PeerRecordingLink(RecordedPeer& peer) : peer_(peer) {}
  void send(const Bytes& framed, std::uint32_t, ReliableRelease* release) override {
    peer_.sent.push_back(protocol::lzf_decompress(std::span<const std::uint8_t>(framed).subspan(1), 1 << 20));
    release_reliable_packet(release);
  }
  int mtu() const override { return 1400; }
  std::string address() const override { return "127.0.0.1:50000"; }
  void disconnect(int reason) override { peer_.disconnects.push_back(reason); }

 private:
  RecordedPeer& peer_;
};

struct PlayerServerFixture {
  explicit PlayerServerFixture(ServerConfig config = ServerConfig{}) {
    config.bans_path = (root / "bans.json").string();
    config.maps_path = (root / "maps").string();
    server = std::make_unique<TumbleforgeServer>(std::move(config), clock);
  }

  // A mode that has started, so idle clocks run.
  void start_mode() {
    server->mode = std::make_unique<BaseMode>(*server, "test");
    server->mode->started = true;
  }

  // A joined, in-game human on its own recording transport.
  Player& add_human(int id, const std::string& name, int team = TEAM1) {
    RecordedPeer& peer = peers.emplace_back();
    auto connection = std::make_shared<Connection>(*server, std::make_unique<PeerRecordingLink>(peer),
                                                   static_cast<std::uint32_t>(id), 1U);
    connection->in_game = true;
    auto player = std::make_shared<Player>(id, name, team, DEFAULT_WEAPON_TOOL, connection.get());
    connection->player = player.get();
    server->connections.emplace(reinterpret_cast<_ENetPeer*>(&peer), connection);
    server->players.emplace(id, player);
    return *player;
  }

  RecordedPeer& peer_of(int index) { return peers.at(static_cast<std::size_t>(index)); }

  TempRoot root;
  ManualClock clock;
  std::deque<RecordedPeer> peers;
  std::unique_ptr<TumbleforgeServer> server;
};

}  // namespace tf::test
