#pragma once

// Writes workshop map containers for the import tests: chunks of a four-byte
// tag, a little-endian 32-bit length and the payload, with the length under
// the test's control so truncated and hostile containers are easy to make.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tf::test {

class JopContainerWriter {
 public:
  // `tag` is three letters; the zero byte that ends it is added here.
  JopContainerWriter& chunk(std::string_view tag, std::string_view payload,
                            std::optional<std::uint32_t> declared_length = std::nullopt) {
    bytes_.append(tag);
    bytes_.push_back('\0');
    const std::uint32_t length = declared_length.value_or(static_cast<std::uint32_t>(payload.size()));
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<char>((length >> shift) & 0xFF));
    bytes_.append(payload);
    return *this;
  }
  JopContainerWriter& vxl(std::string_view payload) { return chunk("VXL", payload); }
  JopContainerWriter& ugc(std::string_view payload) { return chunk("UGC", payload); }
  JopContainerWriter& raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace tf::test
