#include "bots/runtime/bot_director.h"

// Intent intake: each tick at most INTENTS_PER_TICK of the worker's intents
// are tested against the bot, life, map, mode and terrain they were planned
// for; an accepted one replaces the bot's current intent, may cancel its
// latched action and refreshes its target lock. Stale intents are the normal
// result of planning on another thread and are dropped silently.

#include <cmath>
#include <limits>

#include "bots/runtime/bot_aim_motor.h"
#include "core/server.h"
#include "gamedata/world.h"
#include "player/player.h"

namespace tf {
namespace {

constexpr double FLICK_THRESHOLD = 0.35;
constexpr double FLICK_OVERSHOOT_MIN = 0.05;
constexpr double FLICK_OVERSHOOT_MAX = 0.18;
// How far outside the map an action's point may lie: an aim point above the
// map's top or just past an edge still names something; a point farther out
// is a faulty worker's, and no cell of it may reach the integer conversions.
constexpr double ACTION_POINT_MARGIN = 64.0;

bool near_map(const std::optional<bots::Vector3>& point) {
  if (!point) return true;
  const auto within = [](double v, int size) {
    return v >= -ACTION_POINT_MARGIN && v < static_cast<double>(size) + ACTION_POINT_MARGIN;
  };
  return within(point->x, MAP_X) && within(point->y, MAP_Y) && within(point->z, MAP_Z);
}

}  // namespace

void BotDirector::_drain_intents(double at) {
  for (bots::BotIntent& intent : supervisor->drain_intents(INTENTS_PER_TICK)) {
    if (intent.bot_id < 0 || intent.bot_id > std::numeric_limits<int>::max()) continue;
    auto found = _runtime.find(static_cast<int>(intent.bot_id));
    if (found == _runtime.end() || !_runtime_is_live(found->second)) continue;
    RuntimeBot& runtime = found->second;
    const Player& bot = *runtime.player;
    if (intent.bot_generation != runtime.generation) continue;
    if (intent.life_id >= 0 && intent.life_id != bot.replication_generation) continue;
    if (intent.map_epoch != _map_epoch || intent.mode_epoch != _mode_epoch) continue;
    if (intent.topology_version > _topology_version) continue;
    if (intent.expires_at <= at) continue;
    if (intent.frame_id <= runtime.last_intent_frame) continue;
    if (!near_map(intent.action.position) || !near_map(intent.action.end_position)) continue;

    if (runtime.pending_action) {
      const bool outranks =
          static_cast<int>(intent.priority) > static_cast<int>(runtime.pending_action_priority);
      const bool leaves_breach = runtime.intent &&
                                 runtime.intent->movement.affordance == bots::MovementAffordance::BREACH &&
                                 intent.movement.affordance != bots::MovementAffordance::BREACH;
      if (outranks || leaves_breach) _clear_pending_action(runtime);
    }
    runtime.last_intent_frame = intent.frame_id;
    runtime.intent = std::move(intent);
    if (settings().debug_visualization) _observe_soak(runtime, at);

    const std::optional<bots::LookIntent>& look = runtime.intent->look;
    if (!look || !look->visible || look->target_player_id < 0) continue;
    if (look->target_player_id != runtime.lock_player_id) {
      runtime.lock_started_at = at;
      runtime.wall_probe_clear = true;
      runtime.next_wall_probe_at = 0.0;
      runtime.burst_remaining = 0;
      const Vec3d eye = bot.eye();
      const double error =
          bots::_wrap(std::atan2(look->target.y - eye[1], look->target.x - eye[0]) - runtime.motor.yaw);
      if (std::abs(error) > FLICK_THRESHOLD) {
        const double sign = error > 0.0 ? 1.0 : -1.0;
        runtime.motor.yaw_noise += sign * runtime.rng.uniform(FLICK_OVERSHOOT_MIN, FLICK_OVERSHOOT_MAX) *
                                   (1.0 - runtime.profile.skill);
      }
    }
    runtime.lock_player_id = look->target_player_id;
    runtime.lock_generation = look->target_generation;
    runtime.lock_confirmed_at = at;
  }
}

}  // namespace tf
