// The map creator's construct editing: preparation on the worker, budgeted
// validation against the live map, the echo and the cell-by-cell commit.

#include <gtest/gtest.h>

#include "constructs/prefab_actions.h"
#include "player/flat_world.h"
#include "prefab_models.h"
#include "protocol/packets.h"
#include "world/world_manager.h"

namespace tf {
namespace {

using test::STANDING_EYE_Z;

// The limits fix the tick counts the tests expect. A cube of 1000 cells needs 16 ticks of
// validation at 64 cells each (15 x 64 = 960, then 40) and two ticks of writing at 512 (512 +
// 488).
ServerConfig map_creator_config() {
  ServerConfig config;
  config.ugc_runtime = true;
  config.prefab_validation_batch_limit = 64;
  config.prefab_cell_batch_limit = 512;
  config.prefab_queue_limit = 64;
  return config;
}

// Player 0 edits and player 1 only watches, so each test can read the echo from a client that did
// not ask for the build. The models are written before the search folder is configured and
// preloaded.
struct EditorWorld : test::FlatWorld {
  EditorWorld() : FlatWorld(map_creator_config()) {
    test::write_box(root, "prefabs/cube1000.kv6", 10, 10, 10);
    test::write_box(root, "prefabs/slab.kv6", 4, 4, 1);
    configure_prefab_search_dirs({root / "prefabs"});
    get_registry()->preload();
    editor = &live(0, 20.5, 20.5, STANDING_EYE_Z);
    live(1, 40.5, 40.5, STANDING_EYE_Z);
    editor->set_class_id(CLASS_UGCBUILDER);
    editor->loadout.push_back(UGC_PREFAB_TOOL);
    editor->set_tool(UGC_PREFAB_TOOL, true);
    // "nothing" is on the editor's list but has no model file, so a request for it is taken into
    // the queue and dropped later.
    editor->prefabs = {"cube1000", "slab", "nothing"};
    // With no blocks in stock, a build can succeed only if editing is free.
    editor->blocks = 0;
    service = server->prefab_actions.get();
  }

  // Sends the request through the same packet entry points for build and erase. True means that
  // the request was taken into the queue; whether its cells change is decided in later ticks.
  bool build(std::string_view name, float x, float y, float z, bool erase = false) {
    if (erase) {
      protocol::ErasePrefabAction packet;
      packet.prefab_name = std::string(name);
      packet.position = {x, y, z};
      return service->erase_packet(*editor, packet);
    }
    protocol::BuildPrefabAction packet;
    packet.prefab_name = std::string(name);
    packet.position = {x, y, z};
    packet.color = {1, 2, 3};
    return service->place_packet(*editor, packet);
  }
  int tick() {
    // Waiting for the worker first makes the number of ticks repeatable; otherwise a slow
    // preparation would shift the tick in which a request is accepted. The result is the number of
    // cells written in this tick.
    EXPECT_TRUE(service->wait_for_preparations(5.0));
    return service->tick();
  }

