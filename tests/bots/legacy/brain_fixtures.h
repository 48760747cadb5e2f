#pragma once

// Hand-made frames for the legacy brain: bots on the flat field, eyes 1.5
// blocks over their feet, and a brain whose mode strategy answers what the
// test says.

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "../nav/world_fixtures.h"
#include "bots/legacy/bot_brain.h"

namespace tf::bots::test {

inline constexpr double FIELD_BODY_Z = FIELD_TOP - 2.25;

// A living, spawned bot of generation 1 and life 1 facing `facing` (radians from +x).
inline PlayerSnapshot field_bot(std::int64_t id, int team, double x, double y, double facing = 0.0) {
  PlayerSnapshot bot;
  bot.player_id = id;
  bot.generation = 1;
  bot.team = team;
  bot.alive = true;
  bot.spawned = true;
  bot.is_bot = true;
  bot.life_id = 1;
  bot.position = {x, y, FIELD_BODY_Z};
  bot.eye = {x, y, FIELD_BODY_Z - 1.5};
  bot.orientation = {std::cos(facing), std::sin(facing), 0.0};
  return bot;
}

inline PerceptionFrame brain_frame(std::int64_t frame_id, std::int64_t observer, double created_at,
                                   std::vector<PlayerSnapshot> players, std::int64_t map_epoch = 1) {
  PerceptionFrame frame;
  frame.frame_id = frame_id;
  frame.map_epoch = map_epoch;
  frame.mode_epoch = 1;
  frame.observer_id = observer;
  frame.observer_generation = 1;
  frame.created_at = created_at;
  frame.mode_id = "tdm";
  frame.players = std::move(players);
  return frame;
}

// A shared world over the flat field; brains only read it and steer agents in it.
inline WorkerVoxelWorld& field_world() {
  static WorkerVoxelWorld* world = [] {
    auto* made = new WorkerVoxelWorld();
    made->load(field_snapshot());
    return made;
  }();
  return *world;
}

// The mode strategy of a test: one decision for every bot, or none.
inline ObjectiveSource fixed_objective(std::optional<ModeBotDecision> decision = std::nullopt) {
  return [decision](const PerceptionFrame&, const PlayerSnapshot&) { return decision; };
}

}  // namespace tf::bots::test
