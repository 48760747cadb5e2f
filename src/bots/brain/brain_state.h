#pragma once

// The worker brain's shared tuning constants, the goal record that owns a
// bot's movement, and the persistent state of one bot life. Distances are in
// blocks, times in seconds of frame time (the perception frames' created_at).

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "bots/brain/brain_combat_footwork.h"
#include "bots/brain/brain_combat_tactics.h"
#include "bots/brain/crowd_spacing.h"
#include "bots/nav/route_plan.h"
#include "bots/nav/surface_corridor.h"
#include "bots/records/perception_records.h"
#include "gamedata/enums.h"
#include "terrain/dig_profiles.h"

namespace tf::bots {

inline constexpr double BRAIN_INF = std::numeric_limits<double>::infinity();

inline constexpr double _VISUAL_RANGE = 160.0;
inline constexpr double _CONTACT_SECONDS = 4.0;
inline constexpr double _CONTACT_GAZE_SECONDS = 2.0;
inline constexpr int _CORRIDOR_WINDOW = 16;
inline constexpr double _INTENT_TTL_SECONDS = 0.4;
// A swimmer climbs onto a bank only from a standstill on the sea bed, without
// jumping; its exit jump is renewed no sooner than this, so that the intent
// standing in between lets the body land and step up.
inline constexpr double _WATER_JUMP_REPEAT_SECONDS = 0.3;
inline constexpr double _WAYPOINT_RADIUS = 0.9;
inline constexpr double _WAYPOINT_STALL_SECONDS = 1.75;
inline constexpr double _GOAL_STALL_SECONDS = 6.0;
inline constexpr double _STUCK_REPLAN_SECONDS = 3.0;
inline constexpr double _NAVIGATION_PROGRESS_SECONDS = 2.5;
inline constexpr double _NAVIGATION_PROGRESS_DISTANCE = 0.5;
inline constexpr double _NAVIGATION_WINDOW_SECONDS = 5.0;
inline constexpr double _NAVIGATION_WINDOW_DISTANCE = 4.0;
inline constexpr double _NAVIGATION_REVISIT_SECONDS = 8.0;
inline constexpr int _NAVIGATION_VISITED_CELLS = 128;
inline constexpr double _WATER_ESCAPE_PROGRESS_SECONDS = 4.5;
inline constexpr double _WATER_ESCAPE_PROGRESS_DISTANCE = 4.0;
inline constexpr double _BLOCKED_EDGE_SECONDS = 60.0;
inline constexpr double _JUMP_BLOCKED_EDGE_SECONDS = 12.0;
inline constexpr double _WATER_BLOCKED_EDGE_SECONDS = 20.0;
inline constexpr double _WATER_GOAL_RELEASE_RADIUS = 4.0;
inline constexpr double _DRY_BANK_RELEASE_VERTICAL = 1.5;
inline constexpr int _MAX_BLOCKED_EDGES = 8;
inline constexpr double _TEAM_ORIENTED_SPACING_SECONDS = 1.0;
inline constexpr double _COMBAT_STRAFE_STALL_SECONDS = 1.0;
inline constexpr double _COMBAT_PROGRESS_DISTANCE = 0.4;
inline constexpr double _BREACH_RESERVATION_RADIUS = 2.25;
inline constexpr double _BREACH_QUEUE_SPACING = 1.15;
inline constexpr double _BREACH_YIELD_REPLAN_SECONDS = 1.25;
inline constexpr double _TEAM_LANE_SPACING = 8.0;
inline constexpr double _TEAM_LANE_MAX_OFFSET = 20.0;
inline constexpr double _TEAM_LANE_MIN_GOAL_DISTANCE = 96.0;
inline constexpr double _TEAM_LANE_SEGMENT_DISTANCE = 56.0;
inline constexpr double _DRY_DETOUR_DISTANCE = 36.0;
inline constexpr double _DRY_DETOUR_SECONDS = 12.0;
inline constexpr int _DRY_DETOURS_BEFORE_SWIM = 3;
inline constexpr double _BRIDGE_BUILD_INTERVAL = 0.8;
inline constexpr std::array<int, 3> _ZOMBIE_CLASSES = {CLASS_ZOMBIE, CLASS_FAST_ZOMBIE, CLASS_JUMP_ZOMBIE};
inline constexpr std::array<std::string_view, 2> _HUNT_ROLES = {"chase_last_seen", "investigate_sound"};
inline constexpr std::array<std::string_view, 8> _CASUAL_ERRANDS = {
    "chase_last_seen",    "investigate_sound",  "squad_advance",       "tdm_squad_support",
    "tdm_flank_approach", "tdm_overwatch_lane", "team_assault_search", "team_assault_enemy_side"};
inline constexpr double _ERRAND_COMMITMENT_SECONDS = 3.0;
inline constexpr std::array<int, 2> _ROCKET_TOOLS = {RPG_TOOL, RPG2_TOOL};
// Every tool that launches a projectile, but for dynamite, the landmine and C4.
inline constexpr std::array<int, 14> _ORIENTED_ATTACK_TOOLS = {11, 12, 13, 14, 29, 31, 32,
                                                               33, 47, 48, 54, 55, 57, 58};
// Launch speeds, blocks per second; the map-creator drill gun and snow blower (47, 48) have none.
inline constexpr std::array<std::pair<int, double>, 12> _ORIENTED_SPEEDS = {{
    {GRENADE_TOOL, 50.0},
    {RPG_TOOL, 75.0},
    {RPG2_TOOL, 150.0},
    {DRILLGUN_TOOL, 40.0},
    {SNOWBLOWER_TOOL, 50.0},
    {CLASSIC_GRENADE_TOOL, 35.0},
    {ANTIPERSONNEL_GRENADE_TOOL, 50.0},
    {MOLOTOV_TOOL, 40.0},
    {CHEMICALBOMB_TOOL, 40.0},
    {GRENADE_LAUNCHER_WEAPON_TOOL, 75.0},
    {STICKY_GRENADE_TOOL, 50.0},
    {MINE_LAUNCHER_TOOL, 75.0},
}};
// The packs' planned flight times and the climbing packs live with the weapon and ability choice.
inline constexpr double _COAST_DIVISOR = 0.086;

// Objective block work.
inline constexpr double _MINE_REACH = 3.6;
inline constexpr double _MINE_SPAWN_CLEARANCE = 12.0;
inline constexpr double _MINE_SITE_STEP = 6.0;
inline constexpr double _MINE_SITE_SECONDS = 12.0;
inline constexpr double _DEMOLISH_REACH = 2.85;
inline constexpr double _REPAIR_REACH = 4.5;
inline constexpr double _BLOCK_WORK_PATIENCE = 4.0;
inline constexpr double _BLOCK_WORK_SKIP_SECONDS = 20.0;
// The square ring at distance 1, then the one at distance 2, each by dx and then dy.
inline constexpr std::array<std::pair<int, int>, 24> _MINE_RING = [] {
  std::array<std::pair<int, int>, 24> ring{};
  std::size_t next = 0;
  for (int radius = 1; radius <= 2; ++radius) {
    for (int dx = -radius; dx <= radius; ++dx) {
      for (int dy = -radius; dy <= radius; ++dy) {
        if (std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy) == radius) ring[next++] = {dx, dy};
      }
    }
  }
  return ring;
}();

