/*
 * Keeps one slot for each player id and generation, and runs multi-step terrain skills from it
 * tick by tick. The consider functions continue a running skill or a pending search first; an idle
 * slot past its retry_at may begin something new. Plans come from a sliced search (begin_search,
 * then advance) or straight from the shape planners, and all enter through start. From there run
 * issues commands, watches for stalls, and replans or backs off after a failure. An empty result
 * means the driver has no command for this tick.
 */
#include "bots/skills/skill_driver.h"

#include <algorithm>
#include <cmath>

#include "bots/skills/shape_planners.h"

namespace tf::bots {
namespace {

// Stands for a shore that cannot be reached by swimming; any finite climb estimate passes when
// compared with it.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double AVOID_SECONDS = 20.0;

double planar(const Vector3& a, const Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// In the default rounding mode halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
// The clamp keeps the cast within int range, and NaN or infinity gives 0.
int round_even(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::nearbyint(std::clamp(value, -1e9, 1e9)));
}

// The support a body standing at `point` has.
int support_of(const Vector3& point) {
  return round_even(point.z + SUPPORT_OFFSET);
}

// Decides whether a repeated request continues the work under way. Targets may drift by up to 2.5:
// an offset of (2, 1, 1) is about 2.45 and still the same, (2, 2, 0) is about 2.83 and new.
// Direction, levels and length are not compared, and an empty side matches nothing, so a slot's
// first request counts as new.
bool same_request(const std::optional<SkillRequest>& a, const std::optional<SkillRequest>& b) {
  if (!a || !b || a->kind != b->kind) return false;
  if (!a->target && !b->target) return true;
  if (!a->target || !b->target) return false;
  const Vector3 d{a->target->x - b->target->x, a->target->y - b->target->y, a->target->z - b->target->z};
  return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) <= 2.5;
}

}  // namespace

bool is_skill_directive(std::string_view directive) {
  return directive == DIRECTIVE_CLIMB || directive == DIRECTIVE_PILLAR_UP || directive == DIRECTIVE_STAIRCASE_UP ||
         directive == DIRECTIVE_BRIDGE;
}

SkillRequest SkillRequest::from_directive(std::string_view directive, const Vector3& position,
                                          const PlayerSnapshot& observer) {
  const double dx = position.x - observer.position.x;
  const double dy = position.y - observer.position.y;
  // Since z grows downward, a target at 44 seen from 50 is a rise of 6. A target below gives 0,
  // which the pillar and staircase branches lift to one level.
  const int rise = std::max(0, round_even(observer.position.z - position.z));
  SkillRequest r;
  r.target = position;
  if (directive == DIRECTIVE_PILLAR_UP) {
    r.kind = DIRECTIVE_PILLAR_UP;
    r.levels = std::max(1, rise);
  } else if (directive == DIRECTIVE_STAIRCASE_UP) {
    r.kind = DIRECTIVE_STAIRCASE_UP;
    r.direction = Vector3{dx, dy, 0.0};
    r.levels = std::max(1, rise);
  } else if (directive == DIRECTIVE_BRIDGE) {
    r.kind = DIRECTIVE_BRIDGE;
    r.direction = Vector3{dx, dy, 0.0};
    // The bridge runs along one axis, so the longer component sets its length: dx 3.2 and dy -7.5
    // give 8 cells. The cap is applied before the cast to keep the value within int range.
    r.length = std::max(1, static_cast<int>(std::ceil(std::min(1e6, std::max(std::abs(dx), std::abs(dy))))));
  } else {
    r.kind = DIRECTIVE_CLIMB;
  }
  return r;
}

// Zero means that the goal has no separate ground to aim for: it stands on the main ground, lies
// off the atlas, or there is no atlas or goal to tell by.
std::uint32_t goal_ground_region(const WorldReader& world, const std::optional<Vector3>& goal) {
  const NavigationAtlas* atlas = world.atlas();
  if (!atlas || !goal || atlas->main_region_id == 0) return 0;
  const std::optional<NavNode> column = node_of(*goal);
  if (!column || column->x < 0 || column->y < 0 || column->x >= atlas->width || column->y >= atlas->height) return 0;
  const std::size_t index = static_cast<std::size_t>(column->y) * static_cast<std::size_t>(atlas->width) +
                            static_cast<std::size_t>(column->x);
  // The region table may be shorter than width times height, so the index is checked against its
  // real size as well.
  if (index >= atlas->regions.size()) return 0;
  const std::uint32_t region = atlas->regions[index];
  return region == atlas->main_region_id ? 0 : region;
}

