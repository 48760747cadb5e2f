#pragma once

// The bots' cooperative layer: one coordinator per worker brain that may give
// a bot, on top of its mode job, a short team task or a supporting order. It
// asks for the actions any player has and, before a bot relies on what it
// built, waits until the server has answered and the change shows in the
// worker's own copy of the world. The task kinds plug in through
// TeamTaskKinds; the coordinator owns lives, leases, claims and the
// request-and-confirm protocol they share.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/nav/simple_navigation.h"
#include "bots/skills/project_sites.h"
#include "bots/strategy/mode_decision.h"
#include "bots/strategy/team_tasks.h"

namespace tf::bots {

inline constexpr std::size_t MAX_COOPERATIVE_LIVES = 128;
inline constexpr double LIFE_ABSENCE_LIMIT = 15.0;
inline constexpr int HAZARD_SCAN_ENTITIES = 64;
inline constexpr int WEAPON_SCAN_LOADOUT = 16;
inline constexpr double MIN_EFFECTIVE_RANGE = 10.0;
inline constexpr double DANGER_DISTANCE = 10.0;
inline constexpr double CONFIRMATION_TIMEOUT = 8.0;
inline constexpr double STEP_CONFIRMATION_TIMEOUT = 3.5;
inline constexpr double EVIDENCE_RADIUS = 4.0;
inline constexpr double FORTIFY_LANE_DISTANCE = 12.0;

// Schematic names the construction task picks from, in order of preference.
inline constexpr std::string_view _DEFENSIVE_SCHEMATICS[] = {"sandbag_wall", "cover_wall", "corner_cover",
                                                             "pillbox", "bunker"};
inline constexpr std::string_view _OBJECTIVE_SCHEMATICS[] = {"objective_ring", "sandbag_wall", "cover_wall"};
inline constexpr std::string_view _SNIPER_SCHEMATICS[] = {"sniper_nest", "watchtower"};
inline constexpr std::string_view _GENERIC_SCHEMATICS[] = {"cover_wall", "sandbag_wall", "small_hut",
                                                           "corner_cover"};

// One running task of one life.
struct _Task {
  std::int64_t task_id = 0;  // frame id * 256 + player id of the frame that chose it
  std::string kind{};
  Vector3 goal{};
  Vector3 lane{};
  double started_at = 0.0;
  double expires_at = 0.0;
  double score = 0.0;
  std::optional<ProjectSite> site{};
  TaskStage stage = TaskStage::APPROACH;
  std::string phase = "prepare";
  std::optional<Identity> patient{};
  int patient_health = 100;
  std::optional<BotAction> pending{};
  double sent_at = 0.0;
  std::optional<ProjectSite> action_site{};
  bool confirmed = false;
  double progress_at = 0.0;
  double best_distance = std::numeric_limits<double>::infinity();
  int remaining_cells = -1;
  std::int64_t next_action = 1;
  std::vector<VoxelCoordinate> built_cells{};
  std::int64_t source_entity_id = -1;
  std::vector<int> starting_supplies{};
  std::int64_t schematic_id = -1;
  int step_index = -1;
  std::optional<Vector3> stand{};
  double ready_at = 0.0;
  double waiting_since = 0.0;
  std::optional<ProjectSite> mine_site{};  // the landmine spot a project is securing
};

// What the coordinator asks of a life's behaviour memory.
class LifeMemory {
 public:
  virtual ~LifeMemory() = default;
  virtual void observe(const PerceptionFrame& frame, const PlayerSnapshot& player,
                       const PlayerSnapshot* visible) = 0;
  // The position of the most telling live contact seen from `position`.
  virtual std::optional<Vector3> contact(const Vector3& position, double now) const = 0;
  // When that contact lapses; none without a live contact.
  virtual std::optional<double> contact_expires_at(const Vector3& /*position*/, double /*now*/) const {
    return std::nullopt;
  }
  virtual double penalty(std::string_view kind, const Vector3& position, double now) const = 0;
  virtual void record(std::string_view kind, const Vector3& position, double now, bool success) = 0;
  // How hard the bot has been pressed lately; 0 when calm.
  virtual double pressure() const { return 0.0; }
};

// What the coordinator asks of the teams' construction sites.
class TeamConstructionSites {
 public:
  virtual ~TeamConstructionSites() = default;
  virtual void forget(std::int64_t player_id, std::int64_t generation) = 0;
  // `alive`: the observed slots that are alive and spawned, to their life ids.
  virtual void refresh(const SimpleVoxelWorld& world, double now,
                       const std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>& alive) = 0;
  // Records a hit on a site, when it still exists.
  virtual void under_fire(std::int64_t site_id, double now) = 0;
  // Releases a builder's claimed step (step -1: none) and takes it off the site's builders.
  virtual void leave(std::int64_t site_id, int step_index, const Identity& builder) = 0;
  virtual CellSet reserved_cells(int team) const = 0;
};

// One life of one bot slot.
struct _Life {
  Identity key{};
  std::vector<int> loadout{};
  std::vector<std::string> prefabs{};
  std::unique_ptr<LifeMemory> memory{};
  std::optional<_Task> task{};
  double next_evaluate = 0.0;
  double last_seen = 0.0;
  double next_project = 0.0;
  std::optional<Identity> partner{};
  double partner_until = 0.0;
  double partner_progress_at = 0.0;
  double partner_best_distance = std::numeric_limits<double>::infinity();
  double next_partner_at = 0.0;
  std::optional<Vector3> partner_anchor{};
  std::pair<double, double> partner_heading{1.0, 0.0};
  bool partner_holding = false;
  std::optional<TacticalOrder> climb_order{};
};

// The facts of one decision that the kinds read.
struct TaskContext {
  const PerceptionFrame& frame;
  const PlayerSnapshot& player;
  const PlayerSnapshot* visible{};   // the selected enemy when it is combat-relevant
  const PlayerSnapshot* selected{};  // the enemy the brain selected, relevant or not
  const std::optional<ModeBotDecision>& strategic;
  _Life& life;
  const std::vector<const PlayerSnapshot*>& allies;
  double now = 0.0;
  std::int64_t task_id = 0;  // the id a task chosen now gets
  std::optional<Vector3> lane{};
  std::optional<Vector3> contact{};
  double creativity = 0.5;
  double teamwork = 0.5;
};

class CooperativeBehavior;

// The task kinds: finders that propose tasks and orders, and the steps of
// running tasks. The base proposes nothing and steps nowhere.
class TeamTaskKinds {
 public:
  virtual ~TeamTaskKinds() = default;
  using Coordinator = CooperativeBehavior;

