#pragma once

// Byte-level work on serialized WorldUpdate snapshots: finding the player
// rows and the entity/turret tail, cutting one snapshot into observer parts
// that each fit a peer's unfragmented payload, and building owner packets.
// A snapshot is serialized once per tick; everything a recipient gets is
// sliced from those bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace tf {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Bytes 0..4: packet id and loop stamp; every part and owner packet repeats them.
inline constexpr std::size_t WORLD_UPDATE_PREFIX_SIZE = 5;
inline constexpr std::size_t WORLD_UPDATE_TRAILER_MIN_SIZE = 4;
// The tool byte the client rejects as unselectable: neither the held tool
// nor the block palette changes when a row carries it.
inline constexpr std::uint8_t WORLD_UPDATE_NO_TOOL = 255;
// No entity rows, no turret rows.
inline constexpr std::uint8_t WORLD_UPDATE_EMPTY_TRAILER[WORLD_UPDATE_TRAILER_MIN_SIZE] = {0, 0, 0, 0};

// A parsed snapshot; the views point into the serialized bytes.
struct WorldUpdateView {
  ByteView prefix;
  std::vector<ByteView> rows;  // 56 bytes each, wire order; byte 0 is the player id
  ByteView tail;
};

// Nothing when the bytes are shorter than the header, do not start with the
// WorldUpdate id, run their rows past the end with no room for a 4-byte
// tail, or name a player twice.
std::optional<WorldUpdateView> parse_world_update(ByteView data);

// The tail without the entity and turret rows of `held_entity_ids` (wire
// ids), counts rebuilt. A tail that does not parse becomes the empty tail:
// a held row must never slip out unfiltered.
Bytes filter_world_update_tail(ByteView tail, const std::set<int>& held_entity_ids);

// Observer parts of at most `limit` bytes where the rows allow: the first
// part carries the rows that fit beside the tail, then the tail (it is sent
// even with no rows); further parts carry the rest with the empty tail.
std::vector<Bytes> split_observer_parts(ByteView prefix, const std::vector<ByteView>& rows, ByteView tail,
                                        int limit);

// One row with the tool byte set to 255, the empty tail and `loop` in the header.
Bytes make_owner_packet(ByteView prefix, long long loop, ByteView row);

// A copy of the snapshot with `player_id`'s tool byte set to 255; nothing
// (send the original) when that row is absent or already masked, or the
// payload is not a WorldUpdate. Throws std::runtime_error "truncated
// WorldUpdate player section" / "duplicate player id in WorldUpdate" rather
// than patch at an unproven offset.
std::optional<Bytes> mask_owner_tool(ByteView data, int player_id);

}  // namespace tf
