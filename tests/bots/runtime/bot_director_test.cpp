#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "bots/nav/simple_navigation.h"
#include "bots/records/snapshot_transport.h"
#include "bots/runtime/bot_action_gateway.h"
#include "bots/runtime/bot_perception.h"
#include "bots/runtime/bot_prefab_geometry.h"
#include "bots/runtime/bot_soak_monitor.h"
#include "bots/runtime/live_map_snapshot.h"
#include "core/tick_scheduler.h"
#include "gamedata/enums.h"
#include "gateway_fakes.h"
#include "intent_builder.h"
#include "modes/base_mode.h"
#include "modes/tdm_mode.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "runtime/config.h"
#include "session/roster_ledger.h"
#include "support/director_fixture.h"
#include "voxel/kv6.h"
#include "worker_host_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

std::vector<int> ids_of(const std::vector<std::shared_ptr<Player>>& players) {
  std::vector<int> out;
  for (const auto& player : players) out.push_back(player->id);
  return out;
}

// Holds a director's thread (a snapshot build, the construct loader) at its
// start until opened; opens when it goes, so that no thread is left waiting
// for a director being torn down.
struct BuildGate {
  BuildGate() : opened(gate.get_future().share()) {}
  ~BuildGate() { open(); }
  void open() {
    if (!is_open) gate.set_value();
    is_open = true;
  }
  std::function<void()> hook() {
    return [opened = opened] { opened.wait(); };
  }
  std::promise<void> gate;
  std::shared_future<void> opened;
  bool is_open = false;
};

// Tells when a director's thread has ended: `wrap` gives its hook a token,
// and the thread's copy of the hook goes as the thread ends. The director's
// own copy must go first (cleared once the thread has started, or with the
// director).
struct ThreadEnd {
  ThreadEnd() {
    auto signal = std::make_shared<std::promise<void>>();
    ended = signal->get_future();
    token = std::shared_ptr<void>(nullptr, [signal](void*) { signal->set_value(); });
  }
  std::function<void()> wrap(std::function<void()> hook) {
    return [hook = std::move(hook), token = std::exchange(token, nullptr)] { hook(); };
  }
  // The bound only ends a wait that would never end.
  bool waited() { return ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  std::shared_ptr<void> token;
  std::future<void> ended;
};

// ------------------------------------------------------------------ start

TEST(BotDirectorStart, StartsOnceWithTheGivenOrConfiguredCount) {
  DirectorHarness d([](ServerConfig& c) {
    c.bots.fill_target = 3;
    c.bots.max_bots = 5;
  });
  d.director->start(0);
  EXPECT_TRUE(d.director->_started);
  ASSERT_EQ(d.host->starts.size(), 1u);
  EXPECT_TRUE(d.director->bots.empty()) << "a count of 0 starts the worker with no bot";
  EXPECT_EQ(d.director->_map_epoch, 1);
  EXPECT_EQ(d.director->_mode_epoch, 1);
  EXPECT_EQ(d.host->starts[0]->map_epoch, 1);
  EXPECT_EQ(d.host->starts[0]->mode_id, "tdm");
  EXPECT_EQ(d.host->starts[0]->map_name, d.h.server->world_manager->map_name);
  EXPECT_FALSE(d.host->starts[0]->raw_vxl.empty());

  d.director->start();
  EXPECT_EQ(d.host->starts.size(), 1u) << "a second start does nothing";
  EXPECT_TRUE(d.director->bots.empty());

  // After a close, a start begins again with fresh epochs and the configured count.
  d.director->close();
  EXPECT_EQ(d.host->closes, 1);
  d.director->start();
  EXPECT_EQ(d.director->_map_epoch, 2);
  EXPECT_EQ(d.director->_mode_epoch, 2);
  EXPECT_EQ(d.director->bots.size(), 3u) << "backfill starts with fill_target";
}

// The host hears of the stop before the bots are retired, so that it starts
// no worker while they go, and is closed after them.
TEST(BotDirectorStart, TheHostHearsOfTheStopBeforeTheBotsGo) {
  DirectorHarness d([](ServerConfig& c) {
    c.bots.fill_target = 3;
    c.bots.max_bots = 5;
  });
  d.director->start();
  ASSERT_EQ(d.director->bots.size(), 3u);
  std::size_t bots_when_asked = 0;
  int closes_when_asked = -1;
  d.host->on_stop_asked = [&] {
    bots_when_asked = d.director->bots.size();
    closes_when_asked = d.host->closes;
  };
  d.director->close();
  EXPECT_EQ(d.host->stops_asked, 1);
  EXPECT_EQ(bots_when_asked, 3u);
  EXPECT_EQ(closes_when_asked, 0);
  EXPECT_EQ(d.host->closes, 1);
  EXPECT_TRUE(d.director->bots.empty());
}

// Once the server's stop is asked, a map the worker has not yet taken is not
// handed over: the host would start a worker only for the stop to end it.
// A start after the close hands it over again.
TEST(BotDirectorStart, NoWorkerStartsOnceTheStopIsAsked) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.host->failing_starts = 1;
  ASSERT_NO_THROW(d.director->start(1));
  ASSERT_TRUE(d.host->starts.empty());
  d.h.server->stop_asked();
  EXPECT_EQ(d.host->stops_asked, 1);
  for (int tick = 0; tick < 3; ++tick) ASSERT_NO_THROW(d.director->update(d.h.server->tick_interval));
  EXPECT_TRUE(d.host->starts.empty()) << "the worker was started during the stop";
  d.director->close();
  d.director->start(1);
  EXPECT_EQ(d.host->starts.size(), 1u);
}

TEST(BotDirectorStart, AdminAndFixedStartWithMaxBots) {
  for (const char* mode : {"admin", "fixed"}) {
    DirectorHarness d([&](ServerConfig& c) {
      c.bots.population_mode = mode;
      c.bots.fill_target = 1;
      c.bots.max_bots = 4;
    });
    d.director->start();
    EXPECT_EQ(d.director->bots.size(), 4u) << mode;
  }
}

