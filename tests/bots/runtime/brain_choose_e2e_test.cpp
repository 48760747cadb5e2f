// Bots of the thread worker serve their team through the server's own paths:
// a medic's medpack heals a wounded player, and a diamond-mine bot's digs
// come out of the world as removed cells.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bots/runtime/bot_director.h"
#include "bots/runtime/motor_fixture.h"
#include "core/server.h"
#include "support/objective_fixtures.h"
#include "thread_director_fixture.h"

namespace tf::test {
namespace {

// Goals from the mode alone, no team tasks.
void classic_thread_worker_bots(ServerConfig& config) {
  ThreadDirectorRun::thread_worker_bots(config);
  config.bots.behavior_version = "classic";
}

// Ticks until `done` holds or `seconds` of game time pass, letting the worker
// thread catch up with every tick's frames however busy the machine is.
// Returns the roles the bot's intents carried, in order, without repeats.
std::vector<std::string> run_until(ThreadDirectorRun& run, const RuntimeBot& bot, double seconds,
                                   const std::function<bool()>& done) {
  std::vector<std::string> roles;
  const int ticks = static_cast<int>(seconds * run.h.server->config.tick_rate);
  for (int tick = 0; tick < ticks && !done(); ++tick) {
    EXPECT_TRUE(run.step()) << "the worker thread fell behind";
    if (bot.intent && (roles.empty() || roles.back() != bot.intent->debug_role))
      roles.push_back(bot.intent->debug_role);
  }
  return roles;
}

std::string joined(const std::vector<std::string>& roles) {
  std::string out;
  for (const std::string& role : roles) out += (out.empty() ? "" : " ") + role;
  return out;
}

TEST(BrainChooseE2E, AThreadWorkerMedicHealsAWoundedTeammate) {
  ThreadDirectorRun run(ThreadDirectorRun::options(voxel::MapKind::flat, classic_thread_worker_bots));
  ModeHarness& h = run.h;
  BotDirector& director = *run.director;
  Player* body = director.add_bot(TEAM1, "medic", CLASS_MEDIC);
  ASSERT_NE(body, nullptr);
  const RuntimeBot& bot = director._runtime.at(body->id);
  Player& patient = h.add_player("patient", TEAM1);
  const bots::Vector3 spot = dry_spot_near(*h.server->world_manager, body->x, body->y, 12.0);
  patient.set_position(spot.x, spot.y, spot.z);
  patient.health = 40;

  const std::vector<std::string> roles = run_until(run, bot, 60.0, [&] { return patient.health > 40; });
  EXPECT_GT(patient.health, 40) << "roles: " << joined(roles);
  EXPECT_NE(std::find(roles.begin(), roles.end(), "medic_place_medpack"), roles.end()) << joined(roles);
}

TEST(BrainChooseE2E, AThreadWorkerDiamondMinerDigsCellsOutOfTheWorld) {
  ThreadDirectorRun run(objective_options("dia", ObjectiveMap::authored_bases, classic_thread_worker_bots));
  ModeHarness& h = run.h;
  BotDirector& director = *run.director;
  Player* body = director.add_bot(TEAM1, "miner");
  ASSERT_NE(body, nullptr);
  const RuntimeBot& bot = director._runtime.at(body->id);
  WorldManager& world = *h.server->world_manager;
  std::vector<voxel::Cell> removed;
  const int token =
      world.subscribe_mutations([&](int x, int y, int z, bool solid, std::uint32_t, std::uint64_t) {
        if (!solid) removed.push_back({x, y, z});
      });

  const std::vector<std::string> roles = run_until(run, bot, 90.0, [&] { return removed.size() >= 2; });
  world.unsubscribe_mutations(token);
  ASSERT_GE(removed.size(), 2u) << "roles: " << joined(roles) << " at (" << body->x << ", " << body->y << ", "
                                << body->z << ")";
  EXPECT_NE(std::find(roles.begin(), roles.end(), "diamond_mine_blocks"), roles.end()) << joined(roles);
  // The cells went where the miner swung: within its reach.
  for (const voxel::Cell& cell : removed) {
    EXPECT_LT(std::hypot(cell.x + 0.5 - body->x, cell.y + 0.5 - body->y), 6.0) << cell.x << ", " << cell.y;
  }
}

}  // namespace
}  // namespace tf::test
