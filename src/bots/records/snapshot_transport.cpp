/*
 * Cuts a map snapshot into pipe-sized records and puts it together again on the other side.
 * encode_map_snapshot serialises, compresses, splits and digests; messages gives the header and
 * chunks in sending order. MapSnapshotAssembler takes the header through accept_start, appends
 * each chunk through accept_chunk, and on the last one calls finish, which verifies, inflates and
 * decodes. consume drives these steps for batches of worker input, and a transfer may span several
 * batches because the held header and payload stay in the assembler.
 */
#include "bots/records/snapshot_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "bots/records/zlib_and_digest.h"

namespace tf::bots {
namespace {

// Division rounded up: 49152 bytes need 1 chunk, 49153 need 2. Sender and receiver share it, so
// the header's count can be checked against its payload size.
std::int64_t snapshot_chunk_count_for(std::int64_t payload_size) {
  return (payload_size + SNAPSHOT_CHUNK_BYTES - 1) / SNAPSHOT_CHUNK_BYTES;
}

}  // namespace

// Copies the records, so the encoded snapshot stays intact and can be turned into messages again.
std::vector<WorkerInput> EncodedMapSnapshot::messages() const {
  std::vector<WorkerInput> out;
  out.reserve(chunks.size() + 1);
  out.emplace_back(start);
  for (const auto& chunk : chunks) out.emplace_back(chunk);
  return out;
}

EncodedMapSnapshot encode_map_snapshot(const MapSnapshot& snapshot, std::int64_t transfer_id) {
  if (transfer_id <= 0) throw std::invalid_argument("snapshot transfer_id must be positive");
  // Goes through the ordinary worker input codec, so the payload begins with the codec's own
  // version and tag, which finish relies on.
  const Bytes serialised = encode_worker_input(snapshot);
  if (static_cast<std::int64_t>(serialised.size()) > MAX_SNAPSHOT_DECODED_BYTES)
    throw SnapshotTransportError(
        fmt::format("serialised snapshot exceeds {} bytes", MAX_SNAPSHOT_DECODED_BYTES));
  const Bytes payload = zlib_deflate(serialised, 1);
  if (payload.empty() || static_cast<std::int64_t>(payload.size()) > MAX_SNAPSHOT_WIRE_BYTES)
    throw SnapshotTransportError(fmt::format("snapshot payload exceeds {} bytes", MAX_SNAPSHOT_WIRE_BYTES));

  EncodedMapSnapshot encoded;
  const auto size = static_cast<std::int64_t>(payload.size());
  // Every chunk but the last is full: a payload of 100000 bytes gives 49152, 49152 and 1696, with
  // indexes 0 to 2.
  for (std::int64_t offset = 0, index = 0; offset < size; offset += SNAPSHOT_CHUNK_BYTES, ++index) {
    const std::int64_t end = std::min(size, offset + SNAPSHOT_CHUNK_BYTES);
    encoded.chunks.push_back({transfer_id, index, Bytes(payload.begin() + offset, payload.begin() + end)});
  }
  // Taken over the compressed bytes, so the receiver can check it before inflating anything.
  const Digest128 digest = blake2s_128(payload);
  encoded.start = {SNAPSHOT_TRANSFER_VERSION,
                   transfer_id,
                   size,
                   static_cast<std::int64_t>(serialised.size()),
                   snapshot_chunk_count_for(size),
                   Bytes(digest.begin(), digest.end())};
  return encoded;
}

void MapSnapshotAssembler::reset() {
  start_.reset();
  payload_.clear();
  // clear alone keeps the capacity, which could be as much as a full payload of 128 MiB; this asks
  // for it to be given back.
  payload_.shrink_to_fit();
  next_index_ = 0;
}

void MapSnapshotAssembler::accept_start(const MapSnapshotTransferStart& start) {
  if (start_) throw SnapshotTransportError("new snapshot header arrived before previous transfer completed");
  if (start.format_version != SNAPSHOT_TRANSFER_VERSION)
    throw SnapshotTransportError(fmt::format("unsupported snapshot format {}", start.format_version));
  // Only a completed transfer raises the last id, so an id whose transfer failed or was dropped
  // may be used again.
  if (start.transfer_id <= last_completed_transfer_id_)
    throw SnapshotTransportError("snapshot transfer id is not monotonic");
  // The limit on payload_size is tested before the chunk count is computed from it, which keeps
  // that addition from overflowing. The digest length is settled here as well, ahead of the
  // comparison in finish.
  const bool sizes_ok = start.payload_size > 0 && start.payload_size <= MAX_SNAPSHOT_WIRE_BYTES &&
                        start.decoded_size > 0 && start.decoded_size <= MAX_SNAPSHOT_DECODED_BYTES &&
                        start.chunk_count > 0 &&
                        start.chunk_count == snapshot_chunk_count_for(start.payload_size) &&
                        start.digest.size() == SNAPSHOT_DIGEST_BYTES;
  if (!sizes_ok) throw SnapshotTransportError("invalid snapshot transfer header");
  start_ = start;
  payload_.clear();
  next_index_ = 0;
}

// Every check runs before the payload changes, so a refused chunk leaves the held transfer as it
// was.
std::optional<MapSnapshot> MapSnapshotAssembler::accept_chunk(const MapSnapshotTransferChunk& chunk) {
  if (!start_) throw SnapshotTransportError("snapshot chunk arrived without header");
  if (chunk.transfer_id != start_->transfer_id)
    throw SnapshotTransportError("snapshot chunk transfer id mismatch");
  if (chunk.chunk_index != next_index_) throw SnapshotTransportError("snapshot chunks arrived out of order");
  const auto received = static_cast<std::int64_t>(payload_.size());
  // A full chunk, or whatever is left for the last one. Together with the count checked in the
  // header, this makes the payload exactly payload_size long when the last index arrives.
  const std::int64_t expected = std::min(SNAPSHOT_CHUNK_BYTES, start_->payload_size - received);
  if (static_cast<std::int64_t>(chunk.data.size()) != expected)
    throw SnapshotTransportError("snapshot chunk size mismatch");
  // Memory is reserved with the first valid chunk, not on the header alone.
  if (payload_.empty()) payload_.reserve(static_cast<std::size_t>(start_->payload_size));
  payload_.insert(payload_.end(), chunk.data.begin(), chunk.data.end());
  ++next_index_;
  if (next_index_ < start_->chunk_count) return std::nullopt;
  try {
    MapSnapshot snapshot = finish();
    // Whether finish succeeds or throws, the transfer is dropped, so the next header is not
    // refused as overlapping.
    reset();
    return snapshot;
  } catch (...) {
    reset();
    throw;
  }
}

MapSnapshot MapSnapshotAssembler::finish() {
  // The digest is checked first, so the declared size may be allocated.
  const Digest128 digest = blake2s_128(payload_);
  if (!std::equal(digest.begin(), digest.end(), start_->digest.begin(), start_->digest.end()))
    throw SnapshotTransportError("snapshot payload digest mismatch");
  const auto decoded_size = static_cast<std::size_t>(start_->decoded_size);
  // One byte more than declared is allowed, so that a longer stream shows itself: with 1000
  // declared, an output of 1001 fails the size comparison instead of looking complete.
  const BoundedInflate inflated = zlib_inflate_bounded(payload_, decoded_size + 1, decoded_size + 1);
  if (!inflated.valid) throw SnapshotTransportError("snapshot payload is not valid zlib data");
  if (inflated.output.size() != decoded_size || !inflated.ended || inflated.consumed != payload_.size())
    throw SnapshotTransportError("snapshot decoded size mismatch");
  WorkerInput record;
  try {
    record = decode_worker_input(inflated.output);
  } catch (const RecordDecodeError& error) {
    throw SnapshotTransportError(fmt::format("serialised snapshot is invalid: {}", error.what()));
  }
  auto* snapshot = std::get_if<MapSnapshot>(&record);
  if (!snapshot) throw SnapshotTransportError("snapshot payload has unexpected type");
  // Set only after all checks, and before the caller's reset clears start_.
  last_completed_transfer_id_ = start_->transfer_id;
  return std::move(*snapshot);
}

std::vector<WorkerInput> MapSnapshotAssembler::consume(std::vector<WorkerInput> messages) {
  std::vector<WorkerInput> out;
  out.reserve(messages.size());
  for (WorkerInput& message : messages) {
    // A shutdown gets through even in the middle of a transfer, which is then abandoned.
    if (std::holds_alternative<WorkerShutdown>(message)) {
      reset();
      out.push_back(std::move(message));
    } else if (const auto* start = std::get_if<MapSnapshotTransferStart>(&message)) {
      accept_start(*start);
    } else if (const auto* chunk = std::get_if<MapSnapshotTransferChunk>(&message)) {
      // The snapshot takes the place of its last chunk: header, two chunks and a delta come out as
      // snapshot and delta.
      if (auto snapshot = accept_chunk(*chunk)) out.emplace_back(std::move(*snapshot));
    } else if (pending()) {
      throw SnapshotTransportError("non-snapshot message arrived before transfer completed");
    } else {
      out.push_back(std::move(message));
    }
  }
  return out;
}

}  // namespace tf::bots
