/*
 * Covers how a client's flight capability is read from the trailer of its ticket packet, mapped to
 * a flight profile, and answered with that profile's encoded block. The same profile then feeds
 * the canopy velocity step and the tuning written onto the physics mover. Packets and expected
 * blocks are spelled out byte by byte, so a change to the wire layout fails here even if the code
 * still agrees with itself.
 */
#include "player/flight_profile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/player.h"
#include "player_fixture.h"
#include "protocol/session_ticket.h"
#include "voxel/physics_world.h"
#include "voxel/player_mover.h"
#include "voxel/vxl.h"

namespace tf {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex_bytes(const std::string& magic, std::initializer_list<int> rest) {
  Bytes out(magic.begin(), magic.end());
  for (int v : rest) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The stated length is separate from the ticket bytes, so a case can make the two disagree.
Bytes ticket_packet(std::int32_t length, const Bytes& ticket, const Bytes& trailer) {
  Bytes out{105};
  // Shifting an unsigned copy keeps a negative length well defined: -1 goes out as four 0xFF
  // bytes, low byte first.
  const auto raw = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  out.insert(out.end(), ticket.begin(), ticket.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// The trailer has to be exactly the magic and one known version byte, ending where the packet
// ends; anything else gives 0, the same as sending no trailer.
TEST(FlightProfile, TicketTrailerNegotiatesAVersion) {
  const Bytes ticket{9, 8, 7};
  const Bytes v1 = hex_bytes("TFCF", {1});
  const Bytes v2 = hex_bytes("TFCF", {2});
  Bytes v2_extra = v2;
  v2_extra.push_back(0);
  struct Case {
    const char* name;
    Bytes packet;
    int version;
  };
  // The 2049 case really carries 2049 ticket bytes, so the length limit alone can reject it.
  // Length 40 points past the 5 bytes that follow, and the 4-byte packet stops one byte short of a
  // full length field.
  const std::vector<Case> cases = {
      {"empty ticket, v2", ticket_packet(0, {}, v2), 2},
      {"ticket, v1", ticket_packet(3, ticket, v1), 1},
      {"ticket, v2", ticket_packet(3, ticket, v2), 2},
      {"no trailer", ticket_packet(3, ticket, {}), 0},
      {"one extra byte", ticket_packet(0, {}, v2_extra), 0},
      {"version byte 3", ticket_packet(0, {}, hex_bytes("TFCF", {3})), 0},
      {"short trailer", ticket_packet(0, {}, hex_bytes("TFCF", {})), 0},
      {"other magic", ticket_packet(0, {}, hex_bytes("TFCX", {2})), 0},
      {"length 2049", ticket_packet(2049, Bytes(2049, 1), v2), 0},
      {"negative length", ticket_packet(-1, {}, v2), 0},
      {"length past the packet", ticket_packet(40, {}, v2), 0},
      {"4-byte packet", Bytes{105, 0, 0, 0}, 0},
      {"empty packet", Bytes{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protocol::ticket_flight_capability(c.packet), c.version) << c.name;
  }
  // 2048 is still a ticket length the trailer may follow.
  EXPECT_EQ(protocol::ticket_flight_capability(ticket_packet(2048, Bytes(2048, 1), v1)), 1);
}

// Capabilities above 2 settle for the newest profile, and zero or negative ones fall back to
// retail.
TEST(FlightProfile, CapabilityPicksTheProfile) {
  EXPECT_EQ(profile_for_capability(2), BALANCED_FLIGHT_V2);
  EXPECT_EQ(profile_for_capability(7), BALANCED_FLIGHT_V2);
  EXPECT_EQ(profile_for_capability(1), BALANCED_FLIGHT);
  EXPECT_EQ(profile_for_capability(0), RETAIL_FLIGHT);
  EXPECT_EQ(profile_for_capability(-4), RETAIL_FLIGHT);
}

TEST(FlightProfile, BalancedBlocksAreByteExact) {
  EXPECT_EQ(BALANCED_FLIGHT.encode(), hex_bytes("TFFP", {0x01, 0x03, 0x40, 0x00, 0x80, 0x07, 0x40, 0x02, 0xE0,
                                                         0x01, 0x00, 0x05, 0x00, 0x05, 0x00, 0x05}));
  EXPECT_EQ(BALANCED_FLIGHT_V2.encode(),
            hex_bytes("TFFP", {0x02, 0x07, 0x40, 0x00, 0x80, 0x07, 0x40, 0x02, 0xE0, 0x01,
                               0x00, 0x05, 0x00, 0x05, 0x00, 0x05, 0x00, 0x01, 0xA0, 0x00}));
  // The size constants are checked against real output: 20 bytes for version 1, and 24 for version
  // 2.
  EXPECT_EQ(BALANCED_FLIGHT.encode().size(), PROFILE_BLOCK_V1_BYTES);
  EXPECT_EQ(BALANCED_FLIGHT_V2.encode().size(), PROFILE_BLOCK_V2_BYTES);
}

// Two halves are needed to pin the rounding: half-up would turn 2.5 into 3, and truncation would
// turn 3.5 into 3.
TEST(FlightProfile, EncodingRoundsHalvesToEvenAndDropsTheV2FlagInV1) {
  FlightProfile profile = RETAIL_FLIGHT;
  profile.refill_idle_seconds = 2.5 / 64.0;  // 2.5 steps -> 2
  profile.drain = {3.5 / 64.0, 75.0, -1.0};  // 3.5 steps -> 4; negative held at 0
  profile.canopy_free_fall_floor = true;     // no bit in a version 1 block
  const Bytes block = profile.encode();
  ASSERT_EQ(block.size(), PROFILE_BLOCK_V1_BYTES);
  EXPECT_EQ(block[5], 0);
  EXPECT_EQ(block[6], 2);
  EXPECT_EQ(block[8], 4);
  // 75 x 64 = 4800 = 0x12C0, which needs both bytes, so this also fixes the low-byte-first order.
  EXPECT_EQ(block[10] | (block[11] << 8), 75 * 64);
  EXPECT_EQ(block[12] | (block[13] << 8), 0);
}

// The bot carries the same connection fields as the version 2 human, so its retail result can come
// from is_bot alone.
TEST(FlightProfile, NegotiatedOnlyForCapableHumans) {
  test::PlayerServerFixture fixture;
  Player& stock = fixture.add_human(1, "Ash");
  Player& v1 = fixture.add_human(2, "Birch");
  v1.connection->flight_capability = 1;
  v1.connection->flight_profile_capable = true;
  Player& v2 = fixture.add_human(3, "Cedar");
  v2.connection->flight_capability = 2;
  v2.connection->flight_profile_capable = true;
  Player& bot = fixture.add_human(4, "[BOT] Reed");
  bot.is_bot = true;
  bot.connection->flight_capability = 2;
  bot.connection->flight_profile_capable = true;
  // Built outside the fixture, which has therefore given it no connection; profile_for still has
  // to answer.
  Player detached(5, "Dune", 2);

  EXPECT_EQ(profile_for(stock), RETAIL_FLIGHT);
  EXPECT_EQ(profile_for(v1), BALANCED_FLIGHT);
  EXPECT_EQ(profile_for(v2), BALANCED_FLIGHT_V2);
  EXPECT_EQ(profile_for(bot), RETAIL_FLIGHT);
  EXPECT_EQ(profile_for(detached), RETAIL_FLIGHT);
  // Pack 66: a bot drains 75 fuel per second, a version 1 human 30.
  EXPECT_EQ(profile_for(bot).drain[0], 75.0);
  EXPECT_EQ(profile_for(v1).drain[0], 30.0);

  // A client that negotiated nothing gets no extra bytes, while the others get exactly their
  // encoded block.
  EXPECT_TRUE(initial_info_trailer(*stock.connection).empty());
  EXPECT_EQ(initial_info_trailer(*v1.connection), BALANCED_FLIGHT.encode());
  EXPECT_EQ(initial_info_trailer(*v2.connection), BALANCED_FLIGHT_V2.encode());
}

// The ordinary step is (v + dt x g) / (1 + dt), which from rest at 1/60 s is g / 61; it settles
// where v equals g. In the capped case the free step would give (0.15 + 1/60) / (61/60), about
// 0.164, so the result is held at 0.15625.
TEST(FlightProfile, CanopyStepFollowsTheProfile) {
  const double dt = 1.0 / 60.0;
  EXPECT_DOUBLE_EQ(canopy_vz_step(0.0, dt, 1.0, RETAIL_FLIGHT), 0.05 / 61.0);
  EXPECT_DOUBLE_EQ(canopy_vz_step(0.0, dt, 1.0, BALANCED_FLIGHT), 0.05 / 61.0);
  // Below the terminal speed a V2 canopy falls freely...
  EXPECT_DOUBLE_EQ(canopy_vz_step(0.0, dt, 1.0, BALANCED_FLIGHT_V2), 1.0 / 61.0);
  // ...never past the terminal speed...
  EXPECT_DOUBLE_EQ(canopy_vz_step(0.15, dt, 1.0, BALANCED_FLIGHT_V2), 0.15625);
  // ...and above it is slowed by the ordinary canopy step.
  const double fast = 2.0;
  // Gives about 1.970: a fast fall is slowed gradually, not snapped to the terminal speed.
  EXPECT_DOUBLE_EQ(canopy_vz_step(fast, dt, 1.0, BALANCED_FLIGHT_V2), (fast + dt * 0.15625) / (1.0 + dt));
}

TEST(FlightProfile, MoverTuningIsWrittenOntoTheMover) {
  // An empty map is enough, because the mover is tuned and read back but not stepped.
  auto world = std::make_shared<voxel::World>(std::make_shared<voxel::VXL>());
  voxel::Player mover(world);
  apply_mover_tuning(mover, BALANCED_FLIGHT_V2);
  EXPECT_DOUBLE_EQ(mover.engineer_flight_accel(), 0.25);
  EXPECT_DOUBLE_EQ(mover.parachute_gravity_scale(), 0.15625);
  EXPECT_TRUE(mover.parachute_free_fall_floor);
  // Reusing the tuned mover shows that retail values are written back too; skipping them would
  // leave the version 2 free-fall floor switched on.
  apply_mover_tuning(mover, RETAIL_FLIGHT);
  EXPECT_DOUBLE_EQ(mover.engineer_flight_accel(), RETAIL_ENGINEER_FLIGHT_ACCEL);
  EXPECT_DOUBLE_EQ(mover.parachute_gravity_scale(), RETAIL_CANOPY_GRAVITY_SCALE);
  EXPECT_FALSE(mover.parachute_free_fall_floor);
}

}  // namespace
}  // namespace tf
