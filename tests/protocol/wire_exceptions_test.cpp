// Fields whose width a packet's owning rules state on their own, outside the
// general grammar, each built from its fields and checked byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include "protocol/hex.h"
#include "protocol/packet_table.h"
#include "protocol/packets.h"

namespace tf::protocol {
namespace {

// Holds a builder and not a finished packet, because the packet types differ and each test run
// should start from a fresh one.
struct Case {
  std::string_view what;
  std::function<std::unique_ptr<Packet>()> build;
  std::string_view hex;
};

// Turns a function that fills in a P into a builder for the base type. P has to be named at the
// call, since it cannot be deduced from a lambda. Each call starts with a default packet, so
// fields the setter leaves alone show their defaults in the expected hex.
template <class P>
std::function<std::unique_ptr<Packet>()> make(std::function<void(P&)> set) {
  return [set] {
    auto p = std::make_unique<P>();
    set(*p);
    return std::unique_ptr<Packet>(std::move(p));
  };
}

// Common values for the Damage cases, so that only amount, seed and causer vary. The position 7,
// 8, 9 gives the same three closing groups of hex in each.
Damage damage_packet(float amount, std::uint8_t seed) {
  Damage d;
  d.player_id = 3;
  d.type = 6;
  d.damage = amount;
  d.chunk_check = 1;
  d.seed = seed;
  d.causer_id = 3;
  d.position = {7.0F, 8.0F, 9.0F};
  return d;
}

// Adjacent literals join into one string, split here by field groups. In the first case 25 is the
// id 37, 1.5 is 6 quarters, c8 is the seed 200 and 0300 is causer 3, low byte first. For 0.3 the
// amount is floor(0.3 * 4 + 0.5) = 1 quarter.
const Case CASES[] = {
    // id, player, type, quarters, face, chunk check, seed, causer (i16), x y z.
    {"Damage 1.5 with seed 200", make<Damage>([](Damage& d) { d = damage_packet(1.5F, 200); }),
     "2503060600"
     "01c80300"
     "0000e040"
     "00000041"
     "00001041"},
    {"Damage at the one-packet limit", make<Damage>([](Damage& d) { d = damage_packet(31.75F, 0); }),
     "2503067f00"
     "01000300"
     "0000e040"
     "00000041"
     "00001041"},
    {"Damage byte at its top, 63.75", make<Damage>([](Damage& d) { d = damage_packet(63.75F, 255); }),
     "250306ff00"
     "01ff0300"
     "0000e040"
     "00000041"
     "00001041"},
    {"Damage rounds to the nearest quarter", make<Damage>([](Damage& d) { d = damage_packet(0.3F, 1); }),
     "2503060100"
     "01010300"
     "0000e040"
     "00000041"
     "00001041"},
    {"Damage names causer entity 409 in two bytes", make<Damage>([](Damage& d) {
       d = damage_packet(1.0F, 0);
       // Set after damage_packet, which replaces the whole packet and its causer 3. 409 is 0x0199
       // and goes out as 99 01; a single byte would lose the 01.
       d.causer_id = wire_entity_id(409);
     }),
     "2503060400"
     "01009901"
     "0000e040"
     "00000041"
     "00001041"},
    {"Damage causer entity 40000 arrives as -25536", make<Damage>([](Damage& d) {
       d = damage_packet(1.0F, 0);
       // 40000 is 0x9C40, sent as 40 9c; read as a signed value the same bytes are -25536.
       d.causer_id = wire_entity_id(40000);
     }),
     "2503060400"
     "0100409c"
     "0000e040"
     "00000041"
     "00001041"},
    {"ShootPacket seed is one byte", make<ShootPacket>([](ShootPacket& s) {
       s.loop_count = 2;
       s.shooter_id = 1;
       // 44 is the single byte 2c in front of the four-byte 05000000. A wider seed would shift the
       // fields after it.
       s.seed = 44;
       s.shot_on_world_update = 5;
       s.affect_shooter = true;
     }),
     "06"
     "02000000"
     "01"
     "000000000000000000000000"
     "000000000000000000000000"
     "0000000000000000"
     "00"
     "2c"
     "05000000"
     "01"},
    {"ShootFeedbackPacket seed is one byte", make<ShootFeedbackPacket>([](ShootFeedbackPacket& s) {
       s.loop_count = 9;
       s.shooter_id = 4;
       s.tool_id = 2;
       // The largest value that one byte holds, followed at once by the four-byte update number.
       s.seed = 255;
       s.shot_on_world_update = 1;
     }),
     "08"
     "09000000"
     "04"
     "02"
     "ff"
     "01000000"},
    {"SetHP hp is one byte", make<SetHP>([](SetHP& h) {
       // 100 is the single byte 64, while the source coordinates are full floats, 1.0 being
       // 0000803f.
       h.hp = 100;
       h.damage_type = 2;
       h.source_x = 1.0F;
     }),
     "0e"
     "64"
     "02"
     "0000803f"
     "00000000"
     "00000000"},
    {"KillAction respawn time is one byte", make<KillAction>([](KillAction& k) {
       k.player_id = 4;
       k.killer_id = 4;
       // The respawn time at its one-byte top, ff, next to a kill count that takes four bytes.
       k.respawn_time = 255;
       k.kill_count = 1;
     }),
     "09"
     "04"
     "04"
     "00"
     "ff"
     "01000000"
     "00"
     "00"},
    {"StopSound loop id is one byte", make<StopSound>([](StopSound& s) { s.loop_id = 255; }),
     "19"
     "ff"},
    {"MinimapBillboard position in signed 1/64 steps", make<MinimapBillboard>([](MinimapBillboard& b) {
       // The lowest signed 16-bit value, 0x8000, goes out as 00 80.
       b.entity_id = -32768;
       b.key = 7;
       b.icon_name = "vip_icon";
       // 511.984375 * 64 = 32767, the top of the signed range, sent as ff7f. 10 * 64 = 640 gives
       // 8002, and the negative z gives -32767, sent as 0180.
       b.x = 511.984375F;
       b.y = 10.0F;
       b.z = -511.984375F;
       b.tracking = true;
       b.color = {255, 255, 255};
     }),
     "29"
     "0080"
     "07"
     "7669705f69636f6e00"
     "ff7f"
     "8002"
     "0180"
     "01"
     "ffffff"},
    {"CreateEntity id 40000 arrives as -25536", make<CreateEntity>([](CreateEntity& c) {
       c.set_entity.entity_id = wire_entity_id(40000);
       c.set_entity.type = 1;
       c.set_entity.ugc_mode = 2;
       // One entry, so the list is the count 01 and then -1 as ffffffff. The 00 behind it is the
       // count of an empty list.
       c.set_entity.int_properties = {-1};
     }),
     "15"
     "409c"
     "01"
     "00"
     "000000000000000000000000"
     "000000000000000000000000"
     "00000000"
     "000000"
     "00"
     "00000000"
     "00000000"
     "00"
     "02"
     "01ffffffff"
     "00"},
    {"CreatePlayer holds the player id in byte 1", make<CreatePlayer>([](CreatePlayer& p) {
       // 31 is 1f, directly behind the id. The name ends with a NUL, so "ab" takes three bytes.
       p.player_id = 31;
       p.team = 2;
       p.name = "ab";
     }),
     "05"
     "1f"
     "00"
     "00"
     "02"
     "00"
     "00"
     "000000000000000000000000"
     "000000000000000000000000"
     "616200"
     "00"
     "00"},
    {"SetGroundColors rows are four bytes with their alpha", make<SetGroundColors>([](SetGroundColors& g) {
       // A count byte comes first, then four bytes for each colour.
       g.ground_colors = {{1, 2, 3, 4}, {5, 6, 7, 255}};
     }),
     "76"
     "02"
     "01020304"
     "050607ff"},
    {"MapDataValidation CRC 4294967295 goes as -1",
     make<MapDataValidation>([](MapDataValidation& m) { m.crc = static_cast<std::int32_t>(0xFFFFFFFFU); }),
     "3c"
     "ffffffff"},
};

// Compares the encoding with the hand-written hex, then decodes and encodes once more to show that
// the reader agrees on the same widths.
TEST(WireExceptions, EachStatedWidthIsExactOnTheWire) {
  for (const Case& c : CASES) {
    const std::unique_ptr<Packet> packet = c.build();
    const Bytes bytes = packet->generate();
    EXPECT_EQ(hex_lower(bytes), c.hex) << c.what;
    const auto back = decode_packet(bytes[0], std::span(bytes).subspan(1));
    // Bytes are compared, not fields, because encoding may round: a damage of 0.3 comes back as
    // 0.25, yet both encode to the same byte.
    EXPECT_EQ(back->generate(), bytes) << c.what;
  }
}

TEST(WireExceptions, DamageIsTwentyOneBytesAndCarriesWhatTheServerApplies) {
  for (double amount : {0.0, 0.125, 0.3, 1.5, 5.0, 31.75, 40.0, -2.0}) {
    // Rounded and limited before the packet is built: 0.125 and 0.3 become 1 quarter, and -2.0
    // becomes 0.
    const std::uint8_t quarters = std::min(to_quarter_units(amount), DAMAGE_PACKET_MAX_QUARTERS);
    // Built from the rounded amount, so the value in the packet is one that the wire can hold
    // exactly. For 0.3 that is 0.25, and the decoded damage can then be compared without a
    // tolerance.
    const Damage sent = damage_packet(from_quarter_units(quarters), 0);
    const Bytes bytes = sent.generate();
    // Seven single bytes from the id to the seed, two for the causer and twelve for the position.
    ASSERT_EQ(bytes.size(), 21U);
    EXPECT_EQ(bytes[3], quarters) << amount;
    EXPECT_EQ(Damage::from_body(std::span(bytes).subspan(1)).damage, sent.damage) << amount;
  }
}

}  // namespace
}  // namespace tf::protocol