// Estimates the swim from the atlas's water route, and gives INF whenever there is no route or its
// bank does not count as a shore.
double swim_seconds_to_shore(const WorldReader& world, const PlayerSnapshot& observer,
                             const std::optional<Vector3>& goal) {
  const NavigationAtlas* atlas = world.atlas();
  const std::optional<NavNode> body = node_of(observer.position);
  if (!atlas || !body) return INF;
  const std::optional<WaterRouteStep> route = atlas->water_route(body->x, body->y);
  // A bank more than one level away from the water's support is not counted as a way out by
  // swimming.
  if (!route || std::abs(route->goal_support_z - atlas->water_support) > 1) return INF;
  if (route->goal_x < 0 || route->goal_y < 0 || route->goal_x >= atlas->width || route->goal_y >= atlas->height)
    return INF;
  const std::size_t bank = static_cast<std::size_t>(route->goal_y) * static_cast<std::size_t>(atlas->width) +
                           static_cast<std::size_t>(route->goal_x);
  if (atlas->main_region_id == 0 || bank >= atlas->regions.size()) return INF;
  // A bank onto the ground the goal stands on is a shore as well: the climb
  // out weighed against this swim aims there too (consider_water), and a
  // swimmer beside a low bank of its goal's side that read no swim at all
  // would dig a stair into the bank instead of stepping out onto it.
  const std::uint32_t region = atlas->regions[bank];
  // Region 0 is refused before the comparison, because goal_ground_region also answers 0 when it
  // knows of no separate ground, and the two would match.
  if (region != atlas->main_region_id && (region == 0 || region != goal_ground_region(world, goal))) return INF;
  return route->distance * LocomotionSkillDriver::SWIM_SECONDS_PER_CELL + 1.5;
}

// The driver keeps pointers to the world and the clock, so both must outlive it. A null clock
// selects the system clock.
LocomotionSkillDriver::LocomotionSkillDriver(const WorldReader& world, const Clock* clock)
    : world_(&world), clock_(clock ? clock : &system_clock()) {}

// Slots and their order list must be emptied together; counters and failure records are kept.
void LocomotionSkillDriver::reset() {
  slots_.clear();
  order_.clear();
}

void LocomotionSkillDriver::forget(std::int64_t player_id, std::int64_t generation) {
  const Key key{player_id, generation};
  if (slots_.erase(key) > 0) order_.remove(key);
}

// A slot left from an earlier life counts as inactive. It is not cleared here; slot() does that on
// the next call that needs it.
bool LocomotionSkillDriver::active(const PlayerSnapshot& observer) const {
  auto it = slots_.find({observer.player_id, observer.generation});
  if (it == slots_.end() || it->second.life_id != observer.life_id) return false;
  return it->second.skill.has_value() || (it->second.pending.has_value() && it->second.goal.has_value());
}

// The pointer leads into the slot, so it must not be held across calls that can end the skill,
// clear the slot or evict it.
const LocomotionSkill* LocomotionSkillDriver::running(const PlayerSnapshot& observer) const {
  auto it = slots_.find({observer.player_id, observer.generation});
  if (it == slots_.end() || it->second.life_id != observer.life_id || !it->second.skill) return nullptr;
  return &*it->second.skill;
}

// Finds or creates the observer's slot. A new life id wipes everything the old life left,
// including back-off and avoided cells. A new key beyond MAX_SLOTS evicts the slot created first,
// however recently that one was used.
LocomotionSkillDriver::Slot& LocomotionSkillDriver::slot(const PlayerSnapshot& observer) {
  const Key key{observer.player_id, observer.generation};
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    if (it->second.life_id != observer.life_id) {
      it->second = Slot{};
      it->second.life_id = observer.life_id;
    }
    return it->second;
  }
  Slot& fresh = slots_[key];
  fresh.life_id = observer.life_id;
  // Keys are appended once, on creation, so order_ holds exactly the keys of slots_, oldest first.
  // Eviction takes the front while the new key sits at the back.
  order_.push_back(key);
  if (slots_.size() > MAX_SLOTS) {
    slots_.erase(order_.front());
    order_.pop_front();
  }
  return slots_.at(key);
}

