#pragma once

// The aim and gaze motor of a bot: its orientation turns toward a goal the
// way a person turns, with a limited turn rate and acceleration, a wandering
// aim error that shrinks as the bot settles on a tracked target, recoil per
// accepted shot, and a steady head while walking that snaps to new headings.
// The director's part (goal choice, the target lock, applying the view) is
// in bot_aim_motor.cpp as director methods; the integrators are here.

#include <optional>
#include <string>
#include <string_view>

#include "bots/records/intent_records.h"

namespace tf {

struct BotAimMotor {
  double yaw = 0.0;    // atan2 of the view's y and x
  double pitch = 0.0;  // positive looking down, within +-PITCH_LIMIT
  double yaw_velocity = 0.0;
  double pitch_velocity = 0.0;
  double yaw_noise = 0.0;
  double pitch_noise = 0.0;
  double yaw_acceleration = 0.0;
  double pitch_acceleration = 0.0;
  std::string gaze_purpose;
  std::optional<double> gaze_yaw;
  std::optional<double> gaze_pitch;
  double gaze_age = 0.0;
};

namespace bots {

inline constexpr std::string_view AIM_COMBAT = "combat";
inline constexpr std::string_view AIM_PRECISE = "precise";
inline constexpr std::string_view AIM_FOCUS = "focus";
inline constexpr std::string_view AIM_TRAVEL = "travel";
inline constexpr std::string_view AIM_TRAVERSE = "traverse";

inline constexpr double LOCK_LEASE_SECONDS = 0.45;
inline constexpr double LOCK_SETTLE_SECONDS = 1.2;
inline constexpr double PITCH_LIMIT = 1.35;
inline constexpr double TRAVEL_AIM_DISTANCE = 6.0;
inline constexpr double GAZE_WAYPOINT_MIN_DISTANCE = 2.0;
inline constexpr double SHORT_STEP_LENGTH = 2.25;
inline constexpr double AIM_MAX_STEP_SECONDS = 0.25;

// The angle brought into [-pi, pi).
double _wrap(double angle);

struct AxisMotion {
  double current = 0.0;
  double velocity = 0.0;
  double acceleration = 0.0;
};

// Accelerates into a turn, cruises at max_speed, eases in as the error
// shrinks; 60 steps a second.
AxisMotion _second_order_axis(double current, double velocity, double target, double max_speed,
                              double max_acceleration, double dt, bool wrap);
// The fastest approach that never overshoots; 120 steps a second.
AxisMotion _smooth_gaze_axis(double current, double velocity, double acceleration, double target,
                             double max_speed, double stiffness, double dt, bool wrap);

std::string_view _travel_gaze_purpose(const BotIntent& intent);

}  // namespace bots
}  // namespace tf
