/*
 * Reads and builds session ticket packets and applies the repeating XOR mask. Parsing rejects a
 * malformed ticket with TicketError, but a missing or unknown trailer merely gives capability 0,
 * so clients without one are still accepted.
 */
#include "protocol/session_ticket.h"

#include <algorithm>

#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"

namespace tf::protocol {

namespace {

constexpr std::size_t TICKET_HEADER_BYTES = 5;  // id and the i32 length

// Callers must first check for at least 5 bytes, because subspan does not check its bounds.
std::int32_t declared_length(std::span<const std::uint8_t> packet) {
  ByteReader reader(packet.subspan(1, 4));
  return reader.read_int();
}

}  // namespace

SessionTicket parse_session_ticket(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet[0] != SESSION_TICKET_ID) throw TicketError("not a session ticket packet");
  if (packet.size() < TICKET_HEADER_BYTES) throw TicketError("session ticket packet too short");
  const std::int32_t length = declared_length(packet);
  if (length < 0) throw TicketError("negative session ticket length");
  // The size check above keeps this subtraction from wrapping, and the sign check must come before
  // the cast.
  if (static_cast<std::size_t>(length) > packet.size() - TICKET_HEADER_BYTES) {
    throw TicketError("session ticket runs past the packet");
  }
  SessionTicket parsed;
  const auto ticket = packet.subspan(TICKET_HEADER_BYTES, static_cast<std::size_t>(length));
  parsed.ticket.assign(ticket.begin(), ticket.end());
  parsed.flight_capability = ticket_flight_capability(packet);
  return parsed;
}

int ticket_flight_capability(std::span<const std::uint8_t> packet) {
  if (packet.size() < TICKET_HEADER_BYTES) return 0;
  const std::int32_t length = declared_length(packet);
  if (length < 0 || length > SESSION_TICKET_MAX_FLIGHT_LENGTH) return 0;
  const std::size_t trailer_at = TICKET_HEADER_BYTES + static_cast<std::size_t>(length);
  // The trailer is four magic bytes and a version: a 100-byte ticket puts it at 105, so the packet
  // must be exactly 110 bytes.
  if (packet.size() != trailer_at + 5) return 0;
  const auto trailer = packet.subspan(trailer_at);
  if (!std::equal(std::begin(FLIGHT_TRAILER_MAGIC), std::end(FLIGHT_TRAILER_MAGIC), trailer.begin()))
    return 0;
  const std::uint8_t version = trailer[4];
  return version == 1 || version == 2 ? version : 0;
}

std::vector<std::uint8_t> encode_session_ticket(std::span<const std::uint8_t> ticket, int flight_capability) {
  // Room for the 5-byte header and the optional 5-byte trailer.
  ByteWriter writer(ticket.size() + 10);
  writer.write_byte(SESSION_TICKET_ID);
  writer.write_int(static_cast<std::int32_t>(ticket.size()));
  writer.write(ticket);
  if (flight_capability == 1 || flight_capability == 2) {
    writer.write(FLIGHT_TRAILER_MAGIC);
    writer.write_byte(static_cast<std::uint8_t>(flight_capability));
  }
  return std::move(writer).get_data();
}

void apply_mask(std::span<std::uint8_t> data, std::span<const std::uint8_t> key) {
  if (key.empty()) return;
  const std::size_t key_length = key.size();
  // The key position restarts at 0 on each call, so data masked in one call can't be unmasked in
  // arbitrary pieces.
  std::size_t k = 0;
  for (std::uint8_t& byte : data) {
    byte ^= key[k];
    if (++k == key_length) k = 0;
  }
}

std::vector<std::uint8_t> masked(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  apply_mask(out, key);
  return out;
}

}  // namespace tf::protocol