int LocomotionSkillDriver::counter(const std::string& name) const {
  auto it = counters_.find(name);
  return it == counters_.end() ? 0 : it->second;
}

void LocomotionSkillDriver::count(const std::string& name) {
  ++counters_[name];
}

void LocomotionSkillDriver::record(const PlayerSnapshot& observer, double now, const LocomotionSkill& skill,
                                   const std::string& reason) {
  const auto r2 = [](double v) { return std::nearbyint(v * 100.0) / 100.0; };
  SkillFailureRecord r;
  r.at = r2(now);
  r.player_id = observer.player_id;
  r.purpose = skill.purpose;
  r.reason = reason;
  r.step_index = skill.index;
  r.steps = static_cast<int>(skill.plan.steps.size());
  // Without a current step the kind, source and destination keep their defaults, while steps and
  // step_index still show how far the plan got.
  if (const ClimbStep* s = skill.current()) {
    r.step_kind = std::string(step_kind_name(s->kind));
    r.source = s->source;
    r.destination = s->destination;
  }
  r.position = {r2(observer.position.x), r2(observer.position.y), r2(observer.position.z)};
  r.grounded = observer.grounded;
  r.wading = observer.wade;
  records_.push_back(std::move(r));
  if (records_.size() > MAX_RECORDS)
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(records_.size() - MAX_RECORDS));
}

// Installs a plan as the running skill, replacing any other, and runs it in the same call, so the
// first command comes without a lost tick.
std::optional<SkillCommand> LocomotionSkillDriver::start(Slot& slot, const PlayerSnapshot& observer,
                                                         const BotProfile* profile, double now, AscentPlan plan,
                                                         const std::string& purpose, GoalSpec goal) {
  // Without a profile the skill level is 0.5, which also passes the 0.45 test below, and the
  // reaction time is 0.22. A profile's reaction time is held between 0.05 and 0.6.
  const double level = profile ? profile->skill : 0.5;
  const double reaction = std::clamp(profile ? profile->reaction_time : 0.22, 0.05, 0.6);
  slot.skill.emplace(std::move(plan), purpose, now, observer.player_id * 7919 + observer.life_id, level, reaction,
                     now, level >= 0.45);
  slot.goal = std::move(goal);
  // No step has index -1, so the first run takes the current position as its progress mark and
  // starts the stall clock afresh.
  slot.progress_index = -1;
  slot.progress_position.reset();
  slot.progress_at = now;
  count(purpose + "_start");
  return run(slot, observer, profile, now);
}

// Turns a goal into a search and gives it its first slice at once. The accept test and the
// fallback goal travel with the pending search, because the result may come many ticks later.
std::optional<SkillCommand> LocomotionSkillDriver::begin_search(Slot& slot, const PlayerSnapshot& observer,
                                                                const BotProfile* profile, double now,
                                                                const std::string& purpose, GoalSpec goal,
                                                                Accept accept, std::optional<GoalSpec> fallback) {
  // A swimmer risen in its stroke plans from the sea bed it rests on.
  const std::optional<NavNode> start = resting_node_of(*world_, observer.position);
  const ClimbAbilities abilities = ClimbAbilities::from_observer(observer);
  AscentOptions options;
  options.max_expansions = MAX_PLAN_EXPANSIONS;
  options.clock = clock_;
  for (const auto& [cell, until] : slot.avoid) options.avoid.insert(cell);
  std::optional<AscentGoal> target;
  if (start && goal.kind == GoalSpec::Kind::main) {
    target = AscentGoal::main_ground(*world_, *start, MAIN_GROUND_RADIUS, 12, goal.region);
    options.radius = MAIN_GROUND_RADIUS;
  } else if (start && goal.kind == GoalSpec::Kind::toward) {
    target = AscentGoal::toward(goal.target, goal.radius);
    options.radius = 24;
  }
  // The fallback is passed on without a fallback of its own, so this recursion goes one level deep
  // at most.
  if (!target) {
    if (fallback) return begin_search(slot, observer, profile, now, purpose, *fallback, accept, std::nullopt);
    count(purpose + "_no_plan");
    slot.goal.reset();
    slot.retry_at = now + 3.0;
    return std::nullopt;
  }
  // Goal and pending search are set as a pair; step and active ignore a pending search whose goal
  // is empty.
  slot.goal = goal;
  PendingSearch pending;
  pending.search = std::make_unique<AscentSearch>(*world_, *start, std::move(*target), abilities, options);
  pending.purpose = purpose;
  pending.goal = std::move(goal);
  pending.started_at = now;
  pending.accept = std::move(accept);
  pending.fallback = std::move(fallback);
  slot.pending = std::move(pending);
  return advance(slot, observer, profile, now);
}