// Records decided by one brain, and the staleness after which a record goes.
inline constexpr std::size_t _MAX_BOT_STATES = 128;
inline constexpr double _STATE_STALE_SECONDS = 15.0;

using NodeKey = NavNode;
using EdgeKey = NavEdge;

// A value of a goal's identity.
using GoalKeyPart = std::variant<std::int64_t, double, std::string>;
using GoalKey = std::vector<GoalKeyPart>;

// The one owner of a bot's movement at a time.
struct _Goal {
  GoalKey key;
  Vector3 position;
  std::string role;
  double arrival_radius = 0.0;
  bool sprint = false;
  std::optional<Vector3> watch_position;
  bool operator==(const _Goal&) const = default;
};

enum class _TraversalStyle { DRY, SWIM, BRIDGE };
std::string_view traversal_style_value(_TraversalStyle style);

struct _TraversalPersonality {
  _TraversalStyle style = _TraversalStyle::DRY;
  int detour_sign = 1;
  double forward_bias = 0.0;
};

// The profile of a bot whose frames carry none.
BotProfile _fallback_profile(std::int64_t player_id);

// (x, y, support z, affordance) of a water step.
using WaterStepKey = std::tuple<int, int, int, MovementAffordance>;
// (target cell, tool id, secondary fire) of a dig.
using BreachKey = std::tuple<VoxelCoordinate, int, bool>;

