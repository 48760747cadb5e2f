/*
 * Runs the side tasks bots take on next to the mode's strategic goal and turns them into tactical
 * orders. decide refreshes the shared state (lives, team leases, construction sites, patient
 * claims) and passes a TaskContext to decide_for, which interrupts or advances the current task or
 * has evaluate score new ones. A chosen task enters through adopt, is driven by _advance, waits in
 * settle for each requested action to be confirmed, and leaves through _finish, which releases its
 * claims. What a kind of task does at each step is delegated to services_.kinds.
 */
#include "bots/strategy/cooperative_behavior.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "bots/strategy/engagement_envelope.h"
#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_policy_memory.h"
#include "bots/strategy/mode_roles.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"

namespace tf::bots {
namespace {

constexpr double EVALUATE_INTERVAL = 0.5;
constexpr double EVALUATE_STAGGER = 0.027;
constexpr double SURVIVAL_RECHECK = 0.75;
constexpr double SURVIVAL_HEALTH = 55;
constexpr double PROJECT_HEALTH = 45;
constexpr double SUPPORT_WINDOW = 4.0;
constexpr double UNDER_FIRE_WINDOW = 1.0;
constexpr double COMBAT_MEMORY = 2.0;
constexpr double DEFEND_RADIUS = 1.5;
constexpr double HOLD_SUCCESS_RADIUS = 2.0;
constexpr double HAZARD_MARGIN = 3.0;
constexpr double ROUTE_LEASE_AFTER_USE = 12.0;
constexpr int COMPETING_CANDIDATES = 4;

// Bots in these roles are not diverted to heal or resupply by _can_stop_for_supplies, however low
// their health or ammunition.
constexpr std::array<std::string_view, 5> NO_SUPPLY_STOP_ROLES = {
    roles::VIP_RETREAT, roles::OCCUPATION_DISPOSE_BOMB, roles::MULTIHILL_EVADE_AIRSTRIKE,
    roles::DEMOLITION_ESCAPE_AIRSTRIKE, roles::ZOMBIE_LAST_SURVIVOR_ESCAPE};

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// For these kinds staying in place is the work itself: _advance counts a lease that runs out on
// the spot as success, and decide_for lets the bot fight from there.
bool holds_site(std::string_view kind) {
  return one_of(kind, {"cover", "outpost", "strongpoint"});
}

// A zero damage time means never hit, and a time later than now does not count. The end of the
// window is inclusive.
bool recently_hit(const PlayerSnapshot& player, double now, double window) {
  return player.last_damage_at > 0.0 && now - player.last_damage_at >= 0.0 &&
         now - player.last_damage_at <= window;
}

// Remembers nothing; stands in until behaviour memory is wired to the coordinator.
class NoLifeMemory final : public LifeMemory {
 public:
  void observe(const PerceptionFrame&, const PlayerSnapshot&, const PlayerSnapshot*) override {}
  std::optional<Vector3> contact(const Vector3&, double) const override { return {}; }
  double penalty(std::string_view, const Vector3&, double) const override { return 0.0; }
  void record(std::string_view, const Vector3&, double, bool) override {}
};

// Holds no sites; stands in until the construction site registry is wired to the coordinator.
class NoConstructionSites final : public TeamConstructionSites {
 public:
  void forget(std::int64_t, std::int64_t) override {}
  void refresh(const SimpleVoxelWorld&, double,
               const std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>&) override {}
  void under_fire(std::int64_t, double) override {}
  void leave(std::int64_t, int, const Identity&) override {}
  CellSet reserved_cells(int) const override { return {}; }
};

// Fills only the services left empty, so a caller may supply any subset, and the coordinator can
// then call these four without testing them.
CooperativeServices with_stand_ins(CooperativeServices services) {
  if (!services.kinds) services.kinds = std::make_shared<TeamTaskKinds>();
  if (!services.make_memory) services.make_memory = [] { return std::make_unique<NoLifeMemory>(); };
  if (!services.make_sites) services.make_sites = [] { return std::make_unique<NoConstructionSites>(); };
  if (!services.ideal_max_range) services.ideal_max_range = [](int tool) { return envelope_for(tool).ideal_max; };
  return services;
}

// The bot's firearm: the first of its weapon, its tool in hand and its first
// loadout entries that it carries and that fires hit-scan; -1 without one.
int carried_firearm(const PlayerSnapshot& player) {
  // Both conditions matter: a tool named as weapon or in hand but absent from the loadout is
  // passed over, and so is one without a hit-scan profile.
  const auto carried = [&](int tool) {
    return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end() &&
           find_hitscan_profile(tool) != nullptr;
  };
  if (carried(player.weapon_tool)) return player.weapon_tool;
  if (carried(player.tool)) return player.tool;
  const std::size_t scan = std::min<std::size_t>(player.loadout.size(), WEAPON_SCAN_LOADOUT);
  for (std::size_t i = 0; i < scan; ++i) {
    if (carried(player.loadout[i])) return player.loadout[i];
  }
  return -1;
}

// Evidence for actions that leave an entity rather than blocks: a living device of the same tool,
// owned by the player, close to the requested position. A request without a position can never be
// proven this way.
bool owned_device_near(const PerceptionFrame& frame, const PlayerSnapshot& player, const BotAction& action) {
  if (!action.position) return false;
  for (const EntitySnapshot& e : frame.entities) {
    if (e.alive && e.owner_id == player.player_id && e.tool_id == action.tool_id &&
        _distance(e.position, *action.position) < EVIDENCE_RADIUS)
      return true;
  }
  return false;
}

}  // namespace

// ---- shared tests

bool _reached_landing(const PlayerSnapshot& player, const Vector3& landing) {
  // The bot must stand in the same column as the landing and within one block of its height.
  // Requiring ground contact keeps a bot that merely falls or jumps past from counting as arrived.
  return player.grounded && !player.wade && std::floor(player.position.x) == std::floor(landing.x) &&
         std::floor(player.position.y) == std::floor(landing.y) &&
         std::abs(player.position.z - landing.z) < 1.0;
}

bool _live_hazard(const PerceptionFrame& frame, const PlayerSnapshot& player) {
  const std::size_t scan = std::min<std::size_t>(frame.entities.size(), HAZARD_SCAN_ENTITIES);
  for (std::size_t i = 0; i < scan; ++i) {
    const EntitySnapshot& e = frame.entities[i];
    // Hazards of the bot's own team count whatever their kind, those of other teams only when they
    // are projectiles.
    if (!e.alive || !e.hazardous || (e.team != player.team && e.kind != "projectile")) continue;
    // A blast radius of 5 makes the bot react closer than 8 blocks.
    if (_distance(e.position, player.position) < e.blast_radius + HAZARD_MARGIN) return true;
  }
  return false;
}

int _ammunition(const PlayerSnapshot& player) {
  // The per-weapon list replaces the clip and reserve fields instead of adding to them, since
  // summing both could count the same rounds twice.
  if (player.weapon_ammo.empty()) return player.ammo_clip + player.ammo_reserve;
  int total = 0;
  for (const WeaponAmmo& ammo : player.weapon_ammo) total += ammo.clip + ammo.reserve;
  return total;
}

bool _can_stop_for_supplies(const ModeBotDecision& strategic) {
  if (strategic.role.ends_with(roles::PASSIVE_SUFFIX)) return false;
  return std::find(NO_SUPPLY_STOP_ROLES.begin(), NO_SUPPLY_STOP_ROLES.end(), strategic.role) ==
         NO_SUPPLY_STOP_ROLES.end();
}

bool _supports_objective(const _Task& task, const PlayerSnapshot& player, const ModeBotDecision& strategic,
                         double now) {
  if (!one_of(task.kind, {"heal", "resupply"}) || now - task.started_at >= SUPPORT_WINDOW) return false;
  const double d = _distance(player.position, task.goal);
  // The detour is the extra walking compared with going straight to the objective. With the
  // objective 10 blocks away, a stop 5 blocks off that leaves 7 to go costs 2 and passes; one that
  // leaves 9 costs 4 and fails.
  const double detour =
      d + _distance(task.goal, strategic.position) - _distance(player.position, strategic.position);
  return d <= 6.0 && detour <= 3.0 && _can_stop_for_supplies(strategic);
}

// Refuges do not count as objectives here; _refuge looks them up separately.
bool _near_objective(const PerceptionFrame& frame, const Vector3& position, double radius) {
  return std::any_of(frame.objectives.begin(), frame.objectives.end(), [&](const ObjectiveSnapshot& o) {
    return o.kind != "zombie_refuge" && _distance(o.position, position) < radius;
  });
}

std::optional<Vector3> _refuge(const PerceptionFrame& frame, const PlayerSnapshot& player) {
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == "zombie_refuge" && o.team == player.team) return o.position;
  }
  return std::nullopt;
}

