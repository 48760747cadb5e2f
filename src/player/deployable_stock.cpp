#include "player/deployable_stock.h"

#include <algorithm>

#include "gamedata/enums.h"
#include "player/player.h"

namespace tf {
namespace {

struct DeployableRule {
  int tool;
  int initial;
  int restock;
  int maximum;
};

// Only the initial counts are fixed so far: until the deployable service
// brings its restock amounts, a restock leaves these wallets as they are.
constexpr DeployableRule RULES[] = {
    {MEDPACK_TOOL, 2, 0, 2}, {DYNAMITE_TOOL, 1, 0, 1},      {LANDMINE_TOOL, 3, 0, 3},
    {C4_TOOL, 2, 0, 2},      {RADAR_STATION_TOOL, 1, 0, 1},
};

}  // namespace

void reset_deployable_inventory(Player& player) {
  for (const DeployableRule& rule : RULES) player.deployable_stock[rule.tool] = rule.initial;
  player._deployable_next_use.clear();
}

void restock_deployable_inventory(Player& player) {
  for (const DeployableRule& rule : RULES) {
    int& stock = player.deployable_stock[rule.tool];
    stock = std::min(rule.maximum, std::max(0, stock) + rule.restock);
  }
}

}  // namespace tf
