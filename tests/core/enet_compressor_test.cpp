/*
 * Checks that the compressor installed on an ENet host skips datagrams made up mostly of map
 * chunks, which are compressed already, and still packs the rest. The first test calls the
 * deciding function with hand-built buffers. The second goes through the callbacks of a real host,
 * so it covers the installation and the round trip as well.
 */
#include "core/enet_compressor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/framing.h"
#include "protocol/packets.h"

namespace tf {
namespace {

// Builds a packet of the given size whose framing alone matters; the rest is filler. In LZF a
// control byte of 31 announces 32 literal bytes, so the id behind it can be read without
// unpacking. The size must be at least 3.
std::vector<std::uint8_t> framed(std::uint8_t prefix, std::uint8_t id, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0xAB);
  bytes[0] = prefix;
  bytes[1] = 31;  // first literal run
  bytes[2] = id;
  return bytes;
}

// The buffer only points into the vector, so the vector must outlive it and must not be resized
// meanwhile.
ENetBuffer buffer_of(std::vector<std::uint8_t>& bytes) { return ENetBuffer{bytes.data(), bytes.size()}; }

TEST(SelectiveRangeCoder, DeclinesOnlyDatagramsThatAreMostlyMapChunks) {
  auto header = std::vector<std::uint8_t>(12, 0);
  auto chunk = framed(protocol::PREFIX_LZF, protocol::MapSyncChunk::ID, 1060);
  auto small_chunk = framed(protocol::PREFIX_LZF, protocol::MapSyncChunk::ID, 40);
  auto update = framed(protocol::PREFIX_DEFAULT, protocol::WorldUpdate::ID, 900);
  auto other_id = framed(protocol::PREFIX_LZF, protocol::StateData::ID, 1060);
  auto default_prefix = framed(protocol::PREFIX_DEFAULT, protocol::MapSyncChunk::ID, 1060);

  struct Case {
    const char* what;
    std::vector<ENetBuffer> buffers;
    bool declined;
  };
  // The share of bytes decides, not the presence of a chunk: 1060 of 1072 bytes is declined, 40 of
  // 940 is not. Prefix and id must both match for a buffer to count as a chunk.
  const std::vector<Case> cases = {
      {"a chunk behind its command header", {buffer_of(header), buffer_of(chunk)}, true},
      {"a world update", {buffer_of(header), buffer_of(update)}, false},
      {"a small chunk beside a large update", {buffer_of(small_chunk), buffer_of(update)}, false},
      {"a large chunk beside a small update", {buffer_of(chunk), buffer_of(small_chunk)}, true},
      {"another packet behind the same prefix", {buffer_of(header), buffer_of(other_id)}, false},
      {"the chunk id behind another prefix", {buffer_of(header), buffer_of(default_prefix)}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    std::size_t total = 0;
    // The caller supplies the total, as ENet does when it calls a compressor.
    for (const ENetBuffer& b : c.buffers) total += b.dataLength;
    EXPECT_EQ(datagram_is_mostly_precompressed(c.buffers.data(), c.buffers.size(), total), c.declined) << c.what;
  }
}

TEST(SelectiveRangeCoder, CompressedDatagramsStillRoundTrip) {
  ASSERT_EQ(enet_initialize(), 0);
  ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(use_selective_range_coder(host));

  // One repeated letter packs well, so the result must be smaller than the input.
  std::vector<std::uint8_t> text(600, 'a');
  ENetBuffer in{text.data(), text.size()};
  std::vector<std::uint8_t> packed(2000);
  const size_t packed_size =
      host->compressor.compress(host->compressor.context, &in, 1, text.size(), packed.data(), packed.size());
  ASSERT_GT(packed_size, 0U);
  ASSERT_LT(packed_size, text.size());
  std::vector<std::uint8_t> unpacked(2000);
  const size_t unpacked_size = host->compressor.decompress(host->compressor.context, packed.data(), packed_size,
                                                           unpacked.data(), unpacked.size());
  EXPECT_EQ(std::vector<std::uint8_t>(unpacked.begin(), unpacked.begin() + static_cast<long>(unpacked_size)), text);

  auto chunk = framed(protocol::PREFIX_LZF, protocol::MapSyncChunk::ID, 1060);
  ENetBuffer chunk_buffer{chunk.data(), chunk.size()};
  // A result of 0 is how an ENet compressor declines; the host then sends the datagram
  // uncompressed.
  EXPECT_EQ(host->compressor.compress(host->compressor.context, &chunk_buffer, 1, chunk.size(), packed.data(),
                                      packed.size()),
            0U);
  enet_host_destroy(host);
}

}  // namespace
}  // namespace tf
