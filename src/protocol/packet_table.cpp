/*
 * Builds a compile-time array of packet entries from the family macros and serves id lookup,
 * decoding, logging and samples from it. find_packet turns an id into an entry, whose make()
 * creates a packet for read or fill_sample to fill. Decoding an unknown id gives a null pointer,
 * while a bad body raises an exception, which the logging call turns into text.
 */
#include "protocol/packet_table.h"

#include <algorithm>
#include <array>
#include <exception>

#include "protocol/field_codec.h"
#include "protocol/packets.h"

namespace tf::protocol {

namespace {

template <class P>
constexpr PacketInfo entry() {
  // The lambda captures nothing, so it converts to the plain function pointer in make and the
  // entry can be a constant.
  return PacketInfo{P::ID, P::NAME, P::DIRECTION,
                    []() -> std::unique_ptr<Packet> { return std::make_unique<P>(); }};
}

#define TF_PACKET_ENTRY(P, ...) entry<P>(),

// Every packet of every family's table, in id order.
constexpr auto PACKETS = [] {
  std::array packets = {TF_ALL_PACKETS(TF_PACKET_ENTRY, TF_PACKET_ENTRY)};
  // Rows arrive grouped by family, so this sort is what gives all_packets() its id order.
  std::sort(packets.begin(), packets.end(),
            [](const PacketInfo& a, const PacketInfo& b) { return a.id < b.id; });
  return packets;
}();

// Direct index by id; built once.
struct IdIndex {
  std::array<const PacketInfo*, 256> by_id{};
  IdIndex() {
    // Ids without a packet keep the null pointer that find_packet then returns.
    for (const PacketInfo& info : PACKETS) by_id[info.id] = &info;
  }
};

const IdIndex& id_index() {
  static const IdIndex index;
  return index;
}

}  // namespace

std::vector<std::uint8_t> Packet::generate() const {
  ByteWriter writer(64);
  write(writer);
  return std::move(writer).get_data();
}

std::span<const PacketInfo> all_packets() {
  return PACKETS;
}

const PacketInfo* find_packet(int packet_id) {
  if (packet_id < 0 || packet_id > 255) return nullptr;
  return id_index().by_id[static_cast<std::size_t>(packet_id)];
}

std::string_view get_packet_name(int packet_id) {
  const PacketInfo* info = find_packet(packet_id);
  return info != nullptr ? info->name : std::string_view("Unknown");
}

bool is_client_packet(int packet_id) {
  const PacketInfo* info = find_packet(packet_id);
  return info != nullptr && client_may_send(info->direction);
}

std::unique_ptr<Packet> decode_packet(int packet_id, std::span<const std::uint8_t> body) {
  const PacketInfo* info = find_packet(packet_id);
  if (info == nullptr) return nullptr;
  std::unique_ptr<Packet> packet = info->make();
  ByteReader reader(body);
  packet->read(reader);
  return packet;
}

std::unique_ptr<Packet> decode_client_packet(int packet_id, std::span<const std::uint8_t> body) {
  // The direction is checked before the body is read, so a server-only id gives nullptr even with
  // a broken body.
  if (!is_client_packet(packet_id)) return nullptr;
  return decode_packet(packet_id, body);
}

std::unique_ptr<Packet> decode_packet_with_id(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return nullptr;
  return decode_packet(packet[0], packet.subspan(1));
}

std::string format_packet_fields(const Packet& packet) {
  FieldPrinter printer;
  packet.describe(printer);
  return printer.joined();
}

std::optional<std::string> try_parse_packet_for_logging(int packet_id, std::span<const std::uint8_t> packet) {
  // Keeps the dereference below off a null pointer, which decode_packet gives for an unknown id.
  if (find_packet(packet_id) == nullptr) return std::nullopt;
  try {
    // subspan(1) needs at least one byte, so an empty packet is passed on as an empty body.
    const auto body = packet.empty() ? packet : packet.subspan(1);
    return format_packet_fields(*decode_packet(packet_id, body));
  } catch (const std::exception& e) {
    return std::string("(parse error: ") + e.what() + ")";
  }
}

std::unique_ptr<Packet> make_sample_packet(int packet_id, std::uint32_t seed) {
  const PacketInfo* info = find_packet(packet_id);
  if (info == nullptr) return nullptr;
  std::unique_ptr<Packet> packet = info->make();
  packet->fill_sample(seed);
  return packet;
}

}  // namespace tf::protocol
