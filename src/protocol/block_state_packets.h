#pragma once

// Block health restated to clients: BlockManagerState bodies (encoded here
// byte by byte), PaintBlock shade fixes and single-cell Damage hit replays
// (complete packet types in protocol/packets.h).
// The rows come from the world manager's ledgers; these functions only shape
// them into packets, in the order they must be sent.

#include <cstdint>
#include <span>
#include <vector>

namespace tf::protocol {

struct PaintBlockPacket;
struct Damage;

inline constexpr int BLOCK_STATE_DEFAULT_ROWS = 128;
inline constexpr int BLOCK_STATE_MAX_ROWS = 4096;
inline constexpr std::uint8_t BLOCK_STATE_ID = 38;
inline constexpr int BLOCK_STATE_DAMAGED_ROW_BYTES = 10;
inline constexpr int BLOCK_STATE_USER_ROW_BYTES = 7;
inline constexpr int BLOCK_STATE_HEADER_BYTES = 13;  // id and three table counts

// A cell's initial health, unscaled.
struct BlockUserRow {
  int x = 0;
  int y = 0;
  int z = 0;
  double health = 0.0;
  friend bool operator==(const BlockUserRow&, const BlockUserRow&) = default;
};

// A damaged cell: remaining health (scaled) and the colour before its first hit.
struct BlockDamagedRow {
  int x = 0;
  int y = 0;
  int z = 0;
  double remaining = 0.0;
  int r = 0;
  int g = 0;
  int b = 0;
  friend bool operator==(const BlockDamagedRow&, const BlockDamagedRow&) = default;
};

// The colour a damaged cell shows now.
struct BlockShadeRow {
  int x = 0;
  int y = 0;
  int z = 0;
  int r = 0;
  int g = 0;
  int b = 0;
  friend bool operator==(const BlockShadeRow&, const BlockShadeRow&) = default;
};

// The recorded hits of a client-coloured cell, in health units, in hit order.
struct BlockHitReplay {
  int x = 0;
  int y = 0;
  int z = 0;
  std::vector<double> amounts;
  friend bool operator==(const BlockHitReplay&, const BlockHitReplay&) = default;
};

// Initial health on the wire: quarters rounded up (a client never holds less
// than the server), held to 1..255.
std::uint8_t user_health_quarters(double health);
// Remaining health on the wire: nearest quarter, halves up, held to 1..255.
std::uint8_t remaining_health_quarters(double remaining);

// One BlockManagerState body: the damaged table, then the user table, then an
// always-empty third table.
std::vector<std::uint8_t> encode_block_manager_state(std::span<const BlockUserRow> rows,
                                                     std::span<const BlockDamagedRow> damaged_rows = {});

// Bodies of at most `batch` rows each (clamped to 1..4096): every user-row
// body first, so clients know a cell's initial health before its damage.
std::vector<std::vector<std::uint8_t>> block_state_packets(std::span<const BlockUserRow> user_rows,
                                                           std::span<const BlockDamagedRow> damaged_rows = {},
                                                           int batch = BLOCK_STATE_DEFAULT_ROWS);

// One PaintBlock per shade row, in order; sent after the damaged rows.
std::vector<PaintBlockPacket> block_shade_packets(std::span<const BlockShadeRow> shade_rows,
                                                  std::int32_t loop_count = 0);

// One single-cell Damage per recorded hit, replay by replay, hit by hit.
std::vector<Damage> block_hit_replay_packets(std::span<const BlockHitReplay> replays, int actor_id);

}  // namespace tf::protocol
