#pragma once

// The table of gameplay packet handlers, by packet id. Handler modules fill
// it when the server starts (register_all_packet_handlers); the dispatcher
// only reads it. One handler per id: a later registration replaces the
// earlier one.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "protocol/byte_reader.h"
#include "protocol/packet.h"

namespace tf {

class TumbleforgeServer;
class Player;

struct RegisteredHandler {
  // Decodes the packet body (the bytes after the id) into the record the
  // handler takes; throws on a malformed body.
  std::function<std::any(std::span<const std::uint8_t>)> decode;
  std::function<void(TumbleforgeServer&, Player&, const std::any&)> handle;
};

class HandlerRegistry {
 public:
  void set(int packet_id, RegisteredHandler handler) { handlers_[packet_id] = std::move(handler); }
  const RegisteredHandler* find(int packet_id) const {
    auto found = handlers_.find(packet_id);
    return found == handlers_.end() ? nullptr : &found->second;
  }
  bool contains(int packet_id) const { return handlers_.contains(packet_id); }
  size_t size() const { return handlers_.size(); }
  void clear() { handlers_.clear(); }

 private:
  std::map<int, RegisteredHandler> handlers_;
};

// The process-wide table.
HandlerRegistry& handler_registry();

// How a record comes out of a packet body when no hand decoder takes the id
// (the dispatcher tries those first). Codec packets read themselves.
template <class Record>
struct PacketDecoder {
  static Record decode(std::span<const std::uint8_t> body) {
    Record record{};
    if constexpr (std::is_base_of_v<protocol::Packet, Record>) {
      protocol::ByteReader reader(body);
      record.read(reader);
    } else {
      throw std::invalid_argument("no decoder for this packet");
    }
    return record;
  }
};

// Ids with a hand decoder (protocol::has_runtime_decoder) reach their handler
// as the hand-decoded record, so register those with the Runtime* record type.
template <class Record>
using PacketHandlerFn = std::function<void(TumbleforgeServer&, Player&, const Record&)>;

template <class Record>
void register_handler(int packet_id, PacketHandlerFn<Record> handler,
                      HandlerRegistry& registry = handler_registry()) {
  RegisteredHandler entry;
  entry.decode = [](std::span<const std::uint8_t> body) {
    return std::any(PacketDecoder<Record>::decode(body));
  };
  entry.handle = [fn = std::move(handler)](TumbleforgeServer& server, Player& player,
                                           const std::any& record) {
    fn(server, player, std::any_cast<const Record&>(record));
  };
  registry.set(packet_id, std::move(entry));
}

}  // namespace tf