TEST(BotDirectorStart, SnapshotCarriesTheConstructGeometryOnceItHasLoaded) {
  TempRoot models;
  const std::vector<voxel::Kv6Point> points = {{0, 0, 0, 1, 2, 3}, {1, 0, 0, 1, 2, 3}, {1, 2, 1, 1, 2, 3}};
  const auto bytes = voxel::write_kv6(4, 4, 4, points);
  models.write("prefab_ladder.kv6", std::string(bytes.begin(), bytes.end()));
  DirectorHarness d([&](ServerConfig& c) { c.prefabs_path = models.path().string(); });
  // The loader waits until the worker has started, as it does whenever the
  // model files take longer to read than the map takes to capture.
  BuildGate loader;
  ThreadEnd loaded;
  d.director->geometry_load_hook = loaded.wrap(loader.hook());
  d.director->start(0);
  d.director->geometry_load_hook = {};
  ASSERT_EQ(d.host->starts.size(), 1u);
  EXPECT_TRUE(d.host->starts[0]->prefab_geometry.empty());
  d.director->update(0.1);
  EXPECT_TRUE(d.host->geometries.empty()) << "handed over before it had loaded";
  loader.open();
  ASSERT_TRUE(loaded.waited()) << "the loader never ended";
  ASSERT_TRUE(d.director->prefab_geometry_ready());
  // The next update hands the models over on their own, once: the worker
  // keeps its map and its bots' state.
  d.director->update(0.1);
  d.director->update(0.1);
  EXPECT_TRUE(d.host->maps.empty()) << "the worker was handed its map again for the geometry";
  ASSERT_EQ(d.host->geometries.size(), 1u) << "the loaded construct geometry never reached the worker";
  ASSERT_EQ(d.host->geometries[0]->size(), 1u);
  EXPECT_EQ(d.host->geometries[0]->front().name, "prefab_ladder");
  // Later maps carry it.
  const bots::MapSnapshot snapshot = d.director->_make_map_snapshot();
  ASSERT_EQ(snapshot.prefab_geometry.size(), 1u);
  const bots::PrefabGeometry& ladder = snapshot.prefab_geometry[0];
  EXPECT_EQ(ladder.name, "prefab_ladder");
  EXPECT_EQ(ladder.block_count, 3);
  // A quarter turn maps (x, y) to (y, -x).
  EXPECT_EQ(ladder.cells_by_yaw[1][2], (bots::VoxelCoordinate{2, -1, 1}));
  EXPECT_EQ(ladder.bounds_by_yaw[0],
            (std::pair{bots::VoxelCoordinate{0, 0, 0}, bots::VoxelCoordinate{1, 2, 1}}));
  // Every turn, in the model's voxel order: (x, y) -> (y, -x) per quarter.
  for (std::size_t yaw = 0; yaw < 4; ++yaw) {
    ASSERT_EQ(ladder.cells_by_yaw[yaw].size(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      int x = points[i].x;
      int y = points[i].y;
      for (std::size_t q = 0; q < yaw; ++q) x = std::exchange(y, -x);
      EXPECT_EQ(ladder.cells_by_yaw[yaw][i], (bots::VoxelCoordinate{x, y, points[i].z})) << "yaw " << yaw;
    }
  }

  // Through the worker transfer into the worker's world, indexed by name.
  const bots::EncodedMapSnapshot encoded = bots::encode_map_snapshot(snapshot, 1);
  bots::MapSnapshotAssembler assembler;
  assembler.accept_start(encoded.start);
  std::optional<bots::MapSnapshot> received;
  for (const auto& chunk : encoded.chunks) received = assembler.accept_chunk(chunk);
  ASSERT_TRUE(received);
  bots::SimpleVoxelWorld world;
  world.load(*received);
  ASSERT_EQ(world.prefab_geometry().count("prefab_ladder"), 1u);
  const bots::PrefabGeometry& held = world.prefab_geometry().at("prefab_ladder");
  for (std::size_t yaw = 0; yaw < 4; ++yaw) {
    EXPECT_EQ(held.cells_by_yaw[yaw], ladder.cells_by_yaw[yaw]) << "yaw " << yaw;
    EXPECT_EQ(held.bounds_by_yaw[yaw], ladder.bounds_by_yaw[yaw]) << "yaw " << yaw;
  }
  EXPECT_EQ(held.block_count, 3);
}

// ------------------------------------------------------------------ joining and leaving

TEST(BotPopulation, BotsJoinAsPlayersWithUniqueShortNames) {
  LogCapture logs;
  DirectorHarness d([](ServerConfig& c) { c.bots.max_bots = 6; });
  Player& human = d.h.add_player("Watcher", TEAM1);
  d.h.clear_packets();
  d.director->start(6);
  ASSERT_EQ(d.director->bots.size(), 6u);
  std::set<std::string> names;
  for (const auto& bot : d.director->bots) {
    EXPECT_TRUE(bot->is_bot);
    EXPECT_TRUE(bot->name.starts_with("[BOT]")) << bot->name;
    EXPECT_LE(bot->name.size(), 15u) << bot->name;
    names.insert(bot->name);
    EXPECT_EQ(bot->bot_generation, 1);
    EXPECT_TRUE(bot->alive);
    EXPECT_EQ(d.h.server->players.at(bot->id), bot);
    ASSERT_NE(bot->connection, nullptr);
    EXPECT_TRUE(bot->connection->in_game);
    EXPECT_FALSE(d.h.server->connections.contains(bot->connection->peer())) << "bots have no registered peer";
    EXPECT_TRUE(
        logs.contains("Bot joined: " + bot->name + " id=" + std::to_string(bot->id) + " generation=1 team="));
  }
  EXPECT_EQ(names.size(), 6u);
  EXPECT_EQ(d.h.packets(human, protocol::CreatePlayer::ID).size(), 6u);
  // Balanced: three on each team.
  const auto on = [&](int team) {
    return std::count_if(d.director->bots.begin(), d.director->bots.end(),
                         [&](const auto& bot) { return bot->team == team; });
  };
  EXPECT_EQ(on(TEAM1), 2);  // the human makes TEAM1 one bigger
  EXPECT_EQ(on(TEAM2), 4);
}

TEST(BotPopulation, AnExplicitNameIsCutBeforeThePrefix) {
  DirectorHarness d;
  d.director->start(0);
  Player* bot = d.director->add_bot(TEAM2, "Abcdefghijklmnopqrst");
  ASSERT_NE(bot, nullptr);
  EXPECT_EQ(bot->team, TEAM2);
  EXPECT_TRUE(bot->name.starts_with("[BOT]Abcdefghij")) << bot->name;
  EXPECT_LE(bot->name.size(), 15u);
}

TEST(BotPopulation, CapAndFreeIdsLimitJoinsWithoutLeavingAnything) {
  DirectorHarness d([](ServerConfig& c) {
    c.bots.max_bots = 2;
    c.max_players = 3;
  });
  d.director->start(0);
  d.h.add_player("Human", TEAM1);
  ASSERT_NE(d.director->add_bot(), nullptr);
  ASSERT_NE(d.director->add_bot(), nullptr);
  EXPECT_EQ(d.director->add_bot(), nullptr) << "the cap";
  d.settings().max_bots = 5;
  LogCapture logs;
  EXPECT_EQ(d.director->add_bot(), nullptr) << "no free id";
  EXPECT_TRUE(logs.contains("BotDirector: no free player id"));
  EXPECT_EQ(d.h.server->players.size(), 3u);
  EXPECT_EQ(d.director->bots.size(), 2u);
}

TEST(BotPopulation, RetiredBotIsAnnouncedOnlyToPeersThatKnewIt) {
  LogCapture logs;
  DirectorHarness d;
  Player& saw = d.h.add_player("Saw", TEAM1);
  Player& missed = d.h.add_player("Missed", TEAM2);
  d.director->start(0);
  Player* bot = d.director->add_bot();
  ASSERT_NE(bot, nullptr);
  const int id = bot->id;
  // The second peer joined while the bot was dead: it was never told of it.
  d.h.connection_of(missed).known_player_lives.erase(id);
  d.h.clear_packets();

  ASSERT_TRUE(d.director->remove_bot(*bot));
  EXPECT_EQ(d.h.packets(saw, protocol::PlayerLeft::ID).size(), 1u);
  EXPECT_TRUE(d.h.packets(missed, protocol::PlayerLeft::ID).empty());
  EXPECT_FALSE(d.h.connection_of(saw).known_player_lives.contains(id));
  EXPECT_FALSE(d.h.server->players.contains(id));
  EXPECT_FALSE(d.h.server->reserved_player_ids.contains(id)) << "the held id is released";
  EXPECT_TRUE(d.director->bots.empty());
  EXPECT_TRUE(d.director->_runtime.empty());
  EXPECT_TRUE(logs.contains("Bot retired: "));
  EXPECT_FALSE(d.director->remove_bot(saw)) << "not one of the director's bots";
}

TEST(BotPopulation, AControllerWhoseSlotWasOverwrittenIsRetiredSilently) {
  LogCapture logs;
  DirectorHarness d;
  Player& watcher = d.h.add_player("Watcher", TEAM1);
  d.director->start(0);
  Player* bot = d.director->add_bot();
  ASSERT_NE(bot, nullptr);
  const int id = bot->id;
  const std::string name = bot->name;
  d.h.server->players.insert_or_assign(id, std::make_shared<Player>(id, "Usurper", TEAM2));
  d.h.clear_packets();
  d.settings().population_mode = "admin";
  d.h.tick();
  EXPECT_TRUE(d.director->bots.empty());
  EXPECT_TRUE(d.director->_runtime.empty());
  EXPECT_TRUE(logs.contains("Bot controller for " + name + " id=" + std::to_string(id) +
                            " generation=1 lost its slot; retired"));
  EXPECT_TRUE(d.h.packets(watcher, protocol::PlayerLeft::ID).empty());
  EXPECT_EQ(d.h.server->players.at(id)->name, "Usurper");
}

TEST(BotPopulation, AReusedIdGetsTheNextGeneration) {
  DirectorHarness d;
  d.director->start(0);
  const int id = d.h.server->get_next_player_id();
  d.director->_generation_counter[id] = 4;
  Player* bot = d.director->add_bot();
  ASSERT_NE(bot, nullptr);
  EXPECT_EQ(bot->id, id);
  EXPECT_EQ(bot->bot_generation, 5);
  ASSERT_TRUE(d.director->remove_bot(*bot));
  Player* next = d.director->add_bot();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->id, id);
  EXPECT_EQ(next->bot_generation, 6);
}

