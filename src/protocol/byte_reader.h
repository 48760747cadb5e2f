#pragma once

// Little-endian reader over one packet body. It never reads past its input:
// every underrun throws NoDataLeft, which callers treat like any other
// malformed packet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tf::protocol {

class NoDataLeft : public std::runtime_error {
 public:
  NoDataLeft() : std::runtime_error("No data left") {}
};

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t read_byte();
  std::int8_t read_signed_byte();
  std::int16_t read_short();
  std::uint16_t read_uint16();
  std::int32_t read_int();
  std::uint32_t read_uint32();
  float read_float();
  // Bytes up to the next NUL; the NUL is consumed and not returned.
  std::string read_string();
  std::vector<std::uint8_t> read(std::size_t n);
  std::vector<std::uint8_t> read_rest();
  void skip(std::size_t n);

  std::size_t tell() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t size() const { return data_.size(); }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  const std::uint8_t* take(std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace tf::protocol
