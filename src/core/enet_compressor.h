#pragma once

// The range coder on our ENet host, except for datagrams that carry mostly
// map-stream chunks. Those bodies are zlib data already: the coder cannot
// shrink them, and running it over a whole mass join's map streams would
// take seconds of the gameplay thread. ENet sends a datagram uncompressed
// when the compressor declines, which every peer reads as usual.

#include <enet/enet.h>

#include <cstddef>

namespace tf {

// Installs the compressor; false when ENet could not make the range coder.
bool use_selective_range_coder(ENetHost* host);

// True when more than half of the datagram's `total` bytes are framed
// map-stream chunks.
bool datagram_is_mostly_precompressed(const ENetBuffer* buffers, std::size_t count, std::size_t total);

}  // namespace tf