// A team deathmatch whose every kill restarts the round, as a kill that
// reaches the score limit does when the end sequence fails.
struct RestartingTDM final : TDMMode {
  using TDMMode::TDMMode;
  void on_player_kill(Player* killer, Player* victim, int kill_type) override {
    TDMMode::on_player_kill(killer, victim, kill_type);
    _restart_round();
  }
};

// A retiring bot's settled kill restarts the round, which retires every bot
// and rejoins as many fresh ones, one of them under the leaver's id. The
// departure ends there: the newcomer keeps its slot, its controller and its
// place on the roster, and nobody hears that it left.
TEST(BotPopulation, ALeaversKillThatRestartsTheRoundLeavesTheRejoinedBotsAlone) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.h.server->mode = std::make_unique<RestartingTDM>(*d.h.server);
  d.h.server->mode->on_mode_start();
  Player& ann = d.h.add_player("Ann", TEAM1);
  d.director->start(0);
  Player* leaver = d.director->add_bot(TEAM2);
  ASSERT_NE(leaver, nullptr);
  ASSERT_NE(d.director->add_bot(TEAM2), nullptr);
  const int id = leaver->id;
  const std::vector<int> before = ids_of(d.director->bots);
  ann.die(leaver, HEADSHOT_KILL);
  d.h.clear_packets();

  ASSERT_TRUE(d.director->remove_bot(*leaver, true));
  ASSERT_EQ(ids_of(d.director->bots), before) << "the restart rejoined both bots under their ids";
  const std::shared_ptr<Player>& newcomer = d.h.server->players.at(id);
  EXPECT_TRUE(newcomer->is_bot);
  EXPECT_EQ(newcomer->bot_generation, 2);
  EXPECT_EQ(d.director->bots[0], newcomer);
  ASSERT_EQ(d.director->_runtime.size(), 2u);
  ASSERT_TRUE(d.director->_runtime.contains(id));
  EXPECT_EQ(d.director->_runtime.at(id).player, newcomer);
  std::vector<int> left;
  for (const RecordedPacket& packet : d.h.packets(ann, protocol::PlayerLeft::ID))
    left.push_back(packet.as<protocol::PlayerLeft>().player_id);
  EXPECT_EQ(left, before) << "each retired bot is announced once, the newcomer never";
  EXPECT_TRUE(d.h.connection_of(ann).known_player_lives.contains(id));
}

// ------------------------------------------------------------------ the population pass

struct PopulationCase {
  const char* name;
  std::string mode;
  int fill_target;
  int max_bots;
  int reserve;
  int max_players;
  int playing;
  int spectators;
  int joining;
  int bots_before;
  std::size_t expected;
};

TEST(BotPopulation, PassKeepsTheConfiguredNumber) {
  const PopulationCase cases[] = {
      {"backfill with room", "backfill", 12, 12, 2, 24, 3, 1, 1, 0, 9},
      {"reserve 0 still leaves one slot", "backfill", 12, 12, 0, 6, 2, 0, 0, 0, 3},
      {"12 humans want none", "backfill", 12, 12, 2, 24, 12, 0, 0, 2, 0},
      {"spectators take room", "backfill", 12, 12, 2, 10, 2, 4, 0, 0, 2},
      {"fixed ignores humans", "fixed", 1, 5, 2, 24, 6, 0, 0, 0, 5},
      {"admin never changes the count", "admin", 12, 12, 2, 24, 0, 0, 0, 2, 2},
      {"admin keeps bots past a full target", "admin", 0, 12, 2, 24, 12, 0, 0, 3, 3},
  };
  for (const PopulationCase& c : cases) {
    DirectorHarness d([&](ServerConfig& config) {
      config.bots.population_mode = "fixed";
      config.bots.fill_target = c.fill_target;
      config.bots.max_bots = std::max(c.max_bots, c.bots_before);
      config.bots.reserve_human_slots = c.reserve;
      config.max_players = c.max_players;
    });
    d.director->start(c.bots_before);
    d.settings().population_mode = c.mode;
    d.settings().max_bots = c.max_bots;
    for (int i = 0; i < c.playing; ++i) d.h.add_player("P" + std::to_string(i), i % 2 == 0 ? TEAM1 : TEAM2);
    for (int i = 0; i < c.spectators; ++i) d.h.add_player("S" + std::to_string(i), TEAM_SPECTATOR);
    for (int i = 0; i < c.joining; ++i)
      d.h.server->reserved_player_ids.insert(d.h.server->get_next_player_id());
    d.populate();
    EXPECT_EQ(d.director->bots.size(), c.expected) << c.name;
  }
}

TEST(BotPopulation, ThePassRunsOnceASecond) {
  DirectorHarness d([](ServerConfig& c) { c.bots.fill_target = 2; });
  d.director->start(0);
  d.h.tick();
  EXPECT_EQ(d.director->bots.size(), 2u) << "the first update runs a pass";
  d.settings().fill_target = 4;
  d.h.run_for(0.5);
  EXPECT_EQ(d.director->bots.size(), 2u);
  d.h.run_for(0.6);
  EXPECT_EQ(d.director->bots.size(), 4u);
  d.settings().fill_target = 1;
  d.director->request_population_refresh();
  d.h.tick();
  EXPECT_EQ(d.director->bots.size(), 1u) << "a refresh request runs the pass at the next update";
}

TEST(BotPopulation, ExcessGoesFromTheBiggerTeamDeadFirstAndNeverACarrier) {
  DirectorHarness d([](ServerConfig& c) {
    c.bots.population_mode = "fixed";
    c.bots.max_bots = 3;
  });
  d.director->start(0);
  Player* alive = d.director->add_bot(TEAM1);
  Player* dead = d.director->add_bot(TEAM1);
  Player* lone = d.director->add_bot(TEAM2);
  ASSERT_TRUE(alive && dead && lone);
  dead->alive = false;
  d.settings().max_bots = 2;
  d.populate();
  EXPECT_EQ(ids_of(d.director->bots), (std::vector<int>{alive->id, lone->id}))
      << "the dead one of the bigger team";

  // A carrier survives the pass; the other bot goes even from the smaller team.
  alive->pickup_id = 0;
  d.settings().max_bots = 0;
  d.populate();
  EXPECT_EQ(ids_of(d.director->bots), std::vector<int>{alive->id});
  EXPECT_FALSE(d.director->remove_bot(*alive)) << "an unforced removal keeps the carrier";

  // ... but a joining human still gets its slot.
  LogCapture logs;
  const std::string name = alive->name;
  EXPECT_TRUE(d.director->make_room_for_human());
  EXPECT_TRUE(d.director->bots.empty());
  EXPECT_TRUE(logs.contains("Bot " + name + " made room for a joining player"));
  EXPECT_FALSE(d.director->make_room_for_human()) << "no bot left";
}

TEST(BotPopulation, MakeRoomTakesSafeThenDeadThenLowestId) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(0);
  Player* carrier = d.director->add_bot();
  Player* alive = d.director->add_bot();
  Player* dead = d.director->add_bot();
  ASSERT_TRUE(carrier && alive && dead);
  carrier->pickup_id = 1;
  carrier->alive = false;
  dead->alive = false;
  const int carrier_id = carrier->id;
  const int alive_id = alive->id;
  ASSERT_TRUE(d.director->make_room_for_human());
  EXPECT_EQ(ids_of(d.director->bots), (std::vector<int>{carrier_id, alive_id}));
  ASSERT_TRUE(d.director->make_room_for_human());
  EXPECT_EQ(ids_of(d.director->bots), std::vector<int>{carrier_id}) << "the carrier goes last";
}

