/*
 * Reads a serialized WorldUpdate in place and builds new packets by copying byte ranges out of it,
 * so rows are never decoded and encoded again. Parsing yields views of the prefix, the player rows
 * and the tail; the tail can then be filtered, and prefix, rows and tail are joined again into
 * observer parts or a single-row owner packet. Masking instead works on a whole payload and
 * changes one byte in a copy. No state is kept between calls, but parsed views stay valid only as
 * long as the bytes they point into.
 */
#include "session/world_update_wire.h"

#include <algorithm>
#include <bitset>
#include <limits>
#include <stdexcept>

#include "protocol/packets.h"

namespace tf {

namespace {

using protocol::WORLD_UPDATE_ENTITY_ROW_SIZE;
using protocol::WORLD_UPDATE_HEADER_SIZE;
using protocol::WORLD_UPDATE_PLAYER_ROW_SIZE;
using protocol::WORLD_UPDATE_PLAYER_TOOL_OFFSET;
using protocol::WORLD_UPDATE_TURRET_ROW_SIZE;

constexpr std::size_t ENTITY_INT_COUNT_OFFSET = 30;
constexpr std::size_t ENTITY_FLOAT_COUNT_OFFSET = 31;

std::size_t read_u16(ByteView data, std::size_t at) {
  return static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8);
}

void put_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// Sign-extends the little-endian id, so bytes FF FF give -1, not 65535; held ids must be in the
// same signed form to match.
int read_wire_entity_id(ByteView row) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(row[0] | (row[1] << 8)));
}

// The bytes must not view into out itself, because growing the vector can move its storage.
void append(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct PlayerSection {
  std::size_t count = 0;
  std::size_t end = 0;  // first byte after the rows
};

// The player rows of a WorldUpdate, or nothing when the payload is not one.
std::optional<PlayerSection> player_section(ByteView data) {
  // The size test comes first, so the id byte and the row count can be read without running past
  // the end.
  if (data.size() < WORLD_UPDATE_HEADER_SIZE || data[0] != protocol::WorldUpdate::ID) return std::nullopt;
  PlayerSection section;
  section.count = read_u16(data, WORLD_UPDATE_PREFIX_SIZE);
  // Computed from the claimed count alone and may lie past the data; callers compare it with the
  // size before touching rows.
  section.end = WORLD_UPDATE_HEADER_SIZE + section.count * WORLD_UPDATE_PLAYER_ROW_SIZE;
  return section;
}

}  // namespace

std::optional<WorldUpdateView> parse_world_update(ByteView data) {
  const auto section = player_section(data);
  if (!section || section->end + WORLD_UPDATE_TRAILER_MIN_SIZE > data.size()) return std::nullopt;
  WorldUpdateView view;
  view.prefix = data.first(WORLD_UPDATE_PREFIX_SIZE);
  view.rows.reserve(section->count);
  // Player ids are one byte, so 256 bits cover every possible value.
  std::bitset<256> seen;
  for (std::size_t i = 0; i < section->count; ++i) {
    const ByteView row = data.subspan(WORLD_UPDATE_HEADER_SIZE + i * WORLD_UPDATE_PLAYER_ROW_SIZE,
                                      WORLD_UPDATE_PLAYER_ROW_SIZE);
    if (seen.test(row[0])) return std::nullopt;
    seen.set(row[0]);
    view.rows.push_back(row);
  }
  // The tail is passed on unchecked; only its minimum length is known here.
  view.tail = data.subspan(section->end);
  return view;
}

Bytes filter_world_update_tail(ByteView tail, const std::set<int>& held_entity_ids) {
  const Bytes empty(std::begin(WORLD_UPDATE_EMPTY_TRAILER), std::end(WORLD_UPDATE_EMPTY_TRAILER));
  if (tail.size() < WORLD_UPDATE_TRAILER_MIN_SIZE) return empty;
  std::vector<ByteView> entities;
  std::size_t at = 2;
  const std::size_t entity_count = read_u16(tail, 0);
  for (std::size_t i = 0; i < entity_count; ++i) {
    if (at + WORLD_UPDATE_ENTITY_ROW_SIZE > tail.size()) return empty;
    // Entity rows vary in length: two count bytes in the fixed part add 4 and 2 bytes per item.
    // Counts of 2 and 3 add 8 + 6 = 14 bytes.
    const std::size_t size = WORLD_UPDATE_ENTITY_ROW_SIZE + 4 * tail[at + ENTITY_INT_COUNT_OFFSET] +
                             2 * tail[at + ENTITY_FLOAT_COUNT_OFFSET];
    if (at + size > tail.size()) return empty;
    entities.push_back(tail.subspan(at, size));
    at += size;
  }
  if (at + 2 > tail.size()) return empty;
  const std::size_t turret_count = read_u16(tail, at);
  at += 2;
  // The turret rows must fill the remainder exactly; leftover bytes also mean the tail was
  // misread.
  if (tail.size() - at != turret_count * WORLD_UPDATE_TURRET_ROW_SIZE) return empty;

  // Entity and turret rows both start with the wire id, so one test serves both.
  const auto kept = [&](ByteView row) { return !held_entity_ids.contains(read_wire_entity_id(row)); };
  Bytes out;
  out.reserve(tail.size());
  put_u16(out, static_cast<std::size_t>(std::count_if(entities.begin(), entities.end(), kept)));
  for (const ByteView row : entities) {
    if (kept(row)) append(out, row);
  }
  // Reserves the turret count, which is patched once the kept rows are known; an index survives
  // any reallocation of out.
  const std::size_t count_at = out.size();
  put_u16(out, 0);
  std::size_t turrets_kept = 0;
  for (std::size_t i = 0; i < turret_count; ++i) {
    const ByteView row = tail.subspan(at + i * WORLD_UPDATE_TURRET_ROW_SIZE, WORLD_UPDATE_TURRET_ROW_SIZE);
    if (!kept(row)) continue;
    append(out, row);
    ++turrets_kept;
  }
  out[count_at] = static_cast<std::uint8_t>(turrets_kept & 0xFF);
  out[count_at + 1] = static_cast<std::uint8_t>((turrets_kept >> 8) & 0xFF);
  return out;
}