  virtual std::optional<_Task> heal_task(Coordinator&, const TaskContext&, bool /*self_only*/) { return {}; }
  virtual std::optional<_Task> resupply_task(Coordinator&, const TaskContext&) { return {}; }
  virtual std::optional<_Task> sabotage_task(Coordinator&, const TaskContext&) { return {}; }
  virtual std::optional<_Task> project_task(Coordinator&, const TaskContext&) { return {}; }
  virtual std::optional<_Task> investigate_task(Coordinator&, const TaskContext&) { return {}; }
  // `critical`: asked for a bot bound to its mode objective; `lane` none then.
  virtual std::optional<_Task> schematic_task(Coordinator&, const TaskContext&, bool /*critical*/,
                                              const std::optional<Vector3>& /*lane*/) {
    return {};
  }
  // Adopted without a lease; the kind keeps its own gate.
  virtual std::optional<_Task> decoration_task(Coordinator&, const TaskContext&) { return {}; }

  virtual std::optional<TacticalOrder> project_support_order(Coordinator&, const TaskContext&) { return {}; }
  virtual std::optional<TacticalOrder> partner_order(Coordinator&, const TaskContext&) { return {}; }
  virtual std::optional<TacticalOrder> shelter_hold(Coordinator&, const TaskContext&) { return {}; }

  virtual bool schematic_allowed(Coordinator&, const TaskContext&) { return false; }
  virtual bool site_finished(Coordinator&, const TaskContext&, const _Task&) { return false; }

