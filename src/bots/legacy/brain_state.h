#pragma once

// What the legacy brain's stages share: its tuning constants, the memory of
// hidden enemies (a bot's own contacts and the delayed reports teammates
// pass on), the per-life state of one bot, and the fixed-order branch
// chooser. Times are seconds on the perception frames' clock; distances are
// blocks.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/records/intent_records.h"
#include "bots/records/map_records.h"
#include "gamedata/enums.h"

namespace tf::bots {

inline constexpr std::string_view TACTICAL_REFINE_ROLES[] = {
    "ctf_defend", "classic_ctf_defend", "vip_guard_formation", "team_assault_enemy_side"};
inline constexpr double VISUAL_RANGE = 160.0;
inline constexpr double UNALERTED_FOV_COS = 0.5;  // 60 degrees off the facing
inline constexpr double ALERTED_FOV_COS = 0.0;    // 90 degrees off the facing
inline constexpr double CONTACT_LIFETIME = 5.0;
inline constexpr double STUCK_TRIGGER_SECONDS = 0.6;
inline constexpr double STUCK_RETRY_SECONDS = 0.6;
inline constexpr double ROUTE_ESCAPE_STALL_SECONDS = 1.0;
inline constexpr double REGIONAL_PROGRESS_DISTANCE = 4.0;
inline constexpr double REGIONAL_STALL_SECONDS = 6.0;
inline constexpr double INTENT_TTL_SECONDS = 0.4;
inline constexpr int FORTIFY_RING = 3;  // blocks from a fortify site to its wall
// Wider than the live brain's 1.0 s: the legacy brain's launches are less selective.
inline constexpr double TEAM_ORIENTED_SPACING_SECONDS = 1.25;

inline constexpr int DEPLOYABLE_TOOLS[] = {DYNAMITE_TOOL,      LANDMINE_TOOL, C4_TOOL,
                                           RADAR_STATION_TOOL, MEDPACK_TOOL,  MG_TOOL,
                                           ROCKET_TURRET_TOOL, DISGUISE_TOOL};
// The launchable tools of the projectile table, less the three that are placed.
inline constexpr int ORIENTED_TOOLS[] = {GRENADE_TOOL,
                                         CLASSIC_GRENADE_TOOL,
                                         ANTIPERSONNEL_GRENADE_TOOL,
                                         MOLOTOV_TOOL,
                                         RPG_TOOL,
                                         RPG2_TOOL,
                                         DRILLGUN_TOOL,
                                         UGC_DRILLGUN_TOOL,
                                         SNOWBLOWER_TOOL,
                                         UGC_SNOWBLOWER_TOOL,
                                         STICKY_GRENADE_TOOL,
                                         MINE_LAUNCHER_TOOL,
                                         CHEMICALBOMB_TOOL,
                                         GRENADE_LAUNCHER_WEAPON_TOOL};
inline constexpr int GENERIC_DEPLOYABLE_EXCLUSIONS[] = {DYNAMITE_TOOL, C4_TOOL};
inline constexpr std::int64_t ZOMBIE_CLASSES[] = {CLASS_ZOMBIE, CLASS_FAST_ZOMBIE, CLASS_JUMP_ZOMBIE};
inline constexpr int SNIPER_TOOLS[] = {SNIPER_TOOL, SNIPER2_TOOL};
// Prefab name tokens, best first.
inline constexpr std::string_view TRAVERSAL_PREFAB_TOKENS[] = {"bridge", "platform", "corridor", "tube"};
inline constexpr std::string_view CLIMB_PREFAB_TOKENS[] = {"ladder", "steps", "stair", "platform", "tower"};
inline constexpr std::string_view COVER_PREFAB_TOKENS[] = {
    "barricade", "wall", "barrier", "bunker", "shield", "caltrop", "dome", "tower", "crowsnest", "plug"};

bool is_zombie_class(std::int64_t class_id);

// What a bot remembers of an enemy it no longer sees.
struct LastSeenContact {
  std::int64_t player_id = 0;
  std::int64_t generation = 0;
  Vector3 position;
  Vector3 velocity;
  double seen_at = 0.0;  // for a teammate's report: its delivery time

