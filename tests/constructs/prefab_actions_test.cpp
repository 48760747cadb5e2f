// Competitive construct placement: validation, the wallet, the per-tick
// budget, the echo and what a cancelled or blocked job gives back.

#include "constructs/prefab_actions.h"

#include <gtest/gtest.h>

#include "combat/combat_system.h"
#include "player/flat_world.h"
#include "player/team.h"
#include "prefab_models.h"
#include "protocol/packets.h"
#include "session/block_handlers.h"
#include "session/terrain_repair.h"
#include "world/construction_safety.h"
#include "world/world_manager.h"

namespace tf {
namespace {

using test::STANDING_EYE_Z;
// Height grows downward here: GROUND is the ground's own top layer, so GROUND - 1 is the lowest
// air cell and smaller values lie higher up.
constexpr int GROUND = WorldManager::FLAT_MAP_Z;

// Skips the first byte, which holds the packet id the tests compare as body[0], and reads the
// remaining fields into a default-constructed packet. The body must not be empty, since subspan(1)
// needs at least one byte.
template <class P>
P decode_sent(const std::vector<std::uint8_t>& body) {
  P packet;
  protocol::ByteReader reader(std::span<const std::uint8_t>(body).subspan(1));
  packet.read(reader);
  return packet;
}

// A 17 x 1 x 4 wall of 68 voxels whose bottom row rests on the ground when
// anchored at z GROUND - 4.
struct PrefabWorld : test::FlatWorld {
  // The order matters: the model has to be on disk and its directory configured before preload
  // runs, or place would not find wall68. The builder then holds the prefab tool, has the model
  // selected and carries 1000 blocks, so a test that expects a refusal has to break one of these
  // conditions or the site itself.
  explicit PrefabWorld(ServerConfig config = ServerConfig{}) : FlatWorld(std::move(config)) {
    test::write_box(root, "prefabs/wall68.kv6", 17, 1, 4);
    configure_prefab_search_dirs({root / "prefabs"});
    get_registry()->preload();
    builder = &live(0, 100.5, 100.5, STANDING_EYE_Z);
    observer = &live(1, 140.5, 140.5, STANDING_EYE_Z, TEAM2);
    builder->loadout.push_back(PREFAB_TOOL);
    builder->set_tool(PREFAB_TOOL, true);
    builder->prefabs = {"wall68"};
    builder->blocks = 1000;
    service = server->prefab_actions.get();
  }

  // Anchors the wall at x 105, so it fills x 105 to 121 and z GROUND - 4 to GROUND - 1 in the
  // single row y. The default name differs in case from the builder's selected "wall68", so every
  // call with it also relies on names matching without regard to case.
  bool place_wall(int y, std::string_view name = "Wall68") {
    const double position[] = {105.0, static_cast<double>(y), GROUND - 4.0};
    const int color[] = {200, 0, 0};
    return service->place(*builder, name, position, 0, 0, 0, std::span<const int>(color));
  }