// Spends one SEARCH_SLICE on the pending search, which must exist. Once finished, an accepted plan
// starts at once; otherwise the fallback is searched, and failing that the slot rests for 3
// seconds.
std::optional<SkillCommand> LocomotionSkillDriver::advance(Slot& slot, const PlayerSnapshot& observer,
                                                           const BotProfile* profile, double now) {
  PendingSearch& pending = *slot.pending;
  const AscentStatus status = pending.search->advance(SEARCH_SLICE);
  if (status == AscentStatus::pending) {
    // The limit runs from this search's own start, so a fallback search gets the full time again.
    if (now - pending.started_at > SEARCH_GIVE_UP_SECONDS) {
      count(pending.purpose + "_search_timeout");
      slot.pending.reset();
      slot.goal.reset();
      slot.retry_at = now + 3.0;
    }
    return std::nullopt;
  }
  // The search is moved out before the slot is cleared, because start and begin_search write to
  // the slot. The plan reference below points into done, which lives until the function returns.
  PendingSearch done = std::move(*slot.pending);
  slot.pending.reset();
  const std::optional<AscentPlan>& plan = done.search->plan();
  // A plan that was found but refused is handled like no plan. The same accept test then judges
  // the fallback's result.
  if (status == AscentStatus::found && plan && (!done.accept || done.accept(*plan)))
    return start(slot, observer, profile, now, *plan, done.purpose, done.goal);
  if (done.fallback)
    return begin_search(slot, observer, profile, now, done.purpose, *done.fallback, done.accept, std::nullopt);
  count(done.purpose + "_no_plan");
  slot.goal.reset();
  slot.retry_at = now + 3.0;
  return std::nullopt;
}

// Continues what the slot already holds; an idle slot yields nothing, whatever the situation.
std::optional<SkillCommand> LocomotionSkillDriver::step(const PlayerSnapshot& observer, const BotProfile* profile,
                                                        double now) {
  Slot& s = slot(observer);
  if (!s.skill) {
    if (s.pending && s.goal) return advance(s, observer, profile, now);
    return std::nullopt;
  }
  return run(s, observer, profile, now);
}