// The persistent state of one bot life, fields grouped by the stage that
// owns them. The escape-search and planning caches and the combat footwork
// and engagement memories join with the stages that own them.
struct _BotState : CrowdDetourState {
  // Identity and pacing.
  std::int64_t map_epoch = 0;
  std::int64_t mode_epoch = 0;
  std::int64_t life_id = 0;
  double next_decision_at = 0.0;

  // Goal, route and progress.
  std::optional<_Goal> goal;
  std::vector<RouteStep> route;
  int route_index = 0;
  std::int64_t route_topology_version = -1;
  double waypoint_best_distance = BRAIN_INF;
  double waypoint_progress_at = 0.0;
  double goal_best_distance = BRAIN_INF;
  double goal_progress_at = 0.0;
  std::map<EdgeKey, double> blocked_edges;
  std::map<EdgeKey, double> blocked_edge_since;

  // Contact memory.
  std::int64_t contact_id = -1;
  std::int64_t contact_generation = -1;
  std::optional<Vector3> contact_position;
  double contact_until = 0.0;
  double acquired_at = 0.0;

  // Flight.
  std::optional<RouteStep> flight_step;
  std::optional<Vector3> flight_source;
  double flight_started_at = 0.0;
  bool flight_departed = false;
  std::optional<Vector3> flight_watch;
  double next_flight_at = 0.0;
  double next_combat_hop_at = 0.0;

  // Escape and planning.
  int escape_attempts = 0;
  std::optional<double> planning_wait_at;

  // Action cooldowns.
  double next_oriented_at = 0.0;
  double next_support_at = 0.0;
  double next_deploy_at = 0.0;
  double next_cover_at = 0.0;
  double next_hop_at = 0.0;
  double last_hop_damage_at = 0.0;

  // Breach.
  std::optional<BreachKey> breach_key;
  double breach_started_at = 0.0;
  double next_breach_at = 0.0;

  // Objective block work.
  std::optional<VoxelCoordinate> block_work_cell;
  double block_work_since = 0.0;
  std::map<VoxelCoordinate, double> block_work_skip;
  double next_block_work_at = 0.0;
  std::optional<Vector3> mine_site;
  double mine_site_until = 0.0;
  int mine_site_index = 0;

  // Breach yielding.
  std::optional<EdgeKey> yielded_breach_edge;
  double yielded_breach_started_at = 0.0;

  // Water.
  double next_water_build_at = 0.0;
  std::optional<WaterStepKey> water_step_key;
  std::optional<RouteStep> water_landing_step;
  std::optional<VoxelCoordinate> water_breach_target;
  double water_best_distance = BRAIN_INF;
  double water_progress_at = 0.0;
  bool water_recovery = false;
  bool water_committed = false;
  std::optional<double> water_dry_since;
  bool water_goal_reached = false;
  std::optional<Vector3> water_escape_position;
  double water_escape_at = 0.0;
  std::optional<Vector3> water_search_heading;
  double water_search_until = 0.0;
  std::optional<Vector3> water_search_origin;
  std::vector<std::pair<double, std::set<EdgeKey>>> water_failed_shores;
  std::optional<std::pair<double, Vector3>> water_last_bank;
  // The last jump the water mode asked for: when, and the way it pushed.
  double water_jump_at = -BRAIN_INF;
  Vector3 water_jump_heading{};

  // Combat movement.
  std::optional<Vector3> combat_progress_position;
  double combat_progress_at = 0.0;
  double combat_last_at = 0.0;
  int combat_stall_stage = 0;
  bool combat_wants_movement = true;

  // Life renewal keys.
  std::int64_t carried_entity_id = -1;
  bool can_shoot = true;

  // Dry detours; the crowd detour's fields come with CrowdDetourState.
  std::optional<Vector3> dry_detour_goal;
  double dry_detour_until = 0.0;
  int dry_route_failures = 0;

