#pragma once

// A reduced world for the brain's tests, frames and players to decide, and a
// team coordinator that counts what it is asked.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bots/brain/brain_world.h"
#include "bots/brain/team_coordinator.h"
#include "bots/records/perception_records.h"

namespace tf::bots::test {

// A scripted world with no water exits and no jump-build cells; the test
// worlds below answer the rest.
class DryScriptedWorld : public BrainWorld {
 public:
  std::optional<RouteStep> water_step(const Vector3&, const std::optional<Vector3>&,
                                      const NavEdgeSet&) const override {
    return std::nullopt;
  }
  std::optional<RouteStep> assisted_water_step(const Vector3&, const std::optional<Vector3>&,
                                               const NavEdgeSet&) const override {
    return std::nullopt;
  }
  std::optional<RouteStep> water_bank_breach(const Vector3&, const DigProfile&, const std::optional<Vector3>&,
                                             const NavEdgeSet&) const override {
    return std::nullopt;
  }
  std::optional<VoxelCoordinate> jump_build_cell(const Vector3&) const override { return std::nullopt; }
};

// Flat ground under GROUND_Z everywhere; optional operations are those of
// the base interface except `surface`, which reports water under columns
// with x below `shore_x`. Routes lead one block straight at the goal.
class ReducedBrainWorld final : public DryScriptedWorld {
 public:
  static constexpr int GROUND_Z = 200;

  bool solid(int x, int y, int z) const override {
    (void)x, (void)y;
    // Z grows downward, so the ground is this layer and all larger z; the column does not matter.
    return z >= GROUND_Z;
  }
  bool has_occupancy() const override { return occupancy; }
  std::int64_t map_epoch() const override { return epoch; }
  std::int64_t topology_version() const override { return version; }
  void begin_planning(const ObserverKey& observer, double now) override {
    // Each planning window is logged with its observer and time, and its end goes into `releases`,
    // so a test can check that the two pair up.
    planning.push_back({observer, now});
  }
  void end_planning(bool cancel_unused) override { releases.push_back(cancel_unused); }
  RoutePlan plan(const Vector3& start, const Vector3& goal, const RouteOptions&) override {
    // The hook runs before the early return, so it also sees requests that yield an empty route.
    if (on_plan) on_plan(start);
    RoutePlan route;
    const double dx = goal.x - start.x;
    const double dy = goal.y - start.y;
    const double length = std::hypot(dx, dy);
    // Start and goal in the same column give an empty route, which also keeps the divisions below
    // away from zero.
    if (length < 1e-6) return route;
    RouteStep step;
    // A unit step toward the goal at the start's height: from (0, 0) to (3, 4) the length is 5 and
    // the waypoint (0.6, 0.8). The goal counts as reached only when it is at most one block away.
    step.waypoint = {start.x + dx / length, start.y + dy / length, start.z};
    route.steps.push_back(step);
    route.reached_segment_goal = length <= 1.0;
    return route;
  }
  bool has_line_of_sight(const Vector3&, const Vector3&) const override { return sight; }
  std::optional<RouteStep> water_step(const Vector3&, const std::optional<Vector3>&,
                                      const NavEdgeSet&) const override {
    // Replaces the dry answer of the base class; it stays empty until a test sets `exit_step`.
    return exit_step;
  }
  std::optional<SurfaceNode> surface(double x, double y, double, const SurfaceQuery& query) const override {
    // Floor, not a plain cast, keeps negative coordinates in the right column: -0.5 belongs to -1,
    // while a cast would give 0.
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    if (cx < shore_x) {
      // A water column has no surface at all for a query that does not accept water.
      if (!query.allow_water) return std::nullopt;
      return SurfaceNode{cx, cy, 239};
    }
    return SurfaceNode{cx, cy, GROUND_Z};
  }

  // Raising `epoch` or `version` makes the world disagree with frames from brain_frame, which
  // carry 1 and 0.
  std::int64_t epoch = 1;
  std::int64_t version = 0;
  bool occupancy = true;
  bool sight = true;  // false: every line of sight is blocked
  int shore_x = -1;
  std::optional<RouteStep> exit_step;
  std::function<void(const Vector3&)> on_plan;
  std::vector<std::pair<ObserverKey, double>> planning;
  std::vector<bool> releases;
};

inline PlayerSnapshot brain_player(std::int64_t id, int team, Vector3 position, bool alive = true) {
  PlayerSnapshot player;
  player.player_id = id;
  player.generation = 1;
  player.team = team;
  player.alive = alive;
  player.spawned = true;
  player.position = position;
  // Eye and position start out equal, so a test that moves a player later has to set both when
  // sight or aim matters.
  player.eye = position;
  // Lives differ between players but stay predictable: player 5 gets life 45.
  player.life_id = 40 + id;
  player.is_bot = true;
  player.grounded = true;
  return player;
}

// 200 - 2.25 = 197.75, the height of a standing player's origin over the flat ground.
inline constexpr double STANDING_Z = ReducedBrainWorld::GROUND_Z - 2.25;

// A frame of the first player, at `now`.
inline PerceptionFrame brain_frame(std::vector<PlayerSnapshot> players, double now = 100.0,
                                   std::int64_t frame_id = 9) {
  PerceptionFrame frame;
  frame.frame_id = frame_id;
  frame.map_epoch = 1;
  frame.mode_epoch = 2;
  frame.topology_version = 0;
  // The observer is the first player in the list, so the list must not be empty.
  frame.observer_id = players.front().player_id;
  frame.observer_generation = players.front().generation;
  frame.created_at = now;
  // The move has to come after the reads of players.front() above, as it empties the list.
  frame.players = std::move(players);
  return frame;
}

// Gives the same held order whatever it is asked, so a role of "team_order" in an intent shows
// that the coordinator's answer was used. The counters tell how often each entry point was
// reached.
class CountingCoordinator final : public TeamCoordinator {
 public:
  std::optional<TacticalOrder> order(const PerceptionFrame&, const PlayerSnapshot&, const PlayerSnapshot*,
                                     const std::optional<ModeBotDecision>&) override {
    ++asked;
    TacticalOrder order;
    order.task_id = 7;
    order.role = "team_order";
    order.goal = {130.5, 100.5, 197.75};
    order.hold = true;
    return order;
  }
  void reset() override { ++resets; }
  void forget(std::int64_t, std::int64_t) override { ++forgotten; }
  BehaviorMetrics metrics() const override {
    BehaviorMetrics metrics;
    metrics.present = true;
    // The counter follows the calls made so far, while the other metrics are constants that a test
    // can recognise.
    metrics.counters = {{"orders", asked}};
    metrics.events = {{"lease", 7, "granted", 1.5}};
    metrics.active_projects = 1;
    metrics.project_kinds = {{"bridge", 1}};
    metrics.active_lives = 2;
    return metrics;
  }

  int asked = 0;
  int resets = 0;
  int forgotten = 0;
};

}  // namespace tf::bots::test