// ------------------------------------------------------------------ epochs and transitions

TEST(BotDirectorEpochs, SameMapRestartRaisesTheModeEpochOnceAndDropsOldIntents) {
  LogCapture logs;
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(2);
  Player* bot = d.director->bots.front().get();
  const bots::BotIntent stale = intent_for(*d.director, *bot, 1);

  d.director->reset_after_round_restart();
  EXPECT_EQ(d.director->_mode_epoch, 2);
  EXPECT_EQ(d.director->_map_epoch, 1);
  EXPECT_EQ(d.host->discards, 1);
  ASSERT_EQ(d.director->bots.size(), 2u) << "as many fresh bots";
  EXPECT_TRUE(logs.contains("Reconnected 2 fresh bot(s) for same-map game epoch=2"));
  d.h.tick(5);
  EXPECT_EQ(d.director->_mode_epoch, 2) << "the same mode object raises nothing more";

  Player* fresh = d.director->bots.front().get();
  bots::BotIntent old_game = stale;
  old_game.bot_id = fresh->id;
  old_game.bot_generation = fresh->bot_generation;
  old_game.frame_id = 5;
  d.host->intents.push_back(old_game);
  d.director->_drain_intents(d.now());
  EXPECT_FALSE(d.director->_runtime.at(fresh->id).intent) << "stamped before the restart";
  d.host->intents.push_back(intent_for(*d.director, *fresh, 6));
  d.director->_drain_intents(d.now());
  EXPECT_TRUE(d.director->_runtime.at(fresh->id).intent);
}

TEST(BotDirectorEpochs, IntakeDropsWhatNoLongerMatches) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(1);
  Player& bot = *d.director->bots.front();
  RuntimeBot& runtime = d.director->_runtime.at(bot.id);
  struct Case {
    const char* name;
    std::function<void(bots::BotIntent&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"fresh", [](bots::BotIntent&) {}, true},
      {"old generation", [](bots::BotIntent& i) { i.bot_generation -= 1; }, false},
      {"previous life", [](bots::BotIntent& i) { i.life_id = 999; }, false},
      {"any life", [](bots::BotIntent& i) { i.life_id = -1; }, true},
      {"old map", [](bots::BotIntent& i) { i.map_epoch -= 1; }, false},
      {"newer terrain", [](bots::BotIntent& i) { i.topology_version += 1; }, false},
      {"older terrain", [](bots::BotIntent& i) { i.topology_version -= 1; }, true},
      {"expires now", [&](bots::BotIntent& i) { i.expires_at = d.now(); }, false},
      // An action's point far outside the map names no cell: the intent is refused.
      {"dig cell past int's range",
       [](bots::BotIntent& i) {
         i.action.kind = bots::BotActionKind::MELEE;
         i.action.tool_id = SPADE_TOOL;
         i.action.position = bots::Vector3{1e12, 10.5, 40.5};
       },
       false},
      {"line end far below the map",
       [](bots::BotIntent& i) {
         i.action.kind = bots::BotActionKind::BUILD_LINE;
         i.action.position = bots::Vector3{10.5, 10.5, 40.5};
         i.action.end_position = bots::Vector3{10.5, 10.5, 1e6};
       },
       false},
      {"aim point above the map's top",
       [](bots::BotIntent& i) {
         i.action.kind = bots::BotActionKind::FIRE;
         i.action.position = bots::Vector3{511.5, 0.5, -30.0};
       },
       true},
  };
  std::int64_t frame = 10;
  for (const Case& c : cases) {
    runtime.intent.reset();
    bots::BotIntent intent = intent_for(*d.director, bot, ++frame);
    c.change(intent);
    d.host->intents.push_back(intent);
    d.director->_drain_intents(d.now());
    EXPECT_EQ(runtime.intent.has_value(), c.accepted) << c.name;
  }
  runtime.intent.reset();
  d.host->intents.push_back(intent_for(*d.director, bot, runtime.last_intent_frame));
  d.director->_drain_intents(d.now());
  EXPECT_FALSE(runtime.intent) << "a frame not newer than the last accepted one";
  for (int i = 0; i < 30; ++i) d.host->intents.push_back(intent_for(*d.director, bot, ++frame));
  d.director->_drain_intents(d.now());
  EXPECT_EQ(d.host->intents.size(), 18u) << "12 a tick";
}

TEST(BotDirectorEpochs, NewMapRaisesTheMapEpochAndPublishesASnapshotWithItsLights) {
  LogCapture logs;
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(2);
  WorldManager& world = *d.h.server->world_manager;
  const std::int64_t mode_epoch = d.director->_mode_epoch;

  // The same file loaded again is a new map object.
  ASSERT_TRUE(world.load_map(d.h.server->config.map_name()));
  ASSERT_TRUE(world.restore_static_light_block(10, 11, 12, 255, 0, 0));
  d.host->changes.clear();
  d.director->rebind_after_match_transition();
  EXPECT_EQ(d.director->_map_epoch, 2);
  EXPECT_EQ(d.director->_mode_epoch, mode_epoch) << "the mode object stayed";
  ASSERT_EQ(d.host->maps.size(), 1u);
  EXPECT_EQ(d.host->maps[0]->map_epoch, 2);
  // The light restored as the map loaded goes with the map's snapshot.
  EXPECT_EQ(d.host->maps[0]->changed_cells, (std::vector<bots::VoxelChange>{{10, 11, 12, true, 0, 0.0}}));
  EXPECT_TRUE(d.host->changes.empty()) << "nothing follows the snapshot";
  EXPECT_EQ(d.director->bots.size(), 2u);
  EXPECT_TRUE(logs.contains("Reconnected 2 fresh bot(s) for map=" + world.map_name + " epoch=2"));
}

TEST(BotDirectorEpochs, ANewModeObjectRaisesOnlyTheModeEpoch) {
  DirectorHarness d;
  d.director->start(0);
  d.h.start_mode();
  d.h.tick();
  EXPECT_EQ(d.director->_map_epoch, 1);
  EXPECT_EQ(d.director->_mode_epoch, 2);
  EXPECT_TRUE(d.host->maps.empty());
}

TEST(BotDirectorEpochs, TransitionsRetireWithoutTheLeaveHookAndRejoin) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(3);
  const std::vector<int> before = ids_of(d.director->bots);
  d.director->prepare_for_game_transition();
  EXPECT_TRUE(d.director->bots.empty());
  EXPECT_EQ(d.director->_reconnect_count, 3);
  d.director->add_bot();  // a join meanwhile does not change what is remembered
  d.director->prepare_for_game_transition();
  EXPECT_EQ(d.director->_reconnect_count, 3) << "a second prepare keeps the first count";
  d.h.tick(3);
  EXPECT_EQ(d.director->bots.size(), 1u) << "no update work while reconnecting";
  EXPECT_EQ(d.director->drain_actions(1), 0);
  d.director->rebind_after_match_transition();
  EXPECT_FALSE(d.director->_reconnect_count);
  EXPECT_EQ(d.director->bots.size(), 4u);
  for (const auto& bot : d.director->bots) {
    const bool reused = std::find(before.begin(), before.end(), bot->id) != before.end();
    EXPECT_EQ(bot->bot_generation, reused ? 2 : 1) << bot->id;
  }
}

// A stop during a transition forgets the roster waiting to rejoin and the
// bots asked for meanwhile: neither comes back with a later start's games.
TEST(BotDirectorEpochs, AStopDuringATransitionForgetsTheBotsWaitingToJoin) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(2);
  d.director->prepare_for_game_transition();
  ASSERT_EQ(d.director->join_after_transition(1), 1);
  EXPECT_EQ(d.director->roster_size(), 3);
  d.director->close();
  EXPECT_EQ(d.director->roster_size(), 0);
  d.director->start(0);
  d.director->prepare_for_game_transition();
  d.director->rebind_after_match_transition();
  EXPECT_TRUE(d.director->bots.empty());
}

