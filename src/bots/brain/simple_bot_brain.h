#pragma once

// The live bot controller of the worker: per perception frame it runs one
// ordered pipeline of stages, and the first stage that yields an intent wins.
// It keeps one record per bot life, and owns the mode policy memory, the
// locomotion skill driver and the seat of the team coordinator. One worker
// thread owns it; nothing in it is locked.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "bots/brain/brain_stage_profile.h"
#include "bots/brain/brain_state.h"
#include "bots/brain/brain_world.h"
#include "bots/brain/team_coordinator.h"
#include "bots/records/intent_records.h"
#include "bots/records/perception_records.h"
#include "bots/skills/skill_driver.h"
#include "bots/strategy/mode_policy_memory.h"

namespace tf::bots {

// The observer's own entry of a frame, or null.
const PlayerSnapshot* frame_observer(const PerceptionFrame& frame);

// What one stage hands to intent assembly; everything else comes from the frame.
struct IntentParts {
  MovementIntent movement;
  std::optional<LookIntent> look;
  std::int64_t tool_id = -1;
  BotAction action;
  BotIntentPriority priority = BotIntentPriority::ROUTINE;
  bool secondary_fire = false;
  bool zoom = false;
  std::optional<Vector3> debug_goal;
  std::vector<Vector3> debug_path;
  std::string debug_role;
  bool crowd_adjust = true;
};

class SimpleBotBrain {
  // Before the collaborators, which are built on the world.
  std::unique_ptr<CollisionBrainWorld> owned_world_;
  BrainWorld* world_;

 public:
  using Key = std::pair<std::int64_t, std::int64_t>;  // (player id, generation)

  // `clock` stamps the emission time of intents; the world must outlive the brain.
  explicit SimpleBotBrain(BrainWorld& world, double decision_hz = 8.0, const Clock& clock = system_clock());
  explicit SimpleBotBrain(SimpleVoxelWorld& world, double decision_hz = 8.0,
                          const Clock& clock = system_clock());
  ~SimpleBotBrain();
  SimpleBotBrain(const SimpleBotBrain&) = delete;
  SimpleBotBrain& operator=(const SimpleBotBrain&) = delete;

  BrainWorld& world() const { return *world_; }
  double decision_interval() const { return decision_interval_; }
  std::int64_t map_epoch() const { return map_epoch_; }

  void reset_for_map(std::int64_t map_epoch);
  void reset_bot(std::int64_t player_id, std::int64_t generation);
  // At most one intent for the frame's observer: the pipeline, then a reload
  // where the pipeline left the hands free.
  std::optional<BotIntent> decide(const PerceptionFrame& frame);
  std::optional<BotIntent> request_locomotion_skill(const PerceptionFrame& frame,
                                                    const SkillRequest& request);

  std::size_t roster() const { return states_.size(); }
  const _BotState* state_of(std::int64_t player_id, std::int64_t generation) const;
  _BotState* state_of(std::int64_t player_id, std::int64_t generation);

