#pragma once

// Little-endian writer of one packet body.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tf::protocol {

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { data_.reserve(reserve); }

  void write_byte(std::uint8_t value) { data_.push_back(value); }
  void write_signed_byte(std::int8_t value) { data_.push_back(static_cast<std::uint8_t>(value)); }
  void write_short(std::int16_t value) { write_uint16(static_cast<std::uint16_t>(value)); }
  void write_uint16(std::uint16_t value);
  void write_int(std::int32_t value) { write_uint32(static_cast<std::uint32_t>(value)); }
  void write_uint32(std::uint32_t value);
  void write_float(float value);
  void write_vector3(float x, float y, float z);
  // The text's bytes, cut to at most `max_bytes` on a UTF-8 character
  // boundary, then a NUL. A NUL inside the text ends it there.
  void write_string(std::string_view text, std::size_t max_bytes = SIZE_MAX);
  // As write_string, cut to at most `max_chars` UTF-8 characters.
  void write_string_chars(std::string_view text, std::size_t max_chars);
  void write(std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>& get_data() const& { return data_; }
  std::vector<std::uint8_t> get_data() && { return std::move(data_); }
  std::size_t size() const { return data_.size(); }

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace tf::protocol
