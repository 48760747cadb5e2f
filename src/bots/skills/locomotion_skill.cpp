/*
 * Carries out an ascent plan tick by tick, turning what the body observes into a command to move,
 * look, jump, dig or place blocks. update drops the steps already finished, checks for a lost or
 * stalled body, and then serves the current step in a fixed order: clear the way, lay a missing
 * floor, wait out a short pause, then climb or walk. Cells are read from the world again each
 * tick, so changed terrain is noticed. Timers and counters kept on the skill pace the actions and
 * bound the retries, so the time passed in must not run backwards.
 */
#include "bots/skills/locomotion_skill.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "gamedata/enums.h"

namespace tf::bots {
namespace {

constexpr double WATER_PLANE = 238.0;
// At this position z or deeper, step roles get the water_ prefix even when the body is not wading.
constexpr double WATER_ROLE_Z = WATER_PLANE - 4.25 - 0.05;  // 233.7
constexpr double JUMP_GAP = 0.32;

double planar(const Vector3& a, const Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

double planar_to_column(const Vector3& p, const NavNode& n) {
  return std::hypot(p.x - (n.x + 0.5), p.y - (n.y + 0.5));
}

// The horizontal unit vector toward `target`, zero within `tolerance`.
Vector3 toward(const Vector3& from, const Vector3& target, double tolerance) {
  const double dx = target.x - from.x;
  const double dy = target.y - from.y;
  const double d = std::hypot(dx, dy);
  // The second test guards the division below when a caller passes a zero or tiny tolerance.
  if (d <= tolerance || d <= 1e-9) return {};
  return {dx / d, dy / d, 0.0};
}

bool same_column(const std::optional<NavNode>& body, const NavNode& n) {
  return body && body->x == n.x && body->y == n.y;
}

VoxelCoordinate support_cell(const NavNode& n) {
  return {n.x, n.y, n.z};
}

bool solid_at(const WorldReader& world, const VoxelCoordinate& c) {
  return world.solid(c.x, c.y, c.z);
}

// Stairs, pillars and bridges are not plain even with nothing to dig or build, which keeps
// catch_up from skipping them.
bool plain_move(const ClimbStep& step) {
  return (step.kind == StepKind::WALK || step.kind == StepKind::SWIM) && step.dig_cells.empty() &&
         step.build_cells.empty();
}

bool has_work(const ClimbStep& step) {
  return !step.dig_cells.empty() || !step.build_cells.empty();
}

bool contains(const std::vector<VoxelCoordinate>& cells, const VoxelCoordinate& c) {
  return std::find(cells.begin(), cells.end(), c) != cells.end();
}

Vector3 placement(const VoxelCoordinate& c) {
  return {static_cast<double>(c.x), static_cast<double>(c.y), static_cast<double>(c.z)};
}

BotAction build_at(const VoxelCoordinate& c) {
  BotAction a;
  a.kind = BotActionKind::BUILD;
  a.tool_id = BLOCK_TOOL;
  a.position = placement(c);
  return a;
}

BotAction build_line(const VoxelCoordinate& from, const VoxelCoordinate& to) {
  BotAction a = build_at(from);
  a.kind = BotActionKind::BUILD_LINE;
  a.end_position = placement(to);
  return a;
}

SkillCommand running(std::string role) {
  SkillCommand c;
  c.status = "running";
  c.role = std::move(role);
  return c;
}

// Within the tolerance the direction is zero, so the body gets its look and affordance without
// being pushed. Sneaking is dropped in water.
SkillCommand steer(const PlayerSnapshot& observer, const Vector3& target, std::string role, bool wading,
                   double tolerance = 0.25, bool sneak = false) {
  SkillCommand c = running(std::move(role));
  c.direction = toward(observer.position, target, tolerance);
  c.sneak = sneak && !wading;
  c.affordance = wading ? MovementAffordance::SWIM : MovementAffordance::WALK;
  c.look = Vector3{target.x, target.y, observer.eye.z};
  return c;
}

}  // namespace

// Samples the ray every 0.1 block, starting 0.1 from the origin and running 0.6 past the target
// unless limit is shorter. A target 2.05 away with room to spare takes ceil(26.5) = 27 samples. A
// ray of no length or a non-finite one gives nothing.
std::optional<VoxelCoordinate> first_solid_on_ray(const WorldReader& world, const Vector3& origin,
                                                  const Vector3& target, double limit) {
  const Vector3 d{target.x - origin.x, target.y - origin.y, target.z - origin.z};
  const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  if (!(length > 1e-6) || !std::isfinite(length)) return std::nullopt;
  const int samples = std::max(1, static_cast<int>(std::ceil(std::min(length + 0.6, limit) * 10.0)));
  std::optional<VoxelCoordinate> previous;
  for (int i = 1; i <= samples; ++i) {
    const double t = 0.1 * i / length;
    const VoxelCoordinate c{static_cast<int>(std::floor(origin.x + d.x * t)),
                            static_cast<int>(std::floor(origin.y + d.y * t)),
                            static_cast<int>(std::floor(origin.z + d.z * t))};
    // Neighbouring samples often share a cell, so the world is asked once for each cell entered.
    if (previous && *previous == c) continue;
    previous = c;
    if (solid_at(world, c)) return c;
  }
  return std::nullopt;
}

bool settled_on(const PlayerSnapshot& observer, const NavNode& node) {
  const std::optional<NavNode> body = node_of(observer.position);
  if (!same_column(body, node) || !observer.grounded) return false;
  // Positive means the body is too low. At position z 97.75 on node z 100 the error is 0; half a
  // block high or one block low still passes.
  const double error = observer.position.z + SUPPORT_OFFSET - node.z;
  return error >= -0.5 && error <= 1.0;
}

// Hashes the values, in order, into a number from 0 to 1 with both ends possible. Equal inputs
// give equal results, so the value does not move between calls; only the low 32 bits of each input
// count.
double skill_jitter(std::initializer_list<std::int64_t> values) {
  std::uint32_t h = 2654435769U;
  for (std::int64_t v : values) {
    h = (h ^ static_cast<std::uint32_t>(static_cast<std::uint64_t>(v))) * 16777619U;
    h ^= h >> 15;
  }
  return static_cast<double>(h & 0xFFFFU) / 65535.0;
}

// A step_started_at of zero or less lets the first update start the step's clock at its own time.
LocomotionSkill::LocomotionSkill(AscentPlan plan_, std::string purpose_, double started_at_,
                                 std::int64_t identity_, double skill_, double reaction_,
                                 double step_started_at_, bool backwards_)
    : plan(std::move(plan_)),
      purpose(std::move(purpose_)),
      started_at(started_at_),
      identity(identity_),
      skill(skill_),
      reaction(reaction_),
      step_started_at(step_started_at_),
      backwards(backwards_) {}

// The swing and build counts are part of the key, so a value holds still while the skill waits and
// changes after an action. The salt keeps different uses apart.
double LocomotionSkill::jitter(int salt) const {
  return skill_jitter({identity, index, salt, swings, builds});
}

SkillCommand LocomotionSkill::fail(std::string why) {
  // A copy, because why is moved into the command further down.
  reason = why;
  SkillCommand c;
  c.status = "failed";
  c.role = purpose + ":failed";
  c.reason = std::move(why);
  return c;
}

SkillCommand LocomotionSkill::finished() const {
  SkillCommand c;
  c.status = "done";
  c.role = purpose + ":done";
  return c;
}

void LocomotionSkill::catch_up(const WorldReader& world, const std::optional<NavNode>& body) {
  if (!body) return;
  const int n = static_cast<int>(plan.steps.size());
  for (int i = index; i < std::min(n, index + 8); ++i) {
    const ClimbStep& step = plan.steps[static_cast<std::size_t>(i)];
    // A step with work or a climb ends the search, so none of those is skipped; the window is
    // eight steps from the current one.
    if (!plain_move(step)) return;
    if (i > index && same_column(body, step.destination) && std::abs(step.destination.z - body->z) <= 1 &&
        solid_at(world, support_cell(step.destination))) {
      // Set to the step, not past it, so arrived() still judges whether it is finished. At index 3
      // with the body in step 5's destination column, plain steps 3 and 4 are skipped.
      index = i;
      // Zero makes update restart the timeout for the new step.
      step_started_at = 0.0;
      return;
    }
  }
}

bool LocomotionSkill::arrived(const PlayerSnapshot& observer, const WorldReader& world,
                              const ClimbStep& step) const {
  const NavNode& d = step.destination;
  if (!same_column(node_of(observer.position), d) || !solid_at(world, support_cell(d))) return false;
  const double error = observer.position.z + SUPPORT_OFFSET - d.z;
  // In water, wading alone is enough. On land the body must be grounded or wading, and the lower
  // limit of -0.45 turns away one that stands a level too high.
  if (d.z >= WATER_SUPPORT_Z) return observer.wade || std::abs(error) <= 0.8;
  return (observer.grounded || observer.wade) && error >= -0.45 && error <= 1.0;
}

// A multi-block pillar placement leaves the body on a later pillar step's
// block: the steps up to that one count as done when their blocks stand.
bool LocomotionSkill::pillar_settled(const PlayerSnapshot& observer, const WorldReader& world) const {
  if (!(observer.grounded || observer.wade)) return false;
  const std::optional<NavNode> body = node_of(observer.position);
  const std::size_t n = plan.steps.size();
  for (std::size_t j = static_cast<std::size_t>(index); j < n; ++j) {
    const ClimbStep& step = plan.steps[j];
    if (step.kind != StepKind::PILLAR || !same_column(body, step.destination)) return false;
    // The blocks of each step up to the one underfoot must be solid, so a line that was only
    // partly built does not count.
    for (const VoxelCoordinate& c : step.build_cells)
      if (!solid_at(world, c)) return false;
    // The current step is judged by arrived(); success here needs a later one.
    if (j == static_cast<std::size_t>(index)) continue;
    const double error = observer.position.z + SUPPORT_OFFSET - step.destination.z;
    if (error >= -1.0 && error <= 1.0) return true;
  }
  return false;
}

// Three dig cells at 0.5 s a block and one build give 3.5 + 3 * 0.5 * 2.5 + 1.5 = 8.75 seconds; a
// stair counts one dig more. The planned cells are counted, not those still solid, so the
// allowance does not shrink as work goes on.
double LocomotionSkill::step_timeout(const ClimbStep& step, const ClimbAbilities& abilities) const {
  const double swing =
      abilities.dig ? abilities.dig->fire_interval * std::max(1, abilities.dig->swings_per_block()) : 0.0;
  const double digs = static_cast<double>(step.dig_cells.size()) + (step.kind == StepKind::STAIR ? 1.0 : 0.0);
  return 3.5 + digs * swing * 2.5 + static_cast<double>(step.build_cells.size()) * 1.5;
}

// The time comparison stops one reply from being counted on several ticks. Rejections add up
// within a step, and an accepted build does not clear them.
void LocomotionSkill::count_replies(const PlayerSnapshot& observer) {
  if ((observer.last_action_kind == "build" || observer.last_action_kind == "build_line") &&
      observer.last_action_at > feedback_at) {
    feedback_at = observer.last_action_at;
    if (!observer.last_action_accepted) ++build_attempts;
  }
}

// The order decides: a destination in the water wins over wading, and wading toward land asks for
// a jump, except on a pillar, which keeps BUILD_STEP.
MovementAffordance LocomotionSkill::step_affordance(const ClimbStep& step, bool wading) const {
  if (step.kind == StepKind::SWIM || step.destination.z >= WATER_SUPPORT_Z) return MovementAffordance::SWIM;
  if (wading && step.kind != StepKind::PILLAR) return MovementAffordance::JUMP;
  return step.kind == StepKind::PILLAR ? MovementAffordance::BUILD_STEP : MovementAffordance::WALK;
}

// A point 0.55 behind the eye and 2.4 below it, as larger z is lower: a steep look down, away from
// the direction of travel.
Vector3 LocomotionSkill::backwards_look(const PlayerSnapshot& observer, const ClimbStep& step) const {
  const double tx = step.destination.x - step.source.x;
  const double ty = step.destination.y - step.source.y;
  return {observer.eye.x - 0.55 * tx, observer.eye.y - 0.55 * ty, observer.eye.z + 2.4};
}

Vector3 LocomotionSkill::step_gaze(const PlayerSnapshot& observer, std::size_t at) const {
  const ClimbStep& step = plan.steps[at];
  const NavNode& s = step.source;
  const NavNode& d = step.destination;
  if (step.kind == StepKind::PILLAR) return {s.x + 0.5, s.y + 0.5, s.z - 0.6};
  if (step.kind == StepKind::BRIDGE) {
    if (backwards) return backwards_look(observer, step);
    // One cell beyond the destination: bridging from x 10 to x 11 looks at x 12.5.
    return {d.x + 0.5 + (d.x - s.x), d.y + 0.5 + (d.y - s.y), d.z + 0.2};
  }
  // Looks two steps ahead, or at the last step near the plan's end.
  const NavNode& ahead = plan.steps[std::min(at + 2, plan.steps.size() - 1)].destination;
  return {ahead.x + 0.5, ahead.y + 0.5, ahead.z - 1.6};
}

SkillCommand LocomotionSkill::update(const PlayerSnapshot& observer, const WorldReader& world, double now,
                                     const ClimbAbilities& abilities) {
  if (done()) return finished();
  const std::optional<NavNode> body = node_of(observer.position);
  const bool wading = observer.wade;
  const bool settled = observer.grounded || wading;
  // A body in the air may only be passing over a column, so steps are skipped when it rests or
  // wades.
  if (settled) catch_up(world, body);

  // At most three steps finish in one tick; a body further along carries on in the next.
  for (int round = 0; round < 3; ++round) {
    if (done()) return finished();
    const ClimbStep& step = *current();
    bool advance = arrived(observer, world, step);
    if (!advance && step.kind == StepKind::PILLAR && pillar_settled(observer, world)) {
      // Skip to the pillar step the body already stands on; it advances below.
      for (std::size_t j = static_cast<std::size_t>(index) + 1; j < plan.steps.size(); ++j) {
        // Picks the first later step within a block of the body's height. With index 4 and the
        // body on step 5's block, index becomes 5 here and 6 below.
        const double error = observer.position.z + SUPPORT_OFFSET - plan.steps[j].destination.z;
        if (error >= -1.0 && error <= 1.0) {
          index = static_cast<int>(j);
          break;
        }
      }
      advance = true;
    }
    if (!advance) break;
    // Read again through current(), because the skip above may have moved index.
    const StepKind finished_kind = current()->kind;
    ++index;
    step_started_at = now;
    // Retry counts belong to one step; carried over, they would fail the next one early.
    attempts.clear();
    build_attempts = 0;
    // The pause lasts 15 to 50 percent of the reaction time, or 0.06 to 0.20 s at a reaction of
    // 0.4. Steady walking gets none.
    if (!done() && (has_work(*current()) || current()->kind != finished_kind))
      pause_until = now + reaction * (0.15 + 0.35 * jitter(1));
  }
  if (done()) return finished();
  if (step_started_at <= 0.0) step_started_at = now;
  const ClimbStep& step = *current();
  const std::size_t at = static_cast<std::size_t>(index);

  // Off plan.
  double nearest = planar_to_column(observer.position, step.source);
  // The next six destinations count as well as the source, so a body that cuts ahead along the
  // route is still on plan.
  for (std::size_t j = at; j < std::min(plan.steps.size(), at + 6); ++j)
    nearest = std::min(nearest, planar_to_column(observer.position, plan.steps[j].destination));
  const bool in_destination = same_column(body, step.destination);
  if (nearest > 1.9 && !in_destination) return fail("off_plan");
  if (observer.grounded && !wading && body && std::abs(body->z - step.source.z) > 1 &&
      std::abs(body->z - step.destination.z) > 1)
    return fail("off_plan");
  // From source z 230 the body stands at 227.75, so wading deeper than 229.25 counts as a fall.
  // Steps with an end at z 237 or deeper are left out, as they lie close to the water.
  if (wading && step.source.z < 237 && step.destination.z < 237 &&
      observer.position.z > step.source.z - SUPPORT_OFFSET + 1.5)
    return fail("fell");
  if (now - step_started_at > step_timeout(step, abilities)) {
    // Recorded for a timeout; the other failures leave blocked_cell as it was.
    blocked_cell = step.destination;
    return fail("step_timeout");
  }

  std::string base = (wading || observer.position.z >= WATER_ROLE_Z) ? "water_" : "";
  base += purpose;
  base += ":";
  base += step_kind_name(step.kind);

  std::vector<VoxelCoordinate> to_dig;
  for (const VoxelCoordinate& c : step.dig_cells)
    if (solid_at(world, c)) to_dig.push_back(c);
  // Blocks that appeared after planning are caught here: solid cells in the destination's body
  // space, and above the present head for a stair, join the dig list.
  if (step.kind != StepKind::PILLAR) {
    std::vector<VoxelCoordinate> corridor;
    for (const VoxelCoordinate& c : body_cells(step.destination)) corridor.push_back(c);
    if (step.kind == StepKind::STAIR) corridor.push_back({step.source.x, step.source.y, step.source.z - 4});
    for (const VoxelCoordinate& c : corridor)
      if (diggable(c) && solid_at(world, c) && !contains(to_dig, c)) to_dig.push_back(c);
  }
  // Digging and floor laying come before the pause, which therefore holds back just pillars and
  // walking.
  if (!to_dig.empty()) return dig(observer, world, now, abilities, to_dig, base, wading, body);
  // Also serves a step planned without a build cell whose floor has since vanished.
  if (step.kind != StepKind::PILLAR && !solid_at(world, support_cell(step.destination)))
    return lay_floor(observer, world, now, abilities, support_cell(step.destination), base, wading, settled);
  if (now < pause_until) {
    SkillCommand c = running(base + "_beat");
    c.look = step_gaze(observer, at);
    c.affordance = step_affordance(step, wading);
    return c;
  }
  if (step.kind == StepKind::PILLAR) return pillar(observer, world, now, abilities, base, wading, settled);
  return walk(observer, now, base, wading);
}

SkillCommand LocomotionSkill::dig(const PlayerSnapshot& observer, const WorldReader& world, double now,
                                  const ClimbAbilities& abilities, const std::vector<VoxelCoordinate>& required,
                                  const std::string& base, bool wading, const std::optional<NavNode>& body) {
  if (!abilities.dig) return fail("no_dig_tool");
  const DigProfile& profile = *abilities.dig;
  const ClimbStep& step = *current();
  // Too far from the source column, the body goes back first and does not swing on this tick.
  if (planar_to_column(observer.position, step.source) > 1.25)
    return steer(observer, node_position(step.source), base + "_align", wading, 0.25, true);

  // No swing may hit the blocks at either end of the step, nor the one under the body, which can
  // be a different one while it is between columns.
  std::vector<VoxelCoordinate> protect{support_cell(step.source), support_cell(step.destination)};
  if (body) protect.push_back(support_cell(*body));
  const std::size_t next = static_cast<std::size_t>(index) + 1;
  // A cube cannot spare the next stair's floor. On a stair from z 100 to z 99 the aim at z 97
  // spans 96 to 98, also one column further on, where that floor is at 98. Protecting it would
  // rule the aim out.
  if (profile.pattern != DIG_CUBE && next < plan.steps.size() && plan.steps[next].kind != StepKind::PILLAR)
    protect.push_back(support_cell(plan.steps[next].destination));
  const auto touches = [&](const VoxelCoordinate& aim) {
    return std::any_of(protect.begin(), protect.end(),
                       [&](const VoxelCoordinate& p) { return dig_footprint_contains(aim, p, profile.pattern); });
  };
  const Vector3& eye = observer.eye;
  const auto distance = [&](const VoxelCoordinate& c) {
    const Vector3 m = cell_center(c);
    return std::sqrt((m.x - eye.x) * (m.x - eye.x) + (m.y - eye.y) * (m.y - eye.y) + (m.z - eye.z) * (m.z - eye.z));
  };

  // A wider pattern can clear a required cell through the one above or below it, which may be in
  // view when the required one is hidden.
  std::vector<VoxelCoordinate> pool = required;
  if (profile.pattern != DIG_SINGLE)
    for (const VoxelCoordinate& c : required)
      for (int dz : {-1, 1})
        if (!contains(pool, {c.x, c.y, c.z + dz})) pool.push_back({c.x, c.y, c.z + dz});

  std::optional<std::tuple<int, int, double, VoxelCoordinate>> best;
  for (const VoxelCoordinate& c : pool) {
    if (!solid_at(world, c) || !diggable(c) || touches(c)) continue;
    const double dist = distance(c);
    if (dist > MELEE_REACH) continue;
    int covered = 0;
    int extra = 0;
    for (const Cell& f : melee_dig_positions(Cell{c.x, c.y, c.z}, profile.pattern)) {
      const VoxelCoordinate v{f.x, f.y, f.z};
      if (contains(required, v))
        ++covered;
      else if (solid_at(world, v))
        ++extra;
    }
    if (covered == 0) continue;
    // The eye must meet c before any other solid cell, or the swing would land elsewhere.
    if (first_solid_on_ray(world, eye, cell_center(c)) != c) continue;
    // Most required cells, then fewest extras, then nearest; the coordinates settle a full tie, so
    // the choice does not depend on pool order.
    const auto key = std::make_tuple(covered, -extra, -dist, c);
    if (!best || *best <= key) best = key;
  }
  std::optional<VoxelCoordinate> aim;
  if (best) aim = std::get<3>(*best);
  // With no directly visible aim, required cells are tried nearest first, and the solid block that
  // hides one becomes the aim, planned or not, if it is in reach and spares the protected cells.
  if (!aim) {
    std::vector<VoxelCoordinate> order = required;
    std::stable_sort(order.begin(), order.end(), [&](const VoxelCoordinate& a, const VoxelCoordinate& b) {
      return distance(a) < distance(b);
    });
    for (const VoxelCoordinate& c : order) {
      const std::optional<VoxelCoordinate> hit = first_solid_on_ray(world, eye, cell_center(c));
      if (hit && !contains(protect, *hit) && diggable(*hit) && distance(*hit) <= MELEE_REACH && !touches(*hit)) {
        aim = hit;
        break;
      }
    }
  }
  if (!aim && wading) {
    // A swimmer bobs: in the trough of its stroke the eye may see the bank's
    // face only through a cell it must leave standing, and the next rise
    // brings the cells into view. The step's timeout bounds the wait.
    SkillCommand c = running(base + "_dig");
    c.affordance = MovementAffordance::BREACH;
    c.look = cell_center(required.front());
    c.tool_id = profile.tool_id;
    c.secondary = profile.secondary;
    return c;
  }
  if (!aim) return fail("dig_unreachable");
  // Allows the swings needed for at least a built block's health, plus 3. If 2 swings should do,
  // the limit is 5: a sixth swing still goes out, and the next attempt at this aim fails.
  const int limit = profile.swings_for_health(std::max(BUILT_BLOCK_HEALTH, dig_health(world, *aim))) + 3;
  if (attempts[*aim] > limit) return fail("dig_rejected");

  SkillCommand c = running(base + "_dig");
  // Between swings the command still carries look and tool, but no action.
  if (now >= next_swing_at) {
    c.action.kind = BotActionKind::MELEE;
    c.action.tool_id = profile.tool_id;
    c.action.position = cell_center(*aim);
    ++attempts[*aim];
    ++swings;
    // The random part shrinks with skill: up to 0.15 s at skill 0.2 and 0.054 s at skill 1.0.
    // swings has just gone up, so each gap draws a new value.
    next_swing_at = now + std::max(0.05, profile.fire_interval) + (0.03 + 0.12 * (1.2 - skill)) * jitter(7);
  }
  c.affordance = MovementAffordance::BREACH;
  c.look = cell_center(*aim);
  c.tool_id = profile.tool_id;
  c.secondary = profile.secondary;
  return c;
}

SkillCommand LocomotionSkill::lay_floor(const PlayerSnapshot& observer, const WorldReader& world, double now,
                                        const ClimbAbilities& abilities, const VoxelCoordinate& floor,
                                        const std::string& base, bool wading, bool settled) {
  (void)settled;
  if (!abilities.can_build || abilities.blocks <= 0) return fail("no_blocks");
  const ClimbStep& step = *current();
  VoxelCoordinate cell = floor;
  // A floor with no solid face beside it cannot be placed yet. A helper cell below or beside it
  // goes first and the floor follows on a later tick, which is why two blocks are needed.
  if (!face_supported(world, floor)) {
    const auto src = body_cells(step.source);
    const auto dst = body_cells(step.destination);
    std::optional<VoxelCoordinate> support;
    for (const VoxelCoordinate& o : {VoxelCoordinate{0, 0, 1}, VoxelCoordinate{1, 0, 0}, VoxelCoordinate{-1, 0, 0},
                                     VoxelCoordinate{0, 1, 0}, VoxelCoordinate{0, -1, 0}}) {
      const VoxelCoordinate c{floor.x + o.x, floor.y + o.y, floor.z + o.z};
      // A helper inside either body's space would block the step it is meant to serve.
      if (std::find(src.begin(), src.end(), c) != src.end() || std::find(dst.begin(), dst.end(), c) != dst.end())
        continue;
      if (buildable(c) && !solid_at(world, c) && face_supported(world, c)) {
        support = c;
        break;
      }
    }
    if (!support || abilities.blocks < 2) return fail("floor_unsupported");
    cell = *support;
  }
  count_replies(observer);
  // Four rejections are tolerated; the fifth ends the step.
  if (build_attempts > 4) return fail("build_rejected");
  if (step.kind == StepKind::BRIDGE) return bridge(observer, world, now, abilities, cell, base, wading);

  const Vector3& p = observer.position;
  // The body is taken as 0.48 wide on each side: at x 10.4 it spans 9.92 to 10.88 and overlaps
  // columns 9 and 10, so a block in either could meet it.
  const bool in_column = std::floor(p.x - 0.48) <= cell.x && cell.x <= std::floor(p.x + 0.48) &&
                         std::floor(p.y - 0.48) <= cell.y && cell.y <= std::floor(p.y + 0.48);
  if (in_column && wading) {
    Vector3 target = node_position(step.source);
    // Moves the target a quarter block past the source's centre, away from the cell, to clear its
    // column sideways.
    target.x += 0.25 * (step.source.x - cell.x);
    target.y += 0.25 * (step.source.y - cell.y);
    SkillCommand c = steer(observer, target, base + "_align", wading, 0.1);
    c.affordance = MovementAffordance::SWIM;
    c.look = cell_center(cell);
    c.tool_id = BLOCK_TOOL;
    return c;
  }
  if (in_column) {
    // For a stair from z 100 with its floor at 99, the body stands at 97.75 and must get above
    // 96.9, a rise of 0.85, before the block is sent.
    const bool feet_clear = p.z < cell.z - 2.0 - 0.1;
    SkillCommand c = running(base + "_hop_floor");
    if (feet_clear && now >= next_build_at) {
      c.action = build_at(cell);
      next_build_at = now + 0.18;
      ++builds;
    } else if (observer.grounded && !feet_clear && now - jumped_at > JUMP_GAP) {
      c.jump = true;
      jumped_at = now;
    }
    c.affordance = MovementAffordance::BUILD_STEP;
    c.look = cell_center(cell);
    c.tool_id = BLOCK_TOOL;
    return c;
  }
  SkillCommand c = running(base + "_floor");
  if (now >= next_build_at) {
    c.action = build_at(cell);
    // Sent again every 0.3 to 0.5 s until the world shows the block, so a lost request is
    // repeated.
    next_build_at = now + 0.3 + 0.2 * jitter(11);
    ++builds;
  }
  c.affordance = MovementAffordance::BUILD_STEP;
  c.look = cell_center(cell);
  c.tool_id = BLOCK_TOOL;
  return c;
}

SkillCommand LocomotionSkill::bridge(const PlayerSnapshot& observer, const WorldReader& world, double now,
                                     const ClimbAbilities& abilities, const VoxelCoordinate& first,
                                     const std::string& base, bool wading) {
  const ClimbStep& step = *current();
  // Skill 0.5 gives 2 + 1 = 3 cells and skill 1.0 gives 4, cut to the blocks carried. The line may
  // be shorter where the run of bridge steps ends.
  const int length = std::clamp(2 + static_cast<int>(std::nearbyint(2.0 * skill)), 1, std::max(1, abilities.blocks));
  std::vector<VoxelCoordinate> line{first};
  for (std::size_t j = static_cast<std::size_t>(index) + 1;
       j < plan.steps.size() && static_cast<int>(line.size()) < length; ++j) {
    const ClimbStep& later = plan.steps[j];
    if (later.kind != StepKind::BRIDGE || later.build_cells.empty() || solid_at(world, later.build_cells.front()))
      break;
    line.push_back(later.build_cells.front());
  }
  const int tx = step.destination.x - step.source.x;
  const int ty = step.destination.y - step.source.y;
  const Vector3 look = backwards ? backwards_look(observer, step) : cell_center(first);
  const auto framed = [&](SkillCommand c) {
    c.affordance = MovementAffordance::WALK;
    c.look = look;
    c.tool_id = BLOCK_TOOL;
    return c;
  };
  // The order matters: back over the source, then brake, then build, so that the line is sent from
  // a nearly still body.
  if (!same_column(node_of(observer.position), step.source))
    return framed(steer(observer, node_position(step.source), base + "_recover", wading, 0.1, true));
  const double speed = std::hypot(observer.velocity.x, observer.velocity.y);
  if (speed > 0.06) {
    SkillCommand c = running(base + "_brake");
    c.direction = {-observer.velocity.x / speed, -observer.velocity.y / speed, 0.0};
    return framed(c);
  }
  BotAction action;
  if (now >= next_build_at && settled_on(observer, step.source)) {
    action = build_line(line.front(), line.back());
    next_build_at = now + 0.25 + 0.15 * jitter(13);
    ++builds;
  }
  // Going from x 10 to x 11 this is 10.75, near the edge but still inside the source column.
  const Vector3 edge{step.source.x + 0.5 + 0.25 * tx, step.source.y + 0.5 + 0.25 * ty, observer.position.z};
  SkillCommand c = framed(steer(observer, edge, base + "_lay", wading, 0.12, true));
  // steer drops sneaking in water, so it is set again here. Crouching lasts just for the tick that
  // sends the line.
  c.sneak = true;
  c.crouch = action.kind != BotActionKind::NONE;
  c.action = action;
  return c;
}

SkillCommand LocomotionSkill::pillar(const PlayerSnapshot& observer, const WorldReader& world, double now,
                                     const ClimbAbilities& abilities, const std::string& base, bool wading,
                                     bool settled) {
  const ClimbStep& step = *current();
  const int x = step.source.x;
  const int y = step.source.y;
  const int s = step.source.z;
  const VoxelCoordinate floor{x, y, s - 1};
  // The gaze sways by up to 0.04 each way and shifts once a build is counted.
  const Vector3 look{x + 0.5 + 0.08 * (jitter(17) - 0.5), y + 0.5 + 0.08 * (jitter(19) - 0.5), s - 0.6};
  const Vector3 centring = toward(observer.position, node_position(step.source), 0.18);
  const auto framed = [&](SkillCommand c) {
    c.direction = centring;
    c.affordance = MovementAffordance::BUILD_STEP;
    c.look = look;
    c.tool_id = BLOCK_TOOL;
    return c;
  };
  // The block stands but the step is not yet accepted, so the body keeps to the centre and waits
  // to land.
  if (solid_at(world, floor)) return framed(running(base + "_land"));
  if (!abilities.can_build || abilities.blocks <= 0) return fail("no_blocks");
  count_replies(observer);
  if (build_attempts > 6) return fail("build_rejected");
  const double z = observer.position.z;
  // Upward velocity is negative; the small allowance lets the top of the jump count as rising.
  const bool rising = observer.velocity.z < 0.02;
  const double margin = wading ? 0.02 : 0.1;
  // At s = 100 the body stands at 97.75 and must pass 96.9, or 96.98 when wading.
  const bool feet_clear = z < s - 1 - 2.0 - margin;
  BotAction action;
  // On the way down a block is sent only above s - 3.6, which is 1.35 over standing height, before
  // the body sinks back toward the cell.
  if (feet_clear && now >= next_build_at && (rising || z < s - 3.6)) {
    const std::size_t next = static_cast<std::size_t>(index) + 1;
    const bool next_plain_pillar =
        next < plan.steps.size() && plan.steps[next].kind == StepKind::PILLAR && plan.steps[next].dig_cells.empty();
    // Two blocks at once need the body near s - 4.25, its standing height on the block at s - 2.
    // Cell s - 5 must be air because the body will reach up to it there. pillar_settled then
    // accepts both steps together.
    if (next_plain_pillar && abilities.blocks >= 2 && skill >= 0.55 && rising && z < s - 4.15 &&
        !world.solid(x, y, s - 2) && !world.solid(x, y, s - 5))
      action = build_line(floor, {x, y, s - 2});
    else
      action = build_at(floor);
    next_build_at = now + 0.18;
    ++builds;
  }
  bool jump = false;
  if (settled && !feet_clear && now - jumped_at > JUMP_GAP) {
    jump = true;
    jumped_at = now;
  }
  const bool placed = action.kind != BotActionKind::NONE;
  SkillCommand c = framed(running(base + (placed ? "_place" : "_jump")));
  // A wading body holds jump on every tick, while otherwise it is pressed at most once in each
  // JUMP_GAP.
  c.jump = jump || wading;
  c.action = action;
  return c;
}

SkillCommand LocomotionSkill::walk(const PlayerSnapshot& observer, double now, const std::string& base,
                                   bool wading) {
  const std::size_t at = static_cast<std::size_t>(index);
  const ClimbStep& step = plan.steps[at];
  std::size_t last = at;
  if (step.kind == StepKind::WALK || step.kind == StepKind::SWIM) {
    // Aims up to five steps further along work-free steps of one kind and height, so the body does
    // not stop at each column.
    for (std::size_t j = at + 1; j < plan.steps.size() && j <= at + 5; ++j) {
      const ClimbStep& later = plan.steps[j];
      if (later.kind != step.kind || has_work(later) || later.destination.z != step.destination.z) break;
      last = j;
    }
  }
  const Vector3 target = node_position(plan.steps[last].destination);
  const std::size_t next = at + 1;
  const bool work_next =
      next < plan.steps.size() && (has_work(plan.steps[next]) || plan.steps[next].kind == StepKind::PILLAR);
  const bool arriving = planar(observer.position, target) < 0.9;
  const bool stair = step.kind == StepKind::STAIR;
  // Care is needed close to a target that is followed by digging, building or a pillar, and on a
  // stair with a floor of its own to build.
  const bool careful = arriving && ((work_next && !stair) || (stair && !step.build_cells.empty()));
  const bool sneak = careful && last == at && !wading;
  // A stair is first tried without a jump; the press comes when the step has lasted over 1.4 s and
  // the body is on the ground.
  const bool jump = (wading && step.destination.z < step.source.z) ||
                    (stair && now - step_started_at > 1.4 && observer.grounded);
  const bool sprint = !sneak && (step.kind == StepKind::SWIM || (step.kind == StepKind::WALK && last > at));
  SkillCommand c = running(base);
  c.direction = toward(observer.position, target, 0.2);
  c.jump = jump;
  c.sprint = sprint;
  c.sneak = sneak;
  c.affordance = step_affordance(step, wading);
  c.look = step_gaze(observer, at);
  return c;
}

}  // namespace tf::bots
