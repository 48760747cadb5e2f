/*
 * Drives snapshot transfers from encoding to reassembly and checks the refusals on the way.
 * encode_map_snapshot turns a snapshot into a start record and chunks; MapSnapshotAssembler takes
 * them in order, through consume or singly through accept_start and accept_chunk, and consume
 * gives back the snapshot after the last chunk. The helpers make reproducible input, and
 * transfer_of wraps payloads of the test's own making. An assembler remembers its last completed
 * transfer id, so the table cases each begin with a new one.
 */
#include "bots/records/snapshot_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "bots/records/zlib_and_digest.h"
#include "record_fixtures.h"

namespace tf::bots {
namespace {

// Returns the message of a SnapshotTransportError, or empty text if nothing was thrown, so a
// missing refusal fails the comparison too. Other exception types pass through and fail the test.
template <class F>
std::string transport_error(F&& action) {
  try {
    action();
  } catch (const SnapshotTransportError& error) {
    return error.what();
  }
  return "";
}

// Takes the low byte of each mt19937 draw, a sequence the C++ standard fixes for a given seed.
// With one seed, a size larger by one just appends a byte.
Bytes noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

MapSnapshot snapshot_with(Bytes vxl) {
  MapSnapshot snapshot;
  snapshot.map_epoch = 3;
  snapshot.topology_version = 11;
  snapshot.raw_vxl = std::move(vxl);
  snapshot.mode_id = "ctf";
  snapshot.map_name = "hills.vxl";
  snapshot.prefab_geometry = {test::full_prefab("bunker")};
  return snapshot;
}

// A snapshot that spans several chunks.
EncodedMapSnapshot several_chunks(std::int64_t transfer_id) {
  // Four chunks of 49152 bytes hold 196608, so 200000 bytes of noise need a fifth.
  return encode_map_snapshot(snapshot_with(noise(200000, 7)), transfer_id);
}

std::string hex(const Digest128& digest) {
  std::string out;
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// A pinned value is needed because the transfer tests would still pass if both sides computed the
// same wrong digest.
TEST(SnapshotTransport, DigestIsBlake2s128) {
  const std::string abc = "abc";
  EXPECT_EQ(hex(blake2s_128({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "aa4938119b1dc7b87cbad0ffd200d0ae");
}

TEST(SnapshotTransport, PayloadIsCutIntoFullChunksAndOneShortOne) {
  // Noise does not compress, so the payload grows one byte per map byte.
  bool saw_exact = false;
  bool saw_one_over = false;
  // The size that meets the chunk boundary depends on the overhead of the record, so the loop
  // searches for it. With an overhead of 200 bytes, size 48952 gives a payload of 49152 and size
  // 48953 gives 49153.
  for (std::size_t size = 48900; size < 49200 && !(saw_exact && saw_one_over); ++size) {
    const EncodedMapSnapshot encoded = encode_map_snapshot(snapshot_with(noise(size, 3)), 1);
    if (encoded.start.payload_size == SNAPSHOT_CHUNK_BYTES) {
      saw_exact = true;
      EXPECT_EQ(encoded.start.chunk_count, 1);
      ASSERT_EQ(encoded.chunks.size(), 1U);
      EXPECT_EQ(encoded.chunks[0].data.size(), 49152U);
    }
    if (encoded.start.payload_size == SNAPSHOT_CHUNK_BYTES + 1) {
      saw_one_over = true;
      EXPECT_EQ(encoded.start.chunk_count, 2);
      ASSERT_EQ(encoded.chunks.size(), 2U);
      EXPECT_EQ(encoded.chunks[1].data.size(), 1U);
      EXPECT_EQ(encoded.chunks[1].chunk_index, 1);
    }
  }
  // Fails if the scan missed either size, since the checks above would then have been skipped
  // without notice.
  EXPECT_TRUE(saw_exact && saw_one_over);
}

TEST(SnapshotTransport, EncodedSnapshotReassemblesEqual) {
  // About 2 MB of generated map: terrain-like runs with some noise.
  Bytes map(2 * 1024 * 1024);
  std::mt19937 random(5);
  // Of every 64 bytes, 40 repeat the number of their 4096-byte page and 24 are random. The random
  // part alone is 786432 bytes, enough for 16 chunks, so the transfer takes more than one.
  for (std::size_t i = 0; i < map.size(); ++i)
    map[i] = (i % 64 < 40) ? static_cast<std::uint8_t>(i / 4096) : random();
  const MapSnapshot snapshot = snapshot_with(map);
  const EncodedMapSnapshot encoded = encode_map_snapshot(snapshot, 9);
  EXPECT_EQ(encoded.start.format_version, 1);
  EXPECT_EQ(encoded.start.digest.size(), 16U);
  EXPECT_GT(encoded.chunks.size(), 1U);

  MapSnapshotAssembler assembler;
  const auto out = assembler.consume(encoded.messages());
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(std::get<MapSnapshot>(out[0]), snapshot);
  EXPECT_EQ(assembler.last_completed_transfer_id(), 9);
  EXPECT_FALSE(assembler.pending());
}

TEST(SnapshotTransport, EncoderRefusesTransferIdsBelowOne) {
  // The encoder reports a bad id as std::invalid_argument, so the test catches that type itself
  // instead of using transport_error.
  for (std::int64_t id : {0, -1}) {
    try {
      encode_map_snapshot(snapshot_with({1, 2, 3}), id);
      ADD_FAILURE() << id;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "snapshot transfer_id must be positive");
    }
  }
}

TEST(SnapshotAssembler, TransferIdsMustRise) {
  MapSnapshotAssembler assembler;
  assembler.consume(encode_map_snapshot(snapshot_with({1}), 3).messages());
  // An id equal to the last completed one is refused, not just a lower one. The assembler stays
  // usable afterwards, and id 8 shows that ids may skip as long as they grow.
  EXPECT_EQ(
      transport_error([&] { assembler.consume(encode_map_snapshot(snapshot_with({2}), 3).messages()); }),
      "snapshot transfer id is not monotonic");
  EXPECT_FALSE(assembler.pending());
  EXPECT_EQ(assembler.consume(encode_map_snapshot(snapshot_with({2}), 8).messages()).size(), 1U);
  EXPECT_EQ(assembler.last_completed_transfer_id(), 8);
}

TEST(SnapshotAssembler, RefusesBadStartsAndChunksWithTheirMessages) {
  const EncodedMapSnapshot encoded = several_chunks(4);
  ASSERT_GE(encoded.chunks.size(), 3U);
  using Step = std::function<void(MapSnapshotAssembler&)>;
  // Steps hold their own copy of the record, and with and chunk_with change a copy too, so no case
  // alters encoded for the next.
  auto start = [&](MapSnapshotTransferStart s) {
    return Step([s](MapSnapshotAssembler& a) { a.accept_start(s); });
  };
  auto chunk = [&](MapSnapshotTransferChunk c) {
    return Step([c](MapSnapshotAssembler& a) { a.accept_chunk(c); });
  };
  auto with = [&](auto change) {
    MapSnapshotTransferStart s = encoded.start;
    change(s);
    return s;
  };
  auto chunk_with = [&](std::size_t index, auto change) {
    MapSnapshotTransferChunk c = encoded.chunks[index];
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Step> setup;
    Step failing;
    const char* message;
  };
  // Each case departs from a valid transfer in one point. The start sent during a transfer has id
  // 99, above the running 4, so its id gives no ground for the refusal. The repeated chunk 0
  // arrives when chunk 1 is due.
  const Case cases[] = {
      {"start during a transfer",
       {start(encoded.start)},
       start(with([](auto& s) { s.transfer_id = 99; })),
       "new snapshot header arrived before previous transfer completed"},
      {"format 2", {}, start(with([](auto& s) { s.format_version = 2; })), "unsupported snapshot format 2"},
      {"zero payload",
       {},
       start(with([](auto& s) { s.payload_size = 0; })),
       "invalid snapshot transfer header"},
      {"payload over the limit",
       {},
       start(with([](auto& s) { s.payload_size = MAX_SNAPSHOT_WIRE_BYTES + 1; })),
       "invalid snapshot transfer header"},
      {"decoded over the limit",
       {},
       start(with([](auto& s) { s.decoded_size = MAX_SNAPSHOT_DECODED_BYTES + 1; })),
       "invalid snapshot transfer header"},
      {"chunk count off",
       {},
       start(with([](auto& s) { s.chunk_count += 1; })),
       "invalid snapshot transfer header"},
      {"short digest",
       {},
       start(with([](auto& s) { s.digest.pop_back(); })),
       "invalid snapshot transfer header"},
      {"chunk without start", {}, chunk(encoded.chunks[0]), "snapshot chunk arrived without header"},
      {"chunk of another transfer",
       {start(encoded.start)},
       chunk(chunk_with(0, [](auto& c) { c.transfer_id = 5; })),
       "snapshot chunk transfer id mismatch"},
      {"chunk out of order",
       {start(encoded.start)},
       chunk(encoded.chunks[1]),
       "snapshot chunks arrived out of order"},
      {"repeated chunk",
       {start(encoded.start), chunk(encoded.chunks[0])},
       chunk(encoded.chunks[0]),
       "snapshot chunks arrived out of order"},
      {"short chunk",
       {start(encoded.start)},
       chunk(chunk_with(0, [](auto& c) { c.data.pop_back(); })),
       "snapshot chunk size mismatch"},
  };
  for (const Case& c : cases) {
    MapSnapshotAssembler assembler;
    for (const Step& step : c.setup) step(assembler);
    const bool was_pending = assembler.pending();
    EXPECT_EQ(transport_error([&] { c.failing(assembler); }), c.message) << c.name;
    EXPECT_EQ(assembler.pending(), was_pending) << c.name << ": a refused record changes nothing";
  }
}

TEST(SnapshotAssembler, OneFlippedBitInAnyChunkFailsTheDigest) {
  const EncodedMapSnapshot encoded = several_chunks(6);
  for (std::size_t bad = 0; bad < encoded.chunks.size(); ++bad) {
    MapSnapshotAssembler assembler;
    // Completing transfer 2 first gives last_completed_transfer_id a value to keep, so the check
    // below can tell that the failed transfer 6 left it alone.
    assembler.consume(encode_map_snapshot(snapshot_with({1}), 2).messages());
    auto messages = encoded.messages();
    // messages[0] is the start record, so the chunk with index bad sits at 1 + bad. The flip keeps
    // the chunk's size, which leaves the digest over the payload to catch it.
    std::get<MapSnapshotTransferChunk>(messages[1 + bad]).data[17] ^= 0x10;
    EXPECT_EQ(transport_error([&] { assembler.consume(messages); }), "snapshot payload digest mismatch")
        << bad;
    EXPECT_EQ(assembler.last_completed_transfer_id(), 2);
    EXPECT_FALSE(assembler.pending());
  }
}

// A transfer of any payload, with a correct digest and chunking.
std::vector<WorkerInput> transfer_of(const Bytes& payload, std::int64_t decoded_size) {
  // Computed over the payload as given, even a damaged one, so the digest check passes and the
  // case reaches the later steps.
  const Digest128 digest = blake2s_128(payload);
  std::vector<WorkerInput> out;
  const auto size = static_cast<std::int64_t>(payload.size());
  // The chunk count rounds up: 100 bytes give (100 + 49151) / 49152 = 1, and 49153 bytes give 2.
  out.emplace_back(MapSnapshotTransferStart{1, 1, size, decoded_size,
                                            (size + SNAPSHOT_CHUNK_BYTES - 1) / SNAPSHOT_CHUNK_BYTES,
                                            Bytes(digest.begin(), digest.end())});
  for (std::int64_t at = 0, i = 0; at < size; at += SNAPSHOT_CHUNK_BYTES, ++i)
    out.emplace_back(MapSnapshotTransferChunk{
        1, i, Bytes(payload.begin() + at, payload.begin() + std::min(size, at + SNAPSHOT_CHUNK_BYTES))});
  return out;
}

TEST(SnapshotAssembler, FinishRefusesPayloadsThatAreNotOneSnapshot) {
  const Bytes serialised = encode_worker_input(snapshot_with({1, 2, 3}));
  const Bytes payload = zlib_deflate(serialised, 1);
  const auto size = static_cast<std::int64_t>(serialised.size());
  Bytes trailing = payload;
  trailing.push_back(0);
  Bytes garbled = serialised;
  // Changes the leading version byte but not the length, so the size check still passes and the
  // decoder is what refuses the record.
  garbled[0] = 7;
  struct Case {
    const char* name;
    Bytes payload;
    std::int64_t decoded_size;
    std::string message;
  };
  // Cutting 3 bytes reaches into the 4-byte checksum that ends a zlib stream, so the stream never
  // finishes; that counts as a size mismatch, not as bad zlib data. The WorldDelta declares its
  // own correct size and decodes, but is not a MapSnapshot.
  const Case cases[] = {
      {"not zlib", Bytes(100, 0x55), 100, "snapshot payload is not valid zlib data"},
      {"declared too long", payload, size + 1, "snapshot decoded size mismatch"},
      {"declared too short", payload, size - 1, "snapshot decoded size mismatch"},
      {"bytes after the stream", trailing, size, "snapshot decoded size mismatch"},
      {"cut stream", Bytes(payload.begin(), payload.end() - 3), size, "snapshot decoded size mismatch"},
      {"not a record", zlib_deflate(garbled, 1), size,
       "serialised snapshot is invalid: unsupported boundary record version 7"},
      {"another record", zlib_deflate(encode_worker_input(WorldDelta{1, 2, {}}), 1),
       static_cast<std::int64_t>(encode_worker_input(WorldDelta{1, 2, {}}).size()),
       "snapshot payload has unexpected type"},
  };
  for (const Case& c : cases) {
    MapSnapshotAssembler assembler;
    EXPECT_EQ(transport_error([&] { assembler.consume(transfer_of(c.payload, c.decoded_size)); }), c.message)
        << c.name;
    EXPECT_EQ(assembler.last_completed_transfer_id(), -1) << c.name;
    EXPECT_FALSE(assembler.pending()) << c.name;
  }
}

TEST(SnapshotAssembler, ConsumePassesOtherMessagesAndGuardsTransfers) {
  const EncodedMapSnapshot encoded = several_chunks(3);
  auto messages = encoded.messages();

  // A shutdown in the middle drops the transfer and is passed on.
  std::vector<WorkerInput> with_shutdown(messages.begin(), messages.begin() + 2);
  // The batch so far holds the start and the first chunk, so the transfer is still open when the
  // shutdown comes.
  with_shutdown.emplace_back(WorkerShutdown{"bye"});
  MapSnapshotAssembler assembler;
  auto out = assembler.consume(with_shutdown);
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(std::get<WorkerShutdown>(out[0]).reason, "bye");
  EXPECT_FALSE(assembler.pending());
  EXPECT_EQ(assembler.last_completed_transfer_id(), -1);

  // Anything else in the middle is a broken stream.
  for (const WorkerInput& intruder : {WorkerInput(test::full_frame()), WorkerInput(WorldDelta{1, 2, {}})}) {
    MapSnapshotAssembler midway;
    std::vector<WorkerInput> batch(messages.begin(), messages.begin() + 2);
    batch.push_back(intruder);
    EXPECT_EQ(transport_error([&] { midway.consume(batch); }),
              "non-snapshot message arrived before transfer completed");
  }

  // Outside a transfer everything keeps its order, snapshots in place of their records.
  std::vector<WorkerInput> batch;
  // Topology versions 1 and 2 tell the two deltas apart. The start and chunks between them shrink
  // to one MapSnapshot, so three messages come out.
  batch.emplace_back(WorldDelta{1, 1, {}});
  batch.insert(batch.end(), messages.begin(), messages.end());
  batch.emplace_back(WorldDelta{1, 2, {}});
  MapSnapshotAssembler fresh;
  out = fresh.consume(batch);
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(std::get<WorldDelta>(out[0]).topology_version, 1);
  EXPECT_TRUE(std::holds_alternative<MapSnapshot>(out[1]));
  EXPECT_EQ(std::get<WorldDelta>(out[2]).topology_version, 2);
}

}  // namespace
}  // namespace tf::bots
