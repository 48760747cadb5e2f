/*
 * Turns perception frames into bot intents: each live observer looks at the nearest enemy and
 * heads along the first step of a planned route to it. decide_current_frame is the guarded entry:
 * it checks the frame against the world, brackets decide between begin_planning and end_planning,
 * and drops the bot's record when a std::exception escapes. refresh_planning_observers works on a
 * batch of frames and feeds the planning budget that the same world holds. Records are keyed by
 * player id and generation, so a new generation starts a fresh one.
 */
#include "bots/brain/stand_in_brain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/log.h"

namespace tf::bots {

namespace {

Logger& brain_logger() {
  static Logger& logger = get_logger("bots.brain");
  return logger;
}

// Compares squared distances, which order the same as real ones without a root. A non-finite
// distance never wins, and on a tie the earlier player in the frame stays. Null means no living,
// spawned enemy.
const PlayerSnapshot* nearest_enemy_of(const PerceptionFrame& frame, const PlayerSnapshot& self) {
  const PlayerSnapshot* best = nullptr;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const PlayerSnapshot& other : frame.players) {
    if (other.player_id == self.player_id || other.team == self.team) continue;
    if (!other.alive || !other.spawned) continue;
    const double dx = other.position.x - self.position.x;
    const double dy = other.position.y - self.position.y;
    const double dz = other.position.z - self.position.z;
    const double distance = dx * dx + dy * dy + dz * dz;
    if (std::isfinite(distance) && distance < best_distance) {
      best_distance = distance;
      best = &other;
    }
  }
  return best;
}

// The planar unit heading from one point toward another, or zero when they meet.
Vector3 planar_heading(const Vector3& from, const Vector3& to) {
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double length = std::hypot(dx, dy);
  // The negated test also catches NaN, so bad coordinates give a zero heading instead of
  // spreading. An offset of (3, 4) has length 5 and gives (0.6, 0.8, 0).
  if (!(length > 1e-6) || !std::isfinite(length)) return {};
  return {dx / length, dy / length, 0.0};
}

}  // namespace

const PlayerSnapshot* frame_observer(const PerceptionFrame& frame) {
  for (const PlayerSnapshot& player : frame.players) {
    if (player.player_id == frame.observer_id && player.generation == frame.observer_generation)
      return &player;
  }
  return nullptr;
}

SimpleBotBrain::SimpleBotBrain(SimpleVoxelWorld& world, double decision_hz, const Clock& clock)
    : world_(&world), decision_hz_(std::max(1.0, decision_hz)), clock_(&clock) {}

// A repeated epoch returns early and keeps the records. The decision counters are left alone, so
// they run on across maps.
void SimpleBotBrain::reset_for_map(std::int64_t map_epoch) {
  if (map_epoch == map_epoch_) return;
  map_epoch_ = map_epoch;
  controllers_.clear();
}

void SimpleBotBrain::reset_bot(const ObserverKey& bot) {
  controllers_.erase({bot.player_id, bot.generation});
  ++failures_;
}

