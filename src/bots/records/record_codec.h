#pragma once

// Our binary form of the boundary records, the one way every record crosses
// a process boundary (the worker pipe and the serialised map snapshot).
//
// A message is a version byte, a type tag byte and the record's fields in
// declaration order, little-endian: integers as i64, reals as IEEE f64, switches
// and presence flags as one byte 0 or 1, texts and byte strings as a u32
// length and the bytes, tuples as a u32 count and the items, enumerations as
// one byte. Every field is always written, so the form is canonical: decoding
// and encoding again gives the same bytes.
//
// The decoder trusts nothing: it refuses truncated or trailing bytes, unknown
// tags and enumeration values, switches other than 0 and 1, non-finite reals,
// integers outside their field's range, and counts beyond a field's bound or
// beyond what the remaining bytes could hold.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "bots/records/intent_records.h"
#include "bots/records/map_records.h"
#include "bots/records/perception_records.h"

namespace tf::bots {

inline constexpr std::uint8_t RECORD_CODEC_VERSION = 1;

// What the worker reads and what it writes: closed unions.
using WorkerInput = std::variant<MapSnapshot, MapSnapshotTransferStart, MapSnapshotTransferChunk, WorldDelta,
                                 PerceptionFrame, WorkerShutdown, PrefabGeometryUpdate>;
using WorkerOutput = std::variant<BotIntent, WorkerHeartbeat>;

// Type tags on the wire; one number space for inputs and outputs.
enum class RecordTag : std::uint8_t {
  MAP_SNAPSHOT = 1,
  MAP_SNAPSHOT_TRANSFER_START = 2,
  MAP_SNAPSHOT_TRANSFER_CHUNK = 3,
  WORLD_DELTA = 4,
  PERCEPTION_FRAME = 5,
  WORKER_SHUTDOWN = 6,
  BOT_INTENT = 7,
  WORKER_HEARTBEAT = 8,
  PREFAB_GEOMETRY_UPDATE = 9,
};

class RecordDecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

Bytes encode_worker_input(const WorkerInput& record);
Bytes encode_worker_output(const WorkerOutput& record);

// Throw RecordDecodeError for anything but one whole record of the union.
WorkerInput decode_worker_input(ByteView bytes);
WorkerOutput decode_worker_output(ByteView bytes);

}  // namespace tf::bots
