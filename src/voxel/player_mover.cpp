/*
 * Moves one body through one time step: buttons and gravity set a velocity, then the body is swept
 * along x, y and z against map cells and nearby bodies. A step first builds a Frame with the
 * sizes, the eye-to-feet distance and the filtered neighbours, and its sweep, climb, stand and
 * support tests work on that one snapshot. Since z grows downward, rising subtracts from it and a
 * falling speed is positive. The airborne flag left by one step decides acceleration, jumping and
 * climbing in the next, and landing damage comes from the step that clears it.
 */
#include "voxel/player_mover.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "voxel/movement_overrides.h"

namespace tf::voxel {

namespace {

constexpr const MoverTuning& T = MOVER_TUNING;

// The defaults repeat the built-in values of the parameter table, so falling back to them equals
// having no overrides.
struct Sizes {
  double radius = 0.45;
  double standing = 2.25;
  double crouching = 1.35;
};

// The overrides are process-wide and may be changed by the debug tooling at
// any time; a failed read falls back to the built-in sizes.
Sizes current_sizes() {
  Sizes sizes;
  try {
    sizes.radius = movement_parameter_value("player_radius");
    sizes.standing = movement_parameter_value("standing_pos_above_ground");
    sizes.crouching = movement_parameter_value("crouching_pos_above_ground");
  } catch (const std::exception&) {
    // Resets all three, because a throw part-way would leave overridden and built-in sizes mixed.
    sizes = Sizes{};
  }
  return sizes;
}

struct Box {
  double x0, x1, y0, y1, z0, z1;
};

bool finite3(double x, double y, double z) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
}

// True when any of the column's cells z0..z1 (inside 0..239) is solid.
bool column_solid(const std::uint64_t* words, int z0, int z1) {
  // A word holds 64 cells with z as the bit index, so a range that crosses words is tested in
  // parts: 60..66 gives bits 60..63 of word 0, then bits 0..2 of word 1.
  for (int w = z0 >> 6; w <= z1 >> 6; ++w) {
    const int lo = std::max(z0, w << 6) & 63;
    const int hi = std::min(z1, (w << 6) + 63) & 63;
    // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask directly.
    const std::uint64_t span = hi - lo == 63 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (hi - lo + 1)) - 1);
    if (words[w] & (span << lo)) return true;
  }
  return false;
}

// Cells the box overlaps, with the clipbox rules: outside the map's x/y is
// solid, above the map free, below it solid, and the bed cell reads as the
// water-plane cell above it so that open water lets bodies sink into the bed
// layer.
bool map_blocks(const VXL& map, const Box& b) {
  // The epsilon shrinks the box so that touching is not overlapping: x1 = 10 gives ceil(9.999999)
  // - 1 = 9, leaving cell 10 out.
  const double e = T.contact_epsilon;
  const int x0 = static_cast<int>(std::floor(b.x0 + e));
  const int x1 = static_cast<int>(std::ceil(b.x1 - e)) - 1;
  const int y0 = static_cast<int>(std::floor(b.y0 + e));
  const int y1 = static_cast<int>(std::ceil(b.y1 - e)) - 1;
  int z0 = static_cast<int>(std::floor(b.z0 + e));
  int z1 = static_cast<int>(std::ceil(b.z1 - e)) - 1;
  // Comes before the z cases, so the border blocks at any height, even above the map.
  if (x0 < 0 || y0 < 0 || x1 >= MAP_EDGE || y1 >= MAP_EDGE) return true;
  if (z1 >= MAP_HEIGHT) return true;
  if (z1 < 0) return false;
  // A box that sticks out above the map is tested by its inner part only, which keeps the bit
  // index from going negative.
  z0 = std::max(z0, 0);
  if (z1 >= BED_Z) {
    z1 = WATER_Z;
    // Without this, a box wholly in the bed layer would have z0 past z1 and an empty range.
    z0 = std::min(z0, WATER_Z);
  }
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (column_solid(map.column_bits(x, y), z0, z1)) return true;
  return false;
}

