#pragma once

// Read-only views of a player's deployables for bot perception and the
// placement checks: uses left per equipped tool, with the live-entity caps
// of the remote charge and the machine gun applied. They never change a wallet.

#include <utility>
#include <vector>

#include "bots/records/perception_records.h"

namespace tf {

class Player;

// The uses left for an equipped placeable tool (cadence not considered); 0 when not equipped.
int deployable_stock(const Player& player, int tool);
// One (tool, uses left) pair per equipped placeable tool, ascending by tool id, zeros included.
std::vector<std::pair<int, int>> deployable_inventory_snapshot(const Player& player);
// The same pairs as a bot's perception carries them (PlayerSnapshot::deployable_stock).
std::vector<bots::ToolCount> perception_deployable_stock(const Player& player);

}  // namespace tf
