// Entities seen through a running server and scripted clients: the
// known-id ledger, the map's crates and lights, medpacks and flare blocks.

#include <gtest/gtest.h>

// Placements name only the fields that matter to a case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cmath>

#include "combat/combat_scores.h"
#include "combat/combat_scores_state.h"
#include "core/server.h"
#include "entities/entity_behaviors.h"
#include "entities/entity_services.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "protocol/packets.h"
#include "support/harness.h"
#include "support/mode_harness.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// Only the type is compared, so dead entities are returned as well, in the order of the registry's
// list. The pointers are borrowed from the registry and dangle once it drops the entity.
std::vector<MapEntity*> entities_of_type(TumbleforgeServer& server, int type) {
  std::vector<MapEntity*> out;
  for (const auto& entity : server.entity_registry->all()) {
    if (entity->type == type) out.push_back(entity.get());
  }
  return out;
}

// Reads what the harness recorded for this player since the last clear_packets. Repeats are kept,
// so an entity sent twice shows up as two ids.
std::vector<int> created_ids(const ModeHarness& h, const Player& player) {
  std::vector<int> out;
  for (const auto& packet : h.packets(player, protocol::CreateEntity::ID))
    out.push_back(packet.as<protocol::CreateEntity>().set_entity.entity_id);
  return out;
}

// The counterpart of created_ids, with the same dependence on when clear_packets last ran.
std::vector<int> destroyed_ids(const ModeHarness& h, const Player& player) {
  std::vector<int> out;
  for (const auto& packet : h.packets(player, protocol::DestroyEntity::ID))
    out.push_back(packet.as<protocol::DestroyEntity>().entity_id);
  return out;
}

// A player parked far from every crate and spawn.
void park(Player& player, double x = 300.0, double y = 160.0) {
  // z grows downward, so 20 is high in the air.
  player.set_position(x, y, 20.0);
}

// Each connection has its own record of the entities it was told about. The test drives it through
// reveal_world_to, which serves one connection, and through the broadcasts, which skip those whose
// record makes the packet pointless.
TEST(EntityLedger, JoinersSeeEachStaticEntityOnceAndDestroysFollowTheLedger) {
  ModeHarness h;
  TumbleforgeServer& server = *h.server;
  EntityRegistry& registry = *server.entity_registry;
  Player& a = h.add_player("Able", TEAM1);
  park(a);

  // Of these three only the light belongs to the static entities: a projectile and an entity with
  // wire_visible off must stay out of the reveal.
  MapEntity& light = registry.place(FLARE_BLOCK, 300, 300, 100, {.color = EntityRgb{1, 2, 3}, .kind = "map_flare"});
  registry.place(FLARE_BLOCK, 300, 301, 100, {.kind = "projectile"});
  registry.place(FLARE_BLOCK, 300, 302, 100, {.kind = "hidden", .wire_visible = false});
  MapEntity& dead_crate = *entities_of_type(server, AMMO_CRATE).front();
  dead_crate.alive = false;
  // Far enough ahead that the crate cannot come back during the test and change the count.
  dead_crate.respawn_at = h.clock.wall() + 1000.0;

  Player& joiner = h.add_player("Baker", TEAM2);
  park(joiner, 310.0);
  h.clear_packets();
  ASSERT_TRUE(server.reveal_world_to(h.connection_of(joiner)));
  std::vector<int> expected;
  // The ids are compared as a list, so the reveal must also follow the order of static_entities().
  for (const auto& entity : registry.static_entities()) expected.push_back(entity->entity_id);
  EXPECT_EQ(expected.size(), 9u);  // eight live crates and the light
  EXPECT_EQ(created_ids(h, joiner), expected);
  ASSERT_TRUE(server.reveal_world_to(h.connection_of(joiner)));
  EXPECT_EQ(created_ids(h, joiner).size(), expected.size()) << "a second reveal resends nothing";
  // The reveal went to the joiner's connection alone.
  EXPECT_TRUE(created_ids(h, a).empty());

  // Create, destroy, create again under the same id.
  h.clear_packets();
  // Able was never given a reveal, so this broadcast is the first it hears of the light.
  server.broadcast_create_entity(light);
  EXPECT_EQ(created_ids(h, a), (std::vector<int>{light.entity_id}));
  EXPECT_TRUE(created_ids(h, joiner).empty()) << "the joiner already holds it";
  // The destroy takes the light off both records, so the next create reaches both: Able then has
  // two creates since the clear, the joiner one.
  server.broadcast_destroy_entity(light.entity_id);
  server.broadcast_create_entity(light);
  EXPECT_EQ(created_ids(h, a), (std::vector<int>{light.entity_id, light.entity_id}));
  EXPECT_EQ(created_ids(h, joiner), (std::vector<int>{light.entity_id}));

  // A connection that never got the Create gets no Destroy.
  Player& late = h.add_player("Charlie", TEAM2);
  park(late, 320.0);
  server.broadcast_destroy_entity(light.entity_id);
  EXPECT_TRUE(destroyed_ids(h, late).empty());
  // One destroy from the earlier broadcast and one from this; both followed a create that Able had
  // received.
  EXPECT_EQ(destroyed_ids(h, a).size(), 2u);
}