// Finds a point to face while fortifying: towards the watched position, else towards the first
// anchor of another team in frame order. With neither, the strategic goal itself serves.
Vector3 _fortify_lane(const PerceptionFrame& frame, const PlayerSnapshot& player,
                      const ModeBotDecision& strategic) {
  std::optional<Vector3> threat = strategic.watch_position;
  if (!threat) {
    for (const ObjectiveSnapshot& o : frame.objectives) {
      if (o.kind == "team_anchor" && o.team != player.team) {
        threat = o.position;
        break;
      }
    }
  }
  if (!threat) return strategic.position;
  const double dx = threat->x - player.position.x, dy = threat->y - player.position.y;
  const double across = std::hypot(dx, dy);
  // A threat straight above or below gives no horizontal direction, and dividing by the near-zero
  // length would yield a useless point.
  if (across < 1e-6) return strategic.position;
  return {player.position.x + dx / across * FORTIFY_LANE_DISTANCE,
          player.position.y + dy / across * FORTIFY_LANE_DISTANCE, player.position.z};
}

// A repeatable tie-breaker from 0 to 0.018, small enough to matter only between nearly equal
// scores. Task 1 of kind "cover" gives 17 + 155 = 172, which is 1 modulo 19, so 0.001. floor_mod
// keeps it from going negative.
double _candidate_jitter(std::int64_t task_id, std::string_view kind) {
  const std::int64_t length = static_cast<std::int64_t>(kind.size());
  return static_cast<double>(floor_mod(task_id * 17 + length * 31, 19)) * 0.001;
}

