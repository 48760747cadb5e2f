/*
 * Turns a blast into numbers: which table row it belongs to, how much damage it does to a player
 * or an entity, and how hard it pushes. A caller finds a row by name or by kill type and damage,
 * then feeds its radius and damage into the damage functions. Those use the distance fall-off, and
 * for players also the share of sight rays that got through. The victim multipliers and the
 * knock-back scaling are separate steps that the damage functions don't apply. The only shared
 * state is the constant table, so calls don't affect each other.
 */
#include "combat/retail_explosions.h"

#include <cmath>

#include "gamedata/classes.h"
#include "gamedata/enums.h"
#include "player/player.h"

namespace tf {
namespace {

// A kill type can appear twice with different damage: DRILL_KILL has rows with 50 and 95,
// ROCKET_TURRET_KILL with 100 and 50. Changing a damage value therefore also changes what
// retail_explosion_for finds.
constexpr RetailExplosion ROWS[] = {
    {"grenade", GRENADE_KILL, 4.0, 0.5, 1.0, 230, false},
    {"classic_grenade", CLASSIC_GRENADE_KILL, 9.0, 0.1, 0.1, 130, true},
    {"antipersonnel_grenade", ANTIPERSONNEL_GRENADE_KILL, 6.0, 0.25, 0.5, 500, false},
    {"rocket", ROCKET_KILL, 6.0, 0.0, 0.25, 140, false},
    {"rocket2", ROCKET2_KILL, 6.0, 0.0, 0.25, 40, false},
    {"ugc_rocket2", UGC_ROCKET2_KILL, 4.0, 0.0, 0.25, 50, false},
    {"drill", DRILL_KILL, 3.0, 0.01, 0.1, 50, false},
    {"drill_destroyed", DRILL_KILL, 3.5, 0.1, 0.2, 95, false},
    {"ugc_drill", UGC_DRILL_KILL, 3.0, 0.01, 0.1, 50, false},
    {"rocket_turret", ROCKET_TURRET_KILL, 3.0, 0.2, 1.0, 100, false},
    {"rocket_turret_rocket", ROCKET_TURRET_KILL, 3.0, 0.1, 0.3, 50, false},
    {"corpse", CORPSE_KILL, 3.0, 0.05, 0.1, 0, false},
    {"landmine", LANDMINE_KILL, 6.0, 0.75, 0.75, 100, false},
    {"dynamite", DYNAMITE_KILL, 8.0, 0.1, 0.15, 300, false},
    {"molotov", MOLOTOV_KILL, 4.0, 0.0, 0.1, 50, false},
    {"airstrike", AIRSTRIKE_KILL, 6.0, 1.0, 2.0, 400, false},
    {"bomb", BOMB_KILL, 7.0, 2.0, 3.0, 500, false},
    {"snowball", SNOWBALL_KILL, 5.0, 0.3, 0.3, 10, false},
    {"gl_grenade", GRENADE_LAUNCHER_KILL, 4.0, 0.0, 0.25, 100, false},
    {"radar_station", RADAR_STATION_KILL, 3.0, 0.0, 0.1, 7, false},
    // The retail minimum knock-back is above the maximum here.
    {"sticky_grenade", STICKY_GRENADE_KILL, 5.0, 0.75, 0.1, 200, false},
    {"c4", C4_KILL, 8.0, 0.1, 0.15, 300, false},
    {"mine_launcher", MINE_KILL, 6.0, 0.75, 0.75, 100, false},
};

BlastVec minus(const BlastVec& a, const BlastVec& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double length_squared(const BlastVec& v) {
  return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// A NaN or infinite multiplier becomes neutral here, because one such factor would spoil the whole
// damage product.
double finite_or_one(double value) {
  return std::isfinite(value) ? value : 1.0;
}

}  // namespace

// The span points at static storage, so it stays valid for the life of the program.
std::span<const RetailExplosion> retail_explosions() {
  return ROWS;
}

// Names must match exactly. The pointer leads into the constant table and must not be freed; an
// unknown name gives nullptr.
const RetailExplosion* retail_explosion_by_name(std::string_view name) {
  for (const RetailExplosion& row : ROWS) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// DRILL_KILL with damage 95 skips the "drill" row, whose damage is 50, and returns a copy of
// "drill_destroyed".
std::optional<RetailExplosion> retail_explosion_for(double kill_type, double damage) {
  if (!std::isfinite(kill_type) || !std::isfinite(damage)) return std::nullopt;
  for (const RetailExplosion& row : ROWS) {
    if (row.kill_type == kill_type && std::fabs(row.damage - damage) <= 0.000001) return row;
  }
  return std::nullopt;
}

// With radius 4 and a distance of 2 the result is (16 - 4) / 16 = 0.75. It is 1 at the centre and
// 0 from the radius outward.
double explosion_falloff(const BlastVec& explosion, const BlastVec& position, double radius,
                         double body_offset) {
  // The negated comparisons here and below also send NaN to zero, which a plain "less or equal"
  // test would let through.
  if (!(radius > 0.0)) return 0.0;
  const BlastVec body{position[0], position[1], position[2] + body_offset};
  const double d2 = length_squared(minus(body, explosion));
  const double r2 = radius * radius;
  if (!(d2 < r2)) return 0.0;
  return (r2 - d2) / r2;
}

// The order of the points must match LINE_OF_SIGHT_WEIGHTS, since explosion_los_fraction pairs
// them by index.
std::array<BlastVec, 3> los_sight_points(const BlastVec& position, bool crouched) {
  const auto& offsets = crouched ? LOS_OFFSETS_CROUCHING : LOS_OFFSETS_STANDING;
  std::array<BlastVec, 3> points{};
  for (std::size_t i = 0; i < points.size(); ++i)
    points[i] = {position[0], position[1], position[2] + offsets[i]};
  return points;
}

// The segment keeps its full length but starts a tenth of the way along, so it also ends a tenth
// past the point. From x = 0 to x = 10 the ray runs from 1 to 11.
std::optional<std::pair<BlastVec, BlastVec>> los_ray_segment(const BlastVec& explosion,
                                                             const BlastVec& point) {
  const BlastVec v = minus(point, explosion);
  // Points closer than about 1e-9 have no usable direction.
  if (length_squared(v) <= 1e-18) return std::nullopt;
  const BlastVec start{explosion[0] + LOS_RAY_START_FRACTION * v[0],
                       explosion[1] + LOS_RAY_START_FRACTION * v[1],
                       explosion[2] + LOS_RAY_START_FRACTION * v[2]};
  return std::pair{start, BlastVec{start[0] + v[0], start[1] + v[1], start[2] + v[2]}};
}

// The query moves into the returned function, which owns it. Pass a callable query: the result
// counts as a blocker even when the query is empty, and calling it would then throw.
SegmentBlocked raycast_segment_blocker(RayQuery raycast) {
  return [raycast = std::move(raycast)](const BlastVec& start, const BlastVec& end) {
    const BlastVec d = minus(end, start);
    const double length = std::sqrt(length_squared(d));
    if (!(length > 1e-9)) return false;
    return raycast(start[0], start[1], start[2], d[0] / length, d[1] / length, d[2] / length, length);
  };
}

// A point that coincides with the explosion has no segment and counts as visible.
bool los_ray_blocked(const SegmentBlocked& blocked, const BlastVec& explosion, const BlastVec& point) {
  const auto segment = los_ray_segment(explosion, point);
  if (!segment) return false;
  return blocked(segment->first, segment->second);
}

// With the first point blocked and the other two clear, the result is 0.3 + 0.2 = 0.5.
double explosion_los_fraction(const SegmentBlocked& blocked, const BlastVec& explosion,
                              const BlastVec& position, bool crouched) {
  if (!blocked) return 1.0;
  const std::array<BlastVec, 3> points = los_sight_points(position, crouched);
  double fraction = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!los_ray_blocked(blocked, explosion, points[i])) fraction += LINE_OF_SIGHT_WEIGHTS[i];
  }
  return fraction;
}

// Damage 100 at fall-off 0.75 and sight 0.5 gives 37.5, or 18.75 for the thrower. The self and
// neutral-team reductions exclude each other, so damage is halved at most once, and classic blasts
// return before either.
double explosion_player_damage(const BlastVec& explosion, const BlastVec& position, double radius,
                               double damage, bool crouched, double los_fraction, bool is_self,
                               std::optional<int> target_team, bool classic) {
  const double falloff =
      explosion_falloff(explosion, position, radius, crouched ? BODY_OFFSET_CROUCHING : BODY_OFFSET_STANDING);
  if (falloff <= 0.0 || !(los_fraction > 0.0)) return 0.0;
  double amount = damage * falloff * los_fraction;
  if (classic) return amount;
  if (is_self) {
    amount *= SELF_EXPLOSION_DAMAGE_REDUCTION;
  } else if (target_team == TEAM_NEUTRAL) {
    amount *= TEAM_EXPLOSION_DAMAGE_REDUCTION;
  }
  return amount;
}

// Entities are measured at their position itself, with no body offset and no sight rays.
double explosion_entity_damage(const BlastVec& explosion, const BlastVec& position, double radius,
                               double damage) {
  return damage * explosion_falloff(explosion, position, radius, 0.0);
}

double class_damage_multiplier(const Player& target) {
  return finite_or_one(get_damage(target.class_id()).damage_multiplier);
}

double class_headshot_multiplier(const Player& target) {
  return finite_or_one(get_damage(target.class_id()).headshot_multiplier);
}

// An inactive jetpack, or one without a properties row, leaves the damage unchanged.
double jetpack_damage_multiplier(const Player& target) {
  if (!target.jetpack_active) return 1.0;
  const JetpackProperties* row = jetpack_properties(target.jetpack_id);
  return row != nullptr ? finite_or_one(row->damage_multiplier) : 1.0;
}

double victim_damage_multiplier(const Player& target, bool headshot) {
  double factor = class_damage_multiplier(target) * jetpack_damage_multiplier(target);
  if (headshot) factor *= class_headshot_multiplier(target);
  return factor;
}

// Negative and NaN fractions become zero. The two values aren't sorted, because a row may hold a
// minimum above its maximum: 0.75 and 0.1 at half sight give 0.375 and 0.05.
std::pair<double, double> scale_knockback(double knockback_min, double knockback_max, double los_fraction) {
  const double f = std::max(0.0, los_fraction);
  return {knockback_min * f, knockback_max * f};
}

}  // namespace tf
