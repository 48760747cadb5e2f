/*
 * Appends fields to one growing buffer, with wide values split low byte first and floats sent as
 * their raw bits. Nothing written is patched later, so callers must write fields in wire order.
 */
#include "protocol/byte_writer.h"

#include <bit>
#include <cstdint>

#include "base/client_text.h"

namespace tf::protocol {

void ByteWriter::write_uint16(std::uint16_t value) {
  data_.push_back(static_cast<std::uint8_t>(value & 0xFF));
  data_.push_back(static_cast<std::uint8_t>(value >> 8));
}

void ByteWriter::write_uint32(std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    data_.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

void ByteWriter::write_float(float value) {
  write_uint32(std::bit_cast<std::uint32_t>(value));
}

void ByteWriter::write_vector3(float x, float y, float z) {
  write_float(x);
  write_float(y);
  write_float(z);
}

// The text ends at its first NUL because a reader stops there and would take the rest as the next
// field. The terminator is not counted in max_bytes.
void ByteWriter::write_string(std::string_view text, std::size_t max_bytes) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  const std::string_view cut = cut_utf8_bytes(text, max_bytes);
  data_.insert(data_.end(), cut.begin(), cut.end());
  data_.push_back(0);
}

// A UTF-8 character can take four bytes, so max_chars does not bound the byte count.
void ByteWriter::write_string_chars(std::string_view text, std::size_t max_chars) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  write_string(cut_code_points(text, max_chars));
}

void ByteWriter::write(std::span<const std::uint8_t> bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

}  // namespace tf::protocol