// ---- the coordinator

CooperativeBehavior::CooperativeBehavior(const SimpleVoxelWorld& world_, CooperativeServices services)
    : world(world_), services_(with_stand_ins(std::move(services))) {
  sites = services_.make_sites();
}

// Lives are dropped without _finish, so no outcomes or failure events are recorded for them. The
// caller must store the new epoch only afterwards, because the test below reads the old one.
void CooperativeBehavior::reset() {
  lives.clear();
  patients.clear();
  teams = TeamTasks{};
  // Sites requested before the first frame ever belong to that frame's epoch.
  if (epoch != std::pair<std::int64_t, std::int64_t>{-1, -1}) sites = services_.make_sites();
}

// Matches the slot but not the life id, so it can return the entry of an earlier life; life_for
// compares the full identity and replaces it.
_Life* CooperativeBehavior::find_life(std::int64_t player_id, std::int64_t generation) {
  for (const auto& life : lives) {
    if (life->key.player_id == player_id && life->key.generation == generation) return life.get();
  }
  return nullptr;
}

// Releases what a slot holds. The sites are told even when no life is stored for it.
void CooperativeBehavior::forget(std::int64_t player_id, std::int64_t generation) {
  sites->forget(player_id, generation);
  const auto it = std::find_if(lives.begin(), lives.end(), [&](const auto& life) {
    return life->key.player_id == player_id && life->key.generation == generation;
  });
  if (it == lives.end()) return;
  // Copied, because the key is still needed for the claims while the life is about to be erased.
  const Identity key = (*it)->key;
  if ((*it)->task) teams.remove((*it)->task->task_id);
  // Claims map a patient to its healer and an expiry time, so both sides are checked: the player
  // may be the one treated or the one treating.
  std::erase_if(patients, [&](const auto& claim) { return claim.first == key || claim.second.first == key; });
  lives.erase(it);
}

_Life& CooperativeBehavior::life_for(const PlayerSnapshot& player) {
  _Life* life = find_life(player.player_id, player.generation);
  // A changed loadout or prefab list starts over just like a new life, since a running task may
  // depend on tools the bot no longer has.
  if (life == nullptr || life->key != identity(player) || life->loadout != player.loadout ||
      life->prefabs != player.prefabs) {
    forget(player.player_id, player.generation);
    auto fresh = std::make_unique<_Life>();
    fresh->key = identity(player);
    fresh->loadout = player.loadout;
    fresh->prefabs = player.prefabs;
    fresh->memory = services_.make_memory();
    lives.push_back(std::move(fresh));
    life = lives.back().get();
  }
  return *life;
}