// Drives the running skill for one tick; the slot must hold one. Death drops it, a stall backs off
// without replanning, success clears the request, and other failures replan from the current
// position until the limit is reached.
std::optional<SkillCommand> LocomotionSkillDriver::run(Slot& s, const PlayerSnapshot& observer,
                                                       const BotProfile* profile, double now) {
  if (!observer.alive) {
    s.skill.reset();
    return std::nullopt;
  }
  LocomotionSkill& skill = *s.skill;
  const Vector3& p = observer.position;
  // The mark moves on a new step, or after 0.75 across or 1.5 in height from the old mark. Jitter
  // on the spot does not count, but slow drift adds up: three moves of 0.3 in one direction make
  // 0.9 and restart the clock.
  if (skill.index != s.progress_index || !s.progress_position || planar(p, *s.progress_position) >= 0.75 ||
      std::abs(p.z - s.progress_position->z) >= 1.5) {
    s.progress_index = skill.index;
    s.progress_position = p;
    s.progress_at = now;
  }
  if (now - s.progress_at > (observer.wade ? WATER_STALL_SECONDS : DRY_STALL_SECONDS)) {
    count(skill.purpose + "_stalled");
    record(observer, now, skill, "stalled");
    s.skill.reset();
    // Clearing the goal keeps a stalled plan from being replanned at once; the slot waits out
    // BACKOFF_SECONDS instead.
    s.goal.reset();
    s.failures = 0;
    s.progress_position.reset();
    s.retry_at = now + BACKOFF_SECONDS;
    return std::nullopt;
  }
  SkillCommand command = skill.update(observer, *world_, now, ClimbAbilities::from_observer(observer));
  if (command.status == "running") return command;
  if (command.status == "done") {
    count(skill.purpose + "_done");
    s.skill.reset();
    s.goal.reset();
    // With the request cleared, the same directive counts as new when it comes again. The anchor
    // and low_since restart so that time spent on the skill is not taken for being stuck.
    s.request.reset();
    s.failures = 0;
    s.anchor = p;
    s.anchor_at = now;
    s.low_since.reset();
    return command;
  }
  ++s.failures;
  record(observer, now, skill, skill.reason);
  count(skill.purpose + "_fail_" + skill.reason);
  // These are copied because skill refers into s.skill, which is reset before they are used.
  const std::string purpose = skill.purpose;
  const std::string reason = skill.reason;
  const std::optional<NavNode> blocked = skill.blocked_cell;
  s.skill.reset();
  // A later search keeps clear of the blocked cell. Entries past their time are dropped in the
  // next statement; the new one expires later than now and stays.
  if (blocked) s.avoid[{blocked->x, blocked->y, blocked->z}] = now + AVOID_SECONDS;
  std::erase_if(s.avoid, [&](const auto& entry) { return entry.second <= now; });
  // A step that times out in the water is not retried: the count is set past the limit, so the
  // branch below backs off.
  if (observer.wade && reason == "step_timeout") s.failures = REPLAN_LIMIT + 1;
  if (s.failures > REPLAN_LIMIT || !s.goal) {
    // The request stays on record so that repeating it waits out the back-off.
    s.goal.reset();
    s.retry_at = now + BACKOFF_SECONDS;
    s.failures = 0;
    return std::nullopt;
  }
  // Copied because start and begin_search overwrite s.goal. Requests and bridges are planned anew
  // from where the body now stands; the other goals go back through a search, this time without an
  // accept test.
  const GoalSpec goal = *s.goal;
  if (goal.kind == GoalSpec::Kind::request || goal.kind == GoalSpec::Kind::bridge) {
    std::optional<AscentPlan> plan =
        goal.kind == GoalSpec::Kind::request
            ? plan_request(observer, goal.request)
            : find_gap_bridge(*world_, p, goal.target, ClimbAbilities::from_observer(observer));
    if (!plan) {
      s.goal.reset();
      s.retry_at = now + BACKOFF_SECONDS;
      return std::nullopt;
    }
    return start(s, observer, profile, now, std::move(*plan), purpose, goal);
  }
  return begin_search(s, observer, profile, now, purpose, goal, nullptr, std::nullopt);
}

// Weighs climbing out of the water against swimming to shore. A cheap estimate filters first, then
// the search runs, and its accept test makes the final choice on the plan's real duration.
std::optional<SkillCommand> LocomotionSkillDriver::consider_water(const PlayerSnapshot& observer,
                                                                  const BotProfile* profile, double now,
                                                                  const std::optional<Vector3>& goal,
                                                                  double swim_seconds, bool recovering) {
  Slot& s = slot(observer);
  if (s.skill) return run(s, observer, profile, now);
  // The water clock starts on the first wet call and survives short dry spells, since each wet
  // call clears dry_since.
  if (!s.water_since) s.water_since = now;
  s.dry_since.reset();
  const double wet = now - *s.water_since;
  // A body still wet 8 seconds past its estimated swim has disproved the estimate: with 10 seconds
  // expected, from just after 18 on any finite climb is allowed.
  if (wet > swim_seconds + 8.0) swim_seconds = INF;
  if (s.pending) return advance(s, observer, profile, now);
  if (now < s.retry_at || wet < WATER_GRACE_SECONDS) return std::nullopt;
  // A recovering swimmer skips the wait of STUCK_SECONDS but still has to pass WATER_GRACE_SECONDS
  // above.
  if (!world_->has_occupancy() || (!recovering && wet < STUCK_SECONDS)) return std::nullopt;
  const std::optional<NavNode> body = node_of(observer.position);
  if (!body) return std::nullopt;
  // A map that water parts into several grounds: the swimmer climbs out onto
  // the one its goal stands on when that lies near, and onto the main ground
  // otherwise; climbing onto the main ground on the far side of a river takes
  // it back over the water it was crossing.
  const NavNode bed{body->x, body->y, WATER_SUPPORT_Z};
  const ClimbAbilities abilities = ClimbAbilities::from_observer(observer);
  GoalSpec onto;
  onto.region = goal_ground_region(*world_, goal);
  double climb = quick_climb_estimate(*world_, bed, abilities, MAIN_GROUND_RADIUS, onto.region);
  // When the goal's own ground has no finite estimate, the main ground is tried before giving up.
  if (onto.region != 0 && !std::isfinite(climb)) {
    onto.region = 0;
    climb = quick_climb_estimate(*world_, bed, abilities, MAIN_GROUND_RADIUS);
  }
  // This filter is loose because the figure is an estimate: for a swim of 10 seconds, climbs up to
  // 16 go on to the search.
  if (!std::isfinite(climb) || climb > 1.3 * swim_seconds + 3.0) {
    s.retry_at = now + 2.0;
    return std::nullopt;
  }
  const Vector3 here = observer.position;
  // Everything is captured by value, because the search may call this after consider_water has
  // returned. The test is stricter than the filter above: for a swim of 10 seconds the plan may
  // take at most about 6.6.
  Accept accept = [swim_seconds, goal, here](const AscentPlan& plan) {
    if (plan.seconds * 1.2 + 2.0 > swim_seconds) return false;
    const std::optional<NavNode> end = plan.destination();
    // While swimming is still an option, a climb may not end more than 12 farther from the goal
    // than the body is now. With no usable swim this test is skipped, and a way out in any
    // direction will do.
    if (goal && end && std::isfinite(swim_seconds)) {
      const Vector3 centre{end->x + 0.5, end->y + 0.5, 0.0};
      if (planar(centre, *goal) > planar(here, *goal) + 12.0) return false;
    }
    return true;
  };
  std::optional<GoalSpec> fallback;
  // A climb aimed at the goal's own ground may fall back to the default goal; with region 0 the
  // first search has no such narrower aim.
  if (onto.region != 0) fallback = GoalSpec{};
  return begin_search(s, observer, profile, now, CLIMB_OUT, onto, std::move(accept), fallback);
}

