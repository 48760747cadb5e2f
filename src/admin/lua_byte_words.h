#pragma once

// Eight bytes of a string tested at once as one 64-bit word, for the short
// scans of the pattern functions where a library call costs more than the
// scan. A word's first byte in memory has to be its lowest, so that the
// lowest mark is the first place; elsewhere the callers test byte by byte.

#include <bit>
#include <cstdint>
#include <cstring>

namespace tf {

using ByteWord = std::uint64_t;

inline constexpr bool BYTE_WORDS = std::endian::native == std::endian::little;
inline constexpr std::size_t BYTE_WORD_SIZE = sizeof(ByteWord);

inline ByteWord load_byte_word(const char* at) {
  ByteWord word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The top bit of every byte of `word` that equals `byte`, and no other bit:
// a byte's low seven bits carry into its top bit only when one is set, so no
// byte disturbs the next.
constexpr ByteWord bytes_equal(ByteWord word, unsigned char byte) {
  constexpr ByteWord LOW_SEVEN_BITS = 0x7f7f7f7f7f7f7f7fULL;
  constexpr ByteWord EACH_BYTE = 0x0101010101010101ULL;
  const ByteWord differ = word ^ (EACH_BYTE * byte);
  return ~(((differ & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | differ | LOW_SEVEN_BITS);
}

// The offset in its word of the byte that the lowest mark stands for.
constexpr int first_marked_byte(ByteWord marks) {
  return std::countr_zero(marks) / 8;
}

static_assert(bytes_equal(0x0041ff80'00412841ULL, 0x41) == 0x00800000'00800080ULL);
static_assert(bytes_equal(0x0041ff80'00412841ULL, 0x00) == 0x80000000'80000000ULL);
static_assert(bytes_equal(0x0041ff80'00412841ULL, 0xff) == 0x00008000'00000000ULL);
static_assert(bytes_equal(0x0041ff80'00412841ULL, 0x80) == 0x00000080'00000000ULL);

}  // namespace tf