// Cleans up state shared by all bots, not just the one deciding. The team tasks are given dead
// players as well, with a live flag, while the sites receive only the living ones.
void CooperativeBehavior::expire_pass(const PerceptionFrame& frame, double now) {
  ObservedSlots observed;
  std::map<Slot, std::int64_t> alive;
  for (const PlayerSnapshot& p : frame.players) {
    const bool live = p.alive && p.spawned;
    observed[{p.player_id, p.generation}] = {live, p.life_id};
    if (live) alive[{p.player_id, p.generation}] = p.life_id;
  }
  teams.expire(now, observed);
  sites->refresh(world, now, alive);

  // Slots are gathered first and forgotten afterwards, because forget erases from the list being
  // walked here.
  std::vector<Slot> stale;
  for (const auto& life : lives) {
    const Slot slot{life->key.player_id, life->key.generation};
    const auto seen = observed.find(slot);
    // Absence from the frame is not death: an unseen life stays until LIFE_ABSENCE_LIMIT passes. A
    // player shown dead, or with another life id, is dropped at once.
    const bool gone =
        seen != observed.end() && (!seen->second.first || seen->second.second != life->key.life_id);
    if (now - life->last_seen > LIFE_ABSENCE_LIMIT || gone) stale.push_back(slot);
  }
  for (const Slot& slot : stale) forget(slot.first, slot.second);
  // Evicts the life seen longest ago. decide stamps the current bot before this pass, so older
  // entries go first.
  while (lives.size() > MAX_COOPERATIVE_LIVES) {
    // min_element keeps the earliest inserted among equal times.
    const auto oldest = std::min_element(
        lives.begin(), lives.end(), [](const auto& a, const auto& b) { return a->last_seen < b->last_seen; });
    forget((*oldest)->key.player_id, (*oldest)->key.generation);
  }
  std::erase_if(patients, [&](const auto& claim) { return claim.second.second <= now; });
}

bool CooperativeBehavior::_combat_relevant(const PerceptionFrame& frame, const PlayerSnapshot& player,
                                           const PlayerSnapshot* visible) const {
  if (visible == nullptr) return false;
  // A recent attacker is relevant at any distance, even beyond the reach of the bot's own weapon.
  if (visible->player_id == player.last_damage_source_id &&
      recently_hit(player, frame.created_at, COMBAT_MEMORY))
    return true;
  const int weapon = carried_firearm(player);
  // MIN_EFFECTIVE_RANGE is a floor, so a bot without a firearm, or with a very short-ranged one,
  // still reacts to enemies close by.
  const double range =
      weapon < 0 ? MIN_EFFECTIVE_RANGE : std::max(MIN_EFFECTIVE_RANGE, services_.ideal_max_range(weapon));
  return _distance(player.eye, visible->eye) <= range;
}

// Joins the cells of the team's construction sites with those of its leased projects. Passing a
// project id as `exclude` leaves out that project, so a task need not collide with its own lease.
CellSet CooperativeBehavior::_reserved_cells(int team, std::int64_t exclude) const {
  CellSet cells = sites->reserved_cells(team);
  for (const TeamProject& project : teams.projects) {
    if (project.team == team && project.project_id != exclude)
      cells.insert(project.cells.begin(), project.cells.end());
  }
  return cells;
}

std::optional<TacticalOrder> CooperativeBehavior::decide(const PerceptionFrame& frame,
                                                         const PlayerSnapshot& player,
                                                         const PlayerSnapshot* visible,
                                                         const std::optional<ModeBotDecision>& strategic) {
  const double now = frame.created_at;
  const std::pair<std::int64_t, std::int64_t> frame_epoch{frame.map_epoch, frame.mode_epoch};
  // Must precede life_for, or the reset would wipe the life just created for the new epoch.
  if (frame_epoch != epoch) {
    reset();
    epoch = frame_epoch;
  }
  _Life& current = life_for(player);
  current.last_seen = now;
  current.memory->observe(frame, player, visible);
  expire_pass(frame, now);
  // The pass above may have erased this very life, which would leave `current` dangling, so it is
  // looked up again.
  _Life* life = find_life(player.player_id, player.generation);
  if (life == nullptr) return std::nullopt;  // the frame itself shows the bot in no live state

  // A bot in the air or wading gets no new order. The exception is a schematic climb, whose last
  // order is repeated in mid-jump as long as it belongs to the task still running.
  if (!player.grounded || player.wade) {
    if (!player.wade && life->task && life->task->kind == "schematic" && life->climb_order &&
        life->climb_order->task_id == life->task->task_id)
      return life->climb_order;
    return std::nullopt;
  }
  life->climb_order.reset();

  std::vector<const PlayerSnapshot*> allies;
  for (const PlayerSnapshot& p : frame.players) {
    if (p.team == player.team && p.alive && p.spawned) allies.push_back(&p);
  }
  const bool combat_enemy = _combat_relevant(frame, player, visible);
  // `selected` is the enemy in view whatever its distance, while `visible` is set only if it
  // matters for combat. The id packs frame and player: frame 10 and player 3 give 2563, and ids
  // stay apart while player ids lie between 0 and 255.
  TaskContext context{.frame = frame,
                      .player = player,
                      .visible = combat_enemy ? visible : nullptr,
                      .selected = visible,
                      .strategic = strategic,
                      .life = *life,
                      .allies = allies,
                      .now = now,
                      .task_id = frame.frame_id * 256 + player.player_id};
  return decide_for(context);
}

