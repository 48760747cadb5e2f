/*
 * Builds a ZIP archive in memory from members added through chained calls. Members are kept in the
 * order given and not checked, so duplicate names, climbing paths and odd file types go in as they
 * are. bytes() then walks them once, writing each local header with its data to the output and the
 * matching directory record to a second string, which is appended at the end.
 */
#pragma once

// A small ZIP writer for the staging tests: stored members only, with the
// member type and declared size under the test's control, so that damaged
// and hostile archives are easy to build.

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tf::test {

class TestZip {
 public:
  struct Member {
    std::string name;
    std::string data;
    std::uint32_t mode = S_IFREG | 0644;
    std::optional<std::uint32_t> declared_size;  // what the directory claims; the data's size when absent
  };

  TestZip& file(std::string name, std::string data) {
    Member member;
    member.name = std::move(name);
    member.data = std::move(data);
    members_.push_back(std::move(member));
    return *this;
  }
  TestZip& folder(std::string name) {
    Member member;
    member.name = std::move(name);
    member.mode = S_IFDIR | 0755;
    members_.push_back(std::move(member));
    return *this;
  }
  TestZip& add(Member member) {
    members_.push_back(std::move(member));
    return *this;
  }

  std::string bytes() const {
    std::string out;
    std::string directory;
    for (const Member& m : members_) {
      const auto crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
      const auto stored = static_cast<std::uint32_t>(m.data.size());
      // Goes into both headers as the unpacked size, while the stored size stays true: one byte of
      // data may claim 0xF0000000.
      const std::uint32_t declared = m.declared_size.value_or(stored);
      // Taken before the local header is written, because the directory record must point at that
      // header's first byte.
      const auto offset = static_cast<std::uint32_t>(out.size());
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, 0);  // flags
      put16(out, 0);  // stored
      put16(out, 0);
      put16(out, 0x21);  // 1980-01-01
      put32(out, crc);
      put32(out, stored);
      put32(out, declared);
      put16(out, static_cast<std::uint16_t>(m.name.size()));
      put16(out, 0);
      out += m.name;
      out += m.data;

      put32(directory, 0x02014b50);
      put16(directory, (3 << 8) | 20);  // made on Unix
      put16(directory, 20);
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0x21);
      put32(directory, crc);
      put32(directory, stored);
      put32(directory, declared);
      put16(directory, static_cast<std::uint16_t>(m.name.size()));
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, 0);
      // Unix type and permissions belong in the upper half: a regular file with 0644 is 0x81A4,
      // giving 0x81A40000.
      put32(directory, m.mode << 16);
      put32(directory, offset);
      directory += m.name;
    }
    const auto directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, for this disk and for the whole archive; 16 bits hold at most
    // 65535 members.
    put16(out, static_cast<std::uint16_t>(members_.size()));
    put16(out, static_cast<std::uint16_t>(members_.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
  }

 private:
  // Low byte first, as ZIP wants it: 0x0102 is written as 02 01.
  static void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  }

  std::vector<Member> members_;
};

}  // namespace tf::test