TEST(BotDirectorEpochs, TheWorkerIsRecycledEveryCleanSlateGames) {
  const std::pair<int, std::vector<int>> cases[] = {
      {3, {3, 6, 9}}, {0, {}}, {1, {1, 2, 3, 4, 5, 6, 7, 8, 9}}};
  for (const auto& [every, expected] : cases) {
    LogCapture logs;
    DirectorHarness d([&](ServerConfig& c) {
      c.bots.clean_slate_games = every;
      c.bots.population_mode = "admin";
    });
    d.director->start(0);
    std::vector<int> recycled_at;
    for (int game = 1; game <= 9; ++game) {
      const int before = d.host->restarts;
      d.director->reset_after_round_restart();
      if (d.host->restarts > before) recycled_at.push_back(game);
    }
    EXPECT_EQ(recycled_at, expected) << every;
    EXPECT_EQ(logs.count("Recycling isolated bot planner after " + std::to_string(every) + " game(s)"),
              expected.size());
  }
}

// ------------------------------------------------------------------ terrain feed

TEST(BotDirectorTerrain, CommittedChangesReachTheWorkerWithTheirHealth) {
  DirectorHarness d;
  d.director->start(0);
  WorldManager& world = *d.h.server->world_manager;
  ASSERT_TRUE(world.set_block(100, 100, 30, true, 0x123456, 9.0));
  d.host->changes.clear();
  const std::vector<WorldManager::CellChange> batch = {{100, 100, 30, true, 0x123456},
                                                       {101, 100, 30, false, 0}};
  world.publish_mutations(batch);
  ASSERT_EQ(d.host->changes.size(), 2u);
  EXPECT_EQ(d.host->changes[0].change, (bots::VoxelChange{100, 100, 30, true, 0x123456, 9.0}));
  EXPECT_EQ(d.host->changes[1].change.health, 0.0);
  EXPECT_EQ(d.host->changes[0].map_epoch, 1);
  const std::int64_t version = d.director->_topology_version;
  EXPECT_EQ(version, static_cast<std::int64_t>(world.topology_version));
  d.director->_on_world_mutation(1, 1, 1, false, 0, 0);
  EXPECT_EQ(d.director->_topology_version, version) << "an older version never lowers it";

  d.director->close();
  world.publish_mutations(batch);
  EXPECT_EQ(d.host->changes.size(), 3u) << "closed: no feed";
}

// ------------------------------------------------------------------ the live map

// A match's worth of edits before the bots start: a trench dug three deep
// across dry land, and a wall three high built twelve rows away, beside one
// map voxel dug out and built again.
struct MatchEdits {
  static constexpr int LENGTH = 20;
  static constexpr int WALL_OFFSET = 12;
  static constexpr double WALL_HEALTH = 20.0;

  explicit MatchEdits(WorldManager& world) {
    find_dry_land(world);
    std::vector<voxel::Cell> trench;
    for (int x = x0; x < x1(); ++x) {
      const int top = world.surface_z(x, y_trench);
      for (int z = top; z < top + 3; ++z) trench.push_back({x, y_trench, z});
    }
    EXPECT_EQ(world.destroy_blocks(trench).size(), trench.size());
    for (int x = x0; x < x1(); ++x) {
      const int top = world.surface_z(x, y_wall());
      for (int z = top - 3; z < top; ++z) EXPECT_TRUE(world.set_block(x, y_wall(), z, true, 0x606060, WALL_HEALTH));
    }
    rebuilt = {x0, y_wall() + 1, world.surface_z(x0, y_wall() + 1)};
    world.destroy_blocks(std::vector<voxel::Cell>{rebuilt});
    EXPECT_TRUE(world.set_block(rebuilt.x, rebuilt.y, rebuilt.z, true, 0x606060, WALL_HEALTH));
  }

  // A stretch of map whose every column stands well above the water.
  void find_dry_land(const WorldManager& world) {
    const auto dry = [&](int x, int y) { return world.surface_z(x, y) < voxel::WATER_Z - 8; };
    for (int y = 140; y < 360; y += 4) {
      for (int x = 140; x < 360; x += 4) {
        bool all = true;
        for (int dy = 0; dy <= WALL_OFFSET + 2 && all; ++dy)
          for (int dx = -1; dx <= LENGTH && all; ++dx) all = dry(x + dx, y + dy);
        if (!all) continue;
        x0 = x;
        y_trench = y;
        return;
      }
    }
    ADD_FAILURE() << "no dry land on the harness map";
  }

  int x1() const { return x0 + LENGTH; }
  int y_wall() const { return y_trench + WALL_OFFSET; }

  int x0 = 0;
  int y_trench = 0;
  voxel::Cell rebuilt;
};

// Cells of the edited columns (and their neighbours) where the worker's
// world, loaded from the snapshot, differs from the live map.
std::vector<std::string> differences(const WorldManager& world, const bots::MapSnapshot& snapshot,
                                     const MatchEdits& edits) {
  bots::SimpleVoxelWorld worker;
  worker.load(snapshot);
  std::vector<std::string> out;
  for (int y = edits.y_trench - 1; y <= edits.y_wall() + 2; ++y) {
    for (int x = edits.x0 - 1; x <= edits.x1(); ++x) {
      for (int z = 0; z < voxel::MAP_HEIGHT; ++z) {
        if (worker.solid_cell(x, y, z) != world.get_solid(x, y, z))
          out.push_back(fmt::format("({}, {}, {}) live={}", x, y, z, world.get_solid(x, y, z)));
      }
    }
  }
  return out;
}

TEST(BotDirectorLiveMap, TheWorkersSnapshotIsTheLiveMapWithTheHealthOfBuiltCells) {
  DirectorHarness d;
  WorldManager& world = *d.h.server->world_manager;
  const MatchEdits edits(world);

  const bots::MapSnapshot snapshot = d.director->_make_map_snapshot();
  EXPECT_EQ(snapshot.raw_vxl, *world.map_raw_bytes) << "the file as loaded";
  // The trench (60 cells), the wall (60) and the dug and rebuilt map voxel,
  // which only its health tells apart.
  EXPECT_EQ(snapshot.changed_cells.size(), 121u);
  EXPECT_EQ(differences(world, snapshot, edits), std::vector<std::string>{});

  bots::SimpleVoxelWorld worker;
  worker.load(snapshot);
  const int x = edits.x0 + 3;
  const int top = world.surface_z(x, edits.y_wall());
  const double* recorded = world.block_ledgers().block_health.find(pack_cell(x, edits.y_wall(), top));
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(worker.block_health(x + 0.5, edits.y_wall() + 0.5, top + 0.5), *recorded);
  const voxel::Cell& rebuilt = edits.rebuilt;
  EXPECT_EQ(worker.block_health(rebuilt.x + 0.5, rebuilt.y + 0.5, rebuilt.z + 0.5),
            *world.block_ledgers().block_health.find(pack_cell(rebuilt.x, rebuilt.y, rebuilt.z)));
  EXPECT_EQ(worker.block_health(edits.x1() + 5.5, edits.y_wall() + 0.5, top + 0.5),
            bots::SimpleVoxelWorld().block_health(0, 0, 0))
      << "a map voxel keeps the map's health";

  // The map as loaded needs no comparison.
  DirectorHarness fresh;
  EXPECT_TRUE(fresh.director->_make_map_snapshot().changed_cells.empty());
}

// Updates the director until `done`, each time once the snapshot build
// under way has ended. A build starts only when the one before has ended, so
// a few updates always suffice.
bool poll_until(DirectorHarness& d, const std::function<bool()>& done) {
  for (int update = 0; update < 100 && !done(); ++update) {
    d.director->_await_live_map_build();
    d.director->update(d.h.server->tick_interval);
  }
  return done();
}

