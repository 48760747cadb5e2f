#pragma once

// A deterministic match driver for the mode tests: a real server object on
// manual wall and monotonic clocks with a scripted random source, a small
// generated map, scripted players each on a connection of its own whose
// packets are recorded, and ticks stepped by hand. Every mode test uses it.

#include <enet/enet.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mt19937.h"
#include "base/random_source.h"
#include "core/server.h"
#include "modes/base_mode.h"
#include "player/player.h"
#include "runtime/config.h"
#include "session/connection.h"
#include "support/harness.h"
#include "voxel/map_generator.h"

namespace tf::test {

// Hands out the scripted draws first, then a seeded generator's.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::int64_t seed = 1) : fallback_(seed) {}
  void script(std::initializer_list<double> values) { scripted_.insert(scripted_.end(), values); }
  double random() override;
  size_t draws() const { return draws_; }

 private:
  std::deque<double> scripted_;
  Mt19937 fallback_;
  size_t draws_ = 0;
};

// One packet as the client would decode it: its id and its bytes (id first).
struct RecordedPacket {
  int id = -1;
  std::vector<std::uint8_t> data;
  bool reliable = true;

  std::span<const std::uint8_t> body() const { return std::span(data).subspan(data.empty() ? 0 : 1); }
  template <class Packet>
  Packet as() const {
    return Packet::from_body(body());
  }
};

// What one scripted connection was sent, in order.
class RecordingLink final : public PeerLink {
 public:
  void send(const Bytes& framed, std::uint32_t flags, ReliableRelease* release) override;
  int mtu() const override { return 1400; }
  std::string address() const override { return "127.0.0.1:50000"; }
  void disconnect(int reason) override { disconnects.push_back(reason); }
  bool supports_release_notification() const override { return false; }
  _ENetPeer* enet_peer() const override { return peer; }

  std::vector<RecordedPacket> packets;
  std::vector<int> disconnects;
  // The ENet peer the link answers as its identity; none unless a test sets it.
  _ENetPeer* peer = nullptr;
};

class ModeHarness {
 public:
  struct Options {
    std::string mode = "tdm";
    // 64 Hz keeps every tick an exact binary fraction of a second.
    int tick_rate = 64;
    std::optional<voxel::MapKind> map = voxel::MapKind::small;
    voxel::MapGenOptions map_options;
    std::function<void(ServerConfig&)> configure;
    // Runs on the loaded world before the mode starts (authored zones, dug terrain).
    std::function<void(TumbleforgeServer&)> prepare_world;
    // Start the configured mode at once (otherwise call start_mode()).
    bool start = true;
  };

  ModeHarness();
  explicit ModeHarness(Options options);
  ~ModeHarness();
  ModeHarness(const ModeHarness&) = delete;
  ModeHarness& operator=(const ModeHarness&) = delete;

  // Creates the configured mode through the registry and starts it.
  void start_mode();
  BaseMode& mode() const { return *server->mode; }
  template <class Mode>
  Mode& mode_as() const {
    return dynamic_cast<Mode&>(*server->mode);
  }

  // A player on its own in-game connection, known to every connection and
  // alive at a spawn point. Bots get a connection too, as on the server.
  Player& add_player(const std::string& name, int team, bool bot = false);
  // The disconnect path of the network loop.
  void disconnect(Player& player);
  Connection& connection_of(const Player& player) const;
  RecordingLink& link_of(const Player& player) const;

  // One fixed step (the clocks move by one tick first).
  void tick(int count = 1);
  // Ticks until at least `seconds` of wall time passed.
  void run_for(double seconds);
  // The loop stalls: both clocks move on and no tick runs (the next tick sees the gap).
  void stall(double seconds) { clock.advance(seconds); }
  // The wall clock alone is stepped (an operator or NTP correction); the
  // monotonic clock keeps its pace.
  void skew_wall(double seconds) { clock.advance_wall(seconds); }

  // Packets a player's connection was sent, optionally of one id only.
  std::vector<RecordedPacket> packets(const Player& player, std::optional<int> id = std::nullopt) const;
  // (string id, parameters) of every LocalisedMessage the player was sent.
  std::vector<std::pair<std::string, std::vector<std::string>>> announcements(const Player& player) const;
  void clear_packets();

  TempRoot root;
  ManualClock clock;
  ScriptedRandom random;
  std::unique_ptr<TumbleforgeServer> server;

 private:
  struct Seat {
    std::unique_ptr<ENetPeer> peer;
    RecordingLink* link = nullptr;
    Connection* connection = nullptr;
  };
  Seat& seat_of(const Player& player) const;

  Options options_;
  std::vector<std::unique_ptr<Seat>> seats_;
};

}  // namespace tf::test
