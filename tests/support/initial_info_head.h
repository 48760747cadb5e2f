#pragma once

// The head of an InitialInfo body as a client reads it: the fields in wire
// order up to the map checksum. Tests of the builder, of the handshake and
// of map changes read the map and mode a client was told of through it.

#include <cstdint>
#include <span>
#include <string>

#include "protocol/byte_reader.h"

namespace tf::test {

struct InitialInfoHead {
  std::uint64_t steam_id = 0;
  std::uint32_t ip = 0;
  std::int32_t port = 0;
  std::int32_t query_port = 0;
  std::string server_name;
  int mode_key = 0;
  std::string map_name;
  std::string filename;
  std::int32_t checksum = 0;
};

// `body` is what follows the packet id.
inline InitialInfoHead read_initial_info_head(std::span<const std::uint8_t> body) {
  protocol::ByteReader r(body);
  InitialInfoHead head;
  const std::uint64_t low = r.read_uint32();
  const std::uint64_t high = r.read_uint32();
  head.steam_id = low | (high << 32);
  head.ip = r.read_uint32();
  head.port = r.read_int();
  head.query_port = r.read_int();
  head.server_name = r.read_string();
  for (int i = 0; i < 5; ++i) r.read_string();  // mode texts
  head.mode_key = r.read_byte();
  head.map_name = r.read_string();
  head.filename = r.read_string();
  head.checksum = r.read_int();
  return head;
}

}  // namespace tf::test