TEST(BotDirectorLiveMap, AStartAfterEditsBuildsTheSnapshotAsideAndHoldsTheFeedUntilItIsOut) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  WorldManager& world = *d.h.server->world_manager;
  const MatchEdits edits(world);

  d.director->start(2);
  EXPECT_EQ(d.director->bots.size(), 2u) << "the bots join at once";
  EXPECT_TRUE(d.host->starts.empty()) << "the snapshot is built off the gameplay thread";
  EXPECT_TRUE(d.director->_live_map_pending());
  // An edit while it builds waits for it: the worker applies changes to the snapshot they follow.
  // Off the harness map's land, far from the edits.
  const int top = world.surface_z(450, 450);
  ASSERT_TRUE(world.set_block(450, 450, top - 1, true, 0x123456, 9.0));
  EXPECT_TRUE(d.host->changes.empty());

  ASSERT_TRUE(poll_until(d, [&] { return !d.host->starts.empty(); }));
  EXPECT_FALSE(d.director->_live_map_pending());
  const bots::MapSnapshot& started = *d.host->starts[0];
  EXPECT_EQ(started.map_epoch, d.director->_map_epoch);
  EXPECT_EQ(started.changed_cells.size(), 121u);
  EXPECT_EQ(differences(world, started, edits).size(), 0u);
  ASSERT_EQ(d.host->changes.size(), 1u);
  EXPECT_EQ(d.host->changes[0].change, (bots::VoxelChange{450, 450, top - 1, true, 0x123456, 9.0}));
  EXPECT_TRUE(d.host->maps.empty());

  // From then on the feed goes straight through.
  ASSERT_TRUE(world.set_block(451, 450, top - 1, true, 0x123456, 9.0));
  EXPECT_EQ(d.host->changes.size(), 2u);
}

TEST(BotDirectorLiveMap, ANewMapReplacesASnapshotStillBuilding) {
  DirectorHarness d;
  WorldManager& world = *d.h.server->world_manager;
  const MatchEdits edits(world);
  d.director->start(0);
  ASSERT_TRUE(d.director->_live_map_pending());
  ASSERT_TRUE(world.load_map(d.h.server->config.map_name()));
  // One build at a time: the new map, as loaded, once the old map's build has ended.
  ASSERT_TRUE(poll_until(d, [&] { return !d.host->starts.empty(); }));
  ASSERT_EQ(d.host->starts.size(), 1u);
  EXPECT_EQ(d.host->starts[0]->map_epoch, 2);
  EXPECT_TRUE(d.host->starts[0]->changed_cells.empty());
  d.director->_finish_live_map();
  d.director->update(d.h.server->tick_interval);
  EXPECT_EQ(d.host->starts.size(), 1u);
  EXPECT_TRUE(d.host->maps.empty()) << "the old map's snapshot is never handed over";
}

// A floor of cells built high above the map, one per column of `rows` rows
// from `y0`: as many changes as columns, none of them on the same cell.
void build_floor(WorldManager& world, int z, int y0, int rows) {
  for (int y = y0; y < y0 + rows; ++y)
    for (int x = 0; x < voxel::MAP_EDGE; ++x) ASSERT_TRUE(world.set_block(x, y, z, true, 0x303030));
}

// A director started on the match's edits with its snapshot builds held at
// the gate. The gate goes before the director, so no build is left waiting
// for the director being torn down; `builds` ends once the director is gone
// and every build has ended.
struct GatedLiveMap {
  GatedLiveMap() {
    d.director->live_map_build_hook = builds.wrap(gate.hook());
    d.director->start(0);
  }
  DirectorHarness d{[](ServerConfig& c) { c.bots.population_mode = "admin"; }};
  WorldManager& world = *d.h.server->world_manager;
  const MatchEdits edits{world};
  BuildGate gate;
  ThreadEnd builds;
};

TEST(BotDirectorLiveMap, AFloodOfEditsRunsOneSnapshotBuildAtATime) {
  GatedLiveMap g;
  auto& [d, world, edits, gate, builds] = g;
  ASSERT_TRUE(d.director->_live_map_pending());
  ASSERT_EQ(bots::LiveMapSnapshotBuild::running(), 1);

  // Each flood passes the rebase threshold while the first build runs.
  const int rows = static_cast<int>(bots::TERRAIN_REBASE_THRESHOLD / voxel::MAP_EDGE);
  for (int flood = 0; flood < 3; ++flood) {
    build_floor(world, 4 + flood, 0, rows);
    d.director->update(d.h.server->tick_interval);
    EXPECT_EQ(bots::LiveMapSnapshotBuild::running(), 1) << "flood " << flood;
  }
  EXPECT_TRUE(d.host->starts.empty());
  EXPECT_TRUE(d.host->changes.empty());

  // The out-of-date build ends; the next one captures the floods with the
  // match's edits, and the worker starts once, on that map.
  gate.open();
  ASSERT_TRUE(poll_until(d, [&] { return !d.host->starts.empty(); }));
  d.director->_finish_live_map();
  ASSERT_EQ(d.host->starts.size(), 1u);
  EXPECT_TRUE(d.host->maps.empty());
  const bots::MapSnapshot& started = *d.host->starts[0];
  EXPECT_EQ(started.changed_cells.size(), 121u + 3u * static_cast<std::size_t>(rows) * voxel::MAP_EDGE);
  EXPECT_EQ(differences(world, started, edits), std::vector<std::string>{});
  EXPECT_TRUE(d.host->changes.empty()) << "every flooded cell went with the snapshot";
  EXPECT_EQ(bots::LiveMapSnapshotBuild::running(), 0);
}

// A director dropped while its snapshot builds and the ones made in its
// place never build side by side: the builds of the process take turns, so
// no two copies of the map are made at once.
TEST(BotDirectorLiveMap, DirectorsDroppedAndRemadeBuildTheirSnapshotsInTurn) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  const MatchEdits edits(*d.h.server->world_manager);
  BuildGate gate;
  std::atomic<int> building{0};
  std::atomic<int> most{0};
  const auto held = [&, wait = gate.hook()] {
    const int now = ++building;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    wait();
    --building;
  };
  ThreadEnd ends[3];
  for (ThreadEnd& end : ends) {
    auto director = std::make_unique<BotDirector>(*d.h.server, std::make_unique<RecordingWorkerHost>());
    director->live_map_build_hook = end.wrap(held);
    director->start(0);
    ASSERT_TRUE(director->_live_map_pending());
    // The director before goes with its build under way.
    d.h.server->bots = std::move(director);
  }
  // The later builds have reached their turn, or gone past it.
  ASSERT_TRUE(bots::test::eventually(
      [&] { return bots::LiveMapSnapshotBuild::waiting() == 2 || building.load() == 3; }));
  gate.open();
  d.h.server->bots.reset();
  for (ThreadEnd& end : ends) ASSERT_TRUE(end.waited()) << "a build never ended";
  EXPECT_EQ(most.load(), 1) << "builds of dropped directors ran side by side";
  EXPECT_EQ(bots::LiveMapSnapshotBuild::running(), 0);
}

// Closing the director (a `/bots` stop) does not wait on the gameplay thread
// for a build still running: the build ends on its own thread, nothing of it
// is handed over, and a restart meanwhile still runs one build at a time and
// starts the worker on the map as it is then.
TEST(BotDirectorLiveMap, ClosingLeavesARunningBuildToItsThreadAndARestartCapturesAfresh) {
  GatedLiveMap g;
  auto& [d, world, edits, gate, builds] = g;
  ASSERT_EQ(bots::LiveMapSnapshotBuild::running(), 1);
  d.director->close();
  EXPECT_EQ(bots::LiveMapSnapshotBuild::running(), 1);

  build_floor(world, 4, 0, 1);
  d.director->start(0);
  EXPECT_EQ(bots::LiveMapSnapshotBuild::running(), 1);
  EXPECT_TRUE(d.host->starts.empty());
  gate.open();
  ASSERT_TRUE(poll_until(d, [&] { return !d.host->starts.empty(); }));
  d.director->_finish_live_map();
  ASSERT_EQ(d.host->starts.size(), 1u);
  EXPECT_EQ(d.host->starts[0]->changed_cells.size(), 121u + static_cast<std::size_t>(voxel::MAP_EDGE));
  EXPECT_EQ(differences(world, *d.host->starts[0], edits), std::vector<std::string>{});
  EXPECT_EQ(bots::LiveMapSnapshotBuild::running(), 0);
}

