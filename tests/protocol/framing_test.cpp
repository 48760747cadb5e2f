/*
 * Pins the packet framing: wire size arithmetic, the LZF codec with its refusals, and the outbound
 * checks that pick a prefix or reject a body. Bodies from iota_bytes go through compress and
 * decompress or frame and unframe, while malformed streams are written by hand and go through
 * lzf_error. The size arithmetic must agree with what frame_packet really emits, so the round-trip
 * test compares the two. A short hex formatting test closes the file.
 */
#include "protocol/framing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tf::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes iota_bytes(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// Returns an empty string when decoding succeeds. Exceptions other than LzfError escape and fail
// the test.
std::string lzf_error(const Bytes& input, long long limit = 1000000) {
  try {
    lzf_decompress(input, limit);
  } catch (const LzfError& e) {
    return e.what();
  }
  return "";
}

// The framed size is one prefix byte, the body, and one control byte per started run of 32. For
// 1329 bytes that is 1 + 1329 + 42 = 1372.
TEST(Framing, WireSizeArithmetic) {
  EXPECT_EQ(framed_wire_size(32), 34);
  EXPECT_EQ(framed_wire_size(33), 36);
  EXPECT_EQ(framed_wire_size(0), 1);
  EXPECT_EQ(framed_wire_size(-5), 1);
  EXPECT_EQ(framed_wire_size(1329), 1372);
  EXPECT_EQ(max_unframed_payload(1372), 1329);
  EXPECT_EQ(max_unframed_payload(64), 61);
  EXPECT_EQ(max_unframed_payload(1), 0);
  EXPECT_EQ(max_unframed_payload(0), 0);
  EXPECT_EQ(max_unframed_payload(-10), 0);
  // The two functions must be exact inverses at the boundary: n fits and n + 1 does not. At limit
  // 35 the answer stays 32, because 33 bytes need a second control byte and take 36.
  for (long long limit = 1; limit < 3000; ++limit) {
    const long long n = max_unframed_payload(limit);
    EXPECT_LE(framed_wire_size(n), limit);
    EXPECT_GT(framed_wire_size(n + 1), limit) << limit;
  }
}

// 28 bytes come off the MTU, a zero or negative MTU counts as 1400, and the result never drops
// below 64, as with 60.
TEST(Framing, WireLimitFromMtu) {
  EXPECT_EQ(unfragmented_wire_limit(1400), 1372);
  EXPECT_EQ(unfragmented_wire_limit(0), 1372);
  EXPECT_EQ(unfragmented_wire_limit(-1), 1372);
  EXPECT_EQ(unfragmented_wire_limit(60), 64);
  EXPECT_EQ(max_unframed_payload(unfragmented_wire_limit(60)), 61);
}

// A literal control byte holds the run length minus one, so 33 bytes become a run of 32 (31) and a
// run of 1 (0).
TEST(Framing, FrameLayoutIsLiteralRuns) {
  const Bytes body = iota_bytes(33);
  const Bytes framed = frame_packet(body, 49);
  ASSERT_EQ(framed.size(), 36U);
  EXPECT_EQ(framed[0], 49);
  EXPECT_EQ(framed[1], 31);
  EXPECT_EQ(Bytes(framed.begin() + 2, framed.begin() + 34), Bytes(body.begin(), body.begin() + 32));
  EXPECT_EQ(framed[34], 0);
  EXPECT_EQ(framed[35], body[32]);
  EXPECT_EQ(frame_packet(Bytes{}, 48), Bytes{48});
}

TEST(Framing, LzfRoundTrips) {
  for (std::size_t n : {0U, 1U, 31U, 32U, 33U, 64U, 65U, 1329U, 70000U}) {
    const Bytes body = iota_bytes(n);
    EXPECT_EQ(lzf_decompress(lzf_compress(body)), body) << n;
    EXPECT_EQ(unframe_packet(frame_packet(body, PREFIX_LZF)), body) << n;
    EXPECT_EQ(static_cast<long long>(frame_packet(body).size()), framed_wire_size(static_cast<long long>(n)));
  }
}

TEST(Framing, UnframeStripsOtherPrefixesUnchanged) {
  // Read as LZF, 31 would announce 32 literals and fail as truncated, so this body shows that
  // prefix 48 skips decompression.
  const Bytes frame{48, 31, 1, 2};
  EXPECT_EQ(unframe_packet(frame), (Bytes{31, 1, 2}));
  EXPECT_EQ(unframe_packet(Bytes{50, 9}), (Bytes{9}));
}

