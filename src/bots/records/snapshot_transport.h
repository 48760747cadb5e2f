#pragma once

// A map snapshot as a short ordered stream of small records for a worker
// process's pipe, and its reassembly on the worker side. One transfer at a
// time; sizes, order and a digest are checked before anything is decoded.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bots/records/record_codec.h"

namespace tf::bots {

inline constexpr std::int64_t SNAPSHOT_TRANSFER_VERSION = 1;
inline constexpr std::int64_t SNAPSHOT_CHUNK_BYTES = 49152;
inline constexpr std::int64_t MAX_SNAPSHOT_WIRE_BYTES = 134217728;
inline constexpr std::int64_t MAX_SNAPSHOT_DECODED_BYTES = 268435456;
inline constexpr std::size_t SNAPSHOT_DIGEST_BYTES = 16;

class SnapshotTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EncodedMapSnapshot {
  MapSnapshotTransferStart start;
  std::vector<MapSnapshotTransferChunk> chunks;

  // The start record, then the chunks in index order: the order to queue them.
  std::vector<WorkerInput> messages() const;
};

// Serialises, compresses and cuts a snapshot. Not for the gameplay thread.
// Throws std::invalid_argument for a transfer id below 1 and
// SnapshotTransportError for a snapshot beyond the size limits.
EncodedMapSnapshot encode_map_snapshot(const MapSnapshot& snapshot, std::int64_t transfer_id);

class MapSnapshotAssembler {
 public:
  bool pending() const { return start_.has_value(); }
  std::int64_t last_completed_transfer_id() const { return last_completed_transfer_id_; }

  // Drops a held transfer; the last completed id stays.
  void reset();
  void accept_start(const MapSnapshotTransferStart& start);
  // The snapshot when this chunk completes the transfer.
  std::optional<MapSnapshot> accept_chunk(const MapSnapshotTransferChunk& chunk);
  // The batch as the worker should act on it: transfer records replaced by the
  // snapshots they complete.
  std::vector<WorkerInput> consume(std::vector<WorkerInput> messages);

 private:
  MapSnapshot finish();

  std::optional<MapSnapshotTransferStart> start_;
  Bytes payload_;
  std::int64_t next_index_ = 0;
  std::int64_t last_completed_transfer_id_ = -1;
};

}  // namespace tf::bots