// Ends the wet spell after 3 seconds on dry ground, or at once when no time is given. A body out
// at 10 and back in at 12 keeps its old water clock, because consider_water clears dry_since.
void LocomotionSkillDriver::left_water(const PlayerSnapshot& observer, std::optional<double> now) {
  Slot& s = slot(observer);
  if (!s.water_since) return;
  if (!now) {
    s.water_since.reset();
    s.dry_since.reset();
    return;
  }
  if (!s.dry_since) {
    s.dry_since = *now;
  } else if (*now - *s.dry_since >= 3.0) {
    s.water_since.reset();
    s.dry_since.reset();
  }
}

// Starts a climb for a body that has stayed near one spot below its goal or in a low pocket, or
// has been stranded low for LOW_POCKET_SECONDS even while moving.
std::optional<SkillCommand> LocomotionSkillDriver::consider_stuck(const PlayerSnapshot& observer,
                                                                  const BotProfile* profile, double now,
                                                                  const std::optional<Vector3>& goal) {
  Slot& s = slot(observer);
  if (s.skill) return run(s, observer, profile, now);
  if (s.pending) return advance(s, observer, profile, now);
  const Vector3& p = observer.position;
  // The anchor is updated before the early returns below, so the standstill clock stays right
  // while the body is airborne, wading or without a goal.
  if (!s.anchor || planar(p, *s.anchor) >= STUCK_DISTANCE || std::abs(p.z - s.anchor->z) >= 1.5) {
    s.anchor = p;
    s.anchor_at = now;
  }
  if (!observer.grounded || observer.wade || !goal || now < s.retry_at || !world_->has_occupancy())
    return std::nullopt;
  const std::optional<NavNode> start = node_of(p);
  if (!start) return std::nullopt;
  bool stranded = false;
  bool low_pocket = false;
  const NavigationAtlas* atlas = world_->atlas();
  // The region table must cover the whole grid, which makes both the body's and the goal's index
  // below valid.
  if (atlas && atlas->main_region_id != 0 && start->x >= 0 && start->y >= 0 && start->x < atlas->width &&
      start->y < atlas->height &&
      static_cast<std::size_t>(atlas->width) * static_cast<std::size_t>(atlas->height) <= atlas->regions.size()) {
    const std::size_t column = static_cast<std::size_t>(start->y) * static_cast<std::size_t>(atlas->width) +
                               static_cast<std::size_t>(start->x);
    const std::int64_t region = atlas->regions[column];
    // No region id is negative, so a goal off the map matches none of them.
    std::int64_t goal_region = -1;
    // Rounding down comes before the range test: -0.5 becomes -1 and is rejected, where a plain
    // cast would turn it into column 0.
    const double gx = std::floor(goal->x);
    const double gy = std::floor(goal->y);
    if (gx >= 0 && gy >= 0 && gx < atlas->width && gy < atlas->height)
      goal_region = atlas->regions[static_cast<std::size_t>(gy) * static_cast<std::size_t>(atlas->width) +
                                   static_cast<std::size_t>(gx)];
    const int primary = atlas->primary_support[column];
    const bool sea_level = start->z >= WATER_SUPPORT_Z - 4;
    const bool main = region == atlas->main_region_id;
    // Stranded means near or below sea level and either on ground that is neither the main one nor
    // the goal's, or more than 6 levels under the column's primary surface: from 60, a primary
    // support of 50 counts and 54 does not.
    stranded = (!main && region != goal_region && sea_level) || (sea_level && primary < start->z - 6);
    // A pocket on the main ground needs a column with at most one layer and a surface more than 2
    // levels up: from 40, a primary support of 37 counts and 38 does not.
    low_pocket = stranded || (primary < start->z - 2 && main && atlas->layer_count[column] <= 1);
  }
  if (stranded) {
    if (!s.low_since) s.low_since = now;
  } else {
    // One call that is not stranded restarts the pocket clock, so the time must be unbroken across
    // the calls that get this far.
    s.low_since.reset();
  }
  const int goal_support = support_of(*goal);
  // A smaller z is higher, so this asks for a goal at least 3 levels up and within 40 across.
  const bool goal_above = goal_support <= start->z - 3 && planar(p, *goal) <= 40.0;
  const bool stalled = now - s.anchor_at >= STUCK_SECONDS;
  const bool pocket_due = s.low_since && now - *s.low_since >= LOW_POCKET_SECONDS;
  if (!((stalled && (goal_above || low_pocket)) || pocket_due)) return std::nullopt;
  count("stuck_considered");
  // Restarting the standstill clock makes a failed attempt wait another STUCK_SECONDS before a
  // standstill can trigger the next one.
  s.anchor_at = now;
  GoalSpec first;
  std::optional<GoalSpec> fallback;
  // A goal overhead is climbed toward first, with the default goal as second choice for a body in
  // a pocket. Without one, the default goal is searched directly.
  if (goal_above) {
    first.kind = GoalSpec::Kind::toward;
    first.target = *goal;
    first.radius = 2.0;
    if (low_pocket) fallback = GoalSpec{};
  }
  // A plan that gains no height would leave the body as low as before, so at least one level of
  // rise is required.
  Accept rises = [](const AscentPlan& plan) { return plan.rise() >= 1; };
  return begin_search(s, observer, profile, now, "pit_climb", first, std::move(rises), fallback);
}

