/*
 * Answers the small tactical questions of a firefight: where on the enemy to aim, whether wanted
 * shots are getting out, and which way to step, hide or flee. What must be remembered lives in the
 * caller's Engagement, largely as deadlines compared with the frame time, so a heading or cover
 * once chosen is returned again until its deadline passes. fire_blocked sets the head-aim deadline
 * that aim_offset reads. The movement choices share walkable_heading as their ground test, and mix
 * supplies variation that repeats for the same ids.
 */
#include "bots/brain/brain_combat_tactics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "bots/brain/brain_world.h"

namespace tf::bots {

namespace {

constexpr double HEAD_AIM_SKILL = 0.82;
constexpr double BLOCKED_FIRE_SECONDS = 2.5;
constexpr double BLOCKED_FIRE_PATIENCE = 1.5;
constexpr double FIRED_SHOT_MEMORY = 1.0;
constexpr double WALK_STEP_RISE = 1.1;
constexpr double RELOCATION_REACH = 3.0;
constexpr double SPOT_RADIUS = 1.5;
constexpr double SPOT_PRESSURE_SECONDS = 1.0;
constexpr double SPOT_SETTLE_SECONDS = 0.5;
constexpr double COVER_SEARCH_INTERVAL = 1.0;
constexpr double DUCK_HOLD_SECONDS = 3.0;
constexpr double COVER_HOLD_SECONDS = 4.0;
constexpr double COVER_RISE = 1.6;
constexpr double COVER_STEP_DEGREES = 30.0;
constexpr int COVER_MAX_STEP = 4;
constexpr double HAZARD_LEAD_SECONDS = 0.4;
constexpr double HAZARD_MARGIN = 3.0;
constexpr double CHARGE_WARNING_SECONDS = 4.0;
constexpr double HAZARD_MAX_SPEED = 45.0;
constexpr double EVADE_HOLD_SECONDS = 0.6;
constexpr std::array<double, 5> EVADE_TURNS = {0.0, 0.7, -0.7, 1.4, -1.4};

SurfaceQuery dry_query(int span) {
  SurfaceQuery query;
  query.vertical_span = span;
  query.allow_water = false;
  return query;
}

Vector3 unit_xy(double x, double y) {
  const double length = std::hypot(x, y);
  if (!(length > 1e-12)) return {};
  return {x / length, y / length, 0.0};
}

double distance3(const Vector3& a, const Vector3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

}  // namespace

double mix_words(std::span<const std::int64_t> values) {
  std::uint32_t state = 2654435769U;
  for (const std::int64_t value : values) {
    const std::uint32_t word = static_cast<std::uint32_t>(value);
    state ^= word + 2135587861U + (state << 6) + (state >> 2);
    state *= 2654435761U;
  }
  // Only the low 16 bits are returned, so higher bits are folded down first. Dividing by 65535
  // makes both 0.0 and 1.0 possible results.
  state ^= state >> 15;
  return static_cast<double>(state & 65535U) / 65535.0;
}

CombatTargetKey combat_target_key(const PlayerSnapshot& target) {
  return {target.player_id, target.generation, target.life_id};
}

void Engagement::retarget(const PlayerSnapshot& enemy) {
  const CombatTargetKey key = combat_target_key(enemy);
  // Repeated calls with the same enemy must not restart the patience clock, hence the early
  // return. The key holds the life id, so an enemy in a new life counts as a new target.
  if (target == key) return;
  target = key;
  wanting_fire_since.reset();
  blocked_until = 0.0;
  head_aim_until = 0.0;
}

double aim_offset(const BrainWorld& world, const PlayerSnapshot& observer, const PlayerSnapshot& target,
                  const BotProfile& profile, const Engagement& engagement, double now) {
  if (profile.skill >= HEAD_AIM_SKILL || now < engagement.head_aim_until) return 0.0;
  const Vector3 torso{target.eye.x, target.eye.y, target.eye.z + TORSO_OFFSET};
  // Sight is tested to the torso itself, so an enemy behind a low wall fails it and is aimed at by
  // eye height instead.
  return world.has_line_of_sight(observer.eye, torso) ? TORSO_OFFSET : 0.0;
}

bool fire_blocked(Engagement& engagement, const PlayerSnapshot& observer, bool wants_fire, double now,
                  double cadence) {
  // A bot that holds fire or reloads is not being prevented from shooting, so its wait is dropped.
  // A block already declared still runs to its end.
  if (!wants_fire || observer.reloading) {
    engagement.wanting_fire_since.reset();
    return now < engagement.blocked_until;
  }
  const double shot_age = now - observer.last_action_at;
  // While a shot counts as recent it keeps moving the start of the wait forward. With a cadence of
  // 0.5, a last shot at 10.0 holds the start until about 11.0, and the patience of 1.5 then
  // declares the block near 12.5.
  const bool fired = observer.last_action_kind == "fire" && observer.last_action_accepted && shot_age >= 0.0 &&
                     shot_age <= std::max(FIRED_SHOT_MEMORY, cadence);
  if (fired || !engagement.wanting_fire_since) {
    engagement.wanting_fire_since = now;
  } else if (now - *engagement.wanting_fire_since >= std::max(BLOCKED_FIRE_PATIENCE, cadence + 1.0)) {
    engagement.blocked_until = now + BLOCKED_FIRE_SECONDS;
    engagement.head_aim_until = now + BLOCKED_FIRE_SECONDS;
    // Restarting the wait lets a lasting obstruction renew the block: declared at 12.5 it runs to
    // 15.0, and at 14.0, still without a shot, it is extended to 16.5.
    engagement.wanting_fire_since = now;
  }
  return now < engagement.blocked_until;
}

bool walkable_heading(const BrainWorld& world, const PlayerSnapshot& observer, const Vector3& heading,
                      double reach) {
  double z = observer.position.z;
  // Height is carried from the near sample to the far one, so the limit applies to each stride in
  // turn: two rises of 1.0 pass, a single rise of 1.2 fails. Ground between the samples is not
  // looked at.
  for (const double distance : {1.0, reach}) {
    const double x = std::floor(observer.position.x + heading.x * distance);
    const double y = std::floor(observer.position.y + heading.y * distance);
    const std::optional<SurfaceNode> support = world.surface(x, y, z, dry_query(2));
    if (!support) return false;
    const double standing = support->position().z;
    if (!(std::fabs(standing - z) <= WALK_STEP_RISE)) return false;
    z = standing;
  }
  return true;
}

std::optional<Vector3> relocation_heading(const BrainWorld& world, const PlayerSnapshot& observer,
                                          const PlayerSnapshot& target, const BotProfile& profile,
                                          const Engagement& engagement) {
  const double dx = target.position.x - observer.position.x;
  const double dy = target.position.y - observer.position.y;
  const double length = std::hypot(dx, dy);
  if (!(length >= 1e-6) || !std::isfinite(length)) return std::nullopt;
  const double ux = dx / length;
  const double uy = dy / length;
  const double side = mix(observer.player_id, observer.life_id, engagement.relocations) < 0.5 ? 1.0 : -1.0;
  // Positive values bend toward the enemy. Aggression 0.9 with caution 0.3 gives 0.21; swapped,
  // the same bend leads away.
  const double radial = 0.35 * (profile.aggression - profile.caution);
  // The hashed side is tried with all three blends before the other side: the temperament's bend,
  // a pure sidestep, then a clear step back. The relocation count feeds the hash, so the preferred
  // side can change between shifts.
  for (const double sign : {side, -side}) {
    for (const double blend : {radial, 0.0, -0.4}) {
      const Vector3 heading = unit_xy(-uy * sign + ux * blend, ux * sign + uy * blend);
      if (walkable_heading(world, observer, heading, RELOCATION_REACH)) return heading;
    }
  }
  return std::nullopt;
}

std::optional<Vector3> stationary_relocation(const BrainWorld& world, const PlayerSnapshot& observer,
                                             const PlayerSnapshot& target, const BotProfile& profile,
                                             Engagement& engagement, double now) {
  if (now < engagement.relocate_until) return engagement.relocate_heading;
  const auto settle = [&] {
    engagement.spot = observer.position;
    engagement.spot_since = now;
    engagement.spot_pressure_at = observer.last_damage_at;
    // Caution 0.5 gives a stay between 7.5 and 11.5 seconds, fixed when the spot is taken.
    engagement.spot_hold = 4.0 + 7.0 * profile.caution +
                           4.0 * mix(observer.player_id, observer.life_id, engagement.relocations, 7);
  };
  if (!engagement.spot || !(std::hypot(observer.position.x - engagement.spot->x,
                                       observer.position.y - engagement.spot->y) <= SPOT_RADIUS)) {
    settle();
    return std::nullopt;
  }
  const double on_spot = now - engagement.spot_since;
  const double hit_age = now - observer.last_damage_at;
  // Only damage newer than the last hit known on arrival counts, so one hit cannot drive the bot
  // off two spots in a row.
  const bool pressured = observer.last_damage_at > engagement.spot_pressure_at && hit_age >= 0.0 &&
                         hit_age <= SPOT_PRESSURE_SECONDS && on_spot >= SPOT_SETTLE_SECONDS;
  if (!pressured && on_spot < engagement.spot_hold) return std::nullopt;

  const std::optional<Vector3> heading = relocation_heading(world, observer, target, profile, engagement);
  // The count advances and the spot is dropped even when no heading was walkable. The next call
  // then settles anew instead of searching again on every frame.
  ++engagement.relocations;
  engagement.spot.reset();
  if (!heading) return std::nullopt;
  const double v = mix(observer.player_id, observer.life_id, engagement.relocations, 11);
  engagement.relocate_heading = *heading;
  engagement.relocate_until = pressured ? now + 0.9 + 0.9 * v : now + 1.2 + 1.2 * v;
  return heading;
}

std::pair<std::optional<Vector3>, bool> find_cover(const BrainWorld& world, const PlayerSnapshot& observer,
                                                   const Vector3& threat_eye, Engagement& engagement,
                                                   double now) {
  // A found answer is kept for its whole hold time, which stops the bot from changing its mind
  // halfway. After a fruitless search the next one waits a second.
  if (now < engagement.cover_until && (engagement.cover || engagement.cover_duck))
    return {engagement.cover, engagement.cover_duck};
  if (now < engagement.next_cover_search_at) return {std::nullopt, false};
  engagement.next_cover_search_at = now + COVER_SEARCH_INTERVAL;
  engagement.cover.reset();
  engagement.cover_duck = false;

  const Vector3 crouched{observer.eye.x, observer.eye.y, observer.eye.z + CROUCH_DROP};
  if (!world.has_line_of_sight(crouched, threat_eye)) {
    engagement.cover_duck = true;
    engagement.cover_until = now + DUCK_HOLD_SECONDS;
    return {std::nullopt, true};
  }

  const double away = std::atan2(observer.position.y - threat_eye.y, observer.position.x - threat_eye.x);
  int probes = 0;
  for (const double radius : _COVER_RADII) {
    for (int index = 0; index < _COVER_DIRECTIONS; ++index) {
      // Directions fan out from straight away from the threat: indices 0 to 4 give steps 0, 1, -1,
      // 2 and -2, thus 0, 30, -30, 60 and -60 degrees. Steps beyond 4 are skipped, so the fan ends
      // at 120 degrees on either side.
      const int magnitude = (index + 1) / 2;
      const int step = index % 2 == 0 ? -magnitude : magnitude;
      if (magnitude > COVER_MAX_STEP) continue;
      const double angle = away + step * COVER_STEP_DEGREES * std::numbers::pi / 180.0;
      const Vector3 direction{std::cos(angle), std::sin(angle), 0.0};
      const double x = std::floor(observer.position.x + direction.x * radius);
      const double y = std::floor(observer.position.y + direction.y * radius);
      const std::optional<SurfaceNode> support = world.surface(x, y, observer.position.z, dry_query(2));
      if (!support) continue;
      const Vector3 candidate = support->position();
      if (!(std::fabs(candidate.z - observer.position.z) <= COVER_RISE)) continue;
      if (!walkable_heading(world, observer, direction, std::min(radius, 3.0))) continue;
      // Only candidates that reach the sight test use up the budget of 14, so bad ground costs
      // nothing. Nearer rings spend it first and the outer ones may go untried.
      ++probes;
      if (!world.has_line_of_sight(candidate, threat_eye)) {
        engagement.cover = candidate;
        engagement.cover_until = now + COVER_HOLD_SECONDS;
        return {candidate, false};
      }
      if (probes >= _MAX_COVER_RAYS) return {std::nullopt, false};
    }
  }
  return {std::nullopt, false};
}

Vector3 _hazard_point(const EntitySnapshot& entity, double now) {
  // Without a detonation time the full 0.4 seconds is assumed. A speed of 10 with 0.25 seconds
  // left projects the point 2.5 blocks ahead; an overdue entity stays where it is. Height is not
  // projected.
  const double remaining = entity.detonate_at > 0.0 ? entity.detonate_at - now : HAZARD_LEAD_SECONDS;
  const double lead = std::clamp(remaining, 0.0, HAZARD_LEAD_SECONDS);
  return {entity.position.x + entity.velocity.x * lead, entity.position.y + entity.velocity.y * lead,
          entity.position.z};
}

std::optional<Vector3> hazard_escape(const BrainWorld& world, const PerceptionFrame& frame,
                                     const PlayerSnapshot& observer, const BotProfile& profile,
                                     Engagement& engagement, double now) {
  if (now < engagement.evade_until) return engagement.evade_heading;
  const EntitySnapshot* threat = nullptr;
  Vector3 threat_point;
  double nearest = std::numeric_limits<double>::infinity();
  // Skill 0.4 gives a threshold of 0.6. The hash compared with it depends only on the bot's life
  // and the entity, so a missed explosive stays missed rather than flickering in and out. From
  // skill 0.94 up nothing is missed this way.
  const double notice = 0.3 + 0.75 * profile.skill;
  for (const EntitySnapshot& entity : frame.entities) {
    if (!entity.alive || !entity.hazardous || !(entity.blast_radius > 0.0)) continue;
    const bool projectile = entity.kind == "projectile";
    if (projectile) {
      if (distance3(entity.velocity, {}) > HAZARD_MAX_SPEED) continue;
    } else {
      const double fuse = entity.detonate_at - now;
      if (entity.team != observer.team || !(fuse > 0.0 && fuse <= CHARGE_WARNING_SECONDS)) continue;
    }
    const Vector3 point = _hazard_point(entity, now);
    const double distance = distance3(point, observer.position);
    if (!(distance <= entity.blast_radius + HAZARD_MARGIN)) continue;
    if (mix(observer.player_id, observer.life_id, entity.entity_id) > notice) continue;
    if (distance < nearest) {
      nearest = distance;
      threat = &entity;
      threat_point = point;
    }
  }
  if (threat == nullptr) return std::nullopt;

  double base = 0.0;
  const double ax = observer.position.x - threat_point.x;
  const double ay = observer.position.y - threat_point.y;
  if (std::hypot(ax, ay) < 0.001) {
    // On the blast point itself there is no direction away, so a hashed one is used, the same each
    // time for this bot and entity.
    base = mix(observer.player_id, threat->entity_id, 3) * 2.0 * std::numbers::pi;
  } else {
    base = std::atan2(ay, ax);
  }
  // The turns widen from straight away to about 40 and then 80 degrees on either side, so even the
  // last choice does not lead toward the blast.
  for (const double turn : EVADE_TURNS) {
    const Vector3 heading{std::cos(base + turn), std::sin(base + turn), 0.0};
    if (walkable_heading(world, observer, heading, 3.0)) {
      engagement.evade_heading = heading;
      engagement.evade_until = now + EVADE_HOLD_SECONDS;
      return heading;
    }
  }
  return std::nullopt;
}

}  // namespace tf::bots