  // The pipeline and its stages, in their order. Each stage answers an
  // intent or nothing; stages owned by stages not yet built answer nothing.
  std::optional<BotIntent> _decide(const PerceptionFrame& frame);
  _BotState& _renew_state(const PerceptionFrame& frame, const PlayerSnapshot& observer);
  bool _pace(_BotState& state, double now) const;
  void _prune_states(const PerceptionFrame& frame, const Key& current);
  std::optional<BotIntent> _flight_stage(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         _BotState& state, double now);
  void _water_commitment(const PlayerSnapshot& observer, _BotState& state, double now) const;
  std::optional<BotIntent> _water_mode(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       _BotState& state, const BotProfile& profile, double now);
  // Nothing instead of a water-mode jump that repeats the one asked for a
  // moment ago in the same direction.
  std::optional<BotIntent> _paced_water_jump(_BotState& state, std::optional<BotIntent> intent, double now) const;
  void _dry_again(const PlayerSnapshot& observer, _BotState& state, double now);
  std::optional<BotIntent> _explosive_escape(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                             _BotState& state, double now);
  std::optional<ModeBotDecision> _mode_decision(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                _BotState& state, double now);
  std::optional<ModeBotDecision> _dropoff_guard(const PlayerSnapshot& observer, _BotState& state,
                                                std::optional<ModeBotDecision> decision, double now);
  const PlayerSnapshot* _visible_target(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                        _BotState& state, const std::optional<ModeBotDecision>& mode_decision);
  std::optional<BotIntent> _cover_reload(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         _BotState& state, double now);
  std::optional<BotIntent> _team_order(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       const PlayerSnapshot* target,
                                       const std::optional<ModeBotDecision>& decision, double now);
  std::optional<BotIntent> _combat_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                          _BotState& state, const PlayerSnapshot& target,
                                          const std::optional<ModeBotDecision>& decision, double now);
  std::optional<BotIntent> _mining_directive(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                             _BotState& state, ModeBotDecision& decision, double now);
  std::optional<BotIntent> _block_work_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                              _BotState& state, const ModeBotDecision& decision, double now);
  std::optional<BotIntent> _medic_support_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                 _BotState& state, double now);
  std::optional<BotIntent> _deployable_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                              _BotState& state,
                                              const std::optional<ModeBotDecision>& decision, double now);
  std::optional<BotIntent> _skill_directive(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                            _BotState& state, const BotProfile* profile,
                                            const ModeBotDecision& decision, double now);
  std::optional<_Goal> _select_goal(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                    _BotState& state, const std::optional<ModeBotDecision>& decision,
                                    double now);
  std::optional<BotIntent> _travel_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                          _BotState& state, const _Goal& goal, double now);
  std::optional<BotIntent> _with_reload(const PerceptionFrame& frame, std::optional<BotIntent> intent) const;

  // Intent assembly and the skill glue.
  BotIntent _intent(const PerceptionFrame& frame, IntentParts parts) const;
  BotIntent _skill_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                          const SkillCommand& command, const std::optional<_Goal>& goal) const;
  std::optional<BotIntent> _continue_skill(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                           _BotState& state, double now);
  std::optional<BotIntent> _skill_result(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         _BotState& state, const std::optional<SkillCommand>& command,
                                         double now);
  std::optional<Vector3> _travel_gaze(_BotState& state, const PlayerSnapshot& observer, double now) const;

  // Water tests, and the exit step stand-in of the water stage.
  bool _water_contact(const PlayerSnapshot& observer) const;
  bool _landed_on_dry_surface(const PlayerSnapshot& observer) const;
  std::optional<BotIntent> _water_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         _BotState& state, const std::optional<RouteStep>& step, double now,
                                         bool force_block_edge);

  // Navigation bookkeeping the pipeline shares with the route stages.
  void _set_goal(_BotState& state, std::optional<_Goal> goal, const Vector3& position, double now) const;
  void _remember_blocked_edge(_BotState& state, const EdgeKey& edge, double now,
                              double lifetime = _BLOCKED_EDGE_SECONDS) const;
  void _clear_route(_BotState& state, double now) const;
  void _prune_blocked_edges(_BotState& state, double now) const;

  // Stage helpers, by the file that defines them; each group grows under its own line.

  // -- travel (brain_travel.cpp): route segments, flights and waits, goals, edge execution
  // Route segments (brain_travel_segments.cpp). `water_context`, when given,
  // stands for the body's wading bit in every wading test of the decision.
  std::optional<BotIntent> _navigation_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                              _BotState& state, const _Goal& goal, double now,
                                              std::optional<bool> water_context = std::nullopt);
  bool _plan_can_advance(const RoutePlan& plan, const Vector3& position) const;
  static bool _same_traversal_step(const std::optional<RouteStep>& previous,
                                   const std::optional<RouteStep>& current);
  void _extend_route(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                     const _Goal& goal, double now);
  std::optional<BotIntent> _plan_segment(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         _BotState& state, const _Goal& goal, double now, bool wading,
                                         const std::optional<Vector3>& previous_position,
                                         const std::optional<Vector3>& corridor_point, bool topology_replan);
  RoutePlan _request_plan(_BotState& state, const Vector3& start, const Vector3& destination,
                          const RouteOptions& options);
  // Flights, coasting and planning waits (brain_travel_flight.cpp).
  std::optional<BotIntent> _flight_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                          _BotState& state, double now);
  BotIntent _planning_wait_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                  _BotState& state, const _Goal& goal, double now);
  MovementIntent _coast(const PlayerSnapshot& observer, const _BotState& state, const _Goal& goal,
                        double now) const;
  // Goals, blocked edges and diagnostics (brain_travel.cpp).
  void _invalidate_current_edge(_BotState& state, const Vector3& position, double now,
                                std::optional<double> lifetime = std::nullopt) const;
  _TraversalPersonality _traversal_personality(const PerceptionFrame& frame,
                                               const PlayerSnapshot& observer) const;
  std::vector<std::pair<std::string, DebugValue>> _navigation_diagnostics(const _BotState& state,
                                                                          double now) const;
  // Edge execution and progress (brain_travel_edges.cpp).
  static bool _route_step_reached(const RouteStep& step, const Vector3& position, bool wading,
                                  const std::optional<Vector3>& previous_position = std::nullopt,
                                  bool final_step = true, bool require_current_cell = false);
  static bool _requires_traversal_entry(const std::vector<RouteStep>& route, int index);
  void _catch_up_walk_route(_BotState& state, const Vector3& position) const;
  bool _navigation_revisits(_BotState& state, const Vector3& position, const _Goal& goal, double now) const;
  bool _route_allows_sprint(const _BotState& state, const PlayerSnapshot& observer) const;
  static Vector3 _navigation_look_target(const PlayerSnapshot& observer, const Vector3& direction);
  std::optional<BotIntent> _execute_edge(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         _BotState& state, const _Goal& goal, double now, bool wading,
                                         const std::optional<Vector3>& previous_position);
  // A watchdog's exit: the current edge excluded, the route cleared, the anchors at the body.
  BotIntent _edge_blocked_exit(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                               const _Goal& goal, double now, std::string_view suffix);

  // -- choosing (brain_choose.cpp): targets, goals and orders, support, deployables, block work
  void _seat_cooperative();  // (brain_choose_coordinator.cpp)
  std::optional<BotIntent> _cooperative_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                               _BotState& state, const BotProfile& profile,
                                               const PlayerSnapshot* visible, const TacticalOrder& order,
                                               double now);
  std::optional<_Goal> _flank_approach_goal(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                            _BotState& state, double now);
  std::optional<_Goal> _assault_search_goal(const PlayerSnapshot& observer, _BotState& state,
                                            const ModeBotDecision& decision, double now);
  ModeBotDecision _optional_support_decision(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                             _BotState& state, const ModeBotDecision& decision, double now);
  static _Goal _goal_from_mode_decision(const ModeBotDecision& decision);
  // (brain_choose_support.cpp)
  std::optional<BotIntent> _strategic_deploy_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                    _BotState& state, double now,
                                                    std::optional<ModeBotDecision> decision);
  static bool _deployable_near(const PerceptionFrame& frame, int tool, const Vector3& position, double radius);
  // (brain_choose_blocks.cpp)
  using CellSkips = std::map<VoxelCoordinate, double>;
  std::optional<BotIntent> _objective_mine_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                  _BotState& state, double now);
  Vector3 _mine_site(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                     double now) const;
  static bool _near_own_spawn(const PerceptionFrame& frame, const PlayerSnapshot& observer);
  std::optional<VoxelCoordinate> _mine_cell(const PlayerSnapshot& observer, const Vector3& eye,
                                            const CellSkips& skip) const;
  bool _mine_cell_is_safe(const PlayerSnapshot& observer, const VoxelCoordinate& cell) const;
  std::optional<VoxelCoordinate> _first_solid_hit(const Vector3& origin, const Vector3& target,
                                                  double limit) const;
  std::optional<BotIntent> _objective_block_work_intent(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer, _BotState& state,
                                                        double now, const ModeBotDecision& decision);
  std::optional<VoxelCoordinate> _first_solid_on_ray(const Vector3& origin, const Vector3& target,
                                                     double limit) const;
  std::optional<VoxelCoordinate> _demolish_cell(const Vector3& eye, const ObjectiveSnapshot& base,
                                                const CellSkips& skip) const;
  std::optional<VoxelCoordinate> _repair_cell(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                              const Vector3& eye, const ObjectiveSnapshot& base,
                                              const CellSkips& skip) const;

  // -- fighting (brain_combat.cpp): firefight tactics, footwork, combat intent
  void _update_combat_progress(_BotState& state, const Vector3& position, double now) const;
  // (tool, vertical aim offset) of a thrown or launched attack; starts the bot's and its team's cooldowns.
  std::optional<std::pair<int, double>> _oriented_attack_choice(const PerceptionFrame& frame,
                                                                const PlayerSnapshot& observer,
                                                                const PlayerSnapshot& target, _BotState& state,
                                                                const BotProfile& profile, double now);
  static double _projectile_aim_offset(int tool, double distance);
  bool _friendly_launch_lane_clear(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   const Vector3& target) const;
  bool _explosive_target_safe(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                              const Vector3& position, int tool, bool ignore_observer) const;
  std::optional<BotIntent> _combat_jetpack_hop(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                               const PlayerSnapshot& target, _BotState& state,
                                               const BotProfile& profile, double now);
  std::optional<Vector3> _high_ground_perch(const PlayerSnapshot& observer, const PlayerSnapshot& target) const;
  bool _safe_tactical_hop(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                          const MovementIntent& movement, double now) const;
  std::optional<BotIntent> _prefab_cover_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                _BotState& state, const Vector3& towards, double now) const;
  std::optional<BotIntent> _combat_flight(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                          const PlayerSnapshot& target, _BotState& state,
                                          const Vector3& landing, double now);

  // -- getting unstuck (brain_water.cpp and beside it): escapes, detours, breaches, water
  // Water exits (brain_water.cpp).
  std::optional<BotIntent> _water_search_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                _BotState& state);
  // The exit step when the world gives no plain one: the assisted bank, roaming, or the goal.
  std::optional<BotIntent> _water_bank_exit(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                            _BotState& state, double now, bool force_block_edge,
                                            bool failed_heading);
  NavEdgeSet _water_exclusions(_BotState& state, double now) const;
  void _block_water_step(_BotState& state, const Vector3& position, const RouteStep& step, double now) const;
  std::optional<BotIntent> _water_bridge_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                _BotState& state, const _Goal& goal, double now);
  // Breaches (brain_breach.cpp).
  const PlayerSnapshot* _active_breach_digger(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                              double now) const;
  BotIntent _breach_assist_queue_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                        const _Goal& goal, const PlayerSnapshot& digger) const;
  BotIntent _breach_intent(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                           const _Goal& goal, const RouteStep& step, double now);
  std::vector<const PlayerSnapshot*> _breach_queue(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                   const Vector3& target) const;
  void _reset_breach(_BotState& state, double now) const;
  // Escapes, corridors, detour and lane points (brain_escape.cpp). The escape
  // search answers whether it installed an escape route.
  bool _escape_empty_route(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BotState& state,
                           double now);
  static NavEdgeSet _route_edges(const Vector3& start, std::span<const RouteStep> steps);
  std::optional<Vector3> _corridor_segment_goal(_BotState& state, const PlayerSnapshot& observer,
                                                const _Goal& goal, double now);
  std::optional<Vector3> _corridor_point_ahead(_BotState& state, const Vector3& position) const;
  static bool _corridor_is_absurd(std::span<const Vector3> corridor, const Vector3& position, const Vector3& goal);
  static Vector3 _dry_detour_segment_goal(const PlayerSnapshot& observer, const Vector3& strategic_goal,
                                          const _TraversalPersonality& personality, int attempt);
  static Vector3 _team_lane_segment_goal(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                         const Vector3& strategic_goal, const _TraversalPersonality& personality);

  ModePolicyMemory mode_policy;
  LocomotionSkillDriver skills;
  // Null until the team-task coordinator is seated; without it no team order
  // is asked for and the behaviour metrics are empty.
  std::unique_ptr<TeamCoordinator> cooperative;
  // When set, the pipeline's stages add their time to it; not owned.
  BrainStageProfile* stage_profile = nullptr;

 private:
  const Clock* clock_;
  double decision_interval_;
  std::map<Key, _BotState> states_;
  std::map<int, double> team_oriented_ready_at_;
  std::int64_t map_epoch_ = -1;
};

// The behaviour metrics of the brain's coordinator; empty without one.
BehaviorMetrics behavior_metrics_snapshot(const SimpleBotBrain& brain);

}  // namespace tf::bots
