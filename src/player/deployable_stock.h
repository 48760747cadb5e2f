#pragma once

// The deployable wallet a player carries (medpack, dynamite, landmine, C4,
// radar station) and the placement cadence of every placeable tool. A new
// life resets the wallet, an accepted restock adds to it, a use takes one;
// nothing else gives anything back.

#include <map>

namespace tf {

class Player;

struct DeployableStockRule {
  int initial;
  int maximum;
  int restock;
  double interval;  // seconds between two uses
};

// A use is admitted up to this much before its due time.
inline constexpr double DEPLOYABLE_CADENCE_GRACE = 0.05;

// Tool id to its stock rule, read once from the shared constants.
const std::map<int, DeployableStockRule>& deployable_stock_rules();
// Tool id to the minimum seconds between two placements; a tool outside it is never ready.
const std::map<int, double>& deployable_intervals();

// Each deployable's initial stock; the placement cadence of every tool cleared.
void reset_deployable_inventory(Player& player);
// Each deployable gains its restock amount up to its maximum; cadence kept.
void restock_deployable_inventory(Player& player);
// The uses the player carries of one tool, without live-entity caps or cadence.
int deployable_carried_stock(const Player& player, int tool);
// The preflight of one use: known tool, finite time, due (with grace), stock left.
bool deployable_ready(const Player& player, int tool, double now);
// Commits one use that passed the preflight: one off the wallet, cadence moved on.
void commit_deployable_use(Player& player, int tool, double now);

}  // namespace tf
