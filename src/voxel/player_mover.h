#pragma once

// The per-player mover: one body's deterministic physics over a physics
// world. The player pushes the class tuning, the buttons and the other bodies
// in, steps it once per input frame with `update`, and reads the contact
// state back. Positions are the eye point; z grows downward.
//
// Every number the arithmetic uses is in MoverTuning below, except the body
// sizes, which come from the process-wide movement parameters so that the
// debug overrides reach every mover.

#include <memory>
#include <span>
#include <vector>

#include "voxel/physics_world.h"

namespace tf::voxel {

// Jetpack pack ids as the player hands them over; anything else is no pack.
inline constexpr int NO_JETPACK = 65;
inline constexpr int JETPACK_NORMAL = 66;
inline constexpr int JETPACK2 = 67;
inline constexpr int JETPACK_ENGINEER = 68;
inline constexpr int JETPACK_UGCBUILDER = 69;

// One other body the mover must not pass through: its eye point and its
// height (contact offset + radius). It spans one radius above the eye down to
// its feet, the same shape as the mover's own body.
struct CollisionBody {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double height = 0.0;
};

struct MoverTuning {
  // A step never covers more time than this; longer frames are clamped.
  double max_step_seconds = 0.25;
  // Velocity is in units of 32 blocks a second: a step moves v * dt * 32 blocks.
  double position_scale = 32.0;
  // Collision sweeps advance at most this far at a time so nothing tunnels.
  double max_sweep_piece = 0.25;
  // Box faces closer than this to a cell face do not overlap the cell.
  double contact_epsilon = 1e-6;
  // Feet this close above a support count as standing on it.
  double ground_probe = 0.02;
  // No velocity component exceeds this (blasts, teleports, bad input).
  double max_speed = 10.0;

  // Horizontal movement: v <- (v + dt * accel * factor * wish) / (1 + dt * friction).
  double ground_accel = 0.625;
  double ground_friction = 4.0;
  double air_accel = 0.1;
  double air_friction = 1.0;
  double water_accel = 0.625;  // friction in water is the class's water friction
  double burdened_speed_factor = 0.75;

  // Upward launch speed of a jump, times the class's jump multiplier.
  double jump_speed = 0.3;
  // Highest ledge a walking body climbs without jumping, and from the bed
  // (where open water lets the feet sink a cell below the water plane).
  double step_height = 1.0;
  double water_step_height = 2.0;

  // Feet below this z are in the water layer (the bed cell lets bodies sink
  // into it when the water plane above it is open).
  double wade_feet_z = 239.0;

  // Vertical damping while hovering: vz <- vz / (1 + dt * hover_damping).
  double hover_damping = 4.0;
  // Lift of a burning pack as a fraction of gravity: above 1 rises, below 1
  // only slows the fall.
  double jetpack_lift = 1.25;
  double jetpack_passive_lift = 0.85;
  double jetpack_engineer_lift = 1.1;
  double jetpack_builder_lift = 1.25;

  // Landing damage: the landing speed is turned into the height of a free
  // fall from rest that ends at that speed, simulated at most this many steps.
  int fall_equivalent_max_steps = 1800;

  // Coordinates stay inside these bounds whatever is pushed in.
  double min_z = -256.0;
  double max_z = 240.0;
};

inline constexpr MoverTuning MOVER_TUNING{};

// The class tuning as the player pushes it (speed multipliers already scaled).
struct ClassMovementTuning {
  double accel_multiplier = 1.0;
  double sprint_multiplier = 1.0;
  double jump_multiplier = 1.0;
  double crouch_sneak_multiplier = 0.5;
  bool can_sprint_uphill = true;
  double water_friction = 8.0;
  double fall_on_water_damage_multiplier = 1.0;
  int falling_damage_min_distance = 10;
  int falling_damage_max_distance = 40;
  int falling_damage_max_damage = 100;
};

// The writable buttons and flight inputs.
struct MoverInput {
  bool up = false;
  bool down = false;
  bool left = false;
  bool right = false;
  bool jump = false;
  bool sneak = false;
  bool sprint = false;
  bool hover = false;
  bool burdened = false;
  int jetpack = NO_JETPACK;
  bool jetpack_active = false;
  bool jetpack_passive = false;
  int parachute = 0;
  bool parachute_active = false;
};

// Landing damage of a body that hits the ground at `landing_speed` (positive
// downward): the fall from rest that ends at that speed, in blocks times
// gravity, scaled between the class's minimum and maximum distance.
int landing_damage_for_speed(double landing_speed, double dt, double gravity,
                             const ClassMovementTuning& tuning, const MoverTuning& constants = MOVER_TUNING);

class Player {
 public:
  // Throws std::invalid_argument without a world.
  explicit Player(std::shared_ptr<const World> world);

