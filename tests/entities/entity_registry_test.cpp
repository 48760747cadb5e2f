/*
 * Checks how a registry of map entities hands out ids, runs behaviour hooks and forgets entities
 * whose supporting voxel is gone, and how one entity is packed for the network. The registry tests
 * build fresh registries and fill them through place(), whose optional settings attach a behaviour
 * or a support cell. Counting behaviours are shared between test and registry, so a test can read
 * their tallies after a tick. Time, players and the create and destroy callbacks go in through an
 * EntityContext, and the callbacks record the ids they are given.
 */
#include "entities/entity_registry.h"

#include <gtest/gtest.h>

// Placements name only the fields that matter to a case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <stdexcept>
#include <vector>

#include "entities/entity_behaviors.h"
#include "player/player.h"
#include "protocol/packets_entity.h"

namespace tf {
namespace {

// Counts its ticks by entity id; throws on the ids it is told to.
class CountingTicker final : public EntityBehavior {
 public:
  bool has_tick() const override { return true; }
  void on_tick(MapEntity& entity, double, const EntityContext&) override {
    // Recorded before the throw, so a failing tick still shows up in the list.
    ran.push_back(entity.entity_id);
    if (entity.entity_id == throw_on) throw std::runtime_error("broken ticker");
  }
  std::vector<int> ran;
  // Ids start at 0, so -1 matches no entity and nothing throws by default.
  int throw_on = -1;
};

// Leaves has_tick alone: touches are expected to reach it through the registry's tick all the
// same.
class CountingToucher final : public EntityBehavior {
 public:
  explicit CountingToucher(double radius) { touch_radius = radius; }
  bool on_touch(MapEntity&, Player&, const EntityContext&) override {
    ++touches;
    return true;
  }
  int touches = 0;
};

TEST(EntityRegistryIds, RiseFromZeroSkipHeldIdsAndRestartAfterClear) {
  EntityRegistry registry;
  for (int i = 0; i < 3; ++i) registry.place(3, 1, 1, 1);
  registry.clear();
  EXPECT_EQ(registry.place(3, 1, 1, 1).entity_id, 0);
  registry.clear();
  for (int i = 0; i < 100; ++i) registry.place(3, 1, 1, 1);
  ASSERT_NE(registry.remove(5), nullptr);
  EXPECT_EQ(registry.remove(5), nullptr);
  // Ids 0 to 99 were handed out and 5 is free again, yet the next is 100: the counter moves on and
  // does not go back to fill the gap.
  EXPECT_EQ(registry.place(3, 1, 1, 1).entity_id, 100);
  EXPECT_EQ(registry.get(std::nullopt), nullptr);
}

TEST(EntityRegistryIds, ExhaustedSpaceRefusesAndChangesNothing) {
  EntityRegistry registry;
  for (int i = 0; i < ENTITY_ID_SPACE; ++i) registry.place(3, 1, 1, 1);
  try {
    // The support cell is one no other entity uses, so if the refused placement had left a trace
    // in the support index, the check below would find it.
    registry.place(4, 2, 2, 2, {.support_cell = EntityCell{2, 2, 3}});
    FAIL() << "placing into a full id space succeeded";
  } catch (const EntityIdExhausted& error) {
    EXPECT_STREQ(error.what(), "entity id space exhausted");
  }
  EXPECT_EQ(registry.size(), static_cast<size_t>(ENTITY_ID_SPACE));
  EXPECT_FALSE(registry.has_support_at({2, 2, 3}));
  // A freed id is taken once the counter wrapped round to it.
  registry.remove(7);
  // Every other id is held, so the search has to step over the held ones until it reaches 7.
  EXPECT_EQ(registry.place(3, 1, 1, 1).entity_id, 7);
}

TEST(EntityRegistryWire, HighIdsTravelAsSignedSixteenBits) {
  MapEntity entity;
  // Above 32767, the largest signed 16-bit value, so it wraps on the wire: 40000 - 65536 = -25536.
  entity.entity_id = 40000;
  entity.type = 13;
  entity.color = EntityRgb{10, 20, 30};
  entity.int_properties = {4, 5};
  protocol::CreateEntity packet;
  packet.set_entity = entity.to_wire_entity();
  const auto data = packet.generate();
  // The generated data starts with the packet's id byte, which from_body does not expect.
  const auto decoded = protocol::CreateEntity::from_body(std::span(data).subspan(1));
  EXPECT_EQ(decoded.set_entity.entity_id, -25536);
  EXPECT_EQ(decoded.set_entity.type, 13);
  EXPECT_EQ(decoded.set_entity.color, (protocol::Color{10, 20, 30}));
  EXPECT_EQ(decoded.set_entity.int_properties, (std::vector<std::int32_t>{4, 5}));
  EXPECT_TRUE(decoded.set_entity.float_properties.empty());
}

TEST(EntityRegistryTick, CapRotatesThroughTheTickersAndReportsTheDeferred) {
  EntityRegistry registry;
  auto ticker = std::make_shared<CountingTicker>();
  // Inert members never count against the cap.
  registry.place(13, 0, 0, 0);
  for (int i = 0; i < 10; ++i) registry.place(3, 0, 0, 0, {.behavior = ticker});
  // This one has a behaviour but no tick, and must be left out of the count just like the entity
  // without a behaviour.
  registry.place(13, 0, 0, 0, {.behavior = std::make_shared<EntityBehavior>()});
  EntityContext ctx;
  // The tickers hold ids 1 to 10. With a cap of 4, each round starts after the last one served and
  // defers 6, so the third takes 9 and 10 and wraps to 1 and 2.
  const std::vector<std::vector<int>> expected = {
      {1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 1, 2}, {3, 4, 5, 6}};
  for (const auto& round : expected) {
    ticker->ran.clear();
    EXPECT_EQ(registry.tick(ctx, 4), 6);
    EXPECT_EQ(ticker->ran, round);
  }
  ticker->ran.clear();
  EXPECT_EQ(registry.tick(ctx), 0);
  EXPECT_EQ(ticker->ran.size(), 10u);
}

// One tick covers a throwing ticker, a healthy one, a touch and a respawn, so an exception that
// escaped its hook would cost the later work.
TEST(EntityRegistryTick, AThrowingHookIsSkippedAndTheRestOfTheTickRuns) {
  EntityRegistry registry;
  auto ticker = std::make_shared<CountingTicker>();
  auto toucher = std::make_shared<CountingToucher>(2.0);
  const int broken = registry.place(3, 0, 0, 0, {.behavior = ticker}).entity_id;
  ticker->throw_on = broken;
  const int healthy = registry.place(3, 0, 0, 0, {.behavior = ticker}).entity_id;
  registry.place(3, 10, 10, 10, {.behavior = toucher});
  MapEntity& dead = registry.place(3, 0, 0, 0);
  dead.alive = false;
  // Already due at time 2.0, so the first tick revives it. The second finds it alive, which is why
  // create is expected once although the registry ticks twice.
  dead.respawn_at = 1.0;
  Player player(0, "toucher", 2);
  player.set_position(10, 10, 10);
  EntityContext ctx;
  ctx.now = 2.0;
  ctx.players = {&player};
  std::vector<int> created;
  ctx.create = [&](MapEntity& entity) { created.push_back(entity.entity_id); };
  for (int i = 0; i < 2; ++i) registry.tick(ctx);
  EXPECT_EQ(ticker->ran, (std::vector<int>{broken, healthy, broken, healthy}));
  EXPECT_EQ(toucher->touches, 2);
  EXPECT_EQ(created, (std::vector<int>{dead.entity_id}));
  EXPECT_TRUE(dead.alive);
  EXPECT_EQ(registry.hook_failures(), 2);
}

TEST(EntityRegistryTick, TouchesReachTheExactRadiusAndWideRadiiSearchFarBuckets) {
  struct Case {
    double radius;
    double distance;
    int touches;
  };
  // The radius is inclusive: 2.5 touches at 2.5 but not at 2.51. The player is moved along x
  // alone, so the offset is the distance. The radius of 20 checks that the search widens with the
  // entity's reach.
  for (const Case& c : {Case{2.5, 2.5, 1}, Case{2.5, 2.51, 0}, Case{20.0, 20.0, 1}, Case{20.0, 19.0, 1}}) {
    EntityRegistry registry;
    auto toucher = std::make_shared<CountingToucher>(c.radius);
    registry.place(3, 100.0, 100.0, 50.0, {.behavior = toucher});
    Player player(0, "p", 2);
    player.set_position(100.0 + c.distance, 100.0, 50.0);
    EntityContext ctx;
    ctx.players = {&player};
    registry.tick(ctx);
    EXPECT_EQ(toucher->touches, c.touches) << c.radius << " at " << c.distance;
  }
}

TEST(EntityRegistrySupport, RemovedVoxelRunsEachAttachedHookOnce) {
  EntityRegistry registry;
  // Both references are read after later calls on the registry, so the entities must keep their
  // addresses, and a destroyed one must stay readable with alive set to false.
  MapEntity& attached =
      registry.place(3, 1, 1, 1, {.behavior = std::make_shared<EntityBehavior>(), .support_cell = EntityCell{1, 1, 2}});
  MapEntity& plain = registry.place(3, 1, 1, 1, {.support_cell = EntityCell{1, 1, 2}});
  EntityContext ctx;
  std::vector<int> destroyed;
  ctx.destroy = [&](int id) { destroyed.push_back(id); };
  EXPECT_EQ(registry.support_removed({5, 5, 5}, ctx), 0);
  EXPECT_TRUE(registry.has_support_at({1, 1, 2}));
  // Two entities rest on this cell, but the result counts hooks run, so only the one with a
  // behaviour adds to it. The plain one stays alive and just loses its support cell. A second call
  // finds nothing attached and answers 0.
  EXPECT_EQ(registry.support_removed({1, 1, 2}, ctx), 1);
  EXPECT_EQ(registry.support_removed({1, 1, 2}, ctx), 0);
  EXPECT_FALSE(registry.has_support_at({1, 1, 2}));
  EXPECT_EQ(destroyed, (std::vector<int>{attached.entity_id}));
  EXPECT_FALSE(attached.alive);
  EXPECT_TRUE(plain.alive);
  EXPECT_FALSE(plain.support_cell.has_value());
}

}  // namespace
}  // namespace tf
