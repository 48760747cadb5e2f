/*
 * Computes how strongly and in which direction a blast pushes a body. The strength comes from the
 * distance to a point offset from the eye, the direction from the line to the eye itself, so the
 * two use different distances.
 */
#include "player/explosion_impulse.h"

#include <cmath>

namespace tf {

namespace {

constexpr double STANDING_BODY_OFFSET = 0.75;
constexpr double CROUCHED_BODY_OFFSET = 1.25;
constexpr double MIN_DIRECTION_LENGTH = 1e-9;

}  // namespace

double explosion_falloff(const std::array<double, 3>& explosion, const std::array<double, 3>& target,
                         double radius, bool crouched) {
  // Written as a negated comparison so that a NaN radius also gives zero.
  if (!(radius > 0.0)) return 0.0;
  const double offset = crouched ? CROUCHED_BODY_OFFSET : STANDING_BODY_OFFSET;
  const double dx = target[0] - explosion[0];
  const double dy = target[1] - explosion[1];
  const double dz = target[2] + offset - explosion[2];
  const double d2 = dx * dx + dy * dy + dz * dz;
  const double r2 = radius * radius;
  if (!(d2 < r2)) return 0.0;
  // Falls off with the squared distance: radius 4 and distance 2 give (16 - 4) / 16 = 0.75, not
  // 0.5.
  return (r2 - d2) / r2;
}

std::optional<std::array<double, 3>> explosion_impulse(const std::array<double, 3>& explosion,
                                                       const std::array<double, 3>& target, double radius,
                                                       double knockback_min, double knockback_max,
                                                       bool crouched) {
  const double falloff = explosion_falloff(explosion, target, radius, crouched);
  if (falloff <= 0.0) return std::nullopt;
  const double dx = target[0] - explosion[0];
  const double dy = target[1] - explosion[1];
  const double dz = target[2] - explosion[2];
  const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
  // The body offset can leave falloff above zero with the eye on the centre, where the division
  // below would have no direction.
  if (!(length > MIN_DIRECTION_LENGTH)) return std::nullopt;
  const double magnitude = knockback_min + falloff * (knockback_max - knockback_min);
  if (magnitude == 0.0 || !std::isfinite(magnitude)) return std::nullopt;
  const double scale = magnitude / length;
  return std::array<double, 3>{dx * scale, dy * scale, dz * scale};
}

}  // namespace tf
