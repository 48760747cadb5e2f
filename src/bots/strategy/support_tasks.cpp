/*
 * Proposes and runs the jobs with which a bot supports its team: healing, fetching supplies,
 * shooting enemy devices and checking a remembered contact. Makers filter the frame's snapshots
 * and return a candidate task; the matching step later reads that task from the life, and either
 * returns the next order or finishes the task with a reason and returns nothing. Two further
 * orders need no task: covering or using a teammate's project, and following a partner. Bots
 * coordinate through shared state, namely the patient claims, the project leases with their
 * participants, and the partner fields of each life.
 */
#include "bots/strategy/support_tasks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "bots/strategy/mode_geometry.h"
#include "gamedata/enums.h"

namespace tf::bots {
namespace {

constexpr double HEAL_SCORE = 0.95;
constexpr double PACK_AT_GOAL = 4.0;
constexpr double MEDIC_REACH = 3.25;
constexpr int MEDPACK_FACE = 4;  // set down on the top face of the support
constexpr int PATIENTS_CONSIDERED = 4;
constexpr int SUPPLY_SOURCES_SIGHTED = 3;
constexpr int SABOTAGE_TARGETS_CONSIDERED = 3;
constexpr double RESUPPLY_SCORE = 0.88;
constexpr int LOW_HEALTH = 55;
constexpr int LOW_BLOCKS = 12;
constexpr int LOW_AMMUNITION = 6;
constexpr double AIM_RAISE = 0.65;  // of the hit radius, when the centre is hidden
constexpr int SABOTAGE_BURST = 3;
constexpr double SABOTAGE_BURST_PAUSE = 0.3;
constexpr double INVESTIGATE_MIN_LIFETIME = 2.0;
constexpr double INVESTIGATE_NEAR = 4.0;
constexpr double INVESTIGATE_LEASE = 6.0;
constexpr double INVESTIGATE_MIN_SCORE = 0.2;
constexpr double POST_BACK = 4.0;
constexpr double POST_SIDE = 3.0;
constexpr double SLOT_BACK = 4.0;
constexpr double SLOT_SIDE = 2.0;
constexpr double PARTNER_HEADING_STEP = 2.0;
constexpr double PARTNER_GAIN = 0.5;
constexpr double PARTNER_HOLD = 2.0;
constexpr double PARTNER_LEAVE_HOLD = 3.0;

bool carries(const PlayerSnapshot& player, int tool) {
  return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

// A tool without a stock entry counts as zero, the same as one that has run out.
int stock_of(const PlayerSnapshot& player, int tool) {
  for (const ToolCount& stock : player.deployable_stock) {
    if (stock.tool == tool) return stock.count;
  }
  return 0;
}

double horizontal(const Vector3& a, const Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// +1 for an odd player id, -1 for an even one: the flank a supporter takes.
double side_of(const PlayerSnapshot& player) {
  return floor_mod(player.player_id, 2) == 1 ? 1.0 : -1.0;
}

double aggression_of(const PerceptionFrame& frame) {
  return frame.profile ? frame.profile->aggression : 0.5;
}

// A bot without a profile counts as willing to support.
bool low_teamwork(const PerceptionFrame& frame) {
  return frame.profile && frame.profile->teamwork < MIN_SUPPORT_TEAMWORK;
}

// The tool a bot fights with: its weapon, else the tool in hand.
int fighting_tool(const PlayerSnapshot& player) {
  return player.weapon_tool >= 0 ? player.weapon_tool : player.tool;
}

// Alive medpacks of the bot's team that still have a use.
std::vector<const EntitySnapshot*> team_packs(const PerceptionFrame& frame, const PlayerSnapshot& player) {
  std::vector<const EntitySnapshot*> packs;
  for (const EntitySnapshot& e : frame.entities) {
    // Tests for non-zero rather than positive, so a pack with a negative use count still
    // qualifies. The collected pointers refer into the frame and are valid only as long as it is.
    if (e.alive && e.tool_id == MEDPACK_TOOL && e.team == player.team && e.uses_remaining != 0)
      packs.push_back(&e);
  }
  return packs;
}

// Returns the first pack in list order inside the radius, not the nearest, which is enough for
// callers that ask whether one is there.
const EntitySnapshot* pack_near(const std::vector<const EntitySnapshot*>& packs, const Vector3& point,
                                double radius) {
  for (const EntitySnapshot* pack : packs) {
    if (_distance(pack->position, point) < radius) return pack;
  }
  return nullptr;
}

const PlayerSnapshot* find_ally(const std::vector<const PlayerSnapshot*>& allies, const Identity& who) {
  for (const PlayerSnapshot* ally : allies) {
    if (identity(*ally) == who) return ally;
  }
  return nullptr;
}

bool ally_near(const std::vector<const PlayerSnapshot*>& allies, const Vector3& point, double radius) {
  return std::any_of(allies.begin(), allies.end(),
                     [&](const PlayerSnapshot* ally) { return _distance(ally->position, point) < radius; });
}

// The first `scan` entities of the frame that pass `keep`, nearest to `from` first.
template <typename Keep>
std::vector<const EntitySnapshot*> nearest_entities(const PerceptionFrame& frame, const Vector3& from,
                                                    Keep keep) {
  // The scan limit applies before the filter, so an entity further down the frame's list is missed
  // even if it is closer. The stable sort keeps frame order between equal distances.
  std::vector<const EntitySnapshot*> found;
  const std::size_t scan = std::min<std::size_t>(frame.entities.size(), SUPPLY_SCAN_ENTITIES);
  for (std::size_t i = 0; i < scan; ++i) {
    if (keep(frame.entities[i])) found.push_back(&frame.entities[i]);
  }
  std::stable_sort(found.begin(), found.end(), [&](const EntitySnapshot* a, const EntitySnapshot* b) {
    return _distance(a->position, from) < _distance(b->position, from);
  });
  return found;
}

bool wanted_crate(const PlayerSnapshot& player, int entity_type) {
  switch (entity_type) {
    case HEALTH_CRATE:
      return player.health < LOW_HEALTH;
    case BLOCK_CRATE:
      return player.blocks < LOW_BLOCKS;
    case AMMO_CRATE:
      // A medic without medpacks wants an ammunition crate even when its weapon is full.
      return _ammunition(player) < LOW_AMMUNITION ||
             (carries(player, MEDPACK_TOOL) && stock_of(player, MEDPACK_TOOL) <= 0);
    default:
      return false;
  }
}

const EntitySnapshot* live_entity(const PerceptionFrame& frame, std::int64_t entity_id) {
  for (const EntitySnapshot& e : frame.entities) {
    if (e.alive && e.entity_id == entity_id) return &e;
  }
  return nullptr;
}

// How many lives here follow `who` in a partnership that still runs.
int followers_of(const CooperativeBehavior& coop, const Identity& who, double now) {
  // The time test matters because an expired partnership keeps its fields until that life next
  // drops it.
  return static_cast<int>(std::count_if(coop.lives.begin(), coop.lives.end(), [&](const auto& life) {
    return life->partner == who && now <= life->partner_until;
  }));
}

// Leaves the deadline, heading and next choice time alone; a caller that wants a pause before the
// next choice must set it.
void drop_partner(_Life& life) {
  life.partner.reset();
  life.partner_anchor.reset();
  life.partner_holding = false;
}

// A finished route that no longer holds: a bridge with a cell gone, a tunnel filled in again.
bool broken_route(const CooperativeBehavior& coop, const TeamProject& lease) {
  // Before the USE stage open bridge cells and solid tunnel cells are normal work in progress, so
  // only a finished route can be broken. An empty cell list counts as intact for both kinds.
  if (lease.stage != TaskStage::USE) return false;
  const auto solid = [&](const VoxelCoordinate& c) { return coop.world.solid_cell(c.x, c.y, c.z); };
  if (lease.kind == "bridge") return !std::all_of(lease.cells.begin(), lease.cells.end(), solid);
  if (lease.kind == "breach") return std::any_of(lease.cells.begin(), lease.cells.end(), solid);
  return false;
}

bool finished_route(const TeamProject& lease) {
  return lease.stage == TaskStage::USE && (lease.kind == "breach" || lease.kind == "bridge");
}

}  // namespace

// The order of the four values is a contract: resupply_task stores them and resupply_step compares
// them index by index. Deployables are summed over tools, so stocks of 1 and 2 give 3.
std::array<int, 4> _supplies(const PlayerSnapshot& player) {
  int stock = 0;
  for (const ToolCount& entry : player.deployable_stock) stock += entry.count;
  return {player.health, player.blocks, player.ammo_clip + player.ammo_reserve, stock};
}

// These names must match the kinds set by the makers below and the branches in step; one missing
// here would leave its tasks without an owner.
bool SupportTaskKinds::owns_kind(std::string_view kind) {
  return kind == "heal" || kind == "resupply" || kind == "sabotage" || kind == "investigate";
}

// ---- makers

std::optional<_Task> SupportTaskKinds::heal_task(Coordinator& coop, const TaskContext& context,
                                                 bool self_only) {
  // Ranks hurt players in range and returns a task for the first one this bot can help, either by
  // walking to a pack beside itself or by bringing one to the patient.
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  const std::vector<const EntitySnapshot*> packs = team_packs(context.frame, player);

  struct Patient {
    const PlayerSnapshot* who;
    double key;
  };
  std::vector<Patient> patients;
  const auto consider = [&](const PlayerSnapshot& p) {
    const double distance = _distance(p.position, player.position);
    // Lower keys go first, and a unit of distance weighs as much as two points of health: health
    // 40 at distance 10 gives 60 and beats health 30 at distance 20, which gives 70.
    if (p.health < HEAL_BELOW_HEALTH && distance <= PATIENT_RANGE)
      patients.push_back({&p, p.health + 2.0 * distance});
  };
  if (self_only) {
    consider(player);
  } else {
    for (const PlayerSnapshot* ally : context.allies) consider(*ally);
  }
  // The id breaks ties because std::sort doesn't keep the order of equal keys.
  std::sort(patients.begin(), patients.end(), [](const Patient& a, const Patient& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.who->player_id < b.who->player_id;
  });

  // Patients skipped below still use up one of the four places.
  const std::size_t considered = std::min<std::size_t>(patients.size(), PATIENTS_CONSIDERED);
  for (std::size_t i = 0; i < considered; ++i) {
    const PlayerSnapshot& patient = *patients[i].who;
    const Identity who = identity(patient);
    const bool is_self = patient.player_id == player.player_id;
    const EntitySnapshot* pack = pack_near(packs, patient.position, PACK_NEAR_PATIENT);
    const auto claim = coop.patients.find(who);
    // An expired claim doesn't block, and neither does one held by this same life, so a bot can
    // propose its own patient again.
    const bool claimed_by_other =
        claim != coop.patients.end() && claim->second.first != context.life.key && claim->second.second > now;
    // Another medic's claim doesn't stop a hurt bot from using a pack that already lies near it.
    if (claimed_by_other && !(pack && is_self)) continue;

    Vector3 goal;
    std::string phase;
    if (pack) {
      // A teammate with a pack nearby needs no second one; only the bot itself walks onto it.
      if (!is_self) continue;
      goal = pack->position;
      phase = "use_pack";
    } else {
      if (!carries(player, MEDPACK_TOOL) || stock_of(player, MEDPACK_TOOL) <= 0) continue;
      goal = patient.position;
      phase = "prepare";
    }
    if (context.life.memory->penalty("heal", goal, now) >= AVOIDED_PENALTY) continue;

    // The claim is written while the task is still a candidate, so bots asked later pass over this
    // patient. It lapses by time, and heal_step extends it while the task runs.
    coop.patients[who] = {context.life.key, now + HEAL_CLAIM_SECONDS};
    _Task task{.task_id = context.task_id,
               .kind = "heal",
               .goal = goal,
               .lane = goal,
               .started_at = now,
               .expires_at = now + HEAL_LEASE,
               .score = HEAL_SCORE};
    task.patient = who;
    // Baseline for success: heal_step finishes once the patient's health is above this value.
    task.patient_health = patient.health;
    task.phase = phase;
    task.progress_at = now;
    return task;
  }
  return std::nullopt;
}

// Takes the nearest wanted crate in range that the bot can see and hasn't been put off by an
// earlier penalty.
std::optional<_Task> SupportTaskKinds::resupply_task(Coordinator& coop, const TaskContext& context) {
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  const auto sources = nearest_entities(context.frame, player.position, [&](const EntitySnapshot& e) {
    return e.alive && wanted_crate(player, e.entity_type) &&
           _distance(e.position, player.position) < SUPPLY_RANGE &&
           context.life.memory->penalty("resupply", e.position, now) < AVOIDED_PENALTY;
  });
  // Sight tests cost; only the nearest few crates are worth one.
  const std::size_t sighted = std::min<std::size_t>(sources.size(), SUPPLY_SOURCES_SIGHTED);
  for (std::size_t i = 0; i < sighted; ++i) {
    const EntitySnapshot& crate = *sources[i];
    if (!coop.world.has_line_of_sight(player.eye, crate.position)) continue;
    _Task task{.task_id = context.task_id,
               .kind = "resupply",
               .goal = crate.position,
               .lane = crate.position,
               .started_at = now,
               .expires_at = now + RESUPPLY_LEASE,
               .score = RESUPPLY_SCORE};
    task.progress_at = now;
    task.source_entity_id = crate.entity_id;
    const std::array<int, 4> supplies = _supplies(player);
    // Snapshot that resupply_step measures against to notice that something was picked up.
    task.starting_supplies.assign(supplies.begin(), supplies.end());
    return task;
  }
  return std::nullopt;
}

// Looks for an enemy rocket turret or radar station that can be shot from where the bot stands,
// without a teammate or the bot itself close to it.
std::optional<_Task> SupportTaskKinds::sabotage_task(Coordinator& coop, const TaskContext& context) {
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  if (player.ammo_clip + player.ammo_reserve <= 0 || !carries(player, fighting_tool(player)))
    return std::nullopt;
  const auto targets = nearest_entities(context.frame, player.eye, [&](const EntitySnapshot& e) {
    // A negative team is excluded first, since it would otherwise pass as different from the bot's
    // own.
    return e.alive && e.team >= 0 && e.team != player.team &&
           (e.tool_id == ROCKET_TURRET_TOOL || e.tool_id == RADAR_STATION_TOOL) &&
           _distance(e.position, player.eye) < SABOTAGE_RANGE;
  });
  const std::size_t considered = std::min<std::size_t>(targets.size(), SABOTAGE_TARGETS_CONSIDERED);
  for (std::size_t i = 0; i < considered; ++i) {
    const EntitySnapshot& device = *targets[i];
    if (!device.hit_position || device.hit_radius <= 0.0) continue;
    const Vector3 centre = *device.hit_position;
    // Height grows downwards in this world, so subtracting lifts the point: a hit radius of 1.0
    // puts it 0.65 above the centre, still inside the radius.
    const Vector3 raised{centre.x, centre.y, centre.z - AIM_RAISE * device.hit_radius};
    std::optional<Vector3> aim;
    // The centre is tried first; the raised point serves when cover hides the centre.
    for (const Vector3& point : {centre, raised}) {
      if (coop.world.has_line_of_sight(player.eye, point)) {
        aim = point;
        break;
      }
    }
    if (!aim || ally_near(context.allies, device.position, DEVICE_FRIENDLY_RADIUS) ||
        _distance(player.position, device.position) < DEVICE_FRIENDLY_RADIUS)
      continue;
    if (context.life.memory->penalty("sabotage", *aim, now) >= AVOIDED_PENALTY) continue;
    // The goal is the bot's own position, since it fires from the spot, and the lane carries the
    // aim point that sabotage_step checks and shoots at. An aggression of 0.5 scores 0.775.
    _Task task{.task_id = context.task_id,
               .kind = "sabotage",
               .goal = player.position,
               .lane = *aim,
               .started_at = now,
               .expires_at = now + SABOTAGE_LEASE,
               .score = 0.7 + 0.15 * aggression_of(context.frame)};
    task.progress_at = now;
    task.source_entity_id = device.entity_id;
    return task;
  }
  return std::nullopt;
}

// Offers to check a remembered contact, provided nothing is selected, the memory will last a while
// yet and the place isn't already close.
std::optional<_Task> SupportTaskKinds::investigate_task(Coordinator&, const TaskContext& context) {
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  if (context.selected != nullptr || !context.contact) return std::nullopt;
  const Vector3 contact = *context.contact;
  const std::optional<double> expires = context.life.memory->contact_expires_at(player.position, now);
  if (!expires || *expires - now < INVESTIGATE_MIN_LIFETIME) return std::nullopt;
  if (_distance(contact, player.position) <= INVESTIGATE_NEAR) return std::nullopt;
  // A past penalty comes straight off the score: creativity 0.5 gives 0.45, and a penalty of 0.3
  // lowers that to 0.15, below the minimum, so no task is made.
  const double score =
      0.4 + 0.1 * context.creativity - context.life.memory->penalty("investigate", contact, now);
  if (score <= INVESTIGATE_MIN_SCORE) return std::nullopt;
  // The lease ends with the memory if that comes first: a contact with 3 seconds left gives a 3
  // second task instead of 6.
  _Task task{.task_id = context.task_id,
             .kind = "investigate",
             .goal = contact,
             .lane = contact,
             .started_at = now,
             .expires_at = std::min(*expires, now + INVESTIGATE_LEASE),
             .score = score};
  task.progress_at = now;
  return task;
}

// ---- steps

std::optional<TacticalOrder> SupportTaskKinds::step(Coordinator& coop, const TaskContext& context) {
  if (!context.life.task) return std::nullopt;
  const std::string& kind = context.life.task->kind;
  if (kind == "heal") return heal_step(coop, context);
  if (kind == "resupply") return resupply_step(coop, context);
  if (kind == "sabotage") return sabotage_step(coop, context);
  if (kind == "investigate") return investigate_step(coop, context);
  return std::nullopt;
}

// Runs in two phases: "prepare" follows the patient and sets down a pack, "use_pack" walks onto
// one. Patient checks and the claim renewal come first and apply to both.
std::optional<TacticalOrder> SupportTaskKinds::heal_step(Coordinator& coop, const TaskContext& context) {
  _Life& life = context.life;
  _Task& task = *life.task;
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  // The patient is looked up among the allies even when it is the bot itself, so healing oneself
  // relies on the bot's own snapshot being in that list.
  const PlayerSnapshot* patient = task.patient ? find_ally(context.allies, *task.patient) : nullptr;
  if (patient == nullptr) {
    coop._finish(life, now, false, "patient_unavailable");
    return std::nullopt;
  }
  // Any gain over the baseline is enough: a patient taken on at 40 counts as healed at 41.
  if (patient->health > task.patient_health) {
    coop._finish(life, now, true, "patient_healed");
    return std::nullopt;
  }
  // Renewed on each step that gets this far, so the claim runs out by itself soon after the medic
  // stops working on it.
  coop.patients[*task.patient] = {life.key, now + HEAL_CLAIM_RENEWAL};
  const bool is_self = patient->player_id == player.player_id;

  if (task.phase == "use_pack") {
    // Searches around the goal rather than the bot, so the task fails as soon as the pack it was
    // heading for is used up or gone.
    if (pack_near(team_packs(context.frame, player), task.goal, PACK_AT_GOAL) == nullptr) {
      coop._finish(life, now, false, "pack_unavailable");
      return std::nullopt;
    }
    // A pack set down for a teammate leaves the medic free until the teammate heals.
    if (!is_self) return std::nullopt;
    return CooperativeBehavior::_move(task, task.goal, "use_medpack", 1.0);
  }

  // The patient may be moving, so the goal is refreshed on each step before the distance is
  // judged.
  task.goal = patient->position;
  if (_distance(player.position, patient->position) > MEDIC_REACH)
    return CooperativeBehavior::_move(task, patient->position, "medic_approach", 2.5);
  // The pack needs a surface to stand on. Floor, unlike a plain cast, also picks the right cell
  // for negative coordinates.
  const std::optional<SurfaceNode> support = coop.world.surface_cell(
      static_cast<int>(std::floor(patient->position.x)), static_cast<int>(std::floor(patient->position.y)),
      patient->position.z, SurfaceQuery{.vertical_span = 2, .clearance = 3});
  if (!support) {
    coop._finish(life, now, false, "unsupported_patient");
    return std::nullopt;
  }
  // Aims at the middle of the cell: support cell x 12 becomes 12.5.
  task.goal = {support->x + 0.5, support->y + 0.5, static_cast<double>(support->z)};
  BotAction deploy;
  deploy.kind = BotActionKind::DEPLOY;
  deploy.tool_id = MEDPACK_TOOL;
  deploy.position = task.goal;
  deploy.face = MEDPACK_FACE;
  return coop._action(context, task, deploy, std::nullopt);
}

// Success is tested before the crate, so a crate that vanishes because this bot emptied it counts
// as restored supplies and not as a failure.
std::optional<TacticalOrder> SupportTaskKinds::resupply_step(Coordinator& coop, const TaskContext& context) {
  _Life& life = context.life;
  _Task& task = *life.task;
  const std::array<int, 4> now_supplies = _supplies(context.player);
  // One value above its baseline is enough, even if others fell: blocks rising from 5 to 10 finish
  // the task although health dropped meanwhile. The double bound guards against lists of different
  // length.
  for (std::size_t i = 0; i < task.starting_supplies.size() && i < now_supplies.size(); ++i) {
    if (now_supplies[i] > task.starting_supplies[i]) {
      coop._finish(life, context.now, true, "supplies_restored");
      return std::nullopt;
    }
  }
  const EntitySnapshot* crate = live_entity(context.frame, task.source_entity_id);
  if (crate == nullptr) {
    coop._finish(life, context.now, false, "supply_unavailable");
    return std::nullopt;
  }
  return CooperativeBehavior::_move(task, crate->position, "resupply", 1.0);
}

// Checks everything again on each step, because the device, the line of sight and the teammates
// around it can change after the task was made.
std::optional<TacticalOrder> SupportTaskKinds::sabotage_step(Coordinator& coop, const TaskContext& context) {
  _Life& life = context.life;
  _Task& task = *life.task;
  const PlayerSnapshot& player = context.player;
  const double now = context.now;
  const EntitySnapshot* device = live_entity(context.frame, task.source_entity_id);
  // A device that now belongs to the bot's team is treated as lost.
  if (device && device->team == player.team) device = nullptr;
  if (context.visible != nullptr || device == nullptr ||
      !coop.world.has_line_of_sight(player.eye, task.lane)) {
    coop._finish(life, now, false, "device_contact_lost");
    return std::nullopt;
  }
  // Measured from the aim point here, whereas the maker measured from the device's position.
  if (ally_near(context.allies, task.lane, DEVICE_FRIENDLY_RADIUS) ||
      _distance(player.position, task.lane) < DEVICE_FRIENDLY_RADIUS) {
    coop._finish(life, now, false, "friendly_near_device");
    return std::nullopt;
  }
  const int tool = fighting_tool(player);
  const double reaction =
      context.frame.profile ? context.frame.profile->reaction_time : DEFAULT_REACTION_TIME;
  BotAction action;
  // Until the reaction time has passed, and during a reload, the action stays at its default while
  // the order still holds the bot in place, looking at the target.
  if (now - task.started_at >= reaction && !player.reloading) {
    action.tool_id = tool;
    if (player.ammo_clip > 0) {
      action.kind = BotActionKind::FIRE;
      action.position = task.lane;
      action.burst = SABOTAGE_BURST;
      action.burst_pause = SABOTAGE_BURST_PAUSE;
    } else if (player.ammo_reserve > 0) {
      action.kind = BotActionKind::RELOAD;
    } else {
      coop._finish(life, now, false, "ammo_exhausted");
      return std::nullopt;
    }
  }
  return TacticalOrder{.task_id = task.task_id,
                       .role = "sabotage_device",
                       .goal = player.position,
                       .look = task.lane,
                       .action = action,
                       .hold = true};
}

// Seeing someone or getting within 4.0 of the place both count as success, since the question is
// answered either way.
std::optional<TacticalOrder> SupportTaskKinds::investigate_step(Coordinator& coop,
                                                                const TaskContext& context) {
  _Life& life = context.life;
  _Task& task = *life.task;
  if (context.visible != nullptr) {
    coop._finish(life, context.now, true, "contact_acquired");
    return std::nullopt;
  }
  if (_distance(context.player.position, task.goal) < INVESTIGATE_NEAR) {
    coop._finish(life, context.now, true, "evidence_checked");
    return std::nullopt;
  }
  return CooperativeBehavior::_move(task, task.goal, "investigate_sound", 3.0);
}

// ---- orders

std::optional<TacticalOrder> SupportTaskKinds::project_support_order(Coordinator& coop,
                                                                     const TaskContext& context) {
  // Picks the nearest project of a teammate that has room, attaches the bot to it and returns an
  // order: use the route if it is finished, otherwise stand guard behind the work.
  if (context.visible != nullptr || low_teamwork(context.frame)) return std::nullopt;
  const PlayerSnapshot& player = context.player;
  const Identity me = identity(player);
  const double now = context.now;

  std::vector<std::pair<double, std::int64_t>> order;  // (distance, project id), in lease order
  for (const TeamProject& lease : coop.teams.projects)
    order.emplace_back(_distance(lease.position, player.position), lease.project_id);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [distance, project_id] : order) {
    // Looked up again by id, because removing a broken lease during this loop changes the list and
    // could leave a stored pointer dangling.
    TeamProject* lease = coop.teams.find(project_id);
    if (lease == nullptr) continue;
    // Comes before the team and range tests, so a broken route is cleared whichever bot notices
    // it.
    if (broken_route(coop, *lease)) {
      coop.teams.remove(project_id);
      coop.teams.event("projects_invalidated", project_id, "route_changed", now);
      continue;
    }
    // The bot's own attachment is left out, so a supporter already on the project doesn't lose its
    // place when the limit is reached.
    const std::size_t others = lease->participants.size() - lease->participants.count(me);
    if (lease->team != player.team || lease->owner == me || lease->used_by.contains(me) ||
        distance > SUPPORT_RANGE || others >= MAX_PROJECT_SUPPORTERS)
      continue;
    // A bot attached to one project takes no part in a second.
    const bool elsewhere =
        std::any_of(coop.teams.projects.begin(), coop.teams.projects.end(),
                    [&](const auto& p) { return p.project_id != project_id && p.participants.contains(me); });
    if (elsewhere) continue;

    // Extends the attachment each time the order is given.
    lease->participants[me] = now + SUPPORT_ATTACHMENT;
    if (finished_route(*lease)) {
      if (_reached_landing(player, lease->position)) {
        // Moving the bot from participants to used_by frees its place and keeps this route from
        // being offered to it again.
        lease->participants.erase(me);
        lease->used_by.insert(me);
        coop.teams.event("routes_used_by_partner", project_id, lease->kind, now);
        return std::nullopt;
      }
      return TacticalOrder{.task_id = project_id,
                           .role = "squad_advance",
                           .goal = lease->position,
                           .look = lease->lane,
                           .arrival_radius = 0.35};
    }
    const double dx = lease->lane.x - lease->position.x;
    const double dy = lease->lane.y - lease->position.y;
    // The floor of 1.0 avoids dividing by zero when the lane coincides with the position.
    const double s = std::max(1.0, std::hypot(dx, dy));
    const double side = side_of(player);
    // Stands 4 behind the work and 3 to the side, seen along the lane. With the work at (20, 30)
    // and a lane towards +x, an odd id gets (16, 33) and an even id (16, 27).
    const Vector3 post{lease->position.x - POST_BACK * dx / s - POST_SIDE * side * dy / s,
                       lease->position.y - POST_BACK * dy / s + POST_SIDE * side * dx / s, lease->position.z};
    return TacticalOrder{.task_id = project_id,
                         .role = "cover_teammate",
                         .goal = post,
                         .look = lease->lane,
                         .arrival_radius = 2.0,
                         .hold = _distance(player.position, post) < 2.0};
  }
  return std::nullopt;
}

// Keeps, drops or chooses a teammate to follow, then places the bot on a slot behind it. The
// partnership lives in the life's fields between calls, and a bot with a task of its own gets no
// order here.
std::optional<TacticalOrder> SupportTaskKinds::partner_order(Coordinator& coop, const TaskContext& context) {
  _Life& life = context.life;
  if (context.visible != nullptr || life.task || low_teamwork(context.frame)) return std::nullopt;
  const PlayerSnapshot& player = context.player;
  const double now = context.now;

  const PlayerSnapshot* partner = life.partner ? find_ally(context.allies, *life.partner) : nullptr;
  // Ends the partnership when the partner is gone, the time is up, or the bot has made no headway
  // for too long. The pause set here is already honoured by the test below in this same call.
  if (life.partner &&
      (partner == nullptr || now > life.partner_until || now - life.partner_progress_at > PARTNER_STALL)) {
    drop_partner(life);
    partner = nullptr;
    life.next_partner_at = now + PARTNER_PAUSE;
  }
  if (!life.partner) {
    if (now < life.next_partner_at) return std::nullopt;
    // Someone following this bot keeps it from following in turn: no circles.
    if (followers_of(coop, life.key, now) > 0) return std::nullopt;
  }

  // A partner that got too far away is replaced at once, without the pause. If nobody suits, the
  // old one is dropped all the same.
  if (partner == nullptr || _distance(partner->position, player.position) > PARTNER_KEEP_RANGE) {
    const bool medic = carries(player, MEDPACK_TOOL);
    const PlayerSnapshot* chosen = nullptr;
    double best = 0.0;
    for (const PlayerSnapshot* ally : context.allies) {
      if (ally->player_id == player.player_id) continue;
      const double distance = _distance(ally->position, player.position);
      if (distance >= PARTNER_CHOICE_RANGE) continue;
      // Bots follow only bots of lower id, and only medic to medic.
      if (ally->is_bot && (ally->player_id >= player.player_id || !medic || !carries(*ally, MEDPACK_TOOL)))
        continue;
      const Identity who = identity(*ally);
      // An ally that follows someone itself isn't followed. The key comparison makes sure the
      // record belongs to the life seen in the snapshot.
      if (const _Life* theirs = coop.find_life(ally->player_id, ally->generation);
          theirs && theirs->key == who && theirs->partner)
        continue;
      // A bot accepts one follower, a human player up to three.
      const int limit = ally->is_bot ? 1 : 3;
      if (followers_of(coop, who, now) >= limit) continue;
      if (chosen == nullptr || distance < best) {
        chosen = ally;
        best = distance;
      }
    }
    drop_partner(life);
    partner = chosen;
    if (partner == nullptr) return std::nullopt;
    const double teamwork = context.frame.profile ? context.frame.profile->teamwork : 0.5;
    life.partner = identity(*partner);
    // Runs longer for team players: teamwork 0.5 gives 20 seconds, 1.0 gives 28.
    life.partner_until = now + 12.0 + 16.0 * teamwork;
    life.partner_progress_at = now;
    // Infinity makes the first measured distance count as progress.
    life.partner_best_distance = std::numeric_limits<double>::infinity();
    life.partner_anchor = partner->position;
    const double facing = std::hypot(partner->orientation.x, partner->orientation.y);
    // A partner looking almost straight up or down has no usable flat direction, so +x stands in
    // until it moves.
    life.partner_heading = facing < 0.01
                               ? std::pair{1.0, 0.0}
                               : std::pair{partner->orientation.x / facing, partner->orientation.y / facing};
    life.partner_holding = false;
  }

  // From here on the heading follows real movement instead of the view, in steps of at least 2.0,
  // so that small shuffles don't swing the slot around. An anchor at (10, 10) and a partner now at
  // (10, 13) give heading (0, 1).
  if (life.partner_anchor && horizontal(partner->position, *life.partner_anchor) >= PARTNER_HEADING_STEP) {
    const double moved = horizontal(partner->position, *life.partner_anchor);
    life.partner_heading = {(partner->position.x - life.partner_anchor->x) / moved,
                            (partner->position.y - life.partner_anchor->y) / moved};
    life.partner_anchor = partner->position;
  }
  const auto [hx, hy] = life.partner_heading;
  const double side = side_of(player);
  // The slot lies 4 behind and 2 to the side: for a partner at (10, 13) heading (0, 1), an odd id
  // gets (8, 9) and an even id (12, 9).
  const Vector3 slot{partner->position.x - SLOT_BACK * hx - SLOT_SIDE * side * hy,
                     partner->position.y - SLOT_BACK * hy + SLOT_SIDE * side * hx, partner->position.z};

  const double distance = _distance(player.position, slot);
  // Progress means beating the best distance by 0.5: after a best of 10, 9.5 resets the stall
  // timer and 9.7 doesn't.
  if (distance <= life.partner_best_distance - PARTNER_GAIN) {
    life.partner_best_distance = distance;
    life.partner_progress_at = now;
  }
  // Holding starts below 2.0 and ends above 3.0, so a bot at 2.5 keeps its state and doesn't
  // flicker between the two. Leaving resets the best distance, as the small one reached while
  // holding could hardly be beaten.
  if (life.partner_holding && distance > PARTNER_LEAVE_HOLD) {
    life.partner_holding = false;
    life.partner_best_distance = distance;
    life.partner_progress_at = now;
  } else if (distance < PARTNER_HOLD) {
    life.partner_holding = true;
  }
  // Waiting in the slot isn't a stall, so the timer is kept fresh.
  if (life.partner_holding) life.partner_progress_at = now;

  // Task id 0 because no task stands behind this order.
  return TacticalOrder{.task_id = 0,
                       .role = carries(player, MEDPACK_TOOL) ? "medic_partner" : "join_player_push",
                       .goal = slot,
                       .look = partner->eye,
                       .arrival_radius = 2.0,
                       .hold = life.partner_holding};
}

}  // namespace tf::bots