  // Progress windows and coverage.
  std::optional<Vector3> navigation_progress_position;
  double navigation_progress_at = 0.0;
  std::optional<Vector3> navigation_window_position;
  double navigation_window_at = 0.0;
  std::optional<Vector3> navigation_previous_position;
  std::vector<std::pair<std::tuple<int, int, int>, double>> navigation_visited;  // 2-block cells, oldest visit first
  double navigation_coverage_at = 0.0;
  double navigation_coverage_last_at = 0.0;
  std::optional<GoalKey> navigation_coverage_goal;
  std::optional<Vector3> navigation_coverage_target;
  double navigation_coverage_best = BRAIN_INF;

  // Escape route.
  std::optional<Vector3> escape_goal;
  bool escape_allow_water = false;
  double escape_until = 0.0;
  double escape_retry_at = 0.0;

  // Corridor.
  std::unique_ptr<CorridorSearch> corridor_search;
  std::vector<Vector3> corridor;
  int corridor_index = 0;
  double corridor_reach = 8.0;
  int corridor_join_index = 0;
  bool corridor_yield_local = false;
  double corridor_retry_at = 0.0;
  std::optional<Vector3> corridor_rejected_goal;
  double corridor_rejected_until = 0.0;
  std::optional<Vector3> corridor_failed_goal;

  // Squad-support fallback.
  double support_retry_at = 0.0;
  std::optional<Vector3> support_rejected_goal;
  std::optional<Vector3> support_progress_anchor;
  double support_best_distance = BRAIN_INF;
  double support_no_progress_time = 0.0;
  std::optional<double> support_last_decision_at;
  std::optional<Vector3> support_failed_goal;
  double support_failure_at = 0.0;
  bool support_escape_attempted = false;

  // Assault search.
  int patrol_index = 0;
  std::optional<Vector3> patrol_position;
  std::optional<double> patrol_arrived_at;
  double patrol_started_at = 0.0;

  // Drop-off guard.
  double guard_retry_at = 0.0;
  std::optional<Vector3> guard_target;
  double guard_best_distance = BRAIN_INF;
  double guard_progress_at = 0.0;

  // Route execution details.
  double goal_since = 0.0;
  bool dead_end = false;
  int short_plans = 0;
  double short_plan_at = 0.0;
  double dead_end_retry_at = 0.0;
  bool lookahead_active = false;
  double lookahead_off_until = 0.0;
  std::optional<Vector3> travel_gaze;
  double travel_gaze_at = 0.0;
  std::string step_note;
  std::optional<Vector3> lookahead_target;
  std::optional<Vector3> travel_heading;
  double next_extension_at = 0.0;

  // Flank approach.
  bool flank_decided = false;
  std::optional<Vector3> flank_point;
  bool flank_started = false;
  double flank_until = 0.0;

  // More state, by the stages that own it; each group grows under its own line.

  // -- travel
  // The situation the cached plans belong to, and the plans by request.
  struct _PlanningContext {
    Vector3 position;
    std::int64_t topology_version = 0;
    Vector3 goal_position;
    Vector3 planning_goal;
    std::optional<Vector3> escape_goal;
    std::optional<Vector3> dry_detour_goal;
    double dry_detour_until = 0.0;
    int dry_route_failures = 0;
    bool wading = false;
    _TraversalStyle style = _TraversalStyle::DRY;
    std::uint32_t abilities = 0;
    std::optional<DigProfile> dig_profile;
    std::vector<EdgeKey> blocked_edges;
    double made_at = 0.0;  // frame time of the decision that made the context
  };
  struct _PlanRequest {
    Vector3 start;
    Vector3 destination;
    std::uint32_t abilities = 0;
    std::optional<DigProfile> dig_profile;
    bool allow_water = false;
    bool recover_start = true;
    bool prefer_existing_path = true;
    std::vector<EdgeKey> blocked_edges;  // sorted
  };
  std::optional<_PlanningContext> planning_context;
  std::vector<std::pair<_PlanRequest, RoutePlan>> planning_results;  // at most 4

  // -- choosing

  // -- fighting
  Engagement engagement;
  CombatFootwork footwork;

  // -- getting unstuck
  // The escape search under way (brain_escape.h), or none.
  std::shared_ptr<struct _EscapeSearch> escape_search;
};

}  // namespace tf::bots
