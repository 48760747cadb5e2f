#pragma once

// The retail client's explosion handlers and the arithmetic that turns an
// explosion and a target into damage: quadratic fall-off to the body, three
// weighted sight rays (head, torso, legs) and the reductions for blasts on
// their own thrower. Pure functions; the blast routine passes positions, a
// ray query and the target.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace tf {

class Player;

using BlastVec = std::array<double, 3>;

struct RetailExplosion {
  std::string_view name;
  int kill_type = 0;
  double radius = 0.0;
  double knockback_min = 0.0;
  double knockback_max = 0.0;
  double damage = 0.0;
  bool classic = false;
};

inline constexpr double SELF_EXPLOSION_DAMAGE_REDUCTION = 0.5;
inline constexpr double TEAM_EXPLOSION_DAMAGE_REDUCTION = 0.5;
inline constexpr std::array<double, 3> LINE_OF_SIGHT_WEIGHTS = {0.5, 0.3, 0.2};
inline constexpr std::array<double, 3> LOS_OFFSETS_STANDING = {0.0, 0.9, 1.8};
inline constexpr std::array<double, 3> LOS_OFFSETS_CROUCHING = {0.0, 0.45, 0.9};
inline constexpr double BODY_OFFSET_STANDING = 0.75;
inline constexpr double BODY_OFFSET_CROUCHING = 1.25;
inline constexpr double LOS_RAY_START_FRACTION = 0.1;

// The 23 rows in table order; the order decides retail_explosion_for.
std::span<const RetailExplosion> retail_explosions();
const RetailExplosion* retail_explosion_by_name(std::string_view name);
// The first row of the kill type whose warhead damage matches within 1e-6.
std::optional<RetailExplosion> retail_explosion_for(double kill_type, double damage);

double explosion_falloff(const BlastVec& explosion, const BlastVec& position, double radius,
                         double body_offset);
std::array<BlastVec, 3> los_sight_points(const BlastVec& position, bool crouched);
std::optional<std::pair<BlastVec, BlastVec>> los_ray_segment(const BlastVec& explosion,
                                                             const BlastVec& point);

using SegmentBlocked = std::function<bool(const BlastVec& start, const BlastVec& end)>;
// A ray query with a unit direction: true when it hits within the length.
using RayQuery =
    std::function<bool(double x, double y, double z, double dx, double dy, double dz, double length)>;
SegmentBlocked raycast_segment_blocker(RayQuery raycast);
bool los_ray_blocked(const SegmentBlocked& blocked, const BlastVec& explosion, const BlastVec& point);
// The summed weights of the clear sight rays; 1.0 without a blocker.
double explosion_los_fraction(const SegmentBlocked& blocked, const BlastVec& explosion,
                              const BlastVec& position, bool crouched);

// Damage before the victim multipliers, unrounded.
double explosion_player_damage(const BlastVec& explosion, const BlastVec& position, double radius,
                               double damage, bool crouched = false, double los_fraction = 1.0,
                               bool is_self = false, std::optional<int> target_team = std::nullopt,
                               bool classic = false);
double explosion_entity_damage(const BlastVec& explosion, const BlastVec& position, double radius,
                               double damage);

double class_damage_multiplier(const Player& target);
double class_headshot_multiplier(const Player& target);
double jetpack_damage_multiplier(const Player& target);
double victim_damage_multiplier(const Player& target, bool headshot = false);

std::pair<double, double> scale_knockback(double knockback_min, double knockback_max, double los_fraction);

}  // namespace tf