// The order of steps matters: interrupts come first, then the split for critical bots, then the
// running task, and new work last.
std::optional<TacticalOrder> CooperativeBehavior::decide_for(TaskContext& context) {
  const PlayerSnapshot& player = context.player;
  const PlayerSnapshot* visible = context.selected;
  const std::optional<ModeBotDecision>& strategic = context.strategic;
  _Life& life = context.life;
  const double now = context.now;

  const bool fortifying = strategic && strategic->directive == directives::FORTIFY;
  // Carrying something or being committed to the objective restricts side tasks. A fortify
  // directive lifts the second reason but not the first.
  const bool critical = player.carried_entity_id >= 0 || (mode_objective_committed(strategic) && !fortifying);
  const bool combat_enemy = context.visible != nullptr;
  const bool danger = visible != nullptr && _distance(visible->position, player.position) < DANGER_DISTANCE;
  const bool hazard = _live_hazard(context.frame, player);
  const _Task* task = life.task ? &*life.task : nullptr;
  // A bot already in position at the site it holds is not pulled away by a relevant enemy in view.
  // Danger at close range and live hazards still end the task.
  const bool defending = task && holds_site(task->kind) && task->phase == "occupy" &&
                         task->stage == TaskStage::USE && task->site &&
                         _distance(player.position, task->site->approach) <= DEFEND_RADIUS;
  const bool combat_interrupt = combat_enemy && task && task->kind != "heal" && !defending;
  const bool building_allowed = services_.kinds->schematic_allowed(*this, context);
  bool objective_support = false;
  // A critical bot may keep a task only if it serves the objective: a schematic that is allowed,
  // awaiting confirmation or on a finished site, or a short heal or resupply close to its way.
  if (critical && task) {
    if (task->kind == "schematic") {
      objective_support =
          building_allowed || task->pending || services_.kinds->site_finished(*this, context, *task);
    } else if (strategic) {
      objective_support = _supports_objective(*task, player, *strategic, now);
    }
  }

  // _finish empties life.task, so the checks further down test life.task and not the `task`
  // pointer. A step awaiting confirmation is left to settle.
  if (task && task->kind == "schematic" && !task->pending && recently_hit(player, now, UNDER_FIRE_WINDOW)) {
    sites->under_fire(task->schematic_id, now);
    _finish(life, now, false, "under_fire");
    // Shortens the 12 seconds _finish sets after a failure, so it has to come after that call.
    life.next_project = now + 6.0;
  }
  if (life.task && ((critical && !objective_support) || (danger && life.task->kind != "heal") ||
                    combat_interrupt || hazard)) {
    _finish(life, now, false, combat_interrupt ? "combat_contact" : "urgent_interrupt");
  }
  // These kinds are given up without ammunition; heal and resupply are not among them, so a bot
  // can still restock.
  if (life.task && one_of(life.task->kind, {"cover", "outpost", "sabotage", "strongpoint"}) &&
      _ammunition(player) <= 0) {
    _finish(life, now, false, "ammo_exhausted");
  }

  if (critical) return decide_critical(context, building_allowed, combat_enemy, hazard);

  // No order does not mean no task: the task may have ended just now or may still be running
  // without anything to send.
  if (life.task) {
    if (auto order = _advance(context)) return order;
  }
  // Between evaluations no new task is scored; the bot may only help an existing project or follow
  // its partner.
  if (now < life.next_evaluate) {
    if (!life.task) {
      if (auto support = services_.kinds->project_support_order(*this, context)) return support;
    }
    return services_.kinds->partner_order(*this, context);
  }
  // The stagger spreads bots over different frames: player 6 waits 0.5 + 6 * 0.027 = 0.662
  // seconds, player 7 just 0.5.
  life.next_evaluate =
      now + EVALUATE_INTERVAL + static_cast<double>(floor_mod(player.player_id, 7)) * EVALUATE_STAGGER;
  // Healing is tried before the scored candidates and does not compete with them.
  if (!life.task) {
    if (auto heal = services_.kinds->heal_task(*this, context, false))
      return adopt(context, std::move(*heal));
  }
  // A task that is still running but gave no order blocks the search for another, as a life holds
  // one task at a time.
  if (life.task) return std::nullopt;
  if (combat_enemy || hazard) return std::nullopt;
  return evaluate(context, fortifying);
}