// Both copies are longer than their distance, so the decoder must copy byte by byte and read
// output it has just written.
TEST(Framing, LzfBackReferences) {
  // Literal 'a', then distance 1 length 9 (L=7 plus an extension byte of 0).
  EXPECT_EQ(lzf_decompress(Bytes{0x00, 'a', 0xE0, 0x00, 0x00}), Bytes(10, 'a'));
  // Short copy: L=1 gives 3 bytes, distance 2 repeats "ab".
  EXPECT_EQ(lzf_decompress(Bytes{0x01, 'a', 'b', 0x20, 0x01}), (Bytes{'a', 'b', 'a', 'b', 'a'}));
}

// Distances reaching before the start of the output are refused, and the limit counts copied bytes
// too: one literal plus a 3-byte copy exceeds 3. A negative limit is refused even for empty input.
TEST(Framing, LzfRefusesMalformedInputWithItsMessage) {
  struct Case {
    Bytes input;
    long long limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0x20, 0x00}, 100, "invalid LZF back-reference distance"},
      {{0x00, 'a', 0x20, 0x01}, 100, "invalid LZF back-reference distance"},
      {{0x03, 1, 2}, 100, "truncated LZF literal run"},
      {{0xE0}, 100, "truncated LZF extended length"},
      {{0x00, 'a', 0x20}, 100, "truncated LZF back-reference"},
      {{0x00, 'a', 0xE0, 0x00}, 100, "truncated LZF back-reference"},
      {{0x01, 'a', 'b'}, 1, "LZF output exceeds configured limit"},
      {{0x00, 'a', 0x20, 0x00}, 3, "LZF output exceeds configured limit"},
      {{}, -1, "max_output_size must be non-negative"},
  };
  for (const auto& c : cases) EXPECT_EQ(lzf_error(c.input, c.limit), c.message);
}

TEST(Framing, LzfOutputLimitIsExact) {
  // One literal then back-references that decode to exactly 1,000,001 bytes.
  Bytes input{0x00, 'x'};
  std::size_t produced = 1;
  while (produced < 1000001) {
    // A single back-reference copies at most 7 + 2 + 255 = 264 bytes. The last one here copies
    // 232, with 223 in its extension byte.
    const std::size_t want = std::min<std::size_t>(264, 1000001 - produced);
    if (want < 3) {
      input.push_back(static_cast<std::uint8_t>(want - 1));
      for (std::size_t i = 0; i < want; ++i) input.push_back('x');
    } else {
      input.push_back(0xE0);
      input.push_back(static_cast<std::uint8_t>(want - 9));
      input.push_back(0x00);
    }
    produced += want;
  }
  // The helper's default limit is 1,000,000, one byte below what this stream produces.
  EXPECT_EQ(lzf_error(input), "LZF output exceeds configured limit");
  EXPECT_EQ(lzf_decompress(input, 1000001).size(), 1000001U);
}

TEST(Framing, OutboundSafety) {
  EXPECT_FALSE(outbound_packet_is_safe(Bytes{}));
  EXPECT_FALSE(outbound_packet_is_safe(Bytes{3, 0}));
  EXPECT_FALSE(outbound_packet_is_safe(Bytes{65}));
  EXPECT_TRUE(outbound_packet_is_safe(Bytes{4, 1, 2}));

  // The 0xF0 envelope passes only when the caller allows it, with its full five-byte magic and at
  // most 8192 bytes in total.
  Bytes envelope{0xF0, 'T', 'F', 'C', '1'};
  envelope.resize(8192, '{');
  EXPECT_TRUE(outbound_packet_is_safe(envelope, true));
  EXPECT_FALSE(outbound_packet_is_safe(envelope, false));
  Bytes too_long = envelope;
  too_long.push_back('}');
  EXPECT_FALSE(outbound_packet_is_safe(too_long, true));
  Bytes wrong_magic = envelope;
  wrong_magic[4] = '2';
  EXPECT_FALSE(outbound_packet_is_safe(wrong_magic, true));
  EXPECT_FALSE(outbound_packet_is_safe(Bytes{0xF0, 'T', 'F'}, true));
}

TEST(Framing, OutboundPrefixById) {
  EXPECT_EQ(outbound_prefix_for(45), 49);
  EXPECT_EQ(outbound_prefix_for(60), 49);
  EXPECT_EQ(outbound_prefix_for(57), 49);
  EXPECT_EQ(outbound_prefix_for(59), 49);
  // 55 lies between ids that get 49, so the prefix can't be chosen by one id range.
  EXPECT_EQ(outbound_prefix_for(55), 50);
  EXPECT_EQ(outbound_prefix_for(2), 48);
}

}  // namespace
}  // namespace tf::protocol

#include "protocol/hex.h"

namespace tf::protocol {
namespace {

TEST(Hex, TraceForms) {
  const Bytes bytes{0x04, 0x0A, 0xFF};
  EXPECT_EQ(hex_upper_spaced(bytes), "04 0A FF");
  EXPECT_EQ(hex_lower(bytes), "040aff");
  EXPECT_EQ(hex_upper_spaced(Bytes{}), "");
}

}  // namespace
}  // namespace tf::protocol