  double age(double now) const { return now > seen_at ? now - seen_at : 0.0; }
};

// One sighting passed on to the reporter's teammates after a delay: a frozen
// sample, never live tracking.
struct _TeamReport {
  int team = 0;
  std::int64_t reporter_id = 0;
  std::int64_t target_id = 0;
  std::int64_t target_generation = 0;
  Vector3 position;
  Vector3 velocity;
  double deliver_at = 0.0;
  double expires_at = 0.0;  // deliver_at + CONTACT_LIFETIME
};

// One bot life's memory. A time of 0 means "never" or "at once".
struct _BrainState {
  std::int64_t mode_epoch = -1;
  std::int64_t life_id = -1;
  std::vector<LastSeenContact> contacts;  // one per enemy, in the order first stored
  std::optional<std::int64_t> target_id;
  double acquired_at = 0.0;
  bool aim_head = false;
  double reaction_bonus = 0.0;
  Vector3 delayed_target_velocity;
  double next_decision_at = 0.0;

  std::optional<Vector3> path_goal;
  std::int64_t path_topology_version = -1;
  double next_path_request_at = 0.0;
  Vector3 last_path_direction;
  MovementAffordance last_affordance = MovementAffordance::WALK;

  std::optional<Vector3> last_position;
  double last_progress_at = 0.0;
  double strategic_progress_at = 0.0;
  std::optional<double> strategic_goal_distance;
  std::optional<Vector3> regional_progress_anchor;
  double regional_progress_at = 0.0;
  double patrol_heading = 0.0;
  double next_patrol_turn = 0.0;
  double next_stuck_recovery_at = 0.0;
  int stuck_attempts = 0;

  std::optional<VoxelCoordinate> escape_build_cell;
  double escape_build_until = 0.0;
  Vector3 escape_direction;
  std::optional<Vector3> route_escape_goal;
  double route_escape_until = 0.0;
  double route_escape_started_at = 0.0;
  int route_escape_failures = 0;

  double next_world_action_at = 0.0;
  double next_traversal_prefab_at = 0.0;
  std::map<int, double> last_world_action;  // tool -> last use
  double next_oriented_at = 0.0;
  double next_combat_jump_at = 0.0;
  double next_strafe_switch_at = 0.0;
  int strafe_sign = 1;
  double next_reposition_at = 0.0;
  double reposition_until = 0.0;
  double peek_until = 0.0;
  double hold_until = 0.0;
  double next_cover_build_at = 0.0;
  double next_breach_at = 0.0;
  double next_zombie_build_at = 0.0;
  double next_medic_support_at = 0.0;
  double next_dynamite_at = 0.0;
  std::optional<Vector3> retreat_from;
  double retreat_until = 0.0;
  double next_fortify_build_at = 0.0;
  std::optional<Vector3> tactical_goal;
  double tactical_goal_until = 0.0;
  std::int64_t last_action_feedback_frame = -1;
  std::optional<std::pair<std::int64_t, Vector3>> resource_target;  // (entity id, position)
  double resource_target_since = 0.0;
  std::vector<std::pair<std::int64_t, Vector3>> ignored_resources;

  const LastSeenContact* contact(std::int64_t player_id) const;
  // Replaces the contact for the same player in its place, or appends it.
  void remember(const LastSeenContact& contact);
};

// Picks the behaviour of one decision: the first of engage, objective,
// investigate and sound whose fact holds, else patrol.
class _DecisionComposer {
 public:
  std::string_view choose(bool visible, bool objective, bool contact, bool stimulus = false);
  std::string_view result() const { return result_; }

 private:
  bool visible_ = false;
  bool objective_ = false;
  bool contact_ = false;
  bool stimulus_ = false;
  std::string_view result_ = "patrol";
};

}  // namespace tf::bots
