// Two bots of the thread worker, one of each team, face each other on the
// flat map and fight until one of them dies: perception frames, the worker
// brain's combat intent, intent intake, the aim motor, the action latch, the
// gateway and the server's own shot handling.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bots/runtime/bot_director.h"
#include "bots/runtime/motor_fixture.h"
#include "core/server.h"
#include "gamedata/weapons.h"
#include "player/world_update_row.h"
#include "protocol/packets.h"
#include "thread_director_fixture.h"

namespace tf::test {
namespace {

struct Duel {
  std::int64_t seed;
  double gap;  // blocks between the two bots
};

// Seeds give the bots different classes and firearms (a submachine gun
// against a shotgun, a sniper rifle against a submachine gun, a machine gun
// against an automatic pistol); the gaps put them inside, at and beyond
// their bands.
TEST(BrainCombatE2E, TwoThreadWorkerBotsFaceEachOtherOnFlatGroundAndOneShootsTheOtherDead) {
  for (const Duel duel : {Duel{1, 24.0}, Duel{4, 40.0}, Duel{2, 60.0}}) {
    SCOPED_TRACE(testing::Message() << "seed " << duel.seed << ", " << duel.gap << " blocks");
    ModeHarness::Options options = ThreadDirectorRun::options(voxel::MapKind::flat);
    options.configure = [seed = duel.seed](ServerConfig& config) {
      ThreadDirectorRun::thread_worker_bots(config, seed);
    };
    ThreadDirectorRun run(std::move(options));
    ModeHarness& h = run.h;
    BotDirector& director = *run.director;
    // Hears the kill feed without taking part: a spectator has no body on the server.
    Player& watcher = h.add_player("watcher", TEAM_SPECTATOR);
    watcher.alive = false;
    watcher.spawned = false;
    Player* west = director.add_bot(TEAM1);
    Player* east = director.add_bot(TEAM2);
    ASSERT_NE(west, nullptr);
    ASSERT_NE(east, nullptr);
    WorldManager& world = *h.server->world_manager;
    MotorBench::stand(director._runtime.at(west->id), world, SITE - duel.gap / 2 + 0.5, SITE + 0.5);
    MotorBench::stand(director._runtime.at(east->id), world, SITE + duel.gap / 2 + 0.5, SITE + 0.5);
    east->set_orientation_vector(-1.0, 0.0, 0.0);

    const int ticks = 60 * h.server->config.tick_rate;
    const auto someone_died = [&] { return west->deaths + east->deaths > 0; };
    int tick = 0;
    for (; tick < ticks && !someone_died(); ++tick) {
      ASSERT_TRUE(run.step()) << "the worker thread fell behind";
    }
    ASSERT_TRUE(someone_died()) << "health " << west->health << " and " << east->health << ", "
                                << std::hypot(west->x - east->x, west->y - east->y) << " blocks apart";
    // The world updates of the ticks right after the killing shot.
    for (int after = 0; after < 4; ++after) ASSERT_TRUE(run.step());
    const Player& victim = west->deaths > 0 ? *west : *east;
    const Player& killer = west->deaths > 0 ? *east : *west;
    EXPECT_EQ(killer.kills, 1);
    const std::vector<RecordedPacket> feed = h.packets(watcher, protocol::KillAction::ID);
    ASSERT_EQ(feed.size(), 1u);
    const auto kill = feed.front().as<protocol::KillAction>();
    EXPECT_EQ(kill.player_id, victim.id);
    EXPECT_EQ(kill.killer_id, killer.id);
    // A bullet of the killer's firearm, not a blast, a swing or a fall.
    EXPECT_TRUE(kill.kill_type == WEAPON_KILL || kill.kill_type == HEADSHOT_KILL) << int{kill.kill_type};
    EXPECT_NE(find_hitscan_profile(killer.tool), nullptr) << killer.tool;
    // Other clients see the killer fire: its accepted shots press the
    // primary button in its world-update rows.
    int rows = 0;
    int firing = 0;
    for (const RecordedPacket& packet : h.packets(watcher, protocol::WorldUpdate::ID)) {
      for (const auto& row : packet.as<protocol::WorldUpdate>().players) {
        if (row.player_id != killer.id) continue;
        ++rows;
        if ((row.action_flags & ACTION_FLAG_PRIMARY_FIRE) != 0) ++firing;
      }
    }
    EXPECT_GT(rows, 0);
    EXPECT_GT(firing, 0) << "of " << rows << " rows of the killer";
  }
}

}  // namespace
}  // namespace tf::test