std::optional<TacticalOrder> CooperativeBehavior::decide_critical(TaskContext& context, bool building_allowed,
                                                                  bool combat_enemy, bool hazard) {
  _Life& life = context.life;
  const double now = context.now;
  // A bot bound to the objective gives up its partner, so that no old pairing resumes afterwards.
  life.partner.reset();
  life.partner_anchor.reset();
  life.partner_holding = false;
  life.partner_until = 0.0;

  if (life.task) {
    auto order = _advance(context);
    // Goes on only when the task ended without leaving an order.
    if (order || life.task) return order;
  }
  if (building_allowed && !combat_enemy && !hazard) {
    if (auto hold = services_.kinds->shelter_hold(*this, context)) return hold;
    if (now >= life.next_project) {
      if (auto task = services_.kinds->schematic_task(*this, context, true, std::nullopt))
        return adopt(context, std::move(*task));
      // A search that found nothing is repeated after 4 seconds at the earliest.
      life.next_project = now + 4.0;
    }
  }
  const std::optional<ModeBotDecision>& strategic = context.strategic;
  const PlayerSnapshot& player = context.player;
  if (strategic && _can_stop_for_supplies(*strategic) && !combat_enemy && now >= life.next_evaluate &&
      !hazard && (player.health < SURVIVAL_HEALTH || _ammunition(player) == 0)) {
    life.next_evaluate = now + SURVIVAL_RECHECK;
    std::optional<_Task> stop = services_.kinds->heal_task(*this, context, true);
    if (!stop) stop = services_.kinds->resupply_task(*this, context);
    if (stop) {
      if (_supports_objective(*stop, player, *strategic, now)) {
        // Cuts the lease to the same 4 seconds after which _supports_objective would have the task
        // interrupted.
        stop->expires_at = std::min(stop->expires_at, now + SUPPORT_WINDOW);
        return adopt(context, std::move(*stop));
      }
      // A heal that is turned down gives back its patient claim if this life holds it; otherwise
      // the patient would stay reserved until the claim expired.
      if (stop->kind == "heal" && stop->patient) {
        const auto claim = patients.find(*stop->patient);
        if (claim != patients.end() && claim->second.first == life.key) patients.erase(claim);
      }
    }
  }
  return std::nullopt;
}

// Gathers candidates, lets them compete by score and adopts the winner. Helping a project,
// following a partner and decorating are fallbacks, tried in that order.
std::optional<TacticalOrder> CooperativeBehavior::evaluate(TaskContext& context, bool fortifying) {
  const PlayerSnapshot& player = context.player;
  const PlayerSnapshot* visible = context.selected;
  const std::optional<ModeBotDecision>& strategic = context.strategic;
  _Life& life = context.life;
  const double now = context.now;

  context.contact = life.memory->contact(player.position, now);
  // The lane is the direction the work should face, from the firmest evidence to the weakest:
  // enemy in view, remembered contact, fortify direction, strategic goal.
  if (visible) {
    context.lane = visible->eye;
  } else if (context.contact) {
    context.lane = context.contact;
  } else if (fortifying) {
    // `fortifying` is true only when a strategic decision exists, so the dereference holds.
    context.lane = _fortify_lane(context.frame, player, *strategic);
  } else if (strategic) {
    context.lane = strategic->position;
  }
  if (context.frame.profile) {
    context.creativity = context.frame.profile->creativity;
    context.teamwork = context.frame.profile->teamwork;
  }

  TeamTaskKinds& kinds = *services_.kinds;
  const bool may_build = now >= life.next_project && player.health >= PROJECT_HEALTH;
  std::vector<_Task> candidates;
  const auto collect = [&](std::optional<_Task> task) {
    if (task) candidates.push_back(std::move(*task));
  };
  collect(kinds.resupply_task(*this, context));
  collect(kinds.sabotage_task(*this, context));
  if (context.lane && may_build) collect(kinds.project_task(*this, context));
  collect(kinds.investigate_task(*this, context));
  if (!visible && may_build && !fortifying)
    collect(kinds.schematic_task(*this, context, false, context.lane));

  // Only the first four candidates gathered compete, so the order of the calls above matters: if
  // all five kinds offer a task, the schematic is left out.
  const std::size_t competing = std::min<std::size_t>(candidates.size(), COMPETING_CANDIDATES);
  std::optional<std::size_t> winner;
  double best = 0.0;
  for (std::size_t i = 0; i < competing; ++i) {
    const double value = candidates[i].score + _candidate_jitter(candidates[i].task_id, candidates[i].kind);
    // The strict comparison lets the earlier candidate win an exact tie.
    if (!winner || value > best) {
      winner = i;
      best = value;
    }
  }
  if (winner) {
    _Task& chosen = candidates[*winner];
    bool leased = true;
    // A task with a site needs a team lease first. If it is refused, the runner-up is not tried
    // and the fallbacks below take over.
    if (chosen.site) {
      leased = teams.reserve({.project_id = chosen.task_id,
                              .team = player.team,
                              .kind = chosen.kind,
                              .owner = life.key,
                              .position = chosen.site->approach,
                              .lane = chosen.lane,
                              .created_at = now,
                              .expires_at = chosen.expires_at,
                              .cells = chosen.site->cells,
                              .last_progress_at = now});
    }
    if (leased) {
      life.next_project = now + 3.0;
      return adopt(context, std::move(chosen));
    }
  }
  if (auto support = kinds.project_support_order(*this, context)) return support;
  if (auto follow = kinds.partner_order(*this, context)) return follow;
  if (auto decoration = kinds.decoration_task(*this, context)) return adopt(context, std::move(*decoration));
  return std::nullopt;
}

