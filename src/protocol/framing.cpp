/*
 * Wraps packet bodies for the wire and opens received frames. Outbound, a body goes behind one
 * prefix byte as stored literal runs, whatever the prefix is; inbound, the decoder runs only
 * behind PREFIX_LZF. The two directions are therefore not inverses for other prefixes, where
 * unframe_packet leaves the run control bytes in the result. The size helpers predict the
 * compressor's output length, so they must change together with it.
 */
#include "protocol/framing.h"

#include <algorithm>
#include <cstring>

namespace tf::protocol {

namespace {

// Blocked outright: id 3 has no meaning for the retail client, and drawing a
// ProgressBar (65) crashes it.
constexpr std::uint8_t BLOCKED_OUTBOUND_IDS[] = {3, 65};
// The first byte is COSMETICS_ENVELOPE_ID again, as 0xF0 is 240.
constexpr std::uint8_t COSMETICS_MAGIC[] = {0xF0, 'T', 'F', 'C', '1'};

}  // namespace

void lzf_compress_into(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  const std::size_t n = data.size();
  const std::size_t start = out.size();
  // Appends to out and sizes it exactly: 70 bytes make runs of 32, 32 and 6, so 73 bytes with
  // their control bytes. The resize may move the storage, so data must not point into out.
  out.resize(start + n + (n + LZF_LITERAL_RUN - 1) / LZF_LITERAL_RUN);
  std::uint8_t* dst = out.data() + start;
  for (std::size_t at = 0; at < n; at += LZF_LITERAL_RUN) {
    // run - 1 stays within 0..31, which leaves the top three bits of the control byte clear; the
    // decoder takes that as a literal run.
    const std::size_t run = std::min(LZF_LITERAL_RUN, n - at);
    *dst++ = static_cast<std::uint8_t>(run - 1);
    std::memcpy(dst, data.data() + at, run);
    dst += run;
  }
}

std::vector<std::uint8_t> lzf_compress(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  lzf_compress_into(data, out);
  return out;
}

std::vector<std::uint8_t> lzf_decompress(std::span<const std::uint8_t> data, long long max_output_size) {
  // The cast below would turn a negative limit into a huge one.
  if (max_output_size < 0) throw LzfError("max_output_size must be non-negative");
  const auto limit = static_cast<unsigned long long>(max_output_size);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(limit, data.size() * 2ULL + 16)));
  const std::size_t n = data.size();
  std::size_t in = 0;
  while (in < n) {
    const unsigned control = data[in++];
    unsigned length = control >> 5;
    if (length == 0) {
      const std::size_t run = (control & 31U) + 1;
      if (run > n - in) throw LzfError("truncated LZF literal run");
      if (out.size() + run > limit) throw LzfError("LZF output exceeds configured limit");
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(in),
                 data.begin() + static_cast<std::ptrdiff_t>(in + run));
      in += run;
      continue;
    }
    if (length == 7) {
      // The extra length byte comes before the low distance byte, so it has to be read first. It
      // allows copies of up to 7 + 255 + 2 = 264 bytes.
      if (in >= n) throw LzfError("truncated LZF extended length");
      length += data[in++];
    }
    if (in >= n) throw LzfError("truncated LZF back-reference");
    // Distances run from 1 to 8192. The bytes 20 00 (hex) give length 1 and distance 1, which
    // repeats the last output byte three times.
    const std::size_t distance = ((control & 31U) << 8) + data[in++] + 1;
    if (distance > out.size()) throw LzfError("invalid LZF back-reference distance");
    const std::size_t copy = length + 2;
    if (out.size() + copy > limit) throw LzfError("LZF output exceeds configured limit");
    // Byte by byte: a copy may overlap the output it is producing.
    std::size_t from = out.size() - distance;
    for (std::size_t i = 0; i < copy; ++i) out.push_back(out[from++]);
  }
  return out;
}

long long framed_wire_size(long long body_length) {
  const long long n = std::max(0LL, body_length);
  return 1 + n + (n + 31) / 32;
}

long long max_unframed_payload(long long wire_limit) {
  // A full run of 32 body bytes costs 33 on the wire. For a limit of 74 the estimate is 73 * 32 /
  // 33 = 70, which frames to 1 + 70 + 3 = 74, while 71 would need 75. The loops correct the
  // estimate if it is off.
  long long length = std::max(0LL, (wire_limit - 1) * 32 / 33);
  while (framed_wire_size(length + 1) <= wire_limit) ++length;
  while (length > 0 && framed_wire_size(length) > wire_limit) --length;
  return length;
}

int unfragmented_wire_limit(int mtu) {
  const int effective = mtu > 0 ? mtu : ENET_DEFAULT_MTU;
  return std::max(MIN_UNFRAGMENTED_WIRE_LIMIT, effective - ENET_FRAGMENT_OVERHEAD);
}

std::uint8_t outbound_prefix_for(std::uint8_t packet_id) {
  switch (packet_id) {
    case 45:  // StateData
    case 57:  // MapSyncChunk
    case 59:  // MapSyncEnd
    case 60:  // MapDataValidation
      return PREFIX_LZF;
    case 55:  // MapSyncStart
      return PREFIX_MAP_SYNC_START;
    default:
      return PREFIX_DEFAULT;
  }
}

void frame_packet_into(std::span<const std::uint8_t> body, std::uint8_t prefix,
                       std::vector<std::uint8_t>& out) {
  out.push_back(prefix);
  lzf_compress_into(body, out);
}

std::vector<std::uint8_t> frame_packet(std::span<const std::uint8_t> body, std::uint8_t prefix) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(framed_wire_size(static_cast<long long>(body.size()))));
  frame_packet_into(body, prefix, out);
  return out;
}

std::vector<std::uint8_t> unframe_packet(std::span<const std::uint8_t> frame, long long max_output_size) {
  if (frame.empty()) return {};
  const auto rest = frame.subspan(1);
  if (frame[0] == PREFIX_LZF) return lzf_decompress(rest, max_output_size);
  return std::vector<std::uint8_t>(rest.begin(), rest.end());
}

bool outbound_packet_is_safe(std::span<const std::uint8_t> data, bool cosmetic_capable) {
  if (data.empty()) return false;
  if (data[0] == COSMETICS_ENVELOPE_ID) {
    // The lower size bound has to be tested before std::equal, which reads five bytes from data.
    return cosmetic_capable && data.size() >= sizeof(COSMETICS_MAGIC) &&
           data.size() <= COSMETICS_ENVELOPE_MAX_BYTES &&
           std::equal(std::begin(COSMETICS_MAGIC), std::end(COSMETICS_MAGIC), data.begin());
  }
  return std::find(std::begin(BLOCKED_OUTBOUND_IDS), std::end(BLOCKED_OUTBOUND_IDS), data[0]) ==
         std::end(BLOCKED_OUTBOUND_IDS);
}

}  // namespace tf::protocol