  Player* builder = nullptr;
  Player* observer = nullptr;
  PrefabActionService* service = nullptr;
};

// Follows one job through its whole life: place debits the wallet and reserves the site, and only
// the tick writes cells, sends the packets and drops the reservation.
TEST(PrefabActions, AWholeConstructIsPaidPerVoxelCommittedAndEchoedOnce) {
  PrefabWorld w;
  for (int x = 105; x < 115; ++x) w.set(x, 100, GROUND - 1, true);  // ten cells already solid
  ASSERT_TRUE(w.place_wall(100));
  EXPECT_EQ(w.builder->blocks, 1000 - 68) << "one block per model voxel, replaced cells too";
  EXPECT_EQ(w.server->construction->reservation_count(), 1U);
  EXPECT_EQ(w.service->tick(), 68);
  for (int x = 105; x < 122; ++x)
    for (int z = GROUND - 4; z < GROUND; ++z) EXPECT_TRUE(w.server->world_manager->get_solid(x, 100, z));
  const auto rows = w.server->world_manager->block_manager_rows(std::nullopt);
  // All 68 cells get a row with prefab health, including the ten that were solid beforehand, so
  // the construct takes those over instead of skipping them.
  EXPECT_EQ(rows.user_rows.size(), 68U);
  EXPECT_DOUBLE_EQ(rows.user_rows.front().health, DEFAULT_PREFAB_HEALTH);
  EXPECT_EQ(w.server->construction->reservation_count(), 0U) << "released when finished";

  const test::RecordedPeer& observer = w.peer_of(1);
  ASSERT_EQ(observer.count_id(30), 1);
  for (const auto& body : observer.sent) {
    if (body[0] != 30) continue;
    const auto echo = decode_sent<protocol::BuildPrefabAction>(body);
    // The echo carries the name as it was requested, capital included, and not the lower-case
    // spelling in the builder's selection.
    EXPECT_EQ(echo.prefab_name, "Wall68");
    EXPECT_EQ(echo.player_id, 0);
    EXPECT_EQ(echo.to_block_index, 0);
    EXPECT_TRUE(echo.add_to_user_blocks);
    EXPECT_EQ(echo.position, (protocol::Vec3{105.0F, 100.0F, GROUND - 4.0F}));
    EXPECT_EQ(echo.color, (protocol::Color{200, 0, 0}));
  }
  EXPECT_EQ(w.peer_of(0).count_id(39), 1) << "PrefabComplete to the builder";
  EXPECT_EQ(w.peer_of(0).count_id(30), 1) << "the builder's echo too";
}

// With 67 blocks the builder is one short of the 68 needed, and the refusal must leave no
// reservation behind. The same wallet then passes once the team flag is set.
TEST(PrefabActions, TheWalletDecidesUnlessTheTeamHasInfiniteBlocks) {
  PrefabWorld w;
  w.builder->blocks = 67;
  EXPECT_FALSE(w.place_wall(100));
  EXPECT_EQ(w.server->construction->reservation_count(), 0U);
  w.server->teams.at(TEAM1)->infinite_blocks = true;
  ASSERT_TRUE(w.place_wall(100));
  EXPECT_EQ(w.builder->blocks, 67) << "nothing debited";
  EXPECT_EQ(w.service->tick(), 68);
}

TEST(PrefabActions, RequestsFailClosed) {
  PrefabWorld w;
  struct Case {
    const char* what;
    std::function<bool(PrefabWorld&)> request;
  };
  // The model is four cells tall, so its bottom row lands on GROUND - 7 and six layers of air
  // remain under it.
  const double floating[] = {105.0, 100.0, GROUND - 10.0};
  const double sea_bed[] = {105.0, 100.0, 236.0};
  // Seventeen columns from x 500 reach 516, beyond the last map column, 511.
  const double edge[] = {500.0, 100.0, GROUND - 4.0};
  // NaN makes every ordered comparison false, so a check of the form "refuse if below or above"
  // would let it through; it needs a refusal of its own.
  const double nan_position[] = {std::nan(""), 100.0, 50.0};
  const double far[] = {300.0, 300.0, GROUND - 4.0};
  const Case cases[] = {
      {"unknown model", [](PrefabWorld& p) { return p.place_wall(100, "nothing"); }},
      {"not selected",
       [](PrefabWorld& p) {
         p.builder->prefabs.clear();
         return p.place_wall(100);
       }},
      {"wrong tool",
       [](PrefabWorld& p) {
         p.builder->set_tool(BLOCK_TOOL, true);
         return p.place_wall(100);
       }},
      {"floating", [&](PrefabWorld& p) { return p.service->place(*p.builder, "wall68", floating); }},
      {"below the build floor",
       [&](PrefabWorld& p) { return p.service->place(*p.builder, "wall68", sea_bed); }},
      {"over the map edge", [&](PrefabWorld& p) { return p.service->place(*p.builder, "wall68", edge); }},
      {"not finite", [&](PrefabWorld& p) { return p.service->place(*p.builder, "wall68", nan_position); }},
      {"out of reach", [&](PrefabWorld& p) { return p.service->place(*p.builder, "wall68", far); }},
      {"entombs a player",
       [](PrefabWorld& p) {
         // The observer's centre is in row 101, yet a body also covers the neighbouring cells, so
         // it reaches into the wall's row 100. Standing beside the footprint is enough to block
         // it.
         p.observer->set_position(110.5, 101.5, STANDING_EYE_Z);
         return p.place_wall(100);
       }},
  };
  // Each case gets its own world because some requests alter the builder or the observer. A
  // refusal must have no side effects: wallet untouched, no job queued and no reservation held.
  for (const Case& c : cases) {
    PrefabWorld fresh;
    EXPECT_FALSE(c.request(fresh)) << c.what;
    EXPECT_EQ(fresh.builder->blocks, 1000) << c.what;
    EXPECT_EQ(fresh.service->pending_count(), 0U) << c.what;
    EXPECT_EQ(fresh.server->construction->reservation_count(), 0U) << c.what;
  }
}

// The budget of 64 is smaller than one 68-cell wall. Without the exception for the first job, such
// a construct would wait forever; with it, the first wall overspends the tick and the second waits
// until it is first in the next one.
TEST(PrefabActions, TheBudgetHoldsBackAllButTheFirstJobOfATick) {
  ServerConfig config;
  config.prefab_competitive_cell_budget = 64;
  PrefabWorld w(config);
  ASSERT_TRUE(w.place_wall(100));
  ASSERT_TRUE(w.place_wall(103));
  EXPECT_EQ(w.service->tick(), 68) << "the first job always commits";
  EXPECT_EQ(w.service->pending_count(), 1U);
  EXPECT_EQ(w.service->tick(), 68);
  EXPECT_EQ(w.service->pending_count(), 0U);
}

// Four walls cost 272 blocks and leave 728, enough for a fifth, so it is the limit on pending jobs
// that refuses it and not the wallet. The refused wall must not be charged either.
TEST(PrefabActions, AFifthJobOfOnePlayerIsRefusedAndReleased) {
  PrefabWorld w;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.place_wall(100 + 2 * i)) << i;
  EXPECT_EQ(w.server->construction->reservation_count(), 4U);
  EXPECT_FALSE(w.place_wall(110));
  EXPECT_EQ(w.server->construction->reservation_count(), 4U) << "its reservation went at once";
  EXPECT_EQ(w.builder->blocks, 1000 - 4 * 68);
}

// The site was clear when place accepted it, and the observer steps in only afterwards. The
// entombing rule therefore has to be tested again at commit, where one body stops the whole
// construct and the full price returns.
TEST(PrefabActions, ABodyInTheFootprintAtCommitFinishesWithNothing) {
  PrefabWorld w;
  ASSERT_TRUE(w.place_wall(100));
  w.observer->set_position(110.5, 100.5, STANDING_EYE_Z);
  EXPECT_EQ(w.service->tick(), 0);
  EXPECT_EQ(w.builder->blocks, 1000) << "refunded";
  EXPECT_EQ(w.peer_of(0).count_id(39), 1) << "the builder still hears it is done";
  EXPECT_EQ(w.peer_of(1).count_id(30), 0) << "no echo";
  EXPECT_FALSE(w.server->world_manager->get_solid(110, 100, GROUND - 2));
  EXPECT_EQ(w.server->construction->reservation_count(), 0U);
}

TEST(PrefabActions, CancellationRefundsWhatWasPaid) {
  PrefabWorld w;
  ASSERT_TRUE(w.place_wall(100));
  ASSERT_TRUE(w.place_wall(103));
  // The return value counts jobs, not cells. Both debits of 68 come back, which restores the 1000,
  // and the freed reservations let the same row be placed again below.
  EXPECT_EQ(w.service->cancel_owner(0), 2);
  EXPECT_EQ(w.builder->blocks, 1000);
  EXPECT_EQ(w.server->construction->reservation_count(), 0U);
  ASSERT_TRUE(w.place_wall(100));
  w.server->players.erase(0);  // the owner left without a cancel
  // With no player left to refund, the tick has to drop the job without writing a cell or keeping
  // it queued.
  EXPECT_EQ(w.service->tick(), 0);
  EXPECT_EQ(w.service->pending_count(), 0U);
}

TEST(PrefabActions, AConstructTheMapRefusesIsRefundedWithoutAnEcho) {
  PrefabWorld w;
  ASSERT_TRUE(w.place_wall(100));
  w.server->world_manager->map.reset();  // every write fails now
  // The tick counts cells attempted, so it reports 68 although none was written. This differs from
  // a job stopped by a body in its footprint, which reports 0.
  EXPECT_EQ(w.service->tick(), 68);
  EXPECT_EQ(w.builder->blocks, 1000);
  EXPECT_EQ(w.peer_of(1).count_id(30), 0);
  EXPECT_EQ(w.peer_of(0).count_id(39), 1);
}

}  // namespace
}  // namespace tf