std::vector<Bytes> split_observer_parts(ByteView prefix, const std::vector<ByteView>& rows, ByteView tail,
                                        int limit) {
  const long long room = static_cast<long long>(limit) - static_cast<long long>(WORLD_UPDATE_HEADER_SIZE);
  const long long row_size = static_cast<long long>(WORLD_UPDATE_PLAYER_ROW_SIZE);
  // With a limit of 1329, a 7-byte header, 56-byte rows and a 100-byte tail, (1322 - 100) / 56
  // gives 21 rows here and (1322 - 4) / 56 gives 23 per later part, so 50 rows split 21, 23, 6.
  // Signed arithmetic lets an oversized tail clamp to zero rows instead of wrapping.
  const auto beside_tail =
      static_cast<std::size_t>(std::max(0LL, (room - static_cast<long long>(tail.size())) / row_size));
  // At least one row per part keeps the loop below advancing, even if that part then exceeds the
  // limit.
  const auto per_part = static_cast<std::size_t>(
      std::max(1LL, (room - static_cast<long long>(WORLD_UPDATE_TRAILER_MIN_SIZE)) / row_size));

  const auto part = [&](std::size_t first, std::size_t count, ByteView part_tail) {
    Bytes out;
    out.reserve(WORLD_UPDATE_HEADER_SIZE + count * WORLD_UPDATE_PLAYER_ROW_SIZE + part_tail.size());
    append(out, prefix);
    put_u16(out, count);
    for (std::size_t i = first; i < first + count; ++i) append(out, rows[i]);
    append(out, part_tail);
    return out;
  };

  std::vector<Bytes> parts;
  const std::size_t first_count = std::min(beside_tail, rows.size());
  parts.push_back(part(0, first_count, tail));
  for (std::size_t next = first_count; next < rows.size(); next += per_part) {
    parts.push_back(part(next, std::min(per_part, rows.size() - next), WORLD_UPDATE_EMPTY_TRAILER));
  }
  return parts;
}

Bytes make_owner_packet(ByteView prefix, long long loop, ByteView row) {
  // The header stamp is a signed 32-bit field, so a negative loop becomes 0 and a huge one stays
  // at the maximum instead of wrapping.
  const auto stamp = static_cast<std::int32_t>(
      std::clamp(loop, 0LL, static_cast<long long>(std::numeric_limits<std::int32_t>::max())));
  Bytes out;
  out.reserve(WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_ROW_SIZE + WORLD_UPDATE_TRAILER_MIN_SIZE);
  // Only the packet id comes from the prefix; its stamp is replaced by the given loop, low byte
  // first.
  out.push_back(prefix[0]);
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint32_t>(stamp) >> shift) & 0xFF));
  }
  put_u16(out, 1);
  append(out, row);
  out[WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_TOOL_OFFSET] = WORLD_UPDATE_NO_TOOL;
  append(out, WORLD_UPDATE_EMPTY_TRAILER);
  return out;
}

std::optional<Bytes> mask_owner_tool(ByteView data, int player_id) {
  const auto section = player_section(data);
  if (!section) return std::nullopt;
  // Must precede the scan, which indexes rows by the claimed count.
  if (section->end > data.size()) throw std::runtime_error("truncated WorldUpdate player section");
  std::optional<std::size_t> own;
  std::bitset<256> seen;
  for (std::size_t i = 0; i < section->count; ++i) {
    const std::size_t at = WORLD_UPDATE_HEADER_SIZE + i * WORLD_UPDATE_PLAYER_ROW_SIZE;
    if (seen.test(data[at])) throw std::runtime_error("duplicate player id in WorldUpdate");
    seen.set(data[at]);
    // The scan continues after a match so that a later duplicate still throws.
    if (data[at] == player_id) own = at;
  }
  if (!own || data[*own + WORLD_UPDATE_PLAYER_TOOL_OFFSET] == WORLD_UPDATE_NO_TOOL) return std::nullopt;
  Bytes patched(data.begin(), data.end());
  patched[*own + WORLD_UPDATE_PLAYER_TOOL_OFFSET] = WORLD_UPDATE_NO_TOOL;
  return patched;
}

}  // namespace tf
