#pragma once

// The deployable wallet a player carries (medpack, dynamite, landmine, C4,
// radar station). The deployable service owns their use and cadence.

namespace tf {

class Player;

// Each deployable's initial stock; the placement cadence cleared.
void reset_deployable_inventory(Player& player);
// Each deployable gains its restock amount up to its maximum; cadence kept.
void restock_deployable_inventory(Player& player);

}  // namespace tf