  // One step of the life's task, after the common part of advancing it.
  virtual std::optional<TacticalOrder> step(Coordinator&, const TaskContext&) { return {}; }
  // The result of a construction step: "placed" on success, else the reason.
  virtual std::optional<TacticalOrder> schematic_step_result(Coordinator&, const TaskContext&,
                                                             bool /*success*/, std::string_view /*reason*/) {
    return {};
  }
};

// What the coordinator is built with; every member has a stand-in.
struct CooperativeServices {
  std::shared_ptr<TeamTaskKinds> kinds{};
  std::function<std::unique_ptr<LifeMemory>()> make_memory{};
  std::function<std::unique_ptr<TeamConstructionSites>()> make_sites{};
  // The ideal maximum engagement range of a weapon, in blocks; the weapon's
  // engagement envelope by default.
  std::function<double(int tool_id)> ideal_max_range{};
};

class CooperativeBehavior {
 public:
  using Slot = std::pair<std::int64_t, std::int64_t>;  // (player id, generation)

  explicit CooperativeBehavior(const SimpleVoxelWorld& world, CooperativeServices services = {});

  // `visible`: the brain's selected enemy or null; `strategic`: the mode job.
  std::optional<TacticalOrder> decide(const PerceptionFrame& frame, const PlayerSnapshot& player,
                                      const PlayerSnapshot* visible,
                                      const std::optional<ModeBotDecision>& strategic);
  void reset();
  void forget(std::int64_t player_id, std::int64_t generation);

  _Life* find_life(std::int64_t player_id, std::int64_t generation);

  // ---- shared steps of the task kinds
  std::optional<TacticalOrder> _advance(const TaskContext& context);
  TacticalOrder _action(const TaskContext& context, _Task& task, BotAction action,
                        const std::optional<ProjectSite>& site);
  static TacticalOrder _move(const _Task& task, const Vector3& goal, std::string role, double radius);
  void _finish(_Life& life, double now, bool success, std::string_view reason);

  // ---- shared tests
  bool _combat_relevant(const PerceptionFrame& frame, const PlayerSnapshot& player,
                        const PlayerSnapshot* visible) const;
  CellSet _reserved_cells(int team, std::int64_t exclude = -1) const;

  const SimpleVoxelWorld& world;
  std::pair<std::int64_t, std::int64_t> epoch{-1, -1};
  std::vector<std::unique_ptr<_Life>> lives{};  // insertion order
  TeamTasks teams{};
  std::map<Identity, std::pair<Identity, double>> patients{};  // patient -> (claimer, expiry)
  std::unique_ptr<TeamConstructionSites> sites{};

 private:
  std::optional<TacticalOrder> decide_for(TaskContext& context);
  std::optional<TacticalOrder> decide_critical(TaskContext& context, bool building_allowed, bool combat_enemy,
                                               bool hazard);
  std::optional<TacticalOrder> evaluate(TaskContext& context, bool fortifying);
  std::optional<TacticalOrder> adopt(TaskContext& context, _Task task);
  std::optional<TacticalOrder> settle(const TaskContext& context, _Task& task, bool& go_on);
  _Life& life_for(const PlayerSnapshot& player);
  void expire_pass(const PerceptionFrame& frame, double now);

  CooperativeServices services_{};
};

// ---- shared tests and computations of the task kinds

bool _reached_landing(const PlayerSnapshot& player, const Vector3& landing);
bool _live_hazard(const PerceptionFrame& frame, const PlayerSnapshot& player);
int _ammunition(const PlayerSnapshot& player);
bool _can_stop_for_supplies(const ModeBotDecision& strategic);
bool _supports_objective(const _Task& task, const PlayerSnapshot& player, const ModeBotDecision& strategic,
                         double now);
bool _near_objective(const PerceptionFrame& frame, const Vector3& position, double radius);
std::optional<Vector3> _refuge(const PerceptionFrame& frame, const PlayerSnapshot& player);
Vector3 _fortify_lane(const PerceptionFrame& frame, const PlayerSnapshot& player,
                      const ModeBotDecision& strategic);
// The selection jitter of a candidate: ((task id * 17 + len(kind) * 31) mod 19) * 0.001.
double _candidate_jitter(std::int64_t task_id, std::string_view kind);

}  // namespace tf::bots
