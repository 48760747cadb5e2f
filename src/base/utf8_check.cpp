/*
 * Walks a byte string one UTF-8 sequence at a time, a shared helper telling how long the next one
 * is. The check stops at the first bad sequence, while the repair goes on and puts a replacement
 * character where each rejected byte stood.
 */
#include "base/utf8_check.h"

#include <cstdint>
#include <cstring>

namespace tf {
namespace {

// Length of the valid sequence that starts at bytes[i], or 0 when it is not valid.
size_t valid_sequence_length(std::string_view bytes, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  uint8_t lead = at(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  // Bounds for the second byte only; some leads narrow them to refuse overlong forms and values
  // above U+10FFFF. E0 80 80 fails because 0x80 is below 0xA0.
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  uint8_t second = at(i + 1);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    uint8_t next = at(i + k);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Plain ASCII eight bytes at a time: most text is nothing else.
    if (i + 8 <= bytes.size()) {
      std::uint64_t word;
      // Copying avoids a misaligned read, and the mask gives the same answer in either byte order.
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    size_t n = valid_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = valid_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so E2 41 keeps its "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tf
