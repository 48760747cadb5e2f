#pragma once

// Entry logic of the protocol's fuzz targets. Each returns normally for any
// input the code must survive and aborts (via check()) when an invariant
// breaks; the libFuzzer targets and the corpus test call the same functions.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "protocol/byte_reader.h"
#include "protocol/framing.h"
#include "protocol/hand_decoders.h"
#include "protocol/packet_table.h"

namespace tf::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// The LZF decoder under a small limit: it either refuses with LzfError or
// returns at most the limit, and literal-only output decodes back.
inline void fuzz_lzf(const std::uint8_t* data, std::size_t size) {
  constexpr long long LIMIT = 4096;
  const std::span<const std::uint8_t> input(data, size);
  try {
    const auto out = protocol::lzf_decompress(input, LIMIT);
    check(out.size() <= static_cast<std::size_t>(LIMIT), "LZF output above its limit");
  } catch (const protocol::LzfError&) {
  }
  const auto literal = protocol::lzf_compress(input);
  check(protocol::lzf_decompress(literal, static_cast<long long>(size)) ==
            std::vector<std::uint8_t>(input.begin(), input.end()),
        "literal LZF does not round-trip");
}

// The hand decoders: first byte is the packet id, the rest the body. Only
// DecodeError may leave them.
inline void fuzz_hand_decoders(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  try {
    protocol::decode_runtime_packet(data[0], std::span<const std::uint8_t>(data + 1, size - 1));
  } catch (const protocol::DecodeError&) {
  }
}

// The codec's reading of every client packet: first byte is the id. A body
// that decodes must generate bytes that decode to the same bytes again.
inline void fuzz_client_packets(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::unique_ptr<protocol::Packet> packet;
  try {
    packet = protocol::decode_client_packet(data[0], std::span<const std::uint8_t>(data + 1, size - 1));
  } catch (const protocol::NoDataLeft&) {
    return;
  } catch (const protocol::DecodeError&) {
    return;
  }
  if (!packet) return;
  (void)protocol::format_packet_fields(*packet);
  const auto body = packet->generate();
  check(!body.empty() && body[0] == data[0], "generated body lost its id");
  const auto again = protocol::decode_packet(body[0], std::span(body).subspan(1));
  check(again != nullptr && again->generate() == body, "generate/read is not stable");
}

}  // namespace tf::fuzz