TEST(MapResources, GeneratedMapGetsNineFallbackCratesOnDrySurfaces) {
  // The capture has to exist before the harness, because the resources are built and logged while
  // the server starts.
  LogCapture logs(LogLevel::info);
  ModeHarness h;
  TumbleforgeServer& server = *h.server;
  const WorldManager& world = *server.world_manager;
  std::map<int, int> per_type;
  for (const auto& entity : server.entity_registry->all()) {
    ++per_type[entity->type];
    // The casts drop the fraction of the crate's position to get its column.
    const int surface = world.get_height(static_cast<int>(entity->x), static_cast<int>(entity->y));
    EXPECT_EQ(entity->z, surface);
    EXPECT_LE(surface, 238);
    EXPECT_EQ(entity->state, TEAM_NEUTRAL);
  }
  // Three crates of each of three types make the nine pickups named in the log line.
  EXPECT_EQ(per_type, (std::map<int, int>{{3, 3}, {4, 3}, {5, 3}}));
  EXPECT_TRUE(logs.contains("Map resources rebuilt for " + world.map_name + ": 9 pickups, 0 static flare lights"))
      << fmt::format("{}", fmt::join(logs.messages(), "\n"));
}

// Follows one crate through pickup, the 40 second wait, the drop from the sky and the landing,
// with a second player watching what goes over the wire.
TEST(MapResources, TouchedAmmoCrateRefillsCountsAndReturnsByAirDrop) {
  ModeHarness h({.configure = [](ServerConfig& config) {
    config.game_rules.values["RULE_CRATES_SPAWN_TIME"] = std::int64_t{40};
  }});
  TumbleforgeServer& server = *h.server;
  Player& collector = h.add_player("Able", TEAM1);
  Player& other = h.add_player("Baker", TEAM2);
  park(other, 320.0);
  MapEntity& crate = *entities_of_type(server, AMMO_CRATE).front();
  const int id = crate.entity_id;
  const auto home = crate.home;
  // Without this reveal the watcher would not hold the crate and would get no DestroyEntity when
  // it is taken.
  ASSERT_TRUE(server.reveal_world_to(h.connection_of(other)));
  h.clear_packets();
  // One unit above the crate, since smaller z is higher.
  collector.set_position(crate.x, crate.y, crate.z - 1.0);
  h.tick();
  ASSERT_FALSE(crate.alive);
  // The collector leaves so that the crate is not picked up again as it returns.
  park(collector);
  // respawn_at is the pickup time plus the configured 40 seconds, so subtracting them gives the
  // moment of the pickup.
  const double collected_at = crate.respawn_at - 40.0;

  const auto restocks = h.packets(collector, protocol::Restock::ID);
  ASSERT_EQ(restocks.size(), 1u);
  EXPECT_EQ(restocks[0].as<protocol::Restock>().type, RESTOCK_AMMO_CRATE);
  const auto sounds = h.packets(collector, protocol::PlaySound::ID);
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0].as<protocol::PlaySound>().sound_id, CRATE_SOUND_ID);
  EXPECT_TRUE(h.packets(other, protocol::PlaySound::ID).empty());
  EXPECT_EQ(combat_scores::round_stats(collector).award(MOST_AMMO_CRATES_COLLECTED), 1);
  EXPECT_EQ(destroyed_ids(h, other), (std::vector<int>{id}));

  h.clear_packets();
  // Holds the clock as it stood before the latest tick. When the loop ends, the crate was still
  // gone at that time and is back at the current one, which pins the return to the first tick at
  // or past 40 seconds. The limit of 41 ends the loop if it never returns.
  double before = h.clock.wall();
  while (!crate.alive) {
    before = h.clock.wall();
    h.tick();
    ASSERT_LT(h.clock.wall(), collected_at + 41.0);
  }
  EXPECT_LT(before, collected_at + 40.0);
  EXPECT_GE(h.clock.wall(), collected_at + 40.0);
  // The same object comes back under its old id; no new entity is placed.
  EXPECT_EQ(server.entity_registry->get(id), &crate);
  const auto created = h.packets(other, protocol::CreateEntity::ID);
  ASSERT_EQ(created.size(), 1u);
  const auto wire = created[0].as<protocol::CreateEntity>().set_entity;
  EXPECT_EQ(wire.entity_id, id);
  EXPECT_FLOAT_EQ(wire.pos_z, 1.0f) << "open sky: dropped from the top";
  EXPECT_TRUE(crate.falling);
  const auto flyby = h.packets(other, protocol::PlaySound::ID);
  ASSERT_EQ(flyby.size(), 1u);
  const auto cue = flyby[0].as<protocol::PlaySound>();
  EXPECT_EQ(cue.sound_id, CRATEDROP_FLYBY_POS_SOUND_ID);
  EXPECT_TRUE(cue.positioned);
  EXPECT_FLOAT_EQ(cue.attenuation, 0.25f);

  h.clear_packets();
  // Bounds the loop in case the crate never lands.
  const double until = h.clock.wall() + 30.0;
  while (crate.falling && h.clock.wall() < until) h.tick();
  EXPECT_FALSE(crate.falling);
  EXPECT_EQ(crate.z, home[2]);
  // The fall is not reported step by step: the watcher gets no packet that moves or recreates the
  // crate, although its z on the server ends at home.
  for (const auto& packet : h.link_of(other).packets) {
    EXPECT_NE(packet.id, protocol::ChangeEntity::ID);
    EXPECT_NE(packet.id, protocol::CreateEntity::ID);
  }
}

