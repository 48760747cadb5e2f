/*
 * Every read goes through one bounds-checked step that advances the position, so a read that
 * throws leaves the position where it was. Wide values are assembled byte by byte, independent of
 * host byte order, and signed and float reads reinterpret the unsigned result.
 */
#include "protocol/byte_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tf::protocol {

// Comparing with the remaining count avoids the overflow that adding n to the position could
// cause. The pointer refers to the caller's buffer, not a copy.
const std::uint8_t* ByteReader::take(std::size_t n) {
  if (n > remaining()) throw NoDataLeft();
  const std::uint8_t* at = data_.data() + pos_;
  pos_ += n;
  return at;
}

std::uint8_t ByteReader::read_byte() {
  return *take(1);
}

std::int8_t ByteReader::read_signed_byte() {
  return static_cast<std::int8_t>(*take(1));
}

std::uint16_t ByteReader::read_uint16() {
  const std::uint8_t* p = take(2);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::int16_t ByteReader::read_short() {
  return static_cast<std::int16_t>(read_uint16());
}

// Each byte is widened before shifting; otherwise a high top byte would shift into the sign bit of
// an int.
std::uint32_t ByteReader::read_uint32() {
  const std::uint8_t* p = take(4);
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::int32_t ByteReader::read_int() {
  return static_cast<std::int32_t>(read_uint32());
}

float ByteReader::read_float() {
  return std::bit_cast<float>(read_uint32());
}

// The NUL is found before anything is consumed. "ab" advances by three bytes, an empty string by
// one.
std::string ByteReader::read_string() {
  const auto rest_bytes = rest();
  const auto nul = std::find(rest_bytes.begin(), rest_bytes.end(), std::uint8_t{0});
  if (nul == rest_bytes.end()) throw NoDataLeft();
  const auto length = static_cast<std::size_t>(nul - rest_bytes.begin());
  const std::uint8_t* p = take(length + 1);
  return std::string(reinterpret_cast<const char*>(p), length);
}

// The bounds check runs before the allocation, so an oversized n throws first.
std::vector<std::uint8_t> ByteReader::read(std::size_t n) {
  const std::uint8_t* p = take(n);
  return std::vector<std::uint8_t>(p, p + n);
}

std::vector<std::uint8_t> ByteReader::read_rest() {
  return read(remaining());
}

void ByteReader::skip(std::size_t n) {
  take(n);
}

}  // namespace tf::protocol