double clamp_speed(double v) {
  return std::clamp(v, -T.max_speed, T.max_speed);
}

}  // namespace

// What one call collides against. The bodies span points into the mover's near_ buffer, so a Frame
// must not be used for body tests after the next make_frame on the same mover.
struct Player::Frame {
  const VXL& map;
  Sizes sizes;
  double contact;  // eye to feet for the body's current crouch state
  std::span<const CollisionBody> bodies;

  // The offset is a parameter so that a crouched body can be tested at standing height before it
  // rises.
  Box box(const Vec3& p, double contact_offset) const {
    const double r = sizes.radius;
    return {p.x - r, p.x + r, p.y - r, p.y + r, p.z - r, p.z + contact_offset};
  }
  Box box(const Vec3& p) const { return box(p, contact); }

  // The height includes the radius, hence the feet at o.z + height - r. The row carries no width,
  // so the mover's own radius is used.
  Box body_box(const CollisionBody& o) const {
    const double r = sizes.radius;
    return {o.x - r, o.x + r, o.y - r, o.y + r, o.z - r, o.z + o.height - r};
  }

  // Boxes must interpenetrate by more than the epsilon on all three axes, so bodies that only
  // touch can still slide along each other.
  static bool overlap(const Box& a, const Box& b) {
    const double e = T.contact_epsilon;
    return a.x0 < b.x1 - e && b.x0 < a.x1 - e && a.y0 < b.y1 - e && b.y0 < a.y1 - e && a.z0 < b.z1 - e &&
           b.z0 < a.z1 - e;
  }

  bool map_blocked(const Box& b) const { return map_blocks(map, b); }
  bool bodies_blocked(const Box& b) const {
    for (const CollisionBody& o : bodies)
      if (overlap(b, body_box(o))) return true;
    return false;
  }
  bool blocked(const Box& b) const { return map_blocked(b) || bodies_blocked(b); }
};

// Replays a fall from rest with the same damped update a plain fall uses in Player::update, and
// sums the path until the landing speed is reached. The simulated speed tends to gravity, so a
// landing speed above gravity is never reached and the step cap ends the loop.
int landing_damage_for_speed(double landing_speed, double dt, double gravity,
                             const ClassMovementTuning& tuning, const MoverTuning& constants) {
  if (!std::isfinite(landing_speed) || !std::isfinite(dt) || !std::isfinite(gravity)) return 0;
  if (dt <= 0.0) dt = 1.0 / 60.0;
  if (gravity <= 0.0 || landing_speed <= 0.0) return 0;
  double speed = 0.0;
  double distance = 0.0;
  for (int i = 0; i < constants.fall_equivalent_max_steps; ++i) {
    speed = (speed + dt * gravity) / (1.0 + dt);
    if (speed >= landing_speed) break;
    distance += speed * dt * constants.position_scale;
  }
  const double fall = distance * gravity;
  const double lo = tuning.falling_damage_min_distance;
  const double hi = tuning.falling_damage_max_distance;
  // With distances 10 and 40 and a maximum of 100, a fall of 25 gives ratio 0.5 and damage 50.
  // Equal or reversed distances would divide by zero or flip the slope, so they become a plain
  // threshold at hi.
  double ratio = 0.0;
  if (hi > lo)
    ratio = (fall - lo) / (hi - lo);
  else
    ratio = fall >= hi ? 1.0 : 0.0;
  ratio = std::clamp(ratio, 0.0, 1.0);
  return static_cast<int>(tuning.falling_damage_max_damage * ratio);
}

Player::Player(std::shared_ptr<const World> world) : world_(std::move(world)) {
  if (!world_ || !world_->map()) throw std::invalid_argument("a mover needs a physics world with a map");
  // Works out the flag at once, since a body starting in mid-air would otherwise count as grounded
  // in its first step and could jump.
  const Frame frame = make_frame({}, 0.0);
  airborne_ = !supported(frame);
}

