/*
 * Drives the block handlers against an in-memory flat map and checks what a refused or accepted
 * packet leaves behind. Each behaviour test puts a living player in a FlatWorld, calls a handler
 * directly, then reads the queue of pending world mutations. Accepted edits are counted in that
 * queue, so its count is the main sign that a packet took effect.
 */
#include "session/block_handlers.h"

#include <gtest/gtest.h>

#include "combat/anticheat.h"
#include "player/flat_world.h"
#include "protocol/packets.h"
#include "session/handler_registry.h"
#include "session/terrain_repair.h"
#include "session/world_mutations.h"

namespace tf {
namespace {

using test::FlatWorld;
using test::LogCapture;
using test::STANDING_EYE_Z;

// Smaller z is higher up, so one less than the ground's top layer is the lowest empty cell.
constexpr int ABOVE_GROUND = WorldManager::FLAT_MAP_Z - 1;

TEST(BlockHandlers, BlockLiberateOutsideTheMapCreatorKicksAndRemovesNothing) {
  FlatWorld w;
  Player& player = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  player.set_tool(BLOCK_TOOL, true);
  LogCapture capture;
  protocol::BlockLiberate packet;
  packet.x = 101;
  packet.y = 100;
  packet.z = WorldManager::FLAT_MAP_Z;
  handle_block_destroy(*w.server, player, packet);
  EXPECT_EQ(w.peer_of(0).disconnects, std::vector<int>{ERROR_KICK_HACKING});
  EXPECT_TRUE(capture.contains("anticheat kick player=0 name='p0' reason=block_liberate"));
  EXPECT_EQ(anticheat::counters(player)["protocol:block_liberate"], 1);
  EXPECT_TRUE(w.server->world_manager->get_solid(101, 100, WorldManager::FLAT_MAP_Z));
  EXPECT_EQ(w.server->world_mutations->pending_count(), 0U);
}

TEST(BlockHandlers, AcceptedLineEndsADisguiseAndADeadBuilderIsIgnored) {
  FlatWorld w;
  Player& player = w.live(0, 100.5, 100.5, STANDING_EYE_Z);
  player.set_tool(BLOCK_TOOL, true);
  player.blocks = 20;
  player.disguised = true;

  protocol::BlockLine refused;  // 65 cells
  refused.x1 = 80;
  refused.x2 = 144;
  refused.y1 = refused.y2 = 101;
  refused.z1 = refused.z2 = ABOVE_GROUND;
  handle_block_line(*w.server, player, refused);
  // A refused line must leave the disguise on; 80 to 144 inclusive is 144 - 80 + 1 = 65 cells.
  EXPECT_TRUE(player.disguised);

  protocol::BlockLine line;
  line.x1 = line.x2 = 102;
  line.y1 = line.y2 = 101;
  line.z1 = ABOVE_GROUND;
  line.z2 = ABOVE_GROUND - 2;
  handle_block_line(*w.server, player, line);
  EXPECT_FALSE(player.disguised);
  // The accepted line spans three cells in z but is queued as one mutation.
  EXPECT_EQ(w.server->world_mutations->pending_count(), 1U);

  player.alive = false;
  protocol::BlockBuild build;
  build.x = 103;
  build.y = 100;
  build.z = ABOVE_GROUND;
  handle_block_build(*w.server, player, build);
  // Still the one entry from the line, so the dead player's build added nothing.
  EXPECT_EQ(w.server->world_mutations->pending_count(), 1U);
  EXPECT_EQ(w.server->terrain_repair->pending_count(), 0U);
}

TEST(BlockHandlers, RegisteredUnderTheirPacketIds) {
  HandlerRegistry registry;
  register_block_handlers(registry);
  for (int id : {7, 32, 35, 40}) EXPECT_TRUE(registry.contains(id)) << id;
}

}  // namespace
}  // namespace tf
