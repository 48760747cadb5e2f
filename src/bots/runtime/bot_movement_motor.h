#pragma once

// The movement motor's pure pieces: a bot has no client, so its body moves
// only through the eight held movement keys a human's client reports. These
// turn a wanted heading into those keys and re-aim a route leg from the live
// body; the director's motor pass (bot_movement_motor.cpp) drives them.

#include <array>

#include "bots/records/intent_records.h"

namespace tf {

struct PlanarVector {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const PlanarVector&) const = default;
};

// up (forward), down (back), left, right, jump, crouch, sneak, sprint: the
// arguments of Player::update_input, in that order.
using MovementKeys = std::array<bool, 8>;
enum MovementKeyIndex : int {
  KEY_UP,
  KEY_DOWN,
  KEY_LEFT,
  KEY_RIGHT,
  KEY_JUMP,
  KEY_CROUCH,
  KEY_SNEAK,
  KEY_SPRINT
};

namespace bots {

inline constexpr long long JUMP_PULSE_TICKS = 2;
inline constexpr long long JUMP_REARM_TICKS = 2;
inline constexpr double WADE_LEASE_SECONDS = 0.5;
inline constexpr double KEY_THRESHOLD = 0.3;
inline constexpr double MIN_KEYED_HEADING = 0.1;
inline constexpr double BRAKE_THRESHOLD = 0.25;
inline constexpr double BRAKE_STOP_SPEED = 0.015;
inline constexpr double ARRIVAL_RADIUS = 0.35;
inline constexpr double LATERAL_PASS = 0.55;
inline constexpr double ARRIVAL_HEIGHT_ALLOWANCE = 1.0;
inline constexpr double BALANCED_OVER_WATER_DEPTH = 4.25;
inline constexpr double BURIED_DEPTH = 0.1;
inline constexpr double BURIED_ANCHOR_RADIUS = 2.0;
inline constexpr double BURIED_RECOVERY_SECONDS = 6.0;
inline constexpr int MAX_WALK_DROP = 4;

// The forward and side key of one press: +1, -1 or 0 each (side +1 is right).
struct KeyPress {
  int forward = 0;
  int side = 0;
  bool operator==(const KeyPress&) const = default;
};

// Eight key combinations give eight headings 45 degrees apart. Pressing the
// combination nearest to the wanted heading and owing the angular error to
// the next press makes the mean heading right, as a player taps a strafe key
// now and then; a heading straight ahead still gives forward alone.
// `forward` and `side` are the heading's parts along the view and its right.
KeyPress movement_keys(PlanarVector& residual, double forward, double side);

// The requested heading re-aimed from the live body at the route leg's
// waypoint; zero once the leg is done.
Vector3 travel_movement_direction(const Vector3& body, const BotIntent& intent);

}  // namespace bots
}  // namespace tf
