#pragma once

// What the session layer needs of the packet codec for logging and for the
// pre-join table: packet names, the one-line field dump of a trace, and the
// hand-decoded SetClassLoadout.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tf {

// The packet's class name, or "Unknown".
std::string packet_name(int packet_id);
// The class name of a client packet the codec can decode, or nullopt.
std::optional<std::string> client_packet_class_name(int packet_id);
// The fields of a packet (id byte first) for a trace line; nullopt for an id
// without a name, "(parse error: ...)" when it does not decode.
std::optional<std::string> try_parse_packet_for_logging(int packet_id, std::span<const std::uint8_t> packet);

struct PreJoinLoadout {
  int class_id = 0;
  std::vector<int> loadout;
  std::vector<std::string> prefabs;
  std::vector<int> ugc_tools;
};
// The body of a SetClassLoadout (after the id); throws on a malformed body.
PreJoinLoadout decode_pre_join_loadout(std::span<const std::uint8_t> body);

}  // namespace tf
