#include "protocol/byte_writer.h"

#include <bit>
#include <cstdint>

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

void ByteWriter::write_string(std::string_view text, std::size_t max_bytes) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  const std::string_view cut = cut_utf8(text, max_bytes);
  data_.insert(data_.end(), cut.begin(), cut.end());
  data_.push_back(0);
}

void ByteWriter::write_string_chars(std::string_view text, std::size_t max_chars) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  write_string(cut_utf8_chars(text, max_chars));
}

void ByteWriter::write(std::span<const std::uint8_t> bytes) {
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the lead byte of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view cut_utf8_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace tf::protocol