TEST(BotDirectorLiveMap, ChangesHeldForTheSnapshotFollowItInSlicesWithTheLatestStateOfEachCell) {
  GatedLiveMap g;
  auto& [d, world, edits, gate, builds] = g;
  // 5,120 cells changed while the snapshot builds, the first of them twice.
  build_floor(world, 4, 0, 10);
  ASSERT_TRUE(world.set_block(0, 0, 4, false));
  gate.open();
  ASSERT_TRUE(poll_until(d, [&] { return !d.host->starts.empty(); }));
  const std::size_t slice = BotDirector::HELD_CHANGES_PER_TICK;
  ASSERT_EQ(d.host->changes.size(), slice) << "one slice in the update that handed the snapshot over";
  EXPECT_EQ(d.host->changes[0].change, (bots::VoxelChange{0, 0, 4, false, 0, 0.0}));
  EXPECT_EQ(d.host->changes[1].change.x, 1);

  // A cell changes again while the rest still wait: it follows them.
  ASSERT_TRUE(world.set_block(0, 0, 4, true, 0x303030));
  d.director->update(d.h.server->tick_interval);
  EXPECT_EQ(d.host->changes.size(), 2 * slice);
  d.director->update(d.h.server->tick_interval);
  ASSERT_EQ(d.host->changes.size(), 10u * voxel::MAP_EDGE + 1u);
  const bots::VoxelChange& last = d.host->changes.back().change;
  EXPECT_EQ(std::tuple(last.x, last.y, last.z, last.solid), std::tuple(0, 0, 4, true));
  // All sent: the feed goes straight through again.
  ASSERT_TRUE(world.set_block(1, 0, 4, false));
  EXPECT_EQ(d.host->changes.size(), 10u * voxel::MAP_EDGE + 2u);
}

// The worker's map: the snapshot last handed over, with the changes of its
// map that followed it.
std::unique_ptr<bots::SimpleVoxelWorld> worker_map(const RecordingWorkerHost& host) {
  auto worker = std::make_unique<bots::SimpleVoxelWorld>();
  if (!host.latest_map) return worker;
  worker->load(*host.latest_map);
  for (std::size_t i = host.changes_at_last_map; i < host.changes.size(); ++i) {
    const RecordingWorkerHost::Change& change = host.changes[i];
    worker->apply(bots::WorldDelta{change.map_epoch, change.topology_version, {change.change}});
  }
  return worker;
}

// A map light restored in the air, where the map file has nothing.
struct AirLight {
  AirLight(WorldManager& world, int x_, int y_) : x(x_), y(y_), z(world.surface_z(x_, y_) - 6) {
    EXPECT_GE(z, 0);
    EXPECT_FALSE(world.get_solid(x, y, z));
    EXPECT_TRUE(world.restore_static_light_block(x, y, z, 255, 0, 0));
  }
  int x;
  int y;
  int z;
};

// A light turns air into a solid cell without editing its column: the
// snapshot carries it, beside the edits, so that bots never path through it.
// A light dug out later, or restored into a column edited before, is as the
// edited column has it.
TEST(BotDirectorLiveMap, TheSnapshotCarriesTheRestoredLights) {
  DirectorHarness loaded;
  const AirLight alone(*loaded.h.server->world_manager, 400, 400);
  bots::SimpleVoxelWorld as_loaded;
  as_loaded.load(loaded.director->_make_map_snapshot());
  EXPECT_TRUE(as_loaded.solid_cell(alone.x, alone.y, alone.z)) << "a light on the map as loaded";

  DirectorHarness d;
  WorldManager& world = *d.h.server->world_manager;
  const MatchEdits edits(world);
  const AirLight untouched(world, 400, 400);
  const AirLight over_the_trench(world, edits.x0 + 2, edits.y_trench);
  const AirLight dug(world, 404, 400);
  world.destroy_blocks(std::vector<voxel::Cell>{{dug.x, dug.y, dug.z}});
  ASSERT_FALSE(world.get_solid(dug.x, dug.y, dug.z));
  const bots::MapSnapshot snapshot = d.director->_make_map_snapshot();
  bots::SimpleVoxelWorld worker;
  worker.load(snapshot);
  EXPECT_TRUE(worker.solid_cell(untouched.x, untouched.y, untouched.z))
      << "a light in a column nobody edited";
  EXPECT_TRUE(worker.solid_cell(over_the_trench.x, over_the_trench.y, over_the_trench.z))
      << "a light in a column edited before";
  EXPECT_FALSE(worker.solid_cell(dug.x, dug.y, dug.z)) << "a light dug out since";
  EXPECT_EQ(differences(world, snapshot, edits), std::vector<std::string>{});
}

// A new map or a rebase while a snapshot builds drops the out-of-date build
// and the changes held for it; the next capture still has every light.
TEST(BotDirectorLiveMap, LightsOutliveANewMapOrARebaseDuringABuild) {
  struct Case {
    const char* name;
    // Restores the light and replaces the build under way; answers the light.
    std::function<AirLight(GatedLiveMap&)> replace;
  };
  const Case cases[] = {
      {"a new map",
       [](GatedLiveMap& g) {
         // The same file loaded again is a new map object, its lights restored as it loads.
         EXPECT_TRUE(g.world.load_map(g.d.h.server->config.map_name()));
         AirLight light(g.world, 400, 400);
         g.d.director->update(g.d.h.server->tick_interval);
         return light;
       }},
      {"a rebase",
       [](GatedLiveMap& g) {
         AirLight light(g.world, 400, 400);
         build_floor(g.world, 4, 0, static_cast<int>(bots::TERRAIN_REBASE_THRESHOLD / voxel::MAP_EDGE));
         g.d.director->update(g.d.h.server->tick_interval);
         return light;
       }},
  };
  for (const Case& c : cases) {
    GatedLiveMap g;
    ASSERT_TRUE(g.d.director->_live_map_pending()) << c.name;
    const AirLight light = c.replace(g);
    g.gate.open();
    ASSERT_TRUE(poll_until(g.d, [&] { return !g.d.host->starts.empty(); })) << c.name;
    g.d.director->_finish_live_map();
    ASSERT_EQ(g.d.host->starts.size(), 1u) << c.name;
    EXPECT_TRUE(worker_map(*g.d.host)->solid_cell(light.x, light.y, light.z)) << c.name;
  }
}

// The server's stop closes the director and then lets it go: neither waits
// on the gameplay thread for a snapshot build still running. The build ends
// on its own thread.
TEST(BotDirectorLiveMap, TheServersStopLeavesARunningBuildToItsThread) {
  GatedLiveMap g;
  auto& [d, world, edits, gate, builds] = g;
  ASSERT_EQ(bots::LiveMapSnapshotBuild::running(), 1);
  auto stop = std::async(std::launch::async, [&server = *d.h.server] { server.stop(); });
  // Bounds only a stop that waits for the gate, which never opens meanwhile.
  const bool stopped = stop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gate.open();
  stop.get();
  EXPECT_TRUE(stopped) << "the stop waited for the snapshot build";
  EXPECT_EQ(d.h.server->bots, nullptr);
  ASSERT_TRUE(builds.waited()) << "the build never ended";
  EXPECT_EQ(bots::LiveMapSnapshotBuild::running(), 0);
}

