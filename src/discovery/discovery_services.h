#pragma once

// Discovery and outside services the server starts, ticks and closes.
// Placeholders until the discovery subsystem fills them in: each starts
// switched off and answers nothing.

#include <cstdint>
#include <span>

struct _ENetPeer;

namespace tf {

class TumbleforgeServer;
class Player;

// The sender of a raw datagram on the game port (host in network byte order).
struct DatagramAddress {
  std::uint32_t host = 0;
  std::uint16_t port = 0;
};

class A2SHandler {
 public:
  explicit A2SHandler(TumbleforgeServer& server) : server_(server) {}
  // Answers A2S and LAN queries from the host's socket; true when the datagram was one.
  bool intercept(const DatagramAddress& address, std::span<const std::uint8_t> data);
  // Once per tick.
  void update();

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class DebugParityManager {
 public:
  explicit DebugParityManager(TumbleforgeServer& server) : server_(server) {}
  void close();

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class SteamMasterService {
 public:
  explicit SteamMasterService(TumbleforgeServer& server) : server_(server) {}
  void start();
  void close();

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class RenewalMasterService {
 public:
  explicit RenewalMasterService(TumbleforgeServer& server) : server_(server) {}
  void start();
  void close();
  // Keeps a leaving account holder's round statistics for the round result.
  void accumulate_departing_player(Player& player);

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

class SteamP2PService {
 public:
  explicit SteamP2PService(TumbleforgeServer& server) : server_(server) {}
  void start();
  void close();
  void forget_peer(const _ENetPeer* peer);
  bool hosted = false;

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

}  // namespace tf
