#pragma once

// The wire frame around one packet body: a prefix byte, then the body in LZF
// form. Outbound bodies use the literal-only form (the ENet range coder does
// the compressing); inbound bodies behind prefix 49 may use back-references.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace tf::protocol {

inline constexpr std::uint8_t PREFIX_DEFAULT = 48;
inline constexpr std::uint8_t PREFIX_LZF = 49;
inline constexpr std::uint8_t PREFIX_MAP_SYNC_START = 50;

inline constexpr int ENET_DEFAULT_MTU = 1400;
inline constexpr int ENET_FRAGMENT_OVERHEAD = 28;
inline constexpr int MIN_UNFRAGMENTED_WIRE_LIMIT = 64;

inline constexpr std::size_t LZF_DEFAULT_MAX_OUTPUT = 1000000;
inline constexpr std::size_t LZF_LITERAL_RUN = 32;

inline constexpr std::uint8_t COSMETICS_ENVELOPE_ID = 240;
inline constexpr std::size_t COSMETICS_ENVELOPE_MAX_BYTES = 8192;

// Raised for every malformed LZF input, with one of the fixed messages.
class LzfError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Literal-only LZF: runs of up to 32 bytes, each behind a control byte
// holding the run length minus one.
std::vector<std::uint8_t> lzf_compress(std::span<const std::uint8_t> data);
void lzf_compress_into(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// Full LZF decoder. Never reads past `data` and never produces more than
// `max_output_size` bytes; throws LzfError otherwise.
std::vector<std::uint8_t> lzf_decompress(
    std::span<const std::uint8_t> data,
    long long max_output_size = static_cast<long long>(LZF_DEFAULT_MAX_OUTPUT));

// Wire bytes of a framed body of `body_length` bytes (negative counts as 0).
long long framed_wire_size(long long body_length);
// Largest body whose framed size stays within `wire_limit` (0 when none fits).
long long max_unframed_payload(long long wire_limit);
// max(64, mtu - 28), taking 1400 for a peer that reports no positive MTU.
int unfragmented_wire_limit(int mtu);

// The prefix byte an outbound body travels behind, chosen by its id.
std::uint8_t outbound_prefix_for(std::uint8_t packet_id);

// Prefix byte followed by the literal-only LZF form of `body`.
std::vector<std::uint8_t> frame_packet(std::span<const std::uint8_t> body,
                                       std::uint8_t prefix = PREFIX_DEFAULT);
void frame_packet_into(std::span<const std::uint8_t> body, std::uint8_t prefix,
                       std::vector<std::uint8_t>& out);

// The body inside one frame: LZF-decoded behind prefix 49, otherwise the
// bytes after the prefix unchanged. Callers drop frames under 2 bytes before
// calling; an empty frame gives an empty body. Throws LzfError.
std::vector<std::uint8_t> unframe_packet(
    std::span<const std::uint8_t> frame,
    long long max_output_size = static_cast<long long>(LZF_DEFAULT_MAX_OUTPUT));

// Whether a body may be sent to a retail client at all.
bool outbound_packet_is_safe(std::span<const std::uint8_t> data, bool cosmetic_capable = false);

}  // namespace tf::protocol