// A worker host that cannot take the map (its last thread has not ended, or
// no thread can be started) is handed it again at the next update; the bots
// join all the same, and the terrain feed waits for the map it follows.
TEST(BotDirectorLiveMap, AMapTheWorkerCouldNotTakeIsHandedOverAgainAtTheNextUpdate) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  WorldManager& world = *d.h.server->world_manager;
  d.host->failing_starts = 2;
  ASSERT_NO_THROW(d.director->start(1));
  EXPECT_EQ(d.director->bots.size(), 1u);
  EXPECT_TRUE(d.host->starts.empty());
  const int top = world.surface_z(450, 450);
  ASSERT_TRUE(world.set_block(450, 450, top - 1, true, 0x123456, 9.0));
  EXPECT_TRUE(d.host->changes.empty()) << "a change reached the worker before its map";
  ASSERT_NO_THROW(d.director->update(d.h.server->tick_interval));
  EXPECT_TRUE(d.host->starts.empty());
  ASSERT_NO_THROW(d.director->update(d.h.server->tick_interval));
  ASSERT_EQ(d.host->starts.size(), 1u);
  EXPECT_EQ(d.director->failed_map_hand_overs, 2);
  EXPECT_EQ(d.host->starts[0]->map_epoch, d.director->_map_epoch);
  ASSERT_EQ(d.host->changes.size(), 1u);
  EXPECT_EQ(d.host->changes[0].change, (bots::VoxelChange{450, 450, top - 1, true, 0x123456, 9.0}));
  ASSERT_TRUE(world.set_block(451, 450, top - 1, true, 0x123456, 9.0));
  EXPECT_EQ(d.host->changes.size(), 2u) << "from then on the feed goes straight through";

  // A snapshot built aside is kept, not built again.
  GatedLiveMap g;
  g.d.host->failing_starts = 1;
  g.gate.open();
  ASSERT_TRUE(poll_until(g.d, [&] { return !g.d.director->_live_map_pending(); }));
  EXPECT_TRUE(g.d.host->starts.empty());
  ASSERT_NO_THROW(g.d.director->update(g.d.h.server->tick_interval));
  ASSERT_EQ(g.d.host->starts.size(), 1u);
  EXPECT_EQ(g.d.director->failed_map_hand_overs, 1);
  EXPECT_FALSE(g.d.director->_live_map_pending()) << "the retry started a build";
  EXPECT_EQ(g.d.host->starts[0]->changed_cells.size(), 121u);
  EXPECT_EQ(bots::LiveMapSnapshotBuild::running(), 0);
}

// The threads a start makes for long work (the snapshot build, the construct
// loader) run as batch threads below the server's priority: the scheduler
// tends to put them on the gameplay thread's core, which they hand back as
// soon as the tick wants it.
TEST(BotDirectorLiveMap, TheThreadsAStartMakesYieldToTheGameplayThread) {
  errno = 0;
  const int server_nice = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // Each thread's scheduling policy and nice value, as it runs its hook.
  const auto seen_by = [](std::promise<std::pair<int, int>>& seen) {
    return [&seen, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] {
        seen.set_value({::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, 0)});
      });
    };
  };
  std::promise<std::pair<int, int>> build;
  std::promise<std::pair<int, int>> loader;
  DirectorHarness d;
  const MatchEdits edits(*d.h.server->world_manager);
  d.director->live_map_build_hook = seen_by(build);
  d.director->geometry_load_hook = seen_by(loader);
  d.director->start(0);
  for (auto* seen : {&build, &loader}) {
    std::future<std::pair<int, int>> thread = seen->get_future();
    ASSERT_EQ(thread.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [policy, nice] = thread.get();
    EXPECT_EQ(policy, SCHED_BATCH);
    if (server_nice < 19) {
      EXPECT_GT(nice, server_nice);
    }
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), server_nice) << "the gameplay thread kept its priority";
  d.director->_finish_live_map();
}

// ------------------------------------------------------------------ diagnostics

TEST(BotDirectorDiagnostics, TheTickLineShowsTheBotSections) {
  LogCapture logs;
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(1);
  Player& bot = *d.director->bots.front();
  bot.set_tool(RIFLE_TOOL, true);
  auto owned = std::make_unique<FakeServices>(*d.h.server);
  d.director->gateway = std::make_unique<BotActionGateway>(*d.h.server, std::move(owned));
  // One shot converged and queued: the next tick's commit goes through the gateway.
  RuntimeBot& runtime = d.director->_runtime.at(bot.id);
  runtime.profile.skill = 1.0;
  runtime.profile.aim_noise = 0.0;
  runtime.profile.turn_speed = 8.0;
  runtime.profile.turn_acceleration = 60.0;
  const Vec3d eye = bot.eye();
  bot.set_orientation_vector(1.0, 0.0, -1.0);
  bots::BotIntent intent = intent_for(*d.director, bot, 1);
  intent.look = bots::LookIntent{{eye[0] + 5.0, eye[1], eye[2] - 5.0}, true, -1, 0, 0.0};
  intent.action.kind = bots::BotActionKind::FIRE;
  runtime.intent = intent;
  d.director->_latch_action(runtime, intent);
  d.director->_try_pending_action(runtime, d.now());
  ASSERT_EQ(d.director->_pending_gateway_actions.size(), 1u);

  d.h.tick(SimulationRuntime::HEALTH_WINDOW_STEPS);
  std::string line;
  for (const std::string& message : logs.messages()) {
    if (message.starts_with("tick stats:")) line = message;
  }
  ASSERT_FALSE(line.empty());
  for (const char* section : {"bots", "bots_gateway", "bots_intents", "bots_motors", "bots_perception"}) {
    EXPECT_TRUE(std::regex_search(line, std::regex(std::string(" ") + section + R"(=\d+\.\d\d/\d+\.\d\dms)")))
        << section << " in " << line;
  }
}

TEST(BotDirectorDiagnostics, WithDebugOnAcceptedIntentsFeedTheSoakMonitorWhichReportsAtTheRoundsEnd) {
  LogCapture logs;
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(2);
  Player& bot = *d.director->bots.front();
  d.director->perception->cached_players = d.director->perception->snapshot_players();
  std::int64_t frame = 0;
  const auto decide = [&](std::string role) {
    bots::BotIntent intent = intent_for(*d.director, bot, ++frame);
    intent.debug_role = std::move(role);
    d.host->intents.push_back(intent);
    d.director->_drain_intents(d.now());
  };

  decide("hunt");
  EXPECT_EQ(d.director->soak_monitor(), nullptr) << "debug off: nothing is kept";

  d.settings().debug_visualization = true;
  decide("hunt");
  decide("hunt");
  decide("regroup");
  ASSERT_NE(d.director->soak_monitor(), nullptr);
  EXPECT_EQ(d.director->soak_monitor()->samples, 3);
  EXPECT_EQ(d.director->soak_monitor()->roles.at("hunt"), 2);

  d.director->on_match_phase("start");
  EXPECT_FALSE(logs.contains("Bot soak monitor:"));
  d.director->on_match_phase("end");
  std::string line;
  for (const std::string& message : logs.messages()) {
    if (message.starts_with("Bot soak monitor: ")) line = message;
  }
  EXPECT_TRUE(line.starts_with(R"(Bot soak monitor: {"samples":3,"bots_observed":1,)")) << line;
  EXPECT_NE(line.find(R"("roles":{"hunt":2,"regroup":1})"), std::string::npos) << line;
  EXPECT_EQ(d.director->soak_monitor(), nullptr) << "the next round starts afresh";
  d.director->on_match_phase("end");
  const std::vector<std::string> messages = logs.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Bot soak monitor: "); }),
            1)
      << "a round without samples reports nothing";

  // A role name that is not UTF-8 (from a broken worker) does not fail the round's end.
  decide("bad\xff");
  EXPECT_NO_THROW(d.director->on_match_phase("end"));
  EXPECT_TRUE(logs.contains("\"roles\":{\"bad\xEF\xBF\xBD\":1}")) << logs.messages().back();
}

}  // namespace
}  // namespace tf::test