std::optional<BotIntent> SimpleBotBrain::decide(const PerceptionFrame& frame) {
  const PlayerSnapshot* self = frame_observer(frame);
  if (self == nullptr || !self->alive || !self->spawned) return std::nullopt;
  // The index operator creates the record on a bot's first decision, which is what makes roster()
  // grow.
  ++controllers_[{frame.observer_id, frame.observer_generation}].decisions;
  ++decisions_;

  BotIntent intent;
  intent.bot_id = frame.observer_id;
  intent.bot_generation = frame.observer_generation;
  intent.frame_id = frame.frame_id;
  intent.map_epoch = frame.map_epoch;
  intent.mode_epoch = frame.mode_epoch;
  intent.topology_version = frame.topology_version;
  // An intent is never stamped earlier than its frame, even if the clock reads behind it. With the
  // clock at 11.9 and the frame at 12.0, it is created at 12.0 and expires at 12.4.
  intent.created_at = std::max(clock_->monotonic(), frame.created_at);
  intent.expires_at = intent.created_at + STAND_IN_INTENT_LIFETIME;
  intent.debug_role = STAND_IN_ROLE;
  intent.life_id = self->life_id;

  const PlayerSnapshot* enemy = nearest_enemy_of(frame, *self);
  // Without an enemy the intent still goes out, with neither look nor movement set.
  if (enemy == nullptr) return intent;
  LookIntent look;
  look.target = enemy->eye;
  look.target_player_id = enemy->player_id;
  look.target_generation = enemy->generation;
  intent.debug_goal = enemy->position;

  // Until the world is ready the bot only looks, and the decision counts as neither routed nor
  // unrouted.
  if (world_->ready()) {
    look.visible = world_->has_line_of_sight(self->eye, enemy->eye);
    RouteOptions options;
    options.abilities = {MovementAffordance::WALK, MovementAffordance::JUMP, MovementAffordance::DROP};
    const RoutePlan plan = world_->plan(self->position, enemy->position, options);
    if (!plan.steps.empty()) {
      ++routed_;
      const RouteStep& step = plan.steps.front();
      intent.movement.direction = planar_heading(self->position, step.waypoint);
      intent.movement.affordance = step.affordance;
      intent.movement.jump = step.affordance == MovementAffordance::JUMP;
      intent.movement.travel_source = self->position;
      intent.movement.travel_waypoint = step.waypoint;
      // The body steers for the first waypoint while the gaze point is the end of the route.
      intent.movement.gaze_waypoint = plan.steps.back().waypoint;
      for (std::size_t i = 0; i < plan.steps.size() && i < 8; ++i)
        intent.debug_path.push_back(plan.steps[i].waypoint);
      intent.priority = BotIntentPriority::TRAVERSAL;
    } else {
      ++unrouted_;
    }
  }
  // Stored last, because the sight test above may still have set its visible flag.
  intent.look = look;
  return intent;
}

BehaviorMetrics SimpleBotBrain::metrics() const {
  return {{"active_lives", static_cast<std::int64_t>(controllers_.size())},
          {"decisions", decisions_},
          {"routed", routed_},
          {"unrouted", unrouted_},
          {"failures", failures_}};
}

std::string format_behavior_metrics(const BehaviorMetrics& metrics) {
  std::string text;
  for (const auto& [name, value] : metrics) {
    if (!text.empty()) text += ", ";
    text += name + "=" + std::to_string(value);
  }
  return text;
}

std::optional<BotIntent> decide_current_frame(SimpleVoxelWorld& world, SimpleBotBrain& brain,
                                              const PerceptionFrame& frame) {
  // Frames older than the world's terrain pass, newer ones don't: with the world at version 7, a
  // frame at 6 is decided and one at 8 is refused.
  if (frame.map_epoch != world.map_epoch() || frame.topology_version > world.topology_version())
    return std::nullopt;
  const ObserverKey observer{frame.observer_id, frame.observer_generation};
  world.begin_planning(observer, frame.created_at);
  try {
    std::optional<BotIntent> intent = brain.decide(frame);
    world.end_planning();
    return intent;
  } catch (const std::exception& error) {
    // Planning is closed here too, since the throw skipped the call in the try block.
    world.end_planning();
    brain_logger().error("Bot {}/{} decision failed; resetting its controller\n{}", frame.observer_id,
                         frame.observer_generation, error.what());
    brain.reset_bot(observer);
    return std::nullopt;
  }
}

void refresh_planning_observers(SimpleVoxelWorld& world, std::span<const PerceptionFrame> frames,
                                std::size_t roster) {
  PlanningBudget* budget = world.planning_budget();
  if (budget == nullptr || frames.empty()) return;
  std::vector<ObserverKey> live;
  double now = -std::numeric_limits<double>::infinity();
  for (const PerceptionFrame& frame : frames) {
    if (std::isfinite(frame.created_at)) now = std::max(now, frame.created_at);
    const PlayerSnapshot* self = frame_observer(frame);
    if (self != nullptr && self->alive && self->spawned)
      live.push_back({frame.observer_id, frame.observer_generation});
  }
  // Still minus infinity when no frame had a finite time; the budget is then left untouched.
  if (!std::isfinite(now)) return;
  // The larger count wins, so the default roster of 0 with 5 live observers scales for 5.
  budget->scale_for(static_cast<std::int64_t>(std::max(roster, live.size())));
  budget->refresh_waiters(live, now);
}

}  // namespace tf::bots
