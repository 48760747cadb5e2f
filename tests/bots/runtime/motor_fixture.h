#pragma once

// A started director over a flat (or hills) map whose bots the tests place,
// hand intents to and drive one motor pass or one probe at a time.

#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bots/brain/worker_decisions.h"
#include "bots/nav/simple_navigation.h"
#include "bots/runtime/bot_director.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "support/director_fixture.h"
#include "support/objective_fixtures.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace tf::test {

// Flat ground: the top solid cell of every column.
inline constexpr int GROUND_Z = voxel::FLAT_GROUND_Z;
// The eye of a body standing on the flat ground.
inline constexpr double STANDING_Z = GROUND_Z - 2.25;
// A spot well inside the map where the tests build their obstacles.
inline constexpr int SITE = 256;

struct MotorBench {
  explicit MotorBench(voxel::MapKind map = voxel::MapKind::flat,
                      const std::function<void(WorldManager&)>& build = {})
      : d(
            [](ServerConfig& config) {
              // Bots come and go only as the tests say.
              config.bots.population_mode = "admin";
              config.auto_balance = false;
            },
            options(map, build)) {
    d.director->start(0);
  }

  static ModeHarness::Options options(voxel::MapKind map, const std::function<void(WorldManager&)>& build) {
    ModeHarness::Options out;
    out.map = map;
    out.map_options.lift = 0;
    if (build) out.prepare_world = [build](TumbleforgeServer& server) { build(*server.world_manager); };
    return out;
  }

  WorldManager& world() { return *d.h.server->world_manager; }
  BotDirector& director() { return *d.director; }

  RuntimeBot& join(int team = TEAM1) {
    Player* bot = d.director->add_bot(team);
    if (bot == nullptr) throw std::runtime_error("the bot could not join");
    return d.director->_runtime.at(bot->id);
  }

  // Standing still on the column's top at (x, y), looking along +x.
  static void stand(RuntimeBot& bot, WorldManager& world, double x, double y) {
    Player& body = *bot.player;
    const int top = world.get_height(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
    body.set_position(x, y, top - 2.25);
    body.set_velocity(0.0, 0.0, 0.0);
    body.set_orientation_vector(1.0, 0.0, 0.0);
    body.grounded = true;
    body.wade = false;
  }
  void stand(RuntimeBot& bot, double x, double y) { stand(bot, world(), x, y); }

  // An intent of the bot's current generation that lives until `expires_at`.
  static bots::BotIntent intent(const RuntimeBot& bot, bots::Vector3 direction, std::int64_t frame_id = 1,
                                bots::MovementAffordance affordance = bots::MovementAffordance::WALK) {
    bots::BotIntent out;
    out.bot_id = bot.player->id;
    out.bot_generation = bot.generation;
    out.frame_id = frame_id;
    out.expires_at = 1e12;
    out.movement.direction = direction;
    out.movement.affordance = affordance;
    return out;
  }

  // One motor pass, with this tick's steering budget unspent.
  void pass(RuntimeBot& bot, double dt = 0.1) {
    d.director->_movement_probes_this_tick = 0;
    d.director->_apply_motor(bot, d.now(), dt);
  }

  // One steering answer at `at` (now by default), with this tick's budget unspent.
  bots::Vector3 steer(RuntimeBot& bot, bots::Vector3 direction,
                      bots::MovementAffordance affordance = bots::MovementAffordance::WALK) {
    d.director->_movement_probes_this_tick = 0;
    return d.director->_live_movement_direction(bot, direction, affordance, d.now());
  }

  DirectorHarness d;
};

// A column `distance` away from (x, y) that a straight line over dry land
// reaches, standing height included.
inline bots::Vector3 dry_spot_near(const WorldManager& world, double x, double y, double distance) {
  const auto dry = [&](int cx, int cy) {
    return cx >= 8 && cy >= 8 && cx <= 503 && cy <= 503 && !world.is_water_column(cx, cy);
  };
  for (int turn = 0; turn < 36; ++turn) {
    const double angle = turn * 10.0 * 3.14159265358979323846 / 180.0;
    bool open = true;
    for (double d = 1.0; d <= distance && open; d += 0.5)
      open = dry(static_cast<int>(std::floor(x + d * std::cos(angle))),
                 static_cast<int>(std::floor(y + d * std::sin(angle))));
    if (!open) continue;
    const int cx = static_cast<int>(std::floor(x + distance * std::cos(angle)));
    const int cy = static_cast<int>(std::floor(y + distance * std::sin(angle)));
    return {cx + 0.5, cy + 0.5, world.get_height(cx, cy) - 2.25};
  }
  ADD_FAILURE() << "no dry line from the bots";
  return {x, y, world.get_height(static_cast<int>(x), static_cast<int>(y)) - 2.25};
}

// A water column 6 to 12 columns out from the nearest dry one, near the
// middle of the map.
inline std::optional<std::pair<int, int>> lake_spot(const WorldManager& world) {
  const auto dry_within = [&](int x, int y, int radius) {
    for (int dy = -radius; dy <= radius; ++dy)
      for (int dx = -radius; dx <= radius; ++dx)
        if (!world.is_water_column(x + dx, y + dy)) return true;
    return false;
  };
  for (int r = 0; r < 200; r += 2) {
    for (int x = 256 - r; x <= 256 + r; x += 2) {
      for (int y : {256 - r, 256 + r}) {
        if (!world.is_water_column(x, y)) continue;
        if (!dry_within(x, y, 5) && dry_within(x, y, 12)) return std::pair{x, y};
      }
    }
  }
  return std::nullopt;
}

// Alive and standing on a dry column, out of the water.
inline bool on_dry_ground(const Player& body, const WorldManager& world) {
  const int x = static_cast<int>(std::floor(body.x));
  const int y = static_cast<int>(std::floor(body.y));
  return body.alive && body.grounded && !body.wade && !world.is_water_column(x, y);
}

// The worker's brain run inside the test: `nav`, loaded with the
// director's map, follows every terrain change the server sends, and
// `brain` decides for the body `observer` on each frame; `seen` looks at
// each intent before it goes back to the director.
inline void run_brain_inline(MotorBench& bench, bots::SimpleVoxelWorld& nav, bots::SimpleBotBrain& brain,
                             int observer, std::function<void(const bots::BotIntent&)> seen) {
  RecordingWorkerHost& host = *bench.d.host;
  auto applied = std::make_shared<std::size_t>(0);
  host.on_frame = [&host, &nav, &brain, observer, seen = std::move(seen), applied](const bots::PerceptionFrame& frame) {
    for (; *applied < host.changes.size(); ++*applied) {
      const auto& change = host.changes[*applied];
      nav.apply(bots::WorldDelta{change.map_epoch, change.topology_version, {change.change}});
    }
    if (frame.observer_id != observer) return;
    if (auto intent = bots::decide_current_frame(nav, brain, frame)) {
      seen(*intent);
      host.intents.push_back(*intent);
    }
  };
}

}  // namespace tf::test
