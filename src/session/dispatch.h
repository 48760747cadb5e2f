#pragma once

// Hands each packet of a joined client to the gameplay handler registered
// for its id. A failure while decoding or handling one packet is logged with
// a rate limit and never reaches the connection or the tick.

#include <cstdint>
#include <span>

namespace tf {

class TumbleforgeServer;
class Player;
class HandlerRegistry;

inline constexpr double UNROUTABLE_LOG_INTERVAL_SECONDS = 60.0;
inline constexpr double HANDLER_ERROR_LOG_INTERVAL_SECONDS = 10.0;

// Cheap to build: the connection makes one per packet.
class PacketHandler {
 public:
  explicit PacketHandler(TumbleforgeServer& server);
  PacketHandler(TumbleforgeServer& server, const HandlerRegistry& registry);

  // `data` is the unmasked packet, id byte first.
  void handle(Player& player, std::span<const std::uint8_t> data);

 private:
  void log_handler_error(int packet_id, const Player& player, const char* what);

  TumbleforgeServer& server_;
  const HandlerRegistry& registry_;
};

// Fills the table with every gameplay handler; the server calls it before
// the first packet can arrive. Registering again replaces, never duplicates.
void register_all_packet_handlers(HandlerRegistry& registry);
void register_all_packet_handlers();

// The rate-limit windows are shared by every client of the process; tests
// start from a clean slate with this.
void reset_dispatch_log_state();

}  // namespace tf
