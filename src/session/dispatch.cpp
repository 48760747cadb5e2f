/*
 * Routes one raw client packet to its handler. The first byte picks a registered handler, the
 * remaining bytes are decoded into a type-erased record, and the handler runs with the server and
 * the player. Packets that cannot be routed and exceptions from decoding or handling end in log
 * lines, rate limited per packet id through process-wide state. Handlers have to be registered
 * before packets arrive, or their ids count as unhandled.
 */
#include "session/dispatch.h"

#include <algorithm>
#include <any>
#include <exception>
#include <string>
#include <variant>

#include "base/clock.h"
#include "base/log.h"
#include "base/log_limit.h"
#include "base/pyfmt.h"
#include "core/server.h"
#include "player/player.h"
#include "protocol/hand_decoders.h"
#include "session/block_handlers.h"
#include "session/chat_handlers.h"
#include "session/class_handlers.h"
#include "session/codec_bridge.h"
#include "session/deployable_handlers.h"
#include "session/handler_registry.h"
#include "session/movement_handlers.h"
#include "session/oriented_item_handlers.h"
#include "session/team_handlers.h"
#include "session/weapon_handlers.h"

namespace tf {

namespace {

Logger& log() {
  static Logger& logger = get_logger("session.dispatch");
  return logger;
}

// Shared by every client: a flood from one client quiets the same id for all.
struct DispatchLogState {
  LogLimiter<int> unroutable{UNROUTABLE_LOG_INTERVAL_SECONDS};
  LogLimiter<int> handler_errors{HANDLER_ERROR_LOG_INTERVAL_SECONDS};
};

DispatchLogState& log_state() {
  static DispatchLogState state;
  return state;
}

std::string player_label(const Player& player) {
  return escape_control(player.name);
}

// Retail layouts the codec cannot describe go through the hand decoders first.
std::any decode_record(const RegisteredHandler& handler, int packet_id, std::span<const std::uint8_t> body) {
  // An empty result means there is no hand-written layout for this id, and the handler's own
  // decoder takes over.
  if (auto runtime = protocol::decode_runtime_packet(packet_id, body)) {
    // Unwraps the variant so that the any holds the concrete record type; a handler casting to its
    // own type would not find it inside a variant.
    return std::visit([](auto&& record) { return std::any(std::move(record)); }, std::move(*runtime));
  }
  return handler.decode(body);
}

}  // namespace

void register_all_packet_handlers(HandlerRegistry& registry) {
  register_movement_handlers(registry);
  register_class_handlers(registry);
  register_team_handlers(registry);
  register_chat_handlers(registry);
  register_block_handlers(registry);
  register_weapon_handlers(registry);
  register_oriented_item_handlers(registry);
  register_deployable_handlers(registry);
}

void register_all_packet_handlers() { register_all_packet_handlers(handler_registry()); }

// Swaps in fresh limiters, forgetting the suppressed counts of every packet id.
void reset_dispatch_log_state() {
  log_state() = DispatchLogState{};
}

PacketHandler::PacketHandler(TumbleforgeServer& server) : PacketHandler(server, handler_registry()) {}

PacketHandler::PacketHandler(TumbleforgeServer& server, const HandlerRegistry& registry)
    : server_(server), registry_(registry) {}

void PacketHandler::handle(Player& player, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const int id = data[0];

  auto unroutable = [&](const char* kind) {
    // Tested before the limiter, so packets seen while debug logging is off do not use up an
    // admission or add to the repeat count.
    if (!log().enabled_for(LogLevel::debug)) return;
    const std::optional<long long> repeats = log_state().unroutable.admit(id, server_.clock.monotonic());
    if (!repeats) return;
    log().debug("{} packet ID {} from {} ({} repeat(s) suppressed)", kind, id, player_label(player),
                *repeats);
  };

  const RegisteredHandler* handler = registry_.find(id);
  if (handler == nullptr) {
    unroutable("Unhandled");
    return;
  }
  const auto class_name = client_packet_class_name(id);
  if (!class_name) {
    unroutable("Unknown");
    return;
  }

  // Covers decoding as well as handling, so a malformed body or a throwing handler ends this
  // packet without the exception reaching the caller.
  try {
    const std::any record = decode_record(*handler, id, data.subspan(1));
    const auto& suppressed = server_.config.log_suppress_packets;
    // The suppression list silences this line only; a listed packet is still handled.
    if (std::find(suppressed.begin(), suppressed.end(), id) == suppressed.end()) {
      log().debug("DECODE [{}] {}", player_label(player), *class_name);
    }
    handler->handle(server_, player, record);
  } catch (const std::exception& error) {
    log_handler_error(id, player, error.what());
  } catch (...) {
    log_handler_error(id, player, "unknown error");
  }
}

void PacketHandler::log_handler_error(int packet_id, const Player& player, const char* what) {
  const std::optional<long long> suppressed =
      log_state().handler_errors.admit(packet_id, server_.clock.monotonic());
  if (!suppressed) return;
  // The exception text is escaped like the player name, since it may contain control characters.
  log().error("Error handling packet {} from {}: {} ({} similar suppressed)", packet_id, player_label(player),
              escape_control(what), *suppressed);
}

}  // namespace tf
