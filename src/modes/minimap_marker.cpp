#include "modes/minimap_marker.h"

#include "gamedata/enums.h"
#include "protocol/packets.h"

namespace tf {

std::vector<std::uint8_t> high_minimap_visibility_packet(int player_id, bool visible) {
  protocol::ChangePlayer packet;
  packet.player_id = static_cast<std::uint8_t>(player_id & 0xFF);
  packet.type = static_cast<std::uint8_t>(SET_HIGH_MINIMAP_VISIBILITY);
  packet.high_minimap_visibility = visible;
  return packet.generate();
}

}  // namespace tf