// Collects the bodies whose boxes come within reach of this one, so the many box tests of a step
// loop over few rows. A body outside reach is not collided with for the whole call, so the caller
// must choose it to suit the distance it may move.
Player::Frame Player::make_frame(std::span<const CollisionBody> others, double reach) {
  const Sizes sizes = current_sizes();
  const double contact = crouch_ ? sizes.crouching : sizes.standing;
  near_.clear();
  const Frame probe{*world_->map(), sizes, contact, {}};
  const Box own = probe.box(position_);
  for (const CollisionBody& o : others) {
    // NaN compares false, so such a row would otherwise get past the range test below.
    if (!finite3(o.x, o.y, o.z) || !std::isfinite(o.height) || o.height <= 0.0) continue;
    const Box b = probe.body_box(o);
    if (b.x1 < own.x0 - reach || b.x0 > own.x1 + reach || b.y1 < own.y0 - reach || b.y0 > own.y1 + reach ||
        b.z1 < own.z0 - reach || b.z0 > own.z1 + reach)
      continue;
    // A body we already overlap (both spawned on one spot) must not trap
    // either of them: it is ignored until they have separated.
    if (Frame::overlap(own, b)) continue;
    near_.push_back(o);
  }
  return Frame{*world_->map(), sizes, contact, near_};
}

// Reads the overrides afresh, so a changed size shows here without a step in between.
double Player::contact_offset() const {
  const Sizes sizes = current_sizes();
  return crouch_ ? sizes.crouching : sizes.standing;
}

double Player::height() const {
  return contact_offset() + current_sizes().radius;
}

void Player::set_position(double x, double y, double z) {
  if (!finite3(x, y, z)) return;
  // x and y may end up to one map width outside, where the clip rules read solid; the bounds also
  // keep the later casts to int in range.
  position_ = {std::clamp(x, -double{MAP_EDGE}, 2.0 * MAP_EDGE),
               std::clamp(y, -double{MAP_EDGE}, 2.0 * MAP_EDGE), std::clamp(z, T.min_z, T.max_z)};
  // The flags are derived anew so that the next step does not act on those of the old place. No
  // bodies are passed, so only the map counts as support here.
  const Frame frame = make_frame({}, 0.0);
  airborne_ = !supported(frame);
  wade_ = position_.z + frame.contact > T.wade_feet_z;
}

void Player::set_velocity(double x, double y, double z) {
  if (!finite3(x, y, z)) return;
  velocity_ = {clamp_speed(x), clamp_speed(y), clamp_speed(z)};
}

void Player::set_orientation(const Vec3& aim) {
  if (!finite3(aim.x, aim.y, aim.z)) return;
  const double length = std::sqrt(aim.x * aim.x + aim.y * aim.y + aim.z * aim.z);
  if (length <= 1e-6) return;
  orientation_ = {aim.x / length, aim.y / length, aim.z / length};
  // A heading of (0.6, 0.8) gives the side vector (-0.8, 0.6), a quarter turn with the same
  // length.
  const double flat = std::hypot(orientation_.x, orientation_.y);
  // A vertical aim has no horizontal heading: the side vector keeps the last one.
  if (flat > 1e-9) side_ = {-orientation_.y / flat, orientation_.x / flat, 0.0};
}

void Player::set_dead(bool dead) {
  dead_ = dead;
}

void Player::set_walk(bool up, bool down, bool left, bool right) {
  input.up = up;
  input.down = down;
  input.left = left;
  input.right = right;
}

void Player::set_crouch(bool crouch, std::span<const CollisionBody> others) {
  // In water a crouch request falls through to the standing branch below.
  if (crouch && !wade_) {
    if (crouch_) return;
    const Sizes sizes = current_sizes();
    // No room test is needed while the crouched size is the smaller one: the new box then lies
    // inside the old. On the ground the built-in sizes lower the eye by 0.9.
    crouch_ = true;
    // On the ground the feet stay put and the eye drops; in the air the legs tuck up.
    if (!airborne_) position_.z += sizes.standing - sizes.crouching;
    return;
  }
  if (!crouch_) return;
  const Sizes sizes = current_sizes();
  // The reach covers the height gained plus one block of margin.
  const Frame frame = make_frame(others, sizes.standing - sizes.crouching + 1.0);
  try_stand(frame);
}