namespace tf {
namespace {

// Takes the packet route instead of calling place directly, and checks that reveal_to reports the
// number of construct cells it told the joiner about: 0 before the build, 68 after it.
TEST(PrefabActions, JoinersLearnConstructHealthAndThePacketsReachTheService) {
  PrefabWorld w;
  Player& joiner = w.live(2, 160.5, 160.5, STANDING_EYE_Z);
  EXPECT_EQ(w.service->reveal_to(*joiner.connection), 0);
  EXPECT_TRUE(w.peer_of(2).sent.empty()) << "nothing built, nothing sent";

  protocol::BuildPrefabAction packet;
  packet.prefab_name = "wall68";
  packet.position = {105.0F, 100.0F, GROUND - 4.0F};
  packet.color = {9, 9, 9};
  handle_build_prefab(*w.server, *w.builder, packet);
  EXPECT_EQ(w.service->tick(), 68);
  EXPECT_EQ(w.service->reveal_to(*joiner.connection), 68);
  EXPECT_GE(w.peer_of(2).count_id(38), 1) << "BlockManagerState rows";

  protocol::ErasePrefabAction erase;
  erase.prefab_name = "wall68";
  erase.position = packet.position;
  handle_erase_prefab(*w.server, *w.builder, erase);
  EXPECT_EQ(w.service->pending_count(), 0U) << "erasing belongs to the map creator";
}

}  // namespace
}  // namespace tf