// Starts a bridge without a search, since find_gap_bridge answers within the call. The body must
// be grounded and dry, because the bridge is laid from the floor it stands on.
std::optional<SkillCommand> LocomotionSkillDriver::consider_gap(const PlayerSnapshot& observer,
                                                                const BotProfile* profile, double now,
                                                                const Vector3& goal, int max_cells) {
  Slot& s = slot(observer);
  if (s.skill) return run(s, observer, profile, now);
  if (s.pending) return advance(s, observer, profile, now);
  if (now < s.retry_at || !observer.grounded || observer.wade || !world_->has_occupancy()) return std::nullopt;
  std::optional<AscentPlan> plan =
      find_gap_bridge(*world_, observer.position, goal, ClimbAbilities::from_observer(observer), max_cells);
  if (!plan) {
    // The column scan is not repeated each tick; after a miss it waits 1.5 seconds.
    s.retry_at = now + 1.5;
    return std::nullopt;
  }
  GoalSpec bridge_goal;
  // This kind makes run measure the gap again from the body's new position if the bridge fails.
  bridge_goal.kind = GoalSpec::Kind::bridge;
  bridge_goal.target = goal;
  return start(s, observer, profile, now, std::move(*plan), "bridge", bridge_goal);
}

// Serves an explicit order. Repeating it continues the running skill or search, or waits out the
// back-off, while an order that differs ignores retry_at and is planned at once.
std::optional<SkillCommand> LocomotionSkillDriver::request(const PlayerSnapshot& observer, const BotProfile* profile,
                                                           const SkillRequest& request, double now) {
  Slot& s = slot(observer);
  if (same_request(s.request, request)) {
    if (s.skill) return run(s, observer, profile, now);
    if (s.pending && s.goal) return advance(s, observer, profile, now);
    if (now < s.retry_at) return std::nullopt;
  }
  const std::optional<NavNode> body = node_of(observer.position);
  if (!body || !world_->has_occupancy()) return std::nullopt;
  // Nothing is done when the aim is already met: a climb within 1.5 of its target, or a grounded
  // body as high as the target for a pillar or staircase. Support 40 against a target support of
  // 42 is high enough. Bridges aim across rather than up and skip this test.
  if (request.target && request.kind != DIRECTIVE_BRIDGE) {
    if (request.kind == DIRECTIVE_CLIMB) {
      if (AscentGoal::toward(*request.target, 1.5).is_goal(*body)) return std::nullopt;
    } else if (observer.grounded && body->z <= support_of(*request.target)) {
      return std::nullopt;
    }
  }
  // Stored before planning, so that if planning fails the same order is recognised next time and
  // waits for retry_at.
  s.request = request;
  if (request.kind == DIRECTIVE_CLIMB && request.target) {
    // A new climb leaves a running skill in charge until it ends.
    GoalSpec goal;
    goal.kind = GoalSpec::Kind::toward;
    goal.target = *request.target;
    goal.radius = 1.5;
    if (s.skill) return run(s, observer, profile, now);
    return begin_search(s, observer, profile, now, "climb", goal, nullptr, std::nullopt);
  }
  std::optional<AscentPlan> plan = plan_request(observer, request);
  if (!plan) {
    s.retry_at = now + 2.0;
    return std::nullopt;
  }
  const std::string purpose = request.kind == DIRECTIVE_PILLAR_UP      ? "pillar_up"
                              : request.kind == DIRECTIVE_STAIRCASE_UP ? "staircase"
                              : request.kind == DIRECTIVE_BRIDGE       ? "bridge"
                                                                       : "climb";
  GoalSpec goal;
  goal.kind = GoalSpec::Kind::request;
  goal.request = request;
  // A search left over from earlier would otherwise resume once this skill ends. Clearing the
  // failure count gives the new order its full number of replans.
  s.pending.reset();
  s.failures = 0;
  return start(s, observer, profile, now, std::move(*plan), purpose, goal);
}

