/*
 * Puts a filter in front of ENet's range coder: compress returns 0, which ENet takes as a refusal,
 * when map chunks dominate the datagram, and otherwise passes the buffers on. The coder travels as
 * the context of the three callbacks, which ENet calls once the compressor is installed.
 */
#include "core/enet_compressor.h"

#include <enet/enet.h>

#include "protocol/framing.h"
#include "protocol/packets.h"

namespace tf {
namespace {

// A framed chunk: the frame prefix, the first literal-run control byte, then
// the body, whose first byte is the packet id.
bool is_framed_map_chunk(const ENetBuffer& buffer) {
  // Bytes 0 and 2 are read below, so shorter buffers must be turned away first.
  if (buffer.dataLength < 3) return false;
  const auto* bytes = static_cast<const enet_uint8*>(buffer.data);
  return bytes[0] == protocol::PREFIX_LZF && bytes[2] == protocol::MapSyncChunk::ID;
}

size_t compress(void* context, const ENetBuffer* in_buffers, size_t in_buffer_count, size_t in_limit,
                enet_uint8* out_data, size_t out_limit) {
  if (datagram_is_mostly_precompressed(in_buffers, in_buffer_count, in_limit)) return 0;
  return enet_range_coder_compress(context, in_buffers, in_buffer_count, in_limit, out_data, out_limit);
}

size_t decompress(void* context, const enet_uint8* in_data, size_t in_limit, enet_uint8* out_data,
                  size_t out_limit) {
  return enet_range_coder_decompress(context, in_data, in_limit, out_data, out_limit);
}

void destroy(void* context) { enet_range_coder_destroy(context); }

}  // namespace

bool datagram_is_mostly_precompressed(const ENetBuffer* buffers, std::size_t count, std::size_t total) {
  std::size_t precompressed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (is_framed_map_chunk(buffers[i])) precompressed += buffers[i].dataLength;
  }
  // Strictly more than half: 600 of 1200 bytes gives 1200 > 1200, which is false, while 601 gives
  // 1202 and skips the coder.
  return precompressed * 2 > total;
}

bool use_selective_range_coder(ENetHost* host) {
  void* coder = enet_range_coder_create();
  if (coder == nullptr) return false;
  ENetCompressor compressor{};
  compressor.context = coder;
  compressor.compress = compress;
  compressor.decompress = decompress;
  compressor.destroy = destroy;
  // ENet copies the structure, so the local may end here; the host now owns the coder and frees it
  // through destroy.
  enet_host_compress(host, &compressor);
  return true;
}

}  // namespace tf
