#pragma once

// The player's own health display: one SetHP, reliably, with the player's
// health clamped to 0..255.

#include "player/player.h"

namespace tf {

// Whether the player's client takes a health update (a bot's connection is always in game).
bool can_receive_hp(const Player& player);
// `damage_type` picks the client's indicator; `source` is where the hit came from.
void send_hp(Player& player, int damage_type, const Vec3d& source);

}  // namespace tf