TEST(MapResources, CrateUnderARoofStartsTwoBelowIt) {
  ModeHarness h;
  TumbleforgeServer& server = *h.server;
  WorldManager& world = *server.world_manager;
  const int x = 200, y = 300;
  const int surface = world.get_height(x, y);
  ASSERT_GT(surface, 150);
  // Raises the column's top to z 150, where the crate is placed. The single block at z 100 is then
  // the roof, with open space between.
  for (int z = 150; z < surface; ++z) ASSERT_TRUE(world.set_block(x, y, z, true, 0x808080));
  ASSERT_TRUE(world.set_block(x, y, 100, true, 0x808080));
  auto behavior = server.map_resources->crate_behaviors().at(AMMO_CRATE);
  MapEntity& crate = server.entity_registry->place(AMMO_CRATE, x + 0.5, y + 0.5, 150, {.kind = "map_ammo", .behavior = behavior});
  crate.alive = false;
  // Due at once, so the next tick brings it back.
  crate.respawn_at = h.clock.wall();
  h.tick();
  ASSERT_TRUE(crate.alive);
  // Roof at 100 plus two gives 102, where the open-sky case starts at 1.
  EXPECT_EQ(crate.z, 102.0);
  EXPECT_TRUE(crate.falling);
}

TEST(MapResources, CrateFollowsItsDugAwaySupportWithOneMove) {
  ModeHarness h;
  TumbleforgeServer& server = *h.server;
  WorldManager& world = *server.world_manager;
  Player& watcher = h.add_player("Able", TEAM1);
  park(watcher);
  int x = 140, y = 300;
  while (x < 380 && !(world.get_height(x, y) <= 236 && world.get_solid(x, y, world.get_height(x, y) + 1))) ++x;
  const int surface = world.get_height(x, y);
  // The search also stops at x 380 without a match, so its result is checked here. A solid cell
  // right under the surface makes the drop exactly one.
  ASSERT_TRUE(world.get_solid(x, y, surface + 1));
  auto behavior = server.map_resources->crate_behaviors().at(AMMO_CRATE);
  MapEntity& crate = server.entity_registry->place(AMMO_CRATE, x + 0.5, y + 0.5, surface, {.kind = "map_ammo", .behavior = behavior});
  // Lets the crate settle before the packets are cleared, so only the effect of the digging is
  // counted.
  h.tick(2);
  h.clear_packets();
  ASSERT_TRUE(world.set_block(x, y, surface, false));
  h.run_for(0.5);
  EXPECT_EQ(crate.z, surface + 1.0);
  const auto moves = h.packets(watcher, protocol::ChangeEntity::ID);
  // One packet carries the whole move, not one for each tick of the half second.
  ASSERT_EQ(moves.size(), 1u);
  const auto move = moves[0].as<protocol::ChangeEntity>();
  EXPECT_EQ(move.action, protocol::CHANGE_ENTITY_SET_POSITION);
  EXPECT_FLOAT_EQ(move.pos_z, static_cast<float>(surface + 1));
}