namespace tf {
namespace {

TEST(PrefabActions, ABotBuildsOnTheSurfaceAndLosesAJobWhenItsSelectionChanges) {
  PrefabWorld w;
  Player& bot = w.live(2, 300.5, 300.5, STANDING_EYE_Z);
  bot.is_bot = true;
  bot.loadout.push_back(PREFAB_TOOL);
  bot.set_tool(PREFAB_TOOL, true);
  bot.prefabs = {"wall68"};
  const int most = bot._block_wallet_max();
  // The wallet's maximum must cover one wall, otherwise the placement below would fail for want of
  // blocks.
  ASSERT_GE(most, 68);
  bot.blocks = most;
  // Far out of reach and sight: bots are not tested for either. The anchor
  // is snapped so the wall's bottom row rests on the ground.
  const double position[] = {105.0, 100.0, 5.0};
  ASSERT_TRUE(w.service->place(bot, "wall68", position, 0, 0, 0, std::nullopt, true));
  EXPECT_EQ(bot.blocks, most - 68);
  EXPECT_EQ(w.service->tick(), 68);
  // Together these two checks pin the snapped height: the bottom row is at GROUND - 1, and the
  // cell just above the four-cell wall is still air.
  EXPECT_TRUE(w.server->world_manager->get_solid(105, 100, GROUND - 1));
  EXPECT_FALSE(w.server->world_manager->get_solid(105, 100, GROUND - 5));

  const double next[] = {105.0, 110.0, 5.0};
  ASSERT_TRUE(w.service->place(bot, "wall68", next, 0, 0, 0, std::nullopt, true));
  // Refunding 68 on top of most - 10 would give most + 58, so the refund has to be cut off at
  // most.
  bot.blocks = most - 10;  // restocked meanwhile
  bot.set_tool(BLOCK_TOOL, true);
  EXPECT_EQ(w.service->tick(), 0) << "the held tool changed: the job is gone";
  EXPECT_EQ(bot.blocks, most) << "the refund stops at the wallet's maximum";
  EXPECT_FALSE(w.server->world_manager->get_solid(105, 110, GROUND - 1));
}

}  // namespace
}  // namespace tf

namespace tf {
namespace {

TEST(PrefabActions, CellsTheMapRefusesMidCommitArePaidBackAndRepaired) {
  PrefabWorld w;
  ASSERT_TRUE(w.place_wall(100));
  // The map goes away after the 40th written cell, so the other 28 fail.
  const auto map = w.server->world_manager->map;
  int written = 0;
  // The callback runs during the commit, once per written cell, so dropping the map at the 40th
  // makes the 41st and later writes fail within the same job.
  w.server->world_manager->subscribe_mutations([&](int, int, int, bool, std::uint32_t, std::uint64_t) {
    if (++written == 40) w.server->world_manager->map.reset();
  });
  EXPECT_EQ(w.service->tick(), 68);
  w.server->world_manager->map = map;
  // The job cost 68 and 28 cells failed, so 1000 - 68 + 28 leaves 960. Because some cells were
  // written, the echo is still sent, unlike when the map refuses them all.
  EXPECT_EQ(w.builder->blocks, 1000 - 40) << "the refused cells are paid back";
  EXPECT_EQ(w.peer_of(1).count_id(30), 1) << "the echo still goes out";
  EXPECT_EQ(w.server->terrain_repair->regular_lane().cells().size(), 28U)
      << "clients are told the refused cells as they are";
}

}  // namespace
}  // namespace tf

namespace tf {
namespace {

// The screen at x 103 stands between the builder at 100.5 and the wall's near end at 105. The
// refusal costs nothing but is counted on the player under its own reason.
TEST(PrefabActions, AHumanWhoCannotSeeTheFootprintIsRefusedAndCounted) {
  PrefabWorld w;
  for (int y = 94; y <= 106; ++y)
    for (int z = 45; z < GROUND; ++z) w.set(103, y, z, true);  // a wall between the builder and the site
  EXPECT_FALSE(w.place_wall(100));
  EXPECT_EQ(combat::anticheat_stats(*w.builder).rejected["prefab_occluded"], 1);
  EXPECT_EQ(w.builder->blocks, 1000);
  EXPECT_EQ(w.server->construction->reservation_count(), 0U);
}

}  // namespace
}  // namespace tf
