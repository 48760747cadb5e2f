#pragma once

// The blast falloff and knockback arithmetic, shared by the immediate push of
// a blast and the deferred push a player applies on a later input frame, so
// both give the same vector.

#include <array>
#include <optional>

namespace tf {

// Falloff in 0..1 of a blast of `radius` at a body whose eye is at `target`;
// the body is measured a little below its eye, lower when crouched.
double explosion_falloff(const std::array<double, 3>& explosion, const std::array<double, 3>& target,
                         double radius, bool crouched = false);

// The velocity to add: from the centre towards the eye, of length
// knockback_min + falloff x (knockback_max - knockback_min). Absent without
// falloff, with the eye on the centre or with a zero length.
std::optional<std::array<double, 3>> explosion_impulse(const std::array<double, 3>& explosion,
                                                       const std::array<double, 3>& target, double radius,
                                                       double knockback_min, double knockback_max,
                                                       bool crouched = false);

}  // namespace tf
