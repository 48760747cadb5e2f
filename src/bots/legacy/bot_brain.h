#pragma once

// The legacy worker's decision maker. One brain serves every bot of the
// worker: per perception frame of a living, spawned bot it updates that
// bot's memory and returns at most one short-lived intent.
//
// Perception is fair: an enemy is known only while it stands in the bot's
// view cone, within visual range and in line of sight, or through a
// teammate's report that arrives 0.4 to 1.0 s after the sighting. Sounds are
// heard but never become sightings. The stages run in a fixed order, from
// survival through combat and objectives to patrol; the first that yields
// an intent ends the decision.
//
// Every random draw comes from one seeded generator shared by all bots, so
// one seed and one frame sequence give the same intents. Used by one thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mt19937.h"
#include "bots/legacy/brain_state.h"
#include "bots/legacy/worker_voxel_world.h"
#include "bots/records/intent_records.h"
#include "bots/records/perception_records.h"
#include "bots/strategy/mode_decision.h"

namespace tf::bots {

// The mode strategy's decision for a bot; the worker uses
// objective_decision_for.
using ObjectiveSource =
    std::function<std::optional<ModeBotDecision>(const PerceptionFrame&, const PlayerSnapshot&)>;

// The profile of a bot whose frame carries none; the live brain's, shared.
BotProfile _fallback_profile(std::int64_t player_id);

class BotBrain {
 public:
  using Key = std::pair<std::int64_t, std::int64_t>;  // (player id, generation)

  static constexpr std::size_t MAX_TEAM_REPORTS = 256;

  // An empty `objectives` asks the mode strategy.
  explicit BotBrain(WorkerVoxelWorld& world, std::int64_t seed = 0, double decision_hz = 0.0,
                    double path_requests_per_second = 24.0, const Clock& clock = system_clock(),
                    ObjectiveSource objectives = {});

  std::optional<BotIntent> decide(const PerceptionFrame& frame);
  // Drops every map-scoped memory when the epoch differs from the current one.
  void reset_for_map(std::int64_t map_epoch);
  // Forgets one bot after its decision failed, and its crowd agent.
  void reset_bot(std::int64_t player_id, std::int64_t generation);

  std::int64_t map_epoch() const { return map_epoch_; }
  double decision_interval() const { return decision_interval_; }
  std::map<Key, _BrainState>& states() { return states_; }
  const _BrainState* state_of(std::int64_t player_id, std::int64_t generation) const;
  const std::vector<_TeamReport>& team_reports() const { return team_reports_; }
  double path_tokens() const { return path_tokens_; }
  double path_request_rate() const { return path_rate_; }

  // Perception memory.
  std::vector<const PlayerSnapshot*> _visible_enemies(const PerceptionFrame& frame,
                                                      const PlayerSnapshot& observer,
                                                      const _BrainState& state) const;
  void _expire_contacts(_BrainState& state, double now) const;
  const LastSeenContact* _best_contact(const _BrainState& state, const Vector3& position) const;
  void _queue_team_report(const PlayerSnapshot& observer, const PlayerSnapshot& target, double now);
  void _deliver_team_reports(const PlayerSnapshot& observer, _BrainState& state, double now);
  const Stimulus* _best_stimulus(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                 double now) const;

  // Path requests, progress and action feedback.
  Vector3 _path_direction(const Vector3& start, const Vector3& goal, _BrainState& state, double now,
                          std::int64_t agent_id, const Vector3& velocity, AffordanceSet abilities);
  static AffordanceSet _movement_abilities(const PlayerSnapshot& observer);
  static Vector3 _navigation_look(const PlayerSnapshot& observer, const Vector3& direction,
                                  const Vector3& goal);
  BotIntent _patrol(const PerceptionFrame& frame, const PlayerSnapshot& observer, _BrainState& state,
                    double now);
  static bool _record_progress(_BrainState& state, const Vector3& position, double now,
                               std::optional<std::int64_t> life_id);
  static void _consume_action_feedback(const PlayerSnapshot& observer, _BrainState& state, double now);

  // The one way every stage builds its intent.
  struct IntentParts {
    MovementIntent movement;
    std::optional<LookIntent> look;
    std::int64_t tool_id = -1;
    BotAction action;
    BotIntentPriority priority = BotIntentPriority::ROUTINE;
    bool secondary_fire = false;
    bool zoom = false;
    std::string debug_role;
  };
  BotIntent _intent(const PerceptionFrame& frame, double now, IntentParts parts) const;
  // A crouched tool action aimed at `position`, looking at `look_target`.
  static IntentParts crouched_action(BotActionKind kind, int tool, const Vector3& position,
                                     const Vector3& look_target,
                                     MovementAffordance affordance = MovementAffordance::WALK);

  // Explosive safety: no teammate (the observer too unless ignored) and no
  // live blast volume near the point, and no teammate across the launch line.
  static double _blast_radius(int tool);
  bool _explosive_target_safe(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                              const Vector3& position, int tool, bool ignore_observer) const;
  bool _friendly_launch_lane_clear(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                   const Vector3& point) const;
  // The score of one oriented explosive against the target; 0 rules it out.
  double _oriented_attack_utility(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                  const PlayerSnapshot& target, int tool) const;

  // Fortification. Bearings are k x 45 degrees from +x toward +y, k = 0..7.
  bool _fortify_reachable(const Vector3& from, const Vector3& site, int support) const;
  static std::vector<std::pair<int, int>> _wall_segment_cells(int x, int y, int bearing);
  std::vector<int> _open_approaches(const NavNode& site) const;
  static std::vector<int> _sealable_approaches(std::vector<int> open, bool keep_door);
  std::optional<int> _fortify_floor(int x, int y, int support) const;
  static bool _column_occupied_by_team(const PerceptionFrame& frame, const PlayerSnapshot& observer, int x,
                                       int y);

