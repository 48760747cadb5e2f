#pragma once

// Discovery and outside services the server starts, ticks and closes. The
// relay is a placeholder until its service lands: it starts switched off and
// answers nothing.

#include <cstdint>
#include <span>

#include "discovery/a2s_handler.h"
#include "discovery/community_master.h"
#include "discovery/parity_manager.h"
#include "discovery/server_population.h"
#include "discovery/steam_master.h"

struct _ENetPeer;

namespace tf {

class TumbleforgeServer;
class Player;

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
