// Deployable wallets and cadence over a life, and the read-only views.

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "core/server.h"
#include "entities/deployable_stock_views.h"
#include "entities/entity_registry.h"
#include "entities/mounted_gun.h"
#include "gamedata/enums.h"
#include "player/deployable_stock.h"
#include "player/flat_world.h"

namespace tf::test {
namespace {

// Checks how stock and cadence change over a life, then what the read-only views make of them.
// deployable_ready answers whether a tool may be used at a given time, and commit_deployable_use
// then takes one from the wallet and moves the next-use time, so the tests call them in that order
// with times of their own choosing. Crates add up to a cap, and a new life restores the initial
// counts. The views start from the carried stock and lower it for live charges or a manned gun,
// which they look up among the server's entities; StockViewFixture puts those in the registry
// directly.
TEST(DeployableStock, RulesComeFromTheSharedConstantsWithTheLaterDynamiteCounts) {
  const auto& rules = deployable_stock_rules();
  struct Row {
    int tool, initial, maximum, restock;
    double interval;
  };
  const Row rows[] = {{MEDPACK_TOOL, 2, 2, 1, 1.0},
                      {DYNAMITE_TOOL, 1, 1, 1, 1.0},
                      {LANDMINE_TOOL, 3, 5, 5, 1.0},
                      {C4_TOOL, 2, 2, 1, 1.0},
                      {RADAR_STATION_TOOL, 1, 1, 1, 1.5}};
  // Comparing the rows alone would miss an extra rule, so the size is pinned too.
  ASSERT_EQ(rules.size(), 5u);
  for (const Row& row : rows) {
    const DeployableStockRule& rule = rules.at(row.tool);
    EXPECT_EQ(rule.initial, row.initial) << row.tool;
    EXPECT_EQ(rule.maximum, row.maximum) << row.tool;
    EXPECT_EQ(rule.restock, row.restock) << row.tool;
    EXPECT_DOUBLE_EQ(rule.interval, row.interval) << row.tool;
  }
  // Turret and gun have an interval but no wallet rule among the five above. Disguise is missing
  // from this table as well, since its cadence is kept elsewhere.
  EXPECT_DOUBLE_EQ(deployable_intervals().at(ROCKET_TURRET_TOOL), 1.5);
  EXPECT_DOUBLE_EQ(deployable_intervals().at(MG_TOOL), 0.5);
  EXPECT_FALSE(deployable_intervals().contains(DISGUISE_TOOL));
}

TEST(DeployableStock, CratesCapTheWalletAndANewLifeRestoresTheInitialCounts) {
  FlatWorld world;
  Player& scout = world.live(0, 10, 10, 60, TEAM1);
  EXPECT_EQ(scout.deployable_stock.at(LANDMINE_TOOL), 3);
  scout.restock_ammo(RESTOCK_AMMO_CRATE);
  // 3 + 5 is already capped at 5 by the first crate, and the second must not go past it.
  scout.restock_ammo(RESTOCK_AMMO_CRATE);
  EXPECT_EQ(scout.deployable_stock.at(LANDMINE_TOOL), 5);
  EXPECT_EQ(scout.deployable_stock.at(DYNAMITE_TOOL), 1);
  scout.restock_ammo(RESTOCK_FULL);  // the spawn restock leaves the wallets alone
  EXPECT_EQ(scout.deployable_stock.at(LANDMINE_TOOL), 5);
  // Takes the wallet to 4 and records a next-use time, so that the spawn has both to reset.
  commit_deployable_use(scout, LANDMINE_TOOL, 5.0);
  scout.spawn(10, 10, 60);
  EXPECT_EQ(scout.deployable_stock.at(LANDMINE_TOOL), 3);
  EXPECT_TRUE(scout._deployable_next_use.empty());

  Player miner(1, "m", TEAM1);
  ASSERT_TRUE(deployable_ready(miner, DYNAMITE_TOOL, 1.0));
  // Uses the single stick and makes the tool due at 2.0. The query at 9.0 is long past that, so it
  // can fail only for lack of stock.
  commit_deployable_use(miner, DYNAMITE_TOOL, 1.0);
  EXPECT_FALSE(deployable_ready(miner, DYNAMITE_TOOL, 9.0));  // no stock left
  restock_deployable_inventory(miner);
  restock_deployable_inventory(miner);
  EXPECT_EQ(miner.deployable_stock.at(DYNAMITE_TOOL), 1);
  EXPECT_DOUBLE_EQ(miner._deployable_next_use.at(DYNAMITE_TOOL), 2.0);  // cadence survives restocks
}

TEST(DeployableStock, CadenceAdmitsWithinGraceAndPushesFromTheOldDueTime) {
  Player player(0, "p", TEAM1);
  ASSERT_TRUE(deployable_ready(player, LANDMINE_TOOL, 10.0));
  commit_deployable_use(player, LANDMINE_TOOL, 10.0);
  EXPECT_DOUBLE_EQ(player._deployable_next_use.at(LANDMINE_TOOL), 11.0);
  // The grace lies between these two tries: 0.06 s early is refused and 0.04 s early passes.
  EXPECT_FALSE(deployable_ready(player, LANDMINE_TOOL, 10.94));
  ASSERT_TRUE(deployable_ready(player, LANDMINE_TOOL, 10.96));
  commit_deployable_use(player, LANDMINE_TOOL, 10.96);
  // Counted from the old due time, 11.0 + 1.0, and not from the early use, which would give 11.96.
  EXPECT_DOUBLE_EQ(player._deployable_next_use.at(LANDMINE_TOOL), 12.0);
  EXPECT_EQ(player.deployable_stock.at(LANDMINE_TOOL), 1);

  // Turret and gun have a cadence but no wallet here; unknown tools and odd times never pass.
  ASSERT_TRUE(deployable_ready(player, MG_TOOL, 1.0));
  // The gun is due at 1.5. 1.4 is too early, and 1.45 is let through by the grace.
  commit_deployable_use(player, MG_TOOL, 1.0);
  EXPECT_FALSE(deployable_ready(player, MG_TOOL, 1.4));
  EXPECT_TRUE(deployable_ready(player, MG_TOOL, 1.45));
  player.rocket_turret_stock = 0;
  // The turret's stock is its own counter, so an empty one refuses even though no cadence is
  // pending.
  EXPECT_FALSE(deployable_ready(player, ROCKET_TURRET_TOOL, 100.0));
  EXPECT_FALSE(deployable_ready(player, DISGUISE_TOOL, 100.0));
  EXPECT_FALSE(deployable_ready(player, RIFLE_TOOL, 100.0));
  // The medpack wallet is full here, so the time value alone is refused. A NaN compares false with
  // everything and would slip through a plain "too early" test.
  EXPECT_FALSE(deployable_ready(player, MEDPACK_TOOL, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(deployable_ready(player, MEDPACK_TOOL, std::numeric_limits<double>::infinity()));
  // A wallet entry that does not exist counts as no stock and must not throw.
  player.deployable_stock.erase(MEDPACK_TOOL);
  EXPECT_FALSE(deployable_ready(player, MEDPACK_TOOL, 100.0));
}

TEST(DeployableStock, CarriedStockClampsEachWallet) {
  Player player(0, "p", TEAM1);
  // Values outside the valid range are written straight into the fields: reads bring 9 down to the
  // maximum of 5, the turret's 7 down to 4, and negative counts up to 0.
  player.deployable_stock[LANDMINE_TOOL] = 9;
  player.deployable_stock[C4_TOOL] = -2;
  player.rocket_turret_stock = 7;
  player.disguise_stock = -1;
  EXPECT_EQ(deployable_carried_stock(player, LANDMINE_TOOL), 5);
  EXPECT_EQ(deployable_carried_stock(player, C4_TOOL), 0);
  EXPECT_EQ(deployable_carried_stock(player, ROCKET_TURRET_TOOL), 4);
  EXPECT_EQ(deployable_carried_stock(player, DISGUISE_TOOL), 0);
  // The gun reads 1 although nothing was set for it, while a tool that is no deployable reads 0.
  EXPECT_EQ(deployable_carried_stock(player, MG_TOOL), 1);
  EXPECT_EQ(deployable_carried_stock(player, RIFLE_TOOL), 0);
}

// Puts charges and guns straight into the registry without a placement request. No wallet or
// cadence is touched on the way, so a test that needs stock spent must commit it itself.
struct StockViewFixture : ::testing::Test {
  StockViewFixture() { world.start_mode(); }

  MapEntity& charge(Player& owner) {
    EntityPlacement placement;
    placement.kind = "c4";
    MapEntity& entity = world.server->entity_registry->place(C4_ENTITY, 5, 5, 62.0, std::move(placement));
    // The view needs both halves: the id in the owner's list and a live entity behind that id.
    owner._c4_entity_ids.push_back(entity.entity_id);
    return entity;
  }
  MapEntity& gun_of(Player& owner) {
    EntityPlacement placement;
    placement.kind = "machine_gun";
    placement.player_id = UNMOUNTED_PLAYER_ID;
    // The owner is recorded here and nothing is stored on the player, so the view has to find the
    // gun through the registry.
    placement.behavior = std::make_shared<MachineGunBehavior>(owner.id, owner.team);
    return world.server->entity_registry->place(MACHINE_GUN, 8, 8, 62.0, std::move(placement));
  }

  FlatWorld world;
};

TEST_F(StockViewFixture, LiveChargesCapTheRemoteChargeView) {
  Player& miner = world.live(0, 10, 10, 60, TEAM1);
  miner.loadout = {C4_TOOL};
  MapEntity& first = charge(miner);
  charge(miner);
  // The charges were placed without spending stock, so the two uses are booked here: 2 - 2, then +
  // 1 from the crate, gives the wallet of 1 checked below.
  commit_deployable_use(miner, C4_TOOL, 1.0);
  commit_deployable_use(miner, C4_TOOL, 2.0);
  miner.restock_ammo(RESTOCK_AMMO_CRATE);
  EXPECT_EQ(miner.deployable_stock.at(C4_TOOL), 1);
  EXPECT_EQ(deployable_stock(miner, C4_TOOL), 0);
  miner._c4_entity_ids.push_back(first.entity_id);  // a duplicate id counts once
  EXPECT_EQ(deployable_stock(miner, C4_TOOL), 0);
  first.alive = false;
  // The list now has three entries but one live charge behind them, which leaves room for 2 - 1 =
  // 1.
  EXPECT_EQ(deployable_stock(miner, C4_TOOL), 1);
}

TEST_F(StockViewFixture, MannedOwnGunReadsZeroAndTheSnapshotListsEquippedToolsOnly) {
  Player& soldier = world.live(0, 10, 10, 60, TEAM1);
  soldier.loadout = {RIFLE_TOOL, MG_TOOL, LANDMINE_TOOL, DISGUISE_TOOL};
  soldier.deployable_stock[LANDMINE_TOOL] = 0;
  MapEntity& gun = gun_of(soldier);
  EXPECT_EQ(deployable_stock(soldier, MG_TOOL), 1);
  // A carrier makes the gun manned, and its owner cannot relocate it then, so the view drops to 0.
  static_cast<MachineGunBehavior&>(*gun.behavior).carrier_id = 1;
  EXPECT_EQ(deployable_stock(soldier, MG_TOOL), 0);
  using Pairs = std::vector<std::pair<int, int>>;
  // An equipped deployable with no stock is still listed, with a 0, while the rifle is left out
  // because it is no deployable.
  EXPECT_EQ(deployable_inventory_snapshot(soldier),
            (Pairs{{MG_TOOL, 0}, {LANDMINE_TOOL, 0}, {DISGUISE_TOOL, 2}}));
  // A bot's perception carries the same pairs.
  EXPECT_EQ(perception_deployable_stock(soldier),
            (std::vector<bots::ToolCount>{{MG_TOOL, 0}, {LANDMINE_TOOL, 0}, {DISGUISE_TOOL, 2}}));
  static_cast<MachineGunBehavior&>(*gun.behavior).carrier_id.reset();
  EXPECT_EQ(deployable_stock(soldier, MG_TOOL), 1);
  EXPECT_EQ(deployable_stock(soldier, MEDPACK_TOOL), 0);  // held in the wallet, not equipped
  soldier.loadout.clear();
  EXPECT_TRUE(deployable_inventory_snapshot(soldier).empty());

  Player detached(3, "d", TEAM1);  // no connection: the carried stock
  detached.loadout = {C4_TOOL};
  detached._c4_entity_ids = {1, 2};
  // The two listed ids are not subtracted, because without a connection there is no registry to
  // look them up in.
  EXPECT_EQ(deployable_stock(detached, C4_TOOL), 2);
}

}  // namespace
}  // namespace tf::test