// Tries the two ways to fit a standing box and changes nothing when both are blocked. The frame
// keeps its crouched contact, so a caller that goes on using it must set the standing one itself.
bool Player::try_stand(const Frame& frame) {
  const double rise = frame.sizes.standing - frame.sizes.crouching;
  const Vec3 feet_fixed{position_.x, position_.y, position_.z - rise};
  const Vec3 head_fixed = position_;
  // Grounded bodies rise from their feet; airborne ones first try to drop their legs.
  const Vec3 first = airborne_ ? head_fixed : feet_fixed;
  const Vec3 second = airborne_ ? feet_fixed : head_fixed;
  for (const Vec3& candidate : {first, second}) {
    if (frame.blocked(frame.box(candidate, frame.sizes.standing))) continue;
    position_ = candidate;
    crouch_ = false;
    return true;
  }
  return false;
}

void Player::rest_on_ground(const Frame& frame) {
  // The probe found ground a hair below the feet: close the gap so a body at
  // rest stands exactly on the cell top.
  const double below = position_.z + T.ground_probe;
  // Only a map cell has a face to snap to; a body held up by another body stays where it is.
  if (!frame.map_blocked(frame.box({position_.x, position_.y, below}))) return;
  // With contact 2.25 and the eye at 217.74, the probe puts the feet at 220.01, so the face is 220
  // and the eye comes to rest at 217.75.
  const double face = std::floor(below + frame.contact) - frame.contact;
  // Accepts only a downward shift no longer than the probe, so the snap never lifts the body.
  if (face <= position_.z || face > below) return;
  const Vec3 touching{position_.x, position_.y, face};
  if (!frame.blocked(frame.box(touching))) position_ = touching;
}

// The whole box is shifted down and tested against map and bodies alike, so a mover can stand on
// another player.
bool Player::supported(const Frame& frame) const {
  Vec3 below = position_;
  below.z += T.ground_probe;
  return frame.blocked(frame.box(below));
}

// In these setters a non-finite value keeps the old tuning, and the lower bound of 0 keeps a
// multiplier from reversing its effect.
void Player::set_class_accel_multiplier(double value) {
  if (std::isfinite(value)) class_.accel_multiplier = std::clamp(value, 0.0, 16.0);
}
void Player::set_class_sprint_multiplier(double value) {
  if (std::isfinite(value)) class_.sprint_multiplier = std::clamp(value, 0.0, 16.0);
}
void Player::set_class_jump_multiplier(double value) {
  if (std::isfinite(value)) class_.jump_multiplier = std::clamp(value, 0.0, 16.0);
}
void Player::set_class_crouch_sneak_multiplier(double value) {
  if (std::isfinite(value)) class_.crouch_sneak_multiplier = std::clamp(value, 0.0, 16.0);
}
void Player::set_class_can_sprint_uphill(bool value) {
  class_.can_sprint_uphill = value;
}
// Must not be negative, because 1 + dt * friction divides the velocity.
void Player::set_class_water_friction(double value) {
  if (std::isfinite(value)) class_.water_friction = std::clamp(value, 0.0, 256.0);
}
void Player::set_class_fall_on_water_damage_multiplier(double value) {
  if (std::isfinite(value)) class_.fall_on_water_damage_multiplier = std::clamp(value, 0.0, 16.0);
}
// The two distances are stored without checking their order; landing_damage_for_speed handles a
// minimum at or above the maximum.
void Player::set_class_falling_damage_min_distance(int value) {
  class_.falling_damage_min_distance = value;
}
void Player::set_class_falling_damage_max_distance(int value) {
  class_.falling_damage_max_distance = value;
}
void Player::set_class_falling_damage_max_damage(int value) {
  // The floor of 0 keeps a landing from returning negative damage.
  class_.falling_damage_max_damage = std::max(value, 0);
}

