#pragma once

// Pieces of the body step that do not need a player: the aim the mover may
// be given, the velocity floor, and the height of a body in the other
// movers' collision lists. Player::update (body_step.cpp) is the step itself.

#include <array>

#include "voxel/player_mover.h"

namespace tf {

inline constexpr double WORLD_ORIENTATION_HORIZONTAL_EPSILON = 0.001;
inline constexpr double VELOCITY_ZERO_THRESHOLD = 0.0001;
inline constexpr double CLIENT_AUTHORITY_FRESHNESS_SECONDS = 1.0;
inline constexpr double BODY_VECTOR_LENGTH_FLOOR = 0.000001;
// Landings with the eye below this depth are in the water layer.
inline constexpr double WATER_LANDING_Z = 237.0;

// The mover must never get an exactly vertical aim: a (near) vertical aim
// leans by 0.001 towards the body's forward direction (side_y, -side_x). The
// aim passes unchanged when it is not vertical or the side vector is zero.
voxel::Vec3 mover_safe_aim(const std::array<double, 3>& aim, double side_x, double side_y);

// Velocity components below VELOCITY_ZERO_THRESHOLD in magnitude are stored as 0.
double zero_small_velocity(double value);

// Eye-to-feet offset of a body as other movers see it: crouching only when
// the crouch button is down and the body is not wading. The movement debug
// overrides of the body sizes apply.
double collision_contact_offset(bool crouch_button, bool wading);
// The collision row of a body: its eye point and contact offset + radius.
voxel::CollisionBody collision_row(const std::array<double, 3>& position, bool crouch_button, bool wading);

}  // namespace tf