  // The strongest melee or digging tool of the loadout.
  static std::optional<int> _preferred_melee_tool(const PlayerSnapshot& observer);
  // A construct of the best-ranked words of `purpose` among `names`, rotating
  // by `selector` among equals; a budget rules out constructs it cannot pay.
  static std::optional<std::string> _select_prefab(const std::vector<std::string>& names,
                                                   std::string_view purpose, std::int64_t selector,
                                                   std::optional<int> block_budget);

 private:
  struct Decision;

  double chance() { return generator_.random(); }
  double uniform(double low, double high) { return low + (high - low) * generator_.random(); }
  int uniform_int(int low, int high) {
    if (high <= low) return low;
    return std::min(high, low + static_cast<int>(generator_.random() * (high - low + 1)));
  }
  int draw_strafe_sign() { return chance() < 0.5 ? -1 : 1; }

  void _prune_retired_states(const PerceptionFrame& frame);
  _BrainState& state_for(const PerceptionFrame& frame, const PlayerSnapshot& observer);
  void reset_navigation(std::int64_t player_id);
  // The nearest visible enemy, now remembered and reported; null when none is in sight.
  const PlayerSnapshot* acquire_target(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       _BrainState& state, const BotProfile& profile, double now);
  bool throttled(_BrainState& state, double now) const;
  std::optional<ModeBotDecision> _objective_decision(const PerceptionFrame& frame,
                                                     const PlayerSnapshot& observer);
  std::optional<BotIntent> decide_stages(Decision& decision);
  std::optional<BotIntent> objective_branch(Decision& decision);
  Vector3 travel_direction(const Decision& decision, const Vector3& goal);
  BotIntent travel_intent(Decision& decision, const Vector3& movement, const Vector3& goal, bool sprint,
                          std::string role);

  // Stages of other behaviours; each answers whether it acted.
  std::optional<BotIntent> water_recovery(const Decision& decision);
  std::optional<BotIntent> active_hazard_retreat(const Decision& decision);
  std::optional<BotIntent> blast_retreat(const Decision& decision);
  std::optional<BotIntent> damage_reaction(const Decision& decision);
  std::optional<Vector3> fortify_site(const Decision& decision);
  std::optional<Vector3> commanding_ground(const Decision& decision, const Vector3& objective);
  std::optional<Vector3> resource_goal(const Decision& decision);
  std::optional<BotIntent> engagement(const Decision& decision);
  std::optional<BotIntent> maintenance_reload(const Decision& decision);
  std::optional<BotIntent> diamond_mining(const Decision& decision);
  std::optional<BotIntent> stuck_recovery(const Decision& decision);
  std::optional<BotIntent> medic_support(const Decision& decision);
  Vector3 local_objective_route(const Decision& decision, const Vector3& objective);
  std::optional<BotIntent> proactive_breach(const Decision& decision, const Vector3& movement);
  std::optional<BotIntent> zombie_hunt_breach(const Decision& decision, const Vector3& objective);
  std::optional<BotIntent> miner_demolition(const Decision& decision, const Vector3& movement);
  std::optional<BotIntent> fortify_build(const Decision& decision, const Vector3& site);
  std::optional<BotIntent> class_world_action(const Decision& decision, const std::string& role);
  std::optional<BotIntent> fortify_hold(const Decision& decision, const Vector3& site);

  // Fighting (legacy_engage.cpp).
  BotIntent _engage(const Decision& decision);
  BotIntent _engage_zombie(const Decision& decision);
  bool _zombie_jump_due(const PlayerSnapshot& observer, const PlayerSnapshot& target, _BrainState& state,
                        double now, double distance);
  bool _combat_jump_due(const PlayerSnapshot& observer, _BrainState& state, const BotProfile& profile,
                        double now, double distance, bool seeking_cover);
  std::optional<BotIntent> _combat_cover_intent(const Decision& decision);
  Vector3 patrol_direction(const _BrainState& state) const;
  BotIntent breach_intent(const Decision& decision, int tool, const Vector3& target, std::string role);

  // Stuck recovery (legacy_stuck.cpp).
  std::optional<BotIntent> _active_route_escape(const Decision& decision);
  std::optional<BotIntent> _begin_route_escape(const Decision& decision, const Vector3& failed_direction);
  bool _escape_step_has_braking_room(const Vector3& position, const VoxelActionStep& step) const;
  BotIntent recovery_intent(const Decision& decision, std::string role, IntentParts parts);
  BotIntent step_intent(const Decision& decision, const VoxelActionStep& step, std::string role);
  std::optional<BotIntent> _traversal_prefab_intent(const Decision& decision, const Vector3& direction,
                                                    const std::optional<std::string>& prefab,
                                                    std::string_view role);

  WorkerVoxelWorld* world_;
  const Clock* clock_;
  ObjectiveSource objectives_;
  Mt19937 generator_;
  std::map<Key, _BrainState> states_;
  std::int64_t map_epoch_ = -1;
  std::map<std::pair<std::int64_t, int>, std::pair<Vector3, double>> fortify_sites_;  // (epoch, team)
  double decision_interval_ = 0.0;
  double path_rate_ = 24.0;
  double path_tokens_ = 24.0;
  double path_refill_at_ = 0.0;
  _DecisionComposer composer_;
  std::vector<_TeamReport> team_reports_;                                   // oldest first
  std::map<std::pair<std::int64_t, std::int64_t>, double> last_report_at_;  // (reporter, target)
  std::map<int, double> team_oriented_gate_;
};

}  // namespace tf::bots