// Overwrites life.task without finishing it, so callers must make sure that none is running. The
// first step is taken in the same call and may already end the task, in which case no order comes
// back.
std::optional<TacticalOrder> CooperativeBehavior::adopt(TaskContext& context, _Task task) {
  teams.event("tasks_started", task.task_id, task.kind, context.now);
  context.life.task = std::move(task);
  return _advance(context);
}

std::optional<TacticalOrder> CooperativeBehavior::_advance(const TaskContext& context) {
  _Life& life = context.life;
  if (!life.task) return std::nullopt;
  _Task& task = *life.task;
  const double now = context.now;
  if (now >= task.expires_at) {
    // Running out of time is the normal end for a held site, provided the bot is in its use stage
    // and still within 2 blocks of the goal. For any other task it is a failure.
    const bool held = holds_site(task.kind) && task.stage == TaskStage::USE &&
                      _distance(context.player.position, task.goal) < HOLD_SUCCESS_RADIUS;
    _finish(life, now, held, "lease_expired");
    return std::nullopt;
  }
  // Keeps the stage in the team's lease equal to the task's, so teammates reading the project see
  // its current stage.
  if (TeamProject* project = teams.find(task.task_id)) project->stage = task.stage;
  if (task.pending) {
    bool go_on = false;
    auto settled = settle(context, task, go_on);
    // An unsettled action stops the task here; the kind's next step must not run before the last
    // one is confirmed.
    if (!go_on) return settled;
  }
  const bool own_step = one_of(task.kind, {"schematic", "heal", "investigate", "resupply", "sabotage"});
  // Kinds without a site-free step of their own cannot proceed when the site is missing, so they
  // get no order until the lease runs out.
  if (!own_step && !task.site) return std::nullopt;
  return services_.kinds->step(*this, context);
}

// The confirmation of the pending action. `go_on` tells the caller to carry on
// with the kind's step in the same call.
std::optional<TacticalOrder> CooperativeBehavior::settle(const TaskContext& context, _Task& task,
                                                         bool& go_on) {
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  // A reference into task.pending, so it must not be used after the reset further down.
  const BotAction& pending = *task.pending;
  const bool answered = player.last_action_request_id == pending.request_id;
  const bool schematic = task.kind == "schematic";
  // A refusal ends an ordinary task, while a schematic passes it to its step handler, which
  // decides how to go on.
  if (answered && !player.last_task_accepted) {
    const std::string reason = player.last_action_reason.empty() ? "rejected" : player.last_action_reason;
    if (schematic) return services_.kinds->schematic_step_result(*this, context, false, reason);
    _finish(context.life, now, false, reason);
    return std::nullopt;
  }
  bool evidence = false;
  // Blocks are proven by every planned cell being solid in the world, anything else by a matching
  // device in the frame.
  if (task.action_site && !task.action_site->cells.empty()) {
    evidence = std::all_of(task.action_site->cells.begin(), task.action_site->cells.end(),
                           [&](const VoxelCoordinate& c) { return world.solid_cell(c.x, c.y, c.z); });
  } else {
    evidence = owned_device_near(context.frame, player, pending);
  }
  // Both proofs are needed: cells may be solid for another reason, and an accepted request may not
  // show in the world yet.
  if (!(evidence && answered && player.last_task_accepted)) {
    const double waited = now - task.sent_at;
    if (schematic) {
      if (waited > STEP_CONFIRMATION_TIMEOUT)
        return services_.kinds->schematic_step_result(*this, context, false, "confirmation_timeout");
      TacticalOrder order{.task_id = task.task_id,
                          .role = "schematic_confirm",
                          .goal = player.position,
                          .look = pending.position,
                          .hold = true,
                          .tool_id = BLOCK_TOOL};
      // Sent again until the server shows it executed this request.
      if (player.last_action_request_id < pending.request_id) order.action = pending;
      return order;
    }
    if (waited > CONFIRMATION_TIMEOUT) {
      _finish(context.life, now, false, "confirmation_timeout");
      return std::nullopt;
    }
    // Other kinds wait without sending the request again. The bot holds still and, for a prefab,
    // keeps the placing tool selected.
    return TacticalOrder{
        .task_id = task.task_id,
        .role = task.kind + "_confirm",
        .goal = player.position,
        .look = task.lane,
        .hold = true,
        .tool_id = pending.kind == BotActionKind::PLACE_PREFAB ? pending.tool_id : std::int64_t{-1}};
  }

  task.pending.reset();
  task.confirmed = true;
  if (task.action_site) {
    // Adds up the cells of all confirmed steps, so built_cells covers the whole task and not just
    // its last action.
    task.built_cells.insert(task.built_cells.end(), task.action_site->cells.begin(),
                            task.action_site->cells.end());
  }
  task.progress_at = now;
  teams.event("actions_confirmed", task.task_id, task.kind, now);
  if (schematic) return services_.kinds->schematic_step_result(*this, context, true, "placed");
  if (task.kind == "rampart") {
    _finish(context.life, now, true, "rampart_built");
    // Replaces the 8 seconds _finish sets after a success, so it has to follow that call.
    context.life.next_project = now + 2.5;
    return std::nullopt;
  }
  if (task.kind == "heal") {
    task.phase = "use_pack";
  } else if (task.kind == "outpost") {
    // An outpost is confirmed twice: the first time leads from "cover" to "security", the next
    // from there to "occupy".
    task.phase = task.phase == "cover" ? "security" : "occupy";
  } else if (task.kind == "strongpoint" && task.phase == "prepare") {
    task.phase = "security";
  } else {
    task.phase = "occupy";
  }
  task.stage = TaskStage::USE;
  // Lets _advance run the kind's next step in this same call instead of losing a frame.
  go_on = true;
  return std::nullopt;
}

