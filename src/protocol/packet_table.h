#pragma once

// The one table from packet id to packet: name, direction and a factory.
// Logging names, client decoding and the test client all read it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/packet.h"

namespace tf::protocol {

struct PacketInfo {
  std::uint8_t id = 0;
  std::string_view name;
  Direction direction = Direction::never;
  std::unique_ptr<Packet> (*make)() = nullptr;
};

// Every packet of the codec, in id order; ids are unique.
std::span<const PacketInfo> all_packets();
const PacketInfo* find_packet(int packet_id);

// The packet's name, or "Unknown".
std::string_view get_packet_name(int packet_id);

// Whether a client may send this id (the client loaders).
bool is_client_packet(int packet_id);

// Decodes a body given without its id byte. Returns nullptr for an id the
// table does not hold; throws NoDataLeft or DecodeError for a bad body.
std::unique_ptr<Packet> decode_packet(int packet_id, std::span<const std::uint8_t> body);
// As decode_packet, for ids a client may send; nullptr for the others.
std::unique_ptr<Packet> decode_client_packet(int packet_id, std::span<const std::uint8_t> body);
// Decodes a whole packet, id byte first; nullptr when it is empty or unknown.
std::unique_ptr<Packet> decode_packet_with_id(std::span<const std::uint8_t> packet);

// The packet's fields as one debug line: name=value in name order, joined
// with ", "; "(no fields)" when it has none. Secrets show only their length.
std::string format_packet_fields(const Packet& packet);

// nullopt for an id without a name; otherwise the formatted fields of the
// packet (id byte first), or "(parse error: <text>)".
std::optional<std::string> try_parse_packet_for_logging(int packet_id, std::span<const std::uint8_t> packet);

// A sample packet of the given id (see Packet::fill_sample); nullptr for an
// id the table does not hold.
std::unique_ptr<Packet> make_sample_packet(int packet_id, std::uint32_t seed);

}  // namespace tf::protocol
