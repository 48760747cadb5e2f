#pragma once

// A world for the travel stages' tests: flat dry ground with its standing
// height at STANDING_Z east of a shoreline, sea to the west of it, and a
// planner that answers scripted plans first and otherwise walks one block at a
// time straight at the destination. Every plan request is recorded.

#include <cmath>
#include <deque>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "bots/brain/simple_bot_brain.h"
#include "bots/nav/planning_budget.h"
#include "brain_fixtures.h"

namespace tf::bots::test {

struct TravelPlanCall {
  Vector3 start;
  Vector3 destination;
  bool allow_water = false;
  AffordanceSet abilities;
  std::vector<NavEdge> blocked;
};

class TravelWorld final : public DryScriptedWorld {
 public:
  static constexpr int GROUND = ReducedBrainWorld::GROUND_Z;

  bool solid(int x, int y, int z) const override {
    if (walls.contains({x, y, z})) return true;
    if (x < shore_x) return z >= WATER_SUPPORT_Z;
    return z >= GROUND;
  }
  std::int64_t map_epoch() const override { return 1; }
  std::int64_t topology_version() const override { return version; }
  void begin_planning(const ObserverKey&, double) override {}
  void end_planning(bool) override {}
  RoutePlan plan(const Vector3& start, const Vector3& goal, const RouteOptions& options) override {
    calls.push_back({start, goal, options.allow_water, options.abilities,
                     {options.blocked_edges.begin(), options.blocked_edges.end()}});
    if (!scripted.empty()) {
      RoutePlan plan = scripted.front();
      scripted.pop_front();
      return plan;
    }
    return straight(start, goal);
  }
  // Up to `steps` one-block walk steps from `start` towards `goal`.
  RoutePlan straight(const Vector3& start, const Vector3& goal) const {
    RoutePlan plan;
    const double dx = goal.x - start.x;
    const double dy = goal.y - start.y;
    const double length = std::hypot(dx, dy);
    const int count = std::min(steps, static_cast<int>(std::floor(length)));
    for (int i = 1; i <= count; ++i) {
      RouteStep step;
      step.waypoint = {start.x + dx / length * i, start.y + dy / length * i, start.z};
      plan.steps.push_back(step);
    }
    plan.reached_segment_goal = length - count < 1.0;
    return plan;
  }
  bool has_line_of_sight(const Vector3&, const Vector3&) const override { return true; }
  std::optional<SurfaceNode> surface(double x, double y, double, const SurfaceQuery& query) const override {
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    if (cx < shore_x) {
      if (!query.allow_water) return std::nullopt;
      return SurfaceNode{cx, cy, WATER_SUPPORT_Z};
    }
    return SurfaceNode{cx, cy, GROUND};
  }
  PlanningBudget* planning_budget() override { return budget ? &*budget : nullptr; }
  bool route_needs_replan(std::int64_t, const Vector3&, std::span<const RouteStep>, bool) const override {
    ++replan_questions;
    return needs_replan;
  }
  bool planning_available() override { return available; }
  std::optional<CellLine> water_bridge_line(const Vector3&, const Vector3&, int,
                                            std::optional<int>) const override {
    return bridge;
  }

  // Single solid cells above the ground (a wall to dig through).
  std::set<std::tuple<int, int, int>> walls;
  int shore_x = -1000;
  int steps = 8;
  std::int64_t version = 0;
  bool needs_replan = true;
  bool available = true;
  mutable int replan_questions = 0;
  std::optional<PlanningBudget> budget;
  std::optional<CellLine> bridge;  // the line over the water ahead, for every ask
  std::deque<RoutePlan> scripted;
  std::vector<TravelPlanCall> calls;
};

inline RouteStep walk_step(Vector3 waypoint) {
  RouteStep step;
  step.waypoint = waypoint;
  return step;
}

inline RouteStep kind_step(Vector3 waypoint, MovementAffordance affordance) {
  RouteStep step;
  step.waypoint = waypoint;
  step.affordance = affordance;
  return step;
}

inline RoutePlan deferred_plan() {
  RoutePlan plan;
  plan.deferred = true;
  return plan;
}

// A goal record for the tests.
inline _Goal travel_goal(const std::string& role, Vector3 position, double radius = 1.5,
                         const std::string& key = "") {
  return _Goal{{key.empty() ? role : key}, position, role, radius, true, std::nullopt};
}

// One bot deciding travel over a TravelWorld, frame by frame.
class TravelBot {
 public:
  explicit TravelBot(TravelWorld& world, Vector3 start) : brain(world, 8.0), self(brain_player(1, 2, start)) {}

  // The navigation decision at `now` for `goal`, outside the pipeline.
  std::optional<BotIntent> go(const _Goal& goal, double now, std::optional<bool> water = std::nullopt) {
    const PerceptionFrame made = frame(now);
    return brain._navigation_intent(made, self, state(now), goal, now, water);
  }
  // The bot's record, made on first use.
  _BotState& state(double now = 0.0) {
    if (brain.state_of(self.player_id, self.generation) == nullptr) brain._renew_state(frame(now), self);
    return *brain.state_of(self.player_id, self.generation);
  }
  PerceptionFrame frame(double now) {
    PerceptionFrame made = brain_frame(team.empty() ? std::vector<PlayerSnapshot>{self} : team, now);
    made.players.front() = self;
    made.topology_version = topology;
    return made;
  }

  SimpleBotBrain brain;
  PlayerSnapshot self;
  std::vector<PlayerSnapshot> team;
  std::int64_t topology = 0;
};

}  // namespace tf::bots::test