// Plans from the body's current position, both for a new request and when run replans one after a
// failure.
std::optional<AscentPlan> LocomotionSkillDriver::plan_request(const PlayerSnapshot& observer,
                                                              const SkillRequest& request) const {
  const std::optional<NavNode> start = node_of(observer.position);
  if (!start) return std::nullopt;
  const ClimbAbilities abilities = ClimbAbilities::from_observer(observer);
  if (request.kind == DIRECTIVE_PILLAR_UP) {
    int levels = request.levels;
    // With a target, the height still missing replaces the requested levels. From support 60 to 52
    // that is 8; after a failure at 55 the replan asks for 3. A target at or below the body leaves
    // 0 and gives no plan.
    if (request.target) levels = std::max(0, start->z - support_of(*request.target));
    if (levels < 1) return std::nullopt;
    return plan_pillar_up(*world_, *start, levels, abilities);
  }
  if (request.kind == DIRECTIVE_STAIRCASE_UP || request.kind == DIRECTIVE_BRIDGE) {
    // An explicit direction wins, then the bearing to the target, and the way the body faces is
    // the last resort.
    Vector3 direction = observer.orientation;
    if (request.direction)
      direction = *request.direction;
    else if (request.target)
      direction = {request.target->x - observer.position.x, request.target->y - observer.position.y, 0.0};
    if (request.kind == DIRECTIVE_STAIRCASE_UP) {
      if (request.levels < 1) return std::nullopt;
      return plan_staircase_up(*world_, *start, direction, request.levels, abilities);
    }
    if (request.length < 1) return std::nullopt;
    return plan_fast_bridge(*world_, *start, direction, request.length, abilities);
  }
  // What remains is planned as an ascent toward a point, so without a target there is nothing to
  // aim for.
  if (!request.target) return std::nullopt;
  AscentOptions options;
  options.radius = 24;
  options.max_expansions = MAX_PLAN_EXPANSIONS;
  options.clock = clock_;
  return plan_ascent(*world_, *start, AscentGoal::toward(*request.target, 1.5), abilities, options, 0.02);
}

}  // namespace tf::bots
