#pragma once

// The through-wall marker of one player: ChangePlayer with the high-minimap
// visibility type, shared by every mode rule that reveals a player.

#include <cstdint>
#include <vector>

namespace tf {

std::vector<std::uint8_t> high_minimap_visibility_packet(int player_id, bool visible);

}  // namespace tf
