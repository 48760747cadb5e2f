/*
 * Turns a zombie round into objectives for the horde, spreading the costly study of each survivor
 * over many calls. A call copies the round into plain values, steps one resumable job after
 * another until the time budget is spent, then lets the coordinator plan from the analyses
 * finished so far. A survivor first gets an isolation job and, when found isolated, a collapse
 * plan job. Analyses, queue, running job and last orders belong to one pair of mode and map; a new
 * pair, an inactive round or a planning exception drops them.
 */
#include "bots/runtime/zombie_siege_service.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "modes/zombie_mode.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf::bots {

namespace {

Logger& siege_log() {
  static Logger& logger = get_logger("bots.siege");
  return logger;
}

constexpr double FAILURE_LOG_INTERVAL = 60.0;

double span_between(const Vector3& a, const Vector3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

bool shares_tool(const std::vector<int>& loadout, std::span<const int> tools) {
  return std::any_of(loadout.begin(), loadout.end(),
                     [&](int tool) { return std::find(tools.begin(), tools.end(), tool) != tools.end(); });
}

// The position is the eye, so the distances measured in this code run from eye to eye.
SiegePlayer siege_player(const Player& player) {
  const Vec3d eye = player.eye();
  return {player.id, {eye[0], eye[1], eye[2]}, player.alive, player.spawned, player.is_bot, player.loadout};
}

}  // namespace

std::optional<SiegeRound> read_siege_round(BaseMode* mode, const WorldManager* world) {
  // A null mode or one of another kind gives no round, which run answers with no objectives and
  // without touching its state.
  auto* zombie = dynamic_cast<ZombieMode*>(mode);
  if (zombie == nullptr) return std::nullopt;
  SiegeRound round;
  round.mode_identity = zombie;
  round.map_name = world != nullptr ? world->map_name : std::string{};
  round.active = zombie->phase == ZombiePhase::ACTIVE;
  for (const Player* p : zombie->_living_survivors()) round.survivors.push_back(siege_player(*p));
  for (const Player* p : zombie->_zombies()) round.zombies.push_back(siege_player(*p));
  return round;
}

// The largest pile_count around a single target, not a sum over them; 0 without targets.
int piles_now(std::span<const Vector3> targets, std::span<const Vector3> hunters) {
  int most = 0;
  for (const Vector3& t : targets) most = std::max(most, pile_count(t, hunters));
  return most;
}

// clock_ supplies a missing `now` and spaces the failure records, while budget_clock_ measures
// only the time spent on jobs. Either falls back to the system clock when null.
ZombieSiegeService::ZombieSiegeService(double budget, const Clock* clock, const Clock* budget_clock)
    : budget_seconds(budget),
      clock_(clock != nullptr ? *clock : system_clock()),
      budget_clock_(budget_clock != nullptr ? *budget_clock : system_clock()) {}

// epoch_ and stats stay as they are: run sets the epoch itself, and the counters go on across
// rounds.
void ZombieSiegeService::reset() {
  coordinator.reset();
  analyses_.clear();
  job_.reset();
  queue_.clear();
  last_orders.clear();
}

// The pointer leads into analyses_, so it must not be kept across a planning call, which may erase
// the entry.
const SiegeInfo* ZombieSiegeService::siege_of(std::int64_t survivor_id) const {
  const auto it = analyses_.find(survivor_id);
  return it == analyses_.end() ? nullptr : &it->second.info;
}

std::vector<SiegeDebugRow> ZombieSiegeService::debug_rows() const {
  std::vector<SiegeDebugRow> rows;
  for (const auto& [id, order] : last_orders) {
    rows.push_back(
        {id, order.target_id, order.role, static_cast<int>(order.cells.size()), order.stuck_level});
  }
  return rows;
}

std::vector<ObjectiveSnapshot> ZombieSiegeService::objectives(BaseMode* mode, const WorldManager* world,
                                                              std::optional<double> now) {
  std::optional<SiegeRound> round;
  try {
    round = read_siege_round(mode, world);
  } catch (const std::exception&) {
    // A round that cannot be read counts as no round: this call gives nothing, but finished
    // analyses stay for the next.
    return objectives_for(std::nullopt, {}, now);
  }
  SolidProbe solid;
  if (world != nullptr && world->map)
    solid = [world](int x, int y, int z) { return world->get_solid(x, y, z); };
  return objectives_for(round, solid, now);
}

std::vector<ObjectiveSnapshot> ZombieSiegeService::objectives_for(const std::optional<SiegeRound>& round,
                                                                  const SolidProbe& solid,
                                                                  std::optional<double> now) {
  try {
    return run(round, solid, now.value_or(clock_.monotonic()));
  } catch (const std::exception& error) {
    const double at = clock_.monotonic();
    // Only the log record is limited, not the reset below: after a record at 100 s, failures
    // before 160 s pass unlogged, yet each still clears the state so that the next call starts
    // afresh.
    if (at - last_failure_log_ >= FAILURE_LOG_INTERVAL) {
      last_failure_log_ = at;
      siege_log().error("zombie siege planning failed; horde falls back to hunting: {}", error.what());
    }
    reset();
    return {};
  }
}

std::vector<ObjectiveSnapshot> ZombieSiegeService::run(const std::optional<SiegeRound>& round,
                                                       const SolidProbe& solid, double now) {
  if (!round) return {};
  std::pair<const void*, std::string> epoch{round->mode_identity, round->map_name};
  // The map name tells two games apart even when a new mode object lands on the old one's address.
  // In an inactive round of the same epoch, reset runs only while something is left to drop, so
  // repeated idle calls do no work.
  if (epoch_ != epoch || !round->active) {
    if (epoch_ != epoch || !analyses_.empty() || !last_orders.empty() || job_) reset();
    epoch_ = std::move(epoch);
    if (!round->active) return {};
  }

  std::vector<SurvivorTarget> survivors;
  for (const SiegePlayer& s : round->survivors) survivors.push_back({s.player_id, s.position});
  const std::vector<int>& dig_tools = game_constants().SPADE_TOOL_IDS;
  constexpr std::array<int, 2> BUILD_TOOLS{BLOCK_TOOL, ZOMBIE_PREFAB_TOOL};
  std::vector<HordeMember> zombies;
  std::vector<Vector3> hunters;
  for (const SiegePlayer& z : round->zombies) {
    // Dead or unspawned zombies count neither as members nor as hunters. Human zombies count as
    // both, since their positions matter to the analysis too.
    if (!z.alive || !z.spawned) continue;
    zombies.push_back({z.player_id, z.position, z.is_bot, shares_tool(z.loadout, dig_tools),
                       shares_tool(z.loadout, BUILD_TOOLS)});
    hunters.push_back(z.position);
  }
  const bool any_bot =
      std::any_of(zombies.begin(), zombies.end(), [](const HordeMember& z) { return z.is_bot; });
  // Without survivors or a bot zombie the orders go, while the analyses and the running job wait
  // untouched.
  if (survivors.empty() || !any_bot) {
    last_orders.clear();
    return {};
  }
  // Without a probe no job moves on, and planning uses the analyses already held.
  if (solid) advance(survivors, hunters, solid, now);

  std::map<std::int64_t, SiegeInfo> sieges;
  for (const SurvivorTarget& s : survivors) {
    if (const auto it = analyses_.find(s.player_id); it != analyses_.end())
      sieges.emplace(s.player_id, it->second.info);
  }
  last_orders = coordinator.plan(zombies, survivors, sieges, now, solid);
  stats.orders = static_cast<std::int64_t>(last_orders.size());
  // A high-water mark over all calls, unlike orders, which holds this call's count.
  stats.max_pile = std::max(stats.max_pile, coordinator.metrics().max_pile);

  std::vector<ObjectiveSnapshot> out;
  for (const auto& [id, order] : last_orders) {
    // The order travels in general-purpose fields: carrier_id is the id it is filed under,
    // attacker the survivor it targets, and progress the stuck level rather than a fraction.
    ObjectiveSnapshot objective;
    objective.kind = ZOMBIE_ORDER_KIND;
    objective.team = ZOMBIE_TEAM;
    objective.position = order.goal;
    objective.carrier_id = id;
    objective.state = order.role_code();
    objective.cells = order.cells;
    objective.attacker = static_cast<int>(order.target_id);
    objective.progress = static_cast<double>(order.stuck_level);
    out.push_back(std::move(objective));
  }
  return out;
}

// Steps the current job until the budget is spent or no survivor needs work. An unfinished job
// stays in job_ and goes on at the next call.
void ZombieSiegeService::advance(std::span<const SurvivorTarget> survivors, std::span<const Vector3> hunters,
                                 const SolidProbe& solid, double now) {
  auto current = [&](std::int64_t id) {
    return std::any_of(survivors.begin(), survivors.end(),
                       [&](const SurvivorTarget& s) { return s.player_id == id; });
  };
  std::erase_if(analyses_, [&](const auto& entry) { return !current(entry.first); });
  if (job_ && !current(job_->survivor_id)) job_.reset();
  if (!job_) job_ = next_job(survivors, hunters, solid, now);
  const double deadline = budget_clock_.monotonic() + budget_seconds;
  while (job_) {
    const bool finished = std::visit([](auto& work) { return work.step(); }, job_->work);
    if (finished) {
      // record comes before next_job because it may put this survivor at the front of the queue
      // for its plan.
      record(*job_, hunters, solid, now);
      job_ = next_job(survivors, hunters, solid, now);
    }
    // Checked after the step, so even a budget of zero gets one step done per call, and a long
    // step can overrun the deadline.
    if (budget_clock_.monotonic() >= deadline) return;
  }
}

std::unique_ptr<ZombieSiegeService::Job> ZombieSiegeService::next_job(
    std::span<const SurvivorTarget> survivors, std::span<const Vector3> hunters, const SolidProbe& solid,
    double now) {
  // Refilled only once empty, in id order, so every survivor gets a turn before the round begins
  // again. Ids that left meanwhile are skipped below.
  if (queue_.empty()) {
    std::vector<std::int64_t> ids;
    for (const SurvivorTarget& s : survivors) ids.push_back(s.player_id);
    std::sort(ids.begin(), ids.end());
    queue_.assign(ids.begin(), ids.end());
  }
  for (std::size_t taken = queue_.size(); taken > 0; --taken) {
    const std::int64_t id = queue_.front();
    queue_.pop_front();
    const auto survivor = std::find_if(survivors.begin(), survivors.end(),
                                       [&](const SurvivorTarget& s) { return s.player_id == id; });
    if (survivor == survivors.end()) continue;
    const bool hunted = std::any_of(hunters.begin(), hunters.end(), [&](const Vector3& h) {
      return span_between(h, survivor->position) <= ANALYSIS_RANGE;
    });
    // With no hunter within ANALYSIS_RANGE the old result is dropped, and the survivor is analysed
    // anew when one comes near.
    if (!hunted) {
      analyses_.erase(id);
      continue;
    }
    const auto held = analyses_.find(id);
    // Isolation is checked before the plan's age, so a plan is only sought on a result that is
    // neither outdated nor from too far away.
    if (held == analyses_.end() ||
        span_between(survivor->position, held->second.position) > PLAN_MOVE_TOLERANCE ||
        now - held->second.isolation_at >= ISOLATION_TTL) {
      // `false` marks the isolation stage; the floor of 0 is a filler, as record reads floor_z for
      // plan jobs only.
      return std::make_unique<Job>(
          Job{id, survivor->position, false, IsolationJob(solid, survivor->position, hunters), 0});
    }
    if (held->second.info.isolated && now - held->second.plan_at >= PLAN_TTL) {
      return plan_job(id, survivor->position, solid);
    }
  }
  return nullptr;
}

std::unique_ptr<ZombieSiegeService::Job> ZombieSiegeService::plan_job(std::int64_t survivor_id,
                                                                      const Vector3& position,
                                                                      const SolidProbe& solid) {
  const std::vector<Cell> support = support_cells(solid, position);
  if (support.empty()) return nullptr;
  // Needs an existing analysis, which next_job has just found; at() would throw otherwise.
  const int floor = analyses_.at(survivor_id).info.floor_z;
  return std::make_unique<Job>(
      Job{survivor_id, position, true, CollapsePlanJob(solid, support, floor), floor});
}

void ZombieSiegeService::record(Job& job, std::span<const Vector3> hunters, const SolidProbe& solid,
                                double now) {
  if (job.plan_stage) {
    ++stats.plans;
    const auto held = analyses_.find(job.survivor_id);
    if (held == analyses_.end()) return;
    const std::optional<CollapsePlan>& plan = std::get<CollapsePlanJob>(job.work).result();
    if (plan) {
      ++stats.plans_found;
      siege_log().info("Zombie siege: survivor {} collapse cut {} voxels ({} claw sites, cost {})",
                       job.survivor_id, plan->cut.size(), plan->sites.size(), plan->cost);
    }
    Analysis& a = held->second;
    // An empty plan is stored as well, and plan_at then delays the next search by PLAN_TTL.
    // Position and isolation_at stay, so a plan does not prolong the isolation result.
    a.info = SiegeInfo{true, job.floor_z, plan, now};
    a.plan_at = now;
    return;
  }
  ++stats.analyses;
  const Isolation& result = std::get<IsolationJob>(job.work).result();
  if (!result.isolated) {
    analyses_[job.survivor_id] =
        Analysis{job.position, SiegeInfo{false, result.support_z, std::nullopt, now}, now, now};
    return;
  }
  ++stats.isolated;
  const int floor = horde_floor(solid, job.position, hunters);
  const auto previous = analyses_.find(job.survivor_id);
  if (previous != analyses_.end()) {
    const Analysis& p = previous->second;
    // A plan stands while at least one voxel of its cut is solid: with four of five dug away it is
    // still worth keeping.
    const bool standing = p.info.plan && std::any_of(p.info.plan->cut.begin(), p.info.plan->cut.end(),
                                                     [&](const Cell& c) { return solid(c.x, c.y, c.z); });
    if (p.info.isolated && standing && span_between(p.position, job.position) <= PLAN_MOVE_TOLERANCE &&
        now - p.plan_at < PLAN_TTL) {
      // Only the floor and isolation_at are renewed. Keeping the old position makes small moves
      // add up: two steps of 0.6 times the tolerance in one direction come to 1.2 and force a new
      // analysis. Keeping plan_at lets the plan age as before.
      previous->second =
          Analysis{p.position, SiegeInfo{true, floor, p.info.plan, p.info.analysed_at}, now, p.plan_at};
      return;
    }
  }
  // Minus infinity makes the plan's age infinite, so next_job finds it due whatever `now` is.
  analyses_[job.survivor_id] = Analysis{job.position, SiegeInfo{true, floor, std::nullopt, now}, now,
                                        -std::numeric_limits<double>::infinity()};
  // At the front, this survivor is planned before the others get their turn; without support cells
  // there is no plan job to make, so it is not moved ahead.
  if (!support_cells(solid, job.position).empty()) queue_.push_front(job.survivor_id);
}

}  // namespace tf::bots
