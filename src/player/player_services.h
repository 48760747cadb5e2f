#pragma once

// Player-side services the server builds at start. The team balancer is
// still a placeholder that keeps the server's wiring in place.

#include <string_view>

#include "player/corpse_lifecycle.h"

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;

// Sets the process-wide movement authority; throws std::invalid_argument for
// anything other than "server" or "client" (any case) and keeps the old value.
void set_movement_authority(std::string_view value);
std::string_view movement_authority();

class TeamBalancer {
 public:
  explicit TeamBalancer(TumbleforgeServer& server) : server_(server) {}
  // One balance check when due; true when someone was moved.
  bool tick(double now);

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

}  // namespace tf
