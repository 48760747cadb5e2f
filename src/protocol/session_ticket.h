#pragma once

// The session ticket packet (id 105) and the inbound byte mask it keys.
// The ticket's bytes are a secret of the session: nothing here logs them,
// and callers must show at most their length.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace tf::protocol {

inline constexpr std::uint8_t SESSION_TICKET_ID = 105;
inline constexpr std::int32_t SESSION_TICKET_MAX_FLIGHT_LENGTH = 2048;
inline constexpr std::uint8_t FLIGHT_TRAILER_MAGIC[4] = {'T', 'F', 'C', 'F'};

class TicketError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct SessionTicket {
  std::vector<std::uint8_t> ticket;  // the mask key; never the trailer
  int flight_capability = 0;         // 0 none, 1 or 2 from the trailer
};

// Parses a whole ticket packet, id byte first. Throws TicketError when the
// id is wrong, the length is negative or the ticket runs past the packet.
SessionTicket parse_session_ticket(std::span<const std::uint8_t> packet);

// 2 or 1 when everything after the ticket is exactly "TFCF" and that byte;
// 0 otherwise, and 0 when the length lies outside 0..2048 or the packet is
// too short to hold it.
int ticket_flight_capability(std::span<const std::uint8_t> packet);

// A whole ticket packet as a client sends it; `flight_capability` 1 or 2
// appends the trailer, anything else leaves it out.
std::vector<std::uint8_t> encode_session_ticket(std::span<const std::uint8_t> ticket,
                                                int flight_capability = 0);

// XORs byte i of `data` with byte (i mod key length) of `key`, in place.
// An empty key leaves the data alone. The same call masks and unmasks.
void apply_mask(std::span<std::uint8_t> data, std::span<const std::uint8_t> key);
std::vector<std::uint8_t> masked(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);

}  // namespace tf::protocol