void Player::set_engineer_flight_accel(double value) {
  if (std::isfinite(value)) engineer_flight_accel_ = std::clamp(value, 0.0, 16.0);
}
void Player::set_parachute_gravity_scale(double value) {
  // At most 1, so a canopy never pulls harder than plain gravity.
  if (std::isfinite(value)) parachute_gravity_scale_ = std::clamp(value, 0.0, 1.0);
}

// Lifts the body onto a ledge at the position it was about to enter. Lower rises are tried first,
// and any gap left under the feet is closed by later downward movement.
bool Player::climb(const Frame& frame, const Vec3& next) {
  // From the bed a body can get onto land at the water plane, two cells up.
  const double highest = wade_ ? T.water_step_height : T.step_height;
  for (double rise = T.step_height; rise <= highest; rise += T.step_height) {
    const Vec3 raised{next.x, next.y, next.z - rise};
    const Vec3 lifted{position_.x, position_.y, position_.z - rise};
    // The body must be able to rise in place first. A blocked lift ends the search, since a
    // greater rise would have to pass the same obstacle.
    if (frame.blocked(frame.box(lifted))) return false;
    if (frame.blocked(frame.box(raised))) continue;
    position_ = raised;
    return true;
  }
  return false;
}

void Player::move_horizontal(const Frame& frame, int axis, double delta, bool can_climb, bool& climbed) {
  if (delta == 0.0) return;
  double& velocity_axis = axis == 0 ? velocity_.x : velocity_.y;
  // Rounding up keeps each piece within the limit: a delta of 0.6 becomes three pieces of 0.2.
  const int pieces = static_cast<int>(std::ceil(std::abs(delta) / T.max_sweep_piece));
  const double piece = delta / pieces;
  for (int i = 0; i < pieces; ++i) {
    Vec3 next = position_;
    double& next_axis = axis == 0 ? next.x : next.y;
    next_axis += piece;
    const Box box = frame.box(next);
    if (!frame.blocked(box)) {
      position_ = next;
      continue;
    }
    // Only map cells are climbed; when nothing but another body is in the way, the sweep stops.
    if (can_climb && frame.map_blocked(box) && climb(frame, next)) {
      climbed = true;
      continue;
    }
    // Against the map the body comes to rest touching the cell face.
    if (frame.map_blocked(box)) {
      const double r = frame.sizes.radius;
      // With radius 0.45, a piece of 0.2 from x = 9.5 would put the side at 10.15; the face is 10,
      // so the body rests at 9.55.
      const double face = piece > 0 ? std::floor(next_axis + r) - r : std::ceil(next_axis - r) + r;
      const double here = axis == 0 ? position_.x : position_.y;
      // The face must lie ahead of the body and no farther than the piece would go, so the snap
      // cannot push it back or overshoot.
      if ((face - here) * piece > 0.0 && (next_axis - face) * piece >= 0.0) {
        Vec3 touching = position_;
        (axis == 0 ? touching.x : touching.y) = face;
        if (!frame.blocked(frame.box(touching))) position_ = touching;
      }
    }
    // Only this axis loses its speed, so the body slides along a wall with the other.
    velocity_axis = 0.0;
    return;
  }
}

double Player::move_vertical(const Frame& frame, double delta) {
  if (delta == 0.0) return 0.0;
  const int pieces = static_cast<int>(std::ceil(std::abs(delta) / T.max_sweep_piece));
  const double piece = delta / pieces;
  for (int i = 0; i < pieces; ++i) {
    Vec3 next = position_;
    next.z += piece;
    const Box box = frame.box(next);
    if (!frame.blocked(box)) {
      position_ = next;
      continue;
    }
    if (frame.map_blocked(box)) {
      // Feet onto the top face of the cell below, or head under the ceiling.
      const double face = piece > 0 ? std::floor(next.z + frame.contact) - frame.contact
                                    : std::ceil(next.z - frame.sizes.radius) + frame.sizes.radius;
      if ((face - position_.z) * piece > 0.0 && (next.z - face) * piece >= 0.0) {
        Vec3 touching = position_;
        touching.z = face;
        if (!frame.blocked(frame.box(touching))) position_ = touching;
      }
    }
    // Read before the speed is cleared. A head against a ceiling reports 0, so it is not taken for
    // a landing.
    const double impact = piece > 0 ? velocity_.z : 0.0;
    velocity_.z = 0.0;
    return impact;
  }
  return 0.0;
}

