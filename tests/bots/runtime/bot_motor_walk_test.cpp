// Bots of the stand-in worker walk the hills through the whole motor path:
// frames of the live players, the worker's decisions, intent intake, the
// motor pass and the server's own player physics.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bots/brain/worker_decisions.h"
#include "bots/nav/simple_navigation.h"
#include "bots/runtime/motor_fixture.h"
#include "core/server.h"

namespace tf::test {
namespace {

bots::PlayerSnapshot snapshot_of(const Player& player, std::int64_t generation) {
  bots::PlayerSnapshot out;
  out.player_id = player.id;
  out.generation = generation;
  out.team = player.team;
  out.alive = player.alive;
  out.spawned = player.spawned;
  out.position = {player.x, player.y, player.z};
  out.eye = out.position;
  out.velocity = {player.vx, player.vy, player.vz};
  out.grounded = player.grounded;
  out.wade = player.wade;
  out.is_bot = player.is_bot;
  out.life_id = player.replication_generation;
  return out;
}

double planar_distance(const bots::Vector3& a, const bots::Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

TEST(MotorWalk, WorkerBotsChaseAnEnemyOnTheHills) {
  MotorBench bench(voxel::MapKind::hills);
  BotDirector& director = bench.director();
  ModeHarness& h = bench.d.h;
  std::vector<RuntimeBot*> walkers;
  for (int i = 0; i < 4; ++i) walkers.push_back(&bench.join(TEAM1));
  Player& enemy = h.add_player("target", TEAM2);
  const Player& lead = *walkers.front()->player;
  const bots::Vector3 spot = dry_spot_near(*h.server->world_manager, lead.x, lead.y, 60.0);
  enemy.set_position(spot.x, spot.y, spot.z);

  bots::SimpleVoxelWorld nav;
  nav.load(director._make_map_snapshot());
  bots::SimpleBotBrain brain(nav, 8.0, h.clock);

  std::vector<bots::Vector3> starts;
  for (RuntimeBot* bot : walkers) starts.push_back({bot->player->x, bot->player->y, bot->player->z});
  // Each bot's position at every whole second, and whether it then wanted to move.
  std::vector<std::vector<bots::Vector3>> track(walkers.size());
  std::vector<std::vector<bool>> heading(walkers.size());
  std::int64_t frame_id = 0;
  const int ticks_per_second = h.server->config.tick_rate;
  const int seconds = 30;
  for (int tick = 0; tick <= seconds * ticks_per_second; ++tick) {
    if (tick % ticks_per_second == 0) {
      for (std::size_t i = 0; i < walkers.size(); ++i) {
        const Player& body = *walkers[i]->player;
        track[i].push_back({body.x, body.y, body.z});
        const auto& intent = walkers[i]->intent;
        heading[i].push_back(intent &&
                             std::hypot(intent->movement.direction.x, intent->movement.direction.y) > 0.1);
      }
    }
    // About eight decisions a second per bot, as the worker makes them.
    if (tick % 8 == 0) {
      for (RuntimeBot* bot : walkers) {
        bots::PerceptionFrame frame;
        frame.frame_id = ++frame_id;
        frame.map_epoch = director._map_epoch;
        frame.mode_epoch = director._mode_epoch;
        frame.topology_version = director._topology_version;
        frame.observer_id = bot->player->id;
        frame.observer_generation = bot->generation;
        frame.created_at = bench.d.now();
        for (RuntimeBot* other : walkers)
          frame.players.push_back(snapshot_of(*other->player, other->generation));
        frame.players.push_back(snapshot_of(enemy, 0));
        // Out of the fight, the enemy is chased where it was last seen.
        frame.players.back().spawn_protected = true;
        const bots::PlayerSnapshot* self = bots::frame_observer(frame);
        if (self != nullptr && self->alive) {
          bots::_BotState& state = brain._renew_state(frame, *self);
          state.contact_id = enemy.id;
          state.contact_generation = 0;
          state.contact_position = frame.players.back().position;
          state.contact_until = frame.created_at + 4.0;
        }
        if (auto intent = bots::decide_current_frame(nav, brain, frame))
          bench.d.host->intents.push_back(*intent);
      }
    }
    h.tick();
  }

  double total = 0.0;
  for (std::size_t i = 0; i < walkers.size(); ++i) {
    const Player& body = *walkers[i]->player;
    ASSERT_TRUE(body.alive) << i;
    total += planar_distance(starts[i], {body.x, body.y, body.z});
    // Stuck: five seconds of wanting to move without a block of progress,
    // short of the target (whose body stops a bot that reached it).
    for (std::size_t t = 5; t < track[i].size(); ++t) {
      bool wanted = planar_distance(track[i][t], spot) > 3.0;
      for (std::size_t k = t - 5; k <= t; ++k) wanted = wanted && heading[i][k];
      EXPECT_TRUE(!wanted || planar_distance(track[i][t], track[i][t - 5]) > 1.0)
          << "bot " << i << " stuck from second " << t - 5 << " to " << t << " at (" << track[i][t].x << ", "
          << track[i][t].y << ", " << track[i][t].z << ")";
    }
  }
  EXPECT_GT(total / static_cast<double>(walkers.size()), 20.0);
}

}  // namespace
}  // namespace tf::test