  const std::shared_ptr<const World>& world() const { return world_; }

  // Teleport; non-finite values are ignored. The body keeps its velocity.
  void set_position(double x, double y, double z);
  void set_velocity(double x, double y, double z);
  // The aim; non-finite or zero-length vectors are ignored. The side vector
  // follows the horizontal part of the aim.
  void set_orientation(const Vec3& aim);
  void set_dead(bool dead);
  void set_walk(bool up, bool down, bool left, bool right);
  // Crouching keeps the feet on the ground; standing up needs headroom
  // against the map and the other bodies, and a body in water always stands.
  void set_crouch(bool crouch, std::span<const CollisionBody> others = {});

  void set_class_accel_multiplier(double value);
  void set_class_sprint_multiplier(double value);
  void set_class_jump_multiplier(double value);
  void set_class_crouch_sneak_multiplier(double value);
  void set_class_can_sprint_uphill(bool value);
  void set_class_water_friction(double value);
  void set_class_fall_on_water_damage_multiplier(double value);
  void set_class_falling_damage_min_distance(int value);
  void set_class_falling_damage_max_distance(int value);
  void set_class_falling_damage_max_damage(int value);
  const ClassMovementTuning& class_tuning() const { return class_; }

  // Flight tunings of the negotiated flight profile; non-finite values are ignored.
  void set_engineer_flight_accel(double value);
  void set_parachute_gravity_scale(double value);
  double engineer_flight_accel() const { return engineer_flight_accel_; }
  double parachute_gravity_scale() const { return parachute_gravity_scale_; }
  bool parachute_free_fall_floor = false;

  // Buttons and flight inputs (walk keys also through set_walk).
  MoverInput input;

  // One step of dt seconds among the other bodies; returns the landing damage
  // of this step, 0 when the body did not land. A non-finite or non-positive
  // dt does nothing.
  int update(double dt, std::span<const CollisionBody> others = {});

  const Vec3& position() const { return position_; }
  const Vec3& velocity() const { return velocity_; }
  const Vec3& orientation() const { return orientation_; }
  // The side vector: horizontal, to the right of the aim.
  const Vec3& s() const { return side_; }
  bool airborne() const { return airborne_; }
  bool wade() const { return wade_; }
  bool crouch() const { return crouch_; }
  bool hover() const { return input.hover; }
  bool dead() const { return dead_; }
  bool jump_this_frame() const { return jump_this_frame_; }

  // Eye-to-feet height now (crouched or standing, after the overrides).
  double contact_offset() const;
  // Eye-to-feet height plus radius: the height of this body's collision row.
  double height() const;

 private:
  // The sizes, map and nearby bodies one call works with (defined in the .cpp).
  struct Frame;
  Frame make_frame(std::span<const CollisionBody> others, double reach);
  bool try_stand(const Frame& frame);
  bool supported(const Frame& frame) const;
  void rest_on_ground(const Frame& frame);
  bool climb(const Frame& frame, const Vec3& next);
  void move_horizontal(const Frame& frame, int axis, double delta, bool can_climb, bool& climbed);
  // Returns the downward speed at which the body hit a support, or 0.
  double move_vertical(const Frame& frame, double delta);

  std::shared_ptr<const World> world_;
  ClassMovementTuning class_;
  double engineer_flight_accel_ = 0.1;
  double parachute_gravity_scale_ = 0.05;

  Vec3 position_{256.0, 256.0, 0.0};
  Vec3 velocity_{};
  Vec3 orientation_{1.0, 0.0, 0.0};
  Vec3 side_{0.0, 1.0, 0.0};
  bool airborne_ = false;
  bool wade_ = false;
  bool crouch_ = false;
  bool dead_ = false;
  bool jump_this_frame_ = false;
  std::vector<CollisionBody> near_;  // reused so a step does not allocate
};

using PlayerMover = Player;

}  // namespace tf::voxel
