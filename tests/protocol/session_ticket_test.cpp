/*
 * Checks the session ticket's byte format, the optional flight trailer behind it, the key mask and
 * the team number conversions. A ticket packet is the id 105, a four-byte little-endian length and
 * that many ticket bytes. parse_session_ticket throws on a malformed packet, whereas
 * ticket_flight_capability answers 0 when it finds no usable trailer. The ticket bytes also serve
 * as the mask key, so the trailer must stay out of them.
 */
#include "protocol/session_ticket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/teams.h"

namespace tf::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the packet by value, so the caller's base bytes stay unchanged and can be reused for the
// next case.
Bytes with_tail(Bytes packet, const std::string& tail) {
  packet.insert(packet.end(), tail.begin(), tail.end());
  return packet;
}

TEST(SessionTicket, ParsesTheDocumentedExample) {
  const Bytes packet{0x69, 0x04, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  const SessionTicket parsed = parse_session_ticket(packet);
  EXPECT_EQ(parsed.ticket, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(parsed.flight_capability, 0);
  // Without a capability argument the encoder adds no trailer.
  EXPECT_EQ(encode_session_ticket(parsed.ticket), packet);
}

TEST(SessionTicket, FlightTrailer) {
  const Bytes base{0x69, 0x04, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  struct Case {
    std::string tail;
    int capability;
  };
  // The lengths are explicit so that the byte after the letters is counted as data. Only 1 and 2
  // are accepted; the value 3, an extra byte, a wrong letter or a missing value each give 0, yet
  // the ticket itself still parses.
  const std::vector<Case> cases = {
      {std::string("TFCF\x02", 5), 2},  {std::string("TFCF\x01", 5), 1}, {std::string("TFCF\x03", 5), 0},
      {std::string("TFCF\x02X", 6), 0}, {std::string("TFCE\x02", 5), 0}, {"TFCF", 0},
  };
  for (const auto& c : cases) {
    const Bytes packet = with_tail(base, c.tail);
    EXPECT_EQ(ticket_flight_capability(packet), c.capability) << c.tail;
    const SessionTicket parsed = parse_session_ticket(packet);
    EXPECT_EQ(parsed.flight_capability, c.capability);
    EXPECT_EQ(parsed.ticket, (Bytes{0xDE, 0xAD, 0xBE, 0xEF})) << "the trailer is never part of the key";
  }
  EXPECT_EQ(encode_session_ticket(Bytes{0xDE, 0xAD, 0xBE, 0xEF}, 2),
            with_tail(base, std::string("TFCF\x02", 5)));
  // An empty offline ticket may still carry the trailer.
  EXPECT_EQ(ticket_flight_capability(encode_session_ticket(Bytes{}, 1)), 1);
}

// The 2049 ticket bytes are present and a well-formed trailer follows, so only the length can be
// the reason for the 0. 2049 is 0x0801, written low byte first as 01 08.
TEST(SessionTicket, CapabilityNeedsLengthInRange) {
  Bytes big(5 + 2049, 0);
  big[0] = 105;
  big[1] = 0x01;  // 2049
  big[2] = 0x08;
  big = with_tail(big, std::string("TFCF\x02", 5));
  EXPECT_EQ(ticket_flight_capability(big), 0);
  // A length far beyond the data gives 0 here, not an exception.
  EXPECT_EQ(ticket_flight_capability(Bytes{105, 0xFF, 0xFF, 0xFF, 0xFF}), 0);
}

TEST(SessionTicket, MalformedTicketsAreRefused) {
  // In order: no bytes, a cut length field, five bytes announced with two present, a huge length,
  // and the wrong id.
  for (const Bytes& packet : {Bytes{}, Bytes{105, 1, 0}, Bytes{105, 5, 0, 0, 0, 1, 2},
                              Bytes{105, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{104, 0, 0, 0, 0}}) {
    EXPECT_THROW(parse_session_ticket(packet), TicketError);
  }
  // Length zero is a valid ticket, not a malformed one.
  EXPECT_TRUE(parse_session_ticket(Bytes{105, 0, 0, 0, 0}).ticket.empty());
}

TEST(SessionTicket, MaskCyclesTheKeyFromTheIdByte) {
  const Bytes key{0x10, 0x20, 0x30, 0x40};
  const Bytes plain{1, 2, 3, 4, 5, 6};
  const Bytes wire = masked(plain, key);
  // XOR with the key, starting again after four bytes: 1 ^ 0x10 = 0x11, and the fifth byte meets
  // 0x10 again, 5 ^ 0x10 = 0x15. Masking twice restores the input.
  EXPECT_EQ(wire, (Bytes{0x11, 0x22, 0x33, 0x44, 0x15, 0x26}));
  EXPECT_EQ(masked(wire, key), plain);
  EXPECT_EQ(masked(plain, Bytes{}), plain);
}

// The two numberings are not mirror images: internal 1 becomes 2, but wire 1 has no internal team.
TEST(Teams, Conversions) {
  EXPECT_EQ(internal_team_to_wire(1), 2);
  EXPECT_EQ(internal_team_to_wire(0), 0);
  EXPECT_EQ(internal_team_to_wire(3), 3);
  // An unknown internal team falls back to 2, while an unknown wire team yields no value.
  EXPECT_EQ(internal_team_to_wire(99), 2);
  EXPECT_EQ(wire_team_to_internal(1), std::nullopt);
  EXPECT_EQ(wire_team_to_internal(4), std::nullopt);
  EXPECT_EQ(wire_team_to_internal(-1), std::nullopt);
  EXPECT_EQ(wire_team_to_internal(0), 0);
  EXPECT_EQ(wire_team_to_internal(3), 3);
  EXPECT_TRUE(is_non_playable_wire_team(1));
  EXPECT_TRUE(is_non_playable_wire_team(0));
  EXPECT_FALSE(is_non_playable_wire_team(2));
}

}  // namespace
}  // namespace tf::protocol