// Every request passes through here, so that settle later finds the pending action, its site and
// the time it was sent.
TacticalOrder CooperativeBehavior::_action(const TaskContext& context, _Task& task, BotAction action,
                                           const std::optional<ProjectSite>& site) {
  // Leaves each task 16 request numbers: task 2563 with next_action 1 gives 41009. Beyond that the
  // range would run into that of the next task id.
  action.request_id = task.task_id * 16 + task.next_action;
  task.next_action += 1;
  task.pending = action;
  task.action_site = site;
  task.sent_at = context.now;
  task.stage = TaskStage::CONFIRM;
  // Only actions that change blocks are charged to the team's mutation record.
  if (site && !site->cells.empty()) {
    teams.record_mutation(context.player.team, context.now, static_cast<int>(site->cells.size()));
  }
  teams.event("actions_requested", task.task_id, bot_action_kind_value(action.kind), context.now);
  return {.task_id = task.task_id,
          .role = task.kind + "_execute",
          .goal = context.player.position,
          .look = action.position,
          .action = action,
          .hold = true,
          .urgent = task.kind == "heal"};
}

// A plain walking order: it carries no action and leaves task.pending alone, so there is nothing
// to confirm.
TacticalOrder CooperativeBehavior::_move(const _Task& task, const Vector3& goal, std::string role,
                                         double radius) {
  return {.task_id = task.task_id,
          .role = std::move(role),
          .goal = goal,
          .look = task.lane,
          .arrival_radius = radius};
}

// The single exit of a running task. It records the outcome, frees the lease, site place and
// patient claim, and sets the waiting times; callers wanting another delay must write it
// afterwards.
void CooperativeBehavior::_finish(_Life& life, double now, bool success, std::string_view reason) {
  if (!life.task) return;
  _Task& task = *life.task;
  life.memory->record(task.kind, task.goal, now, success);
  teams.event(success ? "tasks_completed" : "tasks_failed", task.task_id, reason, now);
  if (task.kind == "schematic" && task.schematic_id >= 0)
    sites->leave(task.schematic_id, task.step_index, life.key);
  TeamProject* project = teams.find(task.task_id);
  if (project && success && one_of(task.kind, {"breach", "bridge"})) {
    // A finished route stays leased for the teammates who cross it.
    project->stage = TaskStage::USE;
    // The lease moves to the far end of the route, where those who cross it arrive.
    if (task.site && task.site->landing) project->position = *task.site->landing;
    project->expires_at = now + ROUTE_LEASE_AFTER_USE;
  } else {
    // Any failure frees the project at once, as does success of the other kinds.
    teams.remove(task.task_id);
  }
  if (task.patient) patients.erase(*task.patient);
  // Must follow every use of `task`, which refers into this optional.
  life.task.reset();
  // A failure delays the next project longer than a success, 12 seconds against 8.
  life.next_project = now + (success ? 8.0 : 12.0);
  life.next_evaluate = now + 0.6;
}

}  // namespace tf::bots