TEST(MapResources, ManyLightsAreTruncatedAndRebuildsLeaveOneSet) {
  LogCapture logs(LogLevel::info);
  ModeHarness h;
  TumbleforgeServer& server = *h.server;
  auto& rows = server.world_manager->map_metadata.entities;
  // Rows of 50 put each of the 2100 lights in its own cell: the last, i = 2099, lands at x 199, y
  // 191.
  for (int i = 0; i < 2100; ++i) {
    MapEntitySpec spec;
    spec.entity_type = FLARE_BLOCK;
    spec.kind = "static_flare";
    spec.x = 150 + i % 50;
    spec.y = 150 + i / 50;
    spec.z = 60;
    spec.color = MetaRgb{200, 100, 50};
    rows.push_back(spec);
  }
  server.map_resources->rebuild();
  EXPECT_TRUE(logs.contains("Map declares 2100 static lights; truncating to bounded limit 2048"));
  EXPECT_EQ(entities_of_type(server, FLARE_BLOCK).size(), 2048u);
  // Authored rows follow the map when the loader lowered it.
  const int shift = server.world_manager->map->source_z_shift();
  // A static light is a solid block in the terrain as well as an entity, and both carry the same
  // shift.
  EXPECT_TRUE(server.world_manager->get_solid(150, 150, 60 + shift));
  EXPECT_EQ(entities_of_type(server, FLARE_BLOCK).front()->z, 60.0 + shift);
  server.map_resources->rebuild();
  // A second rebuild replaces the first set instead of adding to it.
  EXPECT_EQ(entities_of_type(server, FLARE_BLOCK).size(), 2048u);
  // The nine crates are not doubled either: 2048 + 9 = 2057.
  EXPECT_EQ(server.entity_registry->size(), 2048u + 9u);
}

TEST(Medpacks, HealHurtTeammatesOnlyAndVanishOnTheThirdUse) {
  ModeHarness h;
  TumbleforgeServer& server = *h.server;
  Player& mate = h.add_player("Able", TEAM1);
  Player& enemy = h.add_player("Baker", TEAM2);
  park(mate);
  park(enemy, 320.0);
  // The test keeps its own shared pointer to the behavior, so the uses can still be read after the
  // entity is gone.
  auto pack = std::make_shared<MedpackBehavior>(TEAM1, 25, 3, 1.0);
  MapEntity& entity = server.entity_registry->place(MEDPACK_ENTITY, 260, 200, 30, {.kind = "medpack", .behavior = pack});
  // Puts the player on the pack for a single registry tick, reads the health and parks the player
  // again, so that one call is at most one use and nobody is left in reach for the next.
  const auto visit = [&](Player& player, int health) {
    player.health = health;
    player.set_position(entity.x, entity.y, entity.z);
    player.alive = true;
    server.entity_registry->tick(server._build_entity_ctx());
    const int after = player.health;
    park(player, player.team == TEAM1 ? 300.0 : 320.0);
    return after;
  };
  EXPECT_EQ(visit(enemy, 40), 40);
  // Full health costs nothing, hence still three uses below.
  EXPECT_EQ(visit(mate, 100), 100);
  EXPECT_EQ(pack->uses, 3);
  // 50 + 25 = 75, the first of the three uses.
  EXPECT_EQ(visit(mate, 50), 75);
  EXPECT_EQ(visit(mate, 50), 75);
  EXPECT_TRUE(entity.alive);
  h.clear_packets();
  // Saved now because the third use removes the entity and leaves the reference dangling.
  const int id = entity.entity_id;
  EXPECT_EQ(visit(mate, 50), 75);
  EXPECT_EQ(server.entity_registry->get(id), nullptr);
  EXPECT_EQ(pack->uses, 0);
}

