/*
 * Narrows block rows to wire widths and packs them, keeping the input order. One BlockManagerState
 * body is built field by field in a ByteWriter, and the batching function slices each table and
 * calls that encoder once per slice. Shades and recorded hits instead become packet structs, one
 * per row or per hit. The functions share no state, so the caller keeps the sending order between
 * their results.
 */
#include "protocol/block_state_packets.h"

#include <algorithm>
#include <cmath>

#include "protocol/byte_writer.h"
#include "protocol/packets.h"

namespace tf::protocol {

namespace {

// The single-cell damage type: the amount lands on exactly the one cell.
constexpr int WEAPON_DAMAGE = 6;
// Absorbs floating-point error just above a whole quarter: a product of 20.0000000001 stays 20
// instead of being rounded up to 21.
constexpr double QUARTER_TOLERANCE = 1e-9;

// The range tests come before the cast because converting an out-of-range double to a byte is
// undefined. NaN, zero and negative input give 1, so a row never states zero health.
std::uint8_t clamp_quarters(double quarters) {
  if (std::isnan(quarters) || quarters < 1.0) return 1;
  if (quarters > 255.0) return 255;
  return static_cast<std::uint8_t>(quarters);
}

}  // namespace

// 5.1 health is 20.4 quarters and goes out as 21, which is 5.25.
std::uint8_t user_health_quarters(double health) {
  return clamp_quarters(std::ceil(health * 4.0 - QUARTER_TOLERANCE));
}

// 5.1 remaining is 20.4 quarters and goes out as 20, while 0.1 rounds to 0 and is then lifted to
// 1.
std::uint8_t remaining_health_quarters(double remaining) {
  return clamp_quarters(std::floor(remaining * 4.0 + 0.5));
}

std::vector<std::uint8_t> encode_block_manager_state(std::span<const BlockUserRow> rows,
                                                     std::span<const BlockDamagedRow> damaged_rows) {
  // Reserves the exact body size: two damaged and three user rows need 13 + 20 + 21 = 54 bytes. A
  // change to the row layout must change these constants too.
  ByteWriter out(BLOCK_STATE_HEADER_BYTES + BLOCK_STATE_DAMAGED_ROW_BYTES * damaged_rows.size() +
                 BLOCK_STATE_USER_ROW_BYTES * rows.size());
  // Coordinates keep only their low 16 bits; no range is checked here.
  auto put_cell = [&out](int x, int y, int z) {
    out.write_short(static_cast<std::int16_t>(x));
    out.write_short(static_cast<std::int16_t>(y));
    out.write_short(static_cast<std::int16_t>(z));
  };
  out.write_byte(BLOCK_STATE_ID);
  // Each table's row count precedes its rows, since the rows carry no end marker.
  out.write_int(static_cast<std::int32_t>(damaged_rows.size()));
  for (const BlockDamagedRow& row : damaged_rows) {
    put_cell(row.x, row.y, row.z);
    out.write_byte(remaining_health_quarters(row.remaining));
    // Stored blue, green, red.
    out.write_byte(static_cast<std::uint8_t>(row.b & 0xFF));
    out.write_byte(static_cast<std::uint8_t>(row.g & 0xFF));
    out.write_byte(static_cast<std::uint8_t>(row.r & 0xFF));
  }
  out.write_int(static_cast<std::int32_t>(rows.size()));
  for (const BlockUserRow& row : rows) {
    put_cell(row.x, row.y, row.z);
    out.write_byte(user_health_quarters(row.health));
  }
  out.write_int(0);  // the third table is always empty
  // Moving the writer selects the overload that hands over its buffer without copying.
  return std::move(out).get_data();
}

std::vector<std::vector<std::uint8_t>> block_state_packets(std::span<const BlockUserRow> user_rows,
                                                           std::span<const BlockDamagedRow> damaged_rows,
                                                           int batch) {
  // A batch of zero or less becomes 1, which keeps the divisions below valid and the loops
  // advancing.
  const std::size_t size = static_cast<std::size_t>(std::clamp(batch, 1, BLOCK_STATE_MAX_ROWS));
  std::vector<std::vector<std::uint8_t>> bodies;
  // Rounds each division up: 300 rows at 128 per body give 427 / 128 = 3 bodies, and an empty
  // table gives none.
  bodies.reserve((user_rows.size() + size - 1) / size + (damaged_rows.size() + size - 1) / size);
  for (std::size_t start = 0; start < user_rows.size(); start += size) {
    bodies.push_back(
        encode_block_manager_state(user_rows.subspan(start, std::min(size, user_rows.size() - start))));
  }
  // These bodies carry an empty user table; the last slice of either loop takes whatever is left.
  for (std::size_t start = 0; start < damaged_rows.size(); start += size) {
    bodies.push_back(encode_block_manager_state(
        {}, damaged_rows.subspan(start, std::min(size, damaged_rows.size() - start))));
  }
  return bodies;
}

std::vector<PaintBlockPacket> block_shade_packets(std::span<const BlockShadeRow> shade_rows,
                                                  std::int32_t loop_count) {
  std::vector<PaintBlockPacket> packets;
  packets.reserve(shade_rows.size());
  for (const BlockShadeRow& row : shade_rows) {
    PaintBlockPacket& p = packets.emplace_back();
    // A negative loop count is sent as 0.
    p.loop_count = std::max<std::int32_t>(loop_count, 0);
    p.x = static_cast<std::uint16_t>(row.x);
    p.y = static_cast<std::uint16_t>(row.y);
    p.z = static_cast<std::uint16_t>(row.z);
    p.color = Color{static_cast<std::uint8_t>(row.r & 0xFF), static_cast<std::uint8_t>(row.g & 0xFF),
                    static_cast<std::uint8_t>(row.b & 0xFF)};
  }
  return packets;
}

// Amounts are not summed: a cell hit three times gives three packets, and a replay without amounts
// gives none. An amount of 40 is 160 quarters, held to 127, so the packet carries 31.75.
std::vector<Damage> block_hit_replay_packets(std::span<const BlockHitReplay> replays, int actor_id) {
  std::vector<Damage> packets;
  for (const BlockHitReplay& replay : replays) {
    for (double amount : replay.amounts) {
      Damage& d = packets.emplace_back();
      d.player_id = static_cast<std::uint8_t>(actor_id);
      d.type = WEAPON_DAMAGE;
      // Held to what one packet carries, so the replay applies what is sent.
      d.damage = from_quarter_units(std::min(to_quarter_units(amount), DAMAGE_PACKET_MAX_QUARTERS));
      d.face = 0;
      d.chunk_check = 0;  // a replayed hit starts no collapse check
      d.seed = 0;
      d.causer_id = wire_entity_id(actor_id);
      d.position =
          Vec3{static_cast<float>(replay.x), static_cast<float>(replay.y), static_cast<float>(replay.z)};
    }
  }
  return packets;
}

}  // namespace tf::protocol