int Player::update(double dt, std::span<const CollisionBody> others) {
  jump_this_frame_ = false;
  if (!std::isfinite(dt) || dt <= 0.0) return 0;
  dt = std::min(dt, T.max_step_seconds);
  const double gravity = world_->get_gravity();
  // Capped travel along one axis plus a step and a block of margin: at dt = 1/60 that is 10 / 60 *
  // 32 + 2, about 7.3 blocks.
  const double reach = T.max_speed * dt * T.position_scale + T.step_height + 1.0;
  // Not const, because standing up in water changes the contact offset that the rest of the step
  // must use.
  Frame frame = make_frame(others, reach);

  // A body never crouches in water.
  if (wade_ && crouch_ && try_stand(frame)) frame.contact = frame.sizes.standing;
  // Buried by an edit or a teleport: climb out one step when there is room.
  if (frame.map_blocked(frame.box(position_))) {
    Vec3 raised = position_;
    raised.z -= T.step_height;
    if (!frame.blocked(frame.box(raised))) position_ = raised;
  }

  // Saved before anything moves, since drive, jump, climbing and damage depend on whether the step
  // began in the air.
  const bool was_airborne = airborne_;
  const bool alive = !dead_;
  const int pack = input.jetpack;
  const bool has_pack = pack >= JETPACK_NORMAL && pack <= JETPACK_UGCBUILDER;
  const bool thrust = alive && has_pack && input.jetpack_active;
  const bool hovering = alive && input.hover;
  // Thrust and hovering each shut out the canopy but may act together, in which case the pack's
  // lift is added to the damped hover.
  const bool canopy = alive && input.parachute != 0 && input.parachute_active && !thrust && !hovering;

  // Horizontal drive.
  double wish_x = 0.0;
  double wish_y = 0.0;
  if (alive) {
    const double forward = (input.up ? 1.0 : 0.0) - (input.down ? 1.0 : 0.0);
    const double strafe = (input.right ? 1.0 : 0.0) - (input.left ? 1.0 : 0.0);
    const double flat = std::hypot(orientation_.x, orientation_.y);
    // With a vertical aim the heading is recovered from the side vector: side (0, 1) gives heading
    // (1, 0).
    const double fx = flat > 1e-9 ? orientation_.x / flat : side_.y;
    const double fy = flat > 1e-9 ? orientation_.y / flat : -side_.x;
    wish_x = forward * fx + strafe * side_.x;
    wish_y = forward * fy + strafe * side_.y;
    const double length = std::hypot(wish_x, wish_y);
    if (length > 1e-9) {
      // Unit length keeps a diagonal from being faster than a straight walk.
      wish_x /= length;
      wish_y /= length;
    }
  }
  const bool moving = wish_x != 0.0 || wish_y != 0.0;
  const bool slow = crouch_ || input.sneak;
  const bool sprinting = moving && input.sprint && !slow;
  double factor = slow ? class_.crouch_sneak_multiplier
                       : (sprinting ? class_.sprint_multiplier : class_.accel_multiplier);
  if (input.burdened) factor *= T.burdened_speed_factor;
  double accel = T.ground_accel;
  double friction = T.ground_friction;
  // Water outranks air, so a body sinking through the water layer gets water drive even while
  // airborne.
  if (wade_) {
    accel = T.water_accel;
    friction = class_.water_friction;
  } else if (was_airborne) {
    accel = thrust && pack == JETPACK_ENGINEER ? engineer_flight_accel_ : T.air_accel;
    friction = T.air_friction;
  }
  // Dividing by the friction term keeps the speed stable at long steps. It settles at accel *
  // factor / friction: on the ground with factor 1 that is 0.625 / 4 = 0.15625, or 5 blocks a
  // second.
  velocity_.x = (velocity_.x + dt * accel * factor * wish_x) / (1.0 + dt * friction);
  velocity_.y = (velocity_.y + dt * accel * factor * wish_y) / (1.0 + dt * friction);

  // Vertical drive.
  if (alive && input.jump && !was_airborne && !hovering) {
    // Replaces the vertical speed instead of adding to it; the vertical update below already acts
    // on it in this step.
    velocity_.z = -T.jump_speed * class_.jump_multiplier;
    jump_this_frame_ = true;
  }
  double lift = 0.0;
  if (thrust) {
    // The passive flag outranks the pack kind, so any pack that has it set gets the passive lift.
    if (input.jetpack_passive || pack == JETPACK2)
      lift = T.jetpack_passive_lift;
    else if (pack == JETPACK_ENGINEER)
      lift = T.jetpack_engineer_lift;
    else if (pack == JETPACK_UGCBUILDER)
      lift = T.jetpack_builder_lift;
    else
      lift = T.jetpack_lift;
  }
  if (hovering) {
    velocity_.z = (velocity_.z - dt * gravity * lift) / (1.0 + dt * T.hover_damping);
  } else if (canopy) {
    const double s = parachute_gravity_scale_;
    // Settles at s * gravity: a scale of 0.05 under gravity 1 gives 0.05, or 1.6 blocks a second.
    double vz = (velocity_.z + dt * gravity * s) / (1.0 + dt);
    // From rest the canopy formula gains speed slowly. With this option the body drops as fast as
    // in free fall until it reaches s * gravity.
    if (parachute_free_fall_floor)
      vz = std::max(vz, std::min((velocity_.z + dt * gravity) / (1.0 + dt), s * gravity));
    velocity_.z = vz;
  } else {
    // A lift of 1.25 turns the pull into -0.25 of gravity, so the body rises; with no lift the
    // speed tends to gravity itself.
    velocity_.z = (velocity_.z + dt * gravity * (1.0 - lift)) / (1.0 + dt);
  }
  velocity_ = {clamp_speed(velocity_.x), clamp_speed(velocity_.y), clamp_speed(velocity_.z)};

  // Move: x, then y (climbing one-cell ledges on foot), then z.
  const double scale = dt * T.position_scale;
  bool climbed = false;
  const bool can_climb = alive && !was_airborne && !jump_this_frame_;
  move_horizontal(frame, 0, velocity_.x * scale, can_climb, climbed);
  move_horizontal(frame, 1, velocity_.y * scale, can_climb, climbed);
  if (climbed && sprinting && !class_.can_sprint_uphill) {
    // Classes that may not sprint uphill take a ledge at walking pace.
    const double walk = T.ground_accel * class_.accel_multiplier / T.ground_friction;
    // Both axes shrink by the same ratio, which keeps the direction. The sweeps are already done,
    // so the lower speed takes effect from the next step.
    const double speed = std::hypot(velocity_.x, velocity_.y);
    if (speed > walk) {
      velocity_.x *= walk / speed;
      velocity_.y *= walk / speed;
    }
  }
  double impact = move_vertical(frame, velocity_.z * scale);

  position_.z = std::clamp(position_.z, T.min_z, T.max_z);
  // A rising body is not grounded even if the probe still touches the floor; otherwise a jump with
  // a very short dt would be cancelled at once.
  const bool grounded = velocity_.z >= 0.0 && supported(frame);
  if (grounded) {
    // The probe can find ground before the sweep hits it, in which case the fall speed is still in
    // the velocity.
    if (impact == 0.0) impact = velocity_.z;
    velocity_.z = 0.0;
    rest_on_ground(frame);
  }
  airborne_ = !grounded;
  wade_ = position_.z + frame.contact > T.wade_feet_z;

  if (!alive || !was_airborne || !grounded) return 0;
  int damage = landing_damage_for_speed(impact, dt, gravity, class_);
  // Truncated again after scaling: damage 25 at multiplier 0.5 gives 12.
  if (wade_) damage = static_cast<int>(damage * class_.fall_on_water_damage_multiplier);
  return damage;
}

}  // namespace tf::voxel