TEST(FlareBlocks, StayWhileAChainReachesTerrain) {
  ModeHarness h;
  TumbleforgeServer& server = *h.server;
  WorldManager& world = *server.world_manager;
  EntityRegistry& registry = *server.entity_registry;
  Player& watcher = h.add_player("Able", TEAM1);
  park(watcher);
  const auto place_flare = [&](int x, int y, int z) -> MapEntity& {
    MapEntity& flare = registry.place(FLARE_BLOCK, x, y, z,
                                      {.state = 2, .color = EntityRgb{9, 9, 9}, .kind = "flare_block",
                                       .behavior = std::make_shared<FlareBlockBehavior>()});
    // Puts the flare on the watcher's record, which the DestroyEntity checks below depend on.
    server.broadcast_create_entity(flare);
    return flare;
  };
  ASSERT_TRUE(world.set_block(300, 300, 100, true, 0x808080));
  MapEntity& touching = place_flare(301, 300, 100);
  // Touches no terrain, only the flare at x 301, so its support runs through that one to the block
  // at x 300.
  MapEntity& chained = place_flare(302, 300, 100);
  ASSERT_FALSE(world.get_solid(5, 5, 238));
  MapEntity& on_water = place_flare(5, 5, 238);
  // The light's block counts as support for the flare beside it, just as plain terrain does.
  ASSERT_TRUE(world.restore_static_light_block(310, 310, 90, 255, 0, 0));
  MapEntity& by_light = place_flare(311, 310, 90);
  EXPECT_TRUE(entity_occupies_cell(registry, {302, 300, 100}));
  // Passing an entity's own id leaves it out, so a flare does not find its own cell taken.
  EXPECT_FALSE(entity_occupies_cell(registry, {302, 300, 100}, chained.entity_id));
  h.tick(3);
  EXPECT_TRUE(touching.alive && chained.alive && on_water.alive && by_light.alive);

  h.clear_packets();
  // Copied before the tick that removes both flares, after which the references may not be used.
  const int touching_id = touching.entity_id, chained_id = chained.entity_id;
  // Takes away the only terrain under the chain; both flares must go in the same tick, not one
  // after the other.
  ASSERT_TRUE(world.set_block(300, 300, 100, false));
  h.tick();
  auto gone = destroyed_ids(h, watcher);
  // Only the set of removed flares matters, not the order of the packets. The expected list relies
  // on the flare placed first having the lower id.
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<int>{touching_id, chained_id}));
  EXPECT_EQ(registry.get(touching_id), nullptr);
  EXPECT_EQ(registry.get(chained_id), nullptr);
  EXPECT_TRUE(on_water.alive && by_light.alive);

  // Five points of damage remove it, with nothing but the DestroyEntity.
  h.clear_packets();
  const int water_id = on_water.entity_id;
  // Damage adds up over calls: after 4 the flare is still there, and 1 more makes the five that
  // remove it.
  registry.damage_entity(water_id, 4.0, nullptr, server._build_entity_ctx());
  EXPECT_NE(registry.get(water_id), nullptr);
  registry.damage_entity(water_id, 1.0, nullptr, server._build_entity_ctx());
  EXPECT_EQ(registry.get(water_id), nullptr);
  // Looks at packets of every kind, so a sound or effect sent along with the removal would fail
  // the count.
  const auto& sent = h.link_of(watcher).packets;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, protocol::DestroyEntity::ID);
}

}  // namespace
}  // namespace tf::test