  Player* editor = nullptr;
  PrefabActionService* service = nullptr;
};

TEST(UgcPrefabEditing, ContactAtTheLastCellIsFoundInTheSixteenthTick) {
  EditorWorld w;
  // The cube hangs at z 20..29; its last cell in commit order (top layer,
  // last in model order) touches the one solid cell above it.
  w.set(209, 209, 19, true);
  ASSERT_TRUE(w.build("CUBE1000", 200.4F, 200.5F, 20.0F));
  for (int tick = 1; tick <= 15; ++tick) {
    w.tick();
    ASSERT_EQ(w.peer_of(1).count_id(30), 0) << "still validating in tick " << tick;
  }
  // The fifteen ticks before covered 960 cells. The remaining 40, with the touching one last, are
  // validated here, and writing starts within the same tick.
  EXPECT_EQ(w.tick(), 512) << "accepted in tick 16, and the first batch is written";
  ASSERT_EQ(w.peer_of(1).count_id(30), 1);
  ASSERT_EQ(w.peer_of(0).count_id(30), 1) << "the editor gets the echo too";
  for (const auto& body : w.peer_of(1).sent) {
    if (body[0] != 30) continue;
    protocol::BuildPrefabAction echo;
    // The first byte is the packet id, already checked above, so the reader starts behind it.
    protocol::ByteReader reader(std::span<const std::uint8_t>(body).subspan(1));
    echo.read(reader);
    EXPECT_EQ(echo.to_block_index, 1000);
    EXPECT_FALSE(echo.add_to_user_blocks);
    EXPECT_EQ(echo.position, (protocol::Vec3{200.0F, 200.0F, 20.0F}));
  }
  // Z grows downwards, so 29 is the cube's bottom layer. The first 512 cells fill five layers of
  // 100 and part of a sixth, which leaves z 20 for the next tick.
  EXPECT_TRUE(w.server->world_manager->get_solid(200, 200, 29)) << "deepest layer first";
  EXPECT_FALSE(w.server->world_manager->get_solid(200, 200, 20));
  EXPECT_EQ(w.peer_of(0).count_id(39), 0);
  EXPECT_EQ(w.tick(), 488);
  EXPECT_TRUE(w.server->world_manager->get_solid(209, 209, 20));
  EXPECT_EQ(w.peer_of(0).count_id(39), 1) << "PrefabComplete once the last cell is written";
  EXPECT_TRUE(w.server->world_manager->block_manager_rows(std::nullopt).user_rows.empty())
      << "the map creator records no health";
  EXPECT_EQ(w.editor->blocks, 0) << "editing costs nothing";
}

TEST(UgcPrefabEditing, RequestsWithoutContactOrWithACellAtTheTopAreDropped) {
  EditorWorld w;
  test::LogCapture logs;
  ASSERT_TRUE(w.build("slab", 100.0F, 100.0F, 30.0F));        // in the air
  ASSERT_TRUE(w.build("slab", 120.0F, 120.0F, 0.0F));         // a cell at z 0
  ASSERT_TRUE(w.build("nothing", 130.0F, 130.0F, 60.0F));     // no model
  ASSERT_TRUE(w.build("slab", 140.0F, 140.0F, 30.0F, true));  // erase over air
  w.tick();
  w.tick();
  // All four requests were accepted into the queue, so an empty queue shows that each was dropped
  // and none is left waiting.
  EXPECT_EQ(w.service->pending_count(), 0U);
  EXPECT_EQ(w.peer_of(1).count_id(30) + w.peer_of(1).count_id(31), 0);
  EXPECT_EQ(logs.count("UGC prefab rejected without live world contact"), 2U);
}

TEST(UgcPrefabEditing, AnEraseRemovesSolidCellsAndAnEditorBuildLiftsPlayersOut) {
  EditorWorld w;
  const int ground = WorldManager::FLAT_MAP_Z;
  ASSERT_TRUE(w.build("slab", 60.0F, 60.0F, static_cast<float>(ground), true));
  w.tick();
  EXPECT_EQ(w.peer_of(1).count_id(31), 1);
  for (int x = 60; x < 64; ++x) EXPECT_FALSE(w.server->world_manager->get_solid(x, 61, ground));
  EXPECT_EQ(w.peer_of(0).count_id(39), 1);

  // A slab written through a standing player's body pushes it up.
  Player& stander = *w.server->players.at(1);
  // The slab covers x and y 79 to 82, so the player at 80.5 stands inside its area.
  stander.set_position(80.5, 80.5, STANDING_EYE_Z);
  ASSERT_TRUE(w.build("slab", 79.0F, 79.0F, static_cast<float>(ground - 1)));
  w.tick();
  EXPECT_TRUE(w.server->world_manager->get_solid(80, 80, ground - 1));
  EXPECT_DOUBLE_EQ(stander.x, 80.5);
  // The slab fills z ground - 1, so the three clear cells are ground - 4 to ground - 2. The eye
  // ends a quarter of a cell above the top of the upper one.
  EXPECT_DOUBLE_EQ(stander.z, ground - 4 - 0.25) << "lifted to the first clear three cells above";
}

TEST(UgcPrefabEditing, TheQueueLimitAndADepartureCancelRequests) {
  EditorWorld w;
  // No tick runs in between, so nothing leaves the queue and exactly the 64 requests of
  // prefab_queue_limit are held when the next one is tried.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(w.build("slab", 100.0F + i, 100.0F, 30.0F)) << i;
  EXPECT_FALSE(w.build("slab", 300.0F, 100.0F, 30.0F)) << "the 65th request";
  EXPECT_EQ(w.service->cancel_owner(0), 64);
  EXPECT_EQ(w.service->pending_count(), 0U);
  w.tick();
  EXPECT_EQ(w.peer_of(1).count_id(30), 0);
}

}  // namespace
}  // namespace tf
