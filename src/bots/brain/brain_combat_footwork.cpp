/*
 * Steers a bot's movement in a fight by alternating sideways strides around the enemy with short
 * standing pauses. The direction method is a small state machine driven by the caller's clock: a
 * stride ends on time or distance, a settle follows, and then a new heading is picked. Phase,
 * side, sequence and timers persist between calls, so one instance must follow one bot. The
 * spacing method separately keeps a sticky range mode.
 */
#include "bots/brain/brain_combat_footwork.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tf::bots {

namespace {

constexpr double PRESSURE_SECONDS = 0.8;
constexpr double PRESSURE_STRIDE_AGE = 0.6;
constexpr double RECENT_HIT_SECONDS = 1.2;
constexpr double HURRIED_SETTLE_SHARE = 0.45;
constexpr int LOW_HEALTH = 45;

}  // namespace

const std::string& CombatFootwork::spacing(double distance, double ideal_min, double ideal_max) {
  // Separate enter and leave limits stop the mode flickering. With an ideal range of 10 to 20,
  // retreat starts below 6.5 and holds until 9.5, while approach starts above 20 and holds down to
  // 17.6.
  if (range_mode == "retreat" && distance < std::max(3.0, 0.95 * ideal_min)) return range_mode;
  if (distance < std::max(2.0, 0.65 * ideal_min)) {
    range_mode = "retreat";
  } else if (range_mode == "approach" && distance > 0.88 * ideal_max) {
    // Still closing in.
  } else {
    range_mode = distance > ideal_max ? "approach" : "hold";
  }
  return range_mode;
}

double CombatFootwork::_variation(const PlayerSnapshot& observer, const BotProfile& profile) const {
  const auto word = [](std::int64_t value) { return static_cast<std::uint32_t>(value); };
  const std::uint32_t enemy = target ? word(std::get<0>(*target) + 1) : 1U;
  const double creativity = std::isfinite(profile.creativity) ? profile.creativity * 65535.0 : 0.0;
  // Unsigned wraparound makes this a repeatable hash: the same bot, enemy, sequence and creativity
  // give the same value from 0 to 1.
  std::uint32_t value = (word(observer.player_id + 1) * 73856093U) ^ (enemy * 19349663U) ^
                        (word(sequence) * 83492791U) ^
                        word(static_cast<std::int64_t>(std::clamp(creativity, -4e9, 4e9)));
  value ^= value >> 13;
  return static_cast<double>(value & 65535U) / 65535.0;
}

Vector3 CombatFootwork::direction(const PlayerSnapshot& observer, const PlayerSnapshot& enemy,
                                  const BotProfile& profile, double now, int blocked_stage) {
  const double dx = enemy.position.x - observer.position.x;
  const double dy = enemy.position.y - observer.position.y;
  const double distance = std::hypot(dx, dy);
  // The negated comparison also catches NaN, and returning here leaves all state untouched.
  if (!(distance >= 1e-6) || !std::isfinite(distance)) return {};

  const CombatTargetKey key = combat_target_key(enemy);
  if (target != key) {
    target = key;
    phase.clear();
    sequence = 0;
    side = observer.player_id % 2 != 0 ? -1.0 : 1.0;
  }
  if (observer.reloading && !was_reloading) phase.clear();
  was_reloading = observer.reloading;

  // Moves purely sideways; since "recovery" is neither stride nor settle, the next unblocked call
  // starts a fresh stride.
  if (blocked_stage != 0) {
    phase = "recovery";
    return {-dy * side / distance, dx * side / distance, 0.0};
  }

  const double hit_age = now - observer.last_damage_at;
  // Each damage time can break a stride or settle only once, and not until 0.6 seconds after the
  // last stride began.
  const bool pressure = observer.last_damage_at > last_pressure_at && hit_age >= 0.0 &&
                        hit_age <= PRESSURE_SECONDS && now - started_at >= PRESSURE_STRIDE_AGE;
  if (pressure) {
    last_pressure_at = observer.last_damage_at;
    phase.clear();
  }
  const double moved = std::hypot(observer.position.x - origin.x, observer.position.y - origin.y);

  if (phase == "stride" && (now >= until || moved >= stride_length)) {
    double settle = 0.22 + 0.5 * profile.burst_discipline + 0.25 * _variation(observer, profile);
    if (observer.reloading || (hit_age >= 0.0 && hit_age < RECENT_HIT_SECONDS)) settle *= HURRIED_SETTLE_SHARE;
    phase = "settle";
    until = now + settle;
    return {};
  }
  if (phase == "settle" && now < until) return {};
  if (phase != "stride") {
    ++sequence;
    const double v = _variation(observer, profile);
    if (sequence >= 2 && v < 0.3 + 0.2 * profile.caution) side = -side;
    const double desired = std::max(3.0, profile.preferred_range);
    double radial = std::clamp((distance - desired) / desired, -0.25, 0.25);
    // Negative radial backs away from the enemy; caution 0.5 gives -0.55. The sideways part has
    // unit length, so the normalising length below stays at least 1.
    if (observer.reloading || pressure || observer.health < LOW_HEALTH) radial = -0.45 - 0.2 * profile.caution;
    const double ux = dx / distance;
    const double uy = dy / distance;
    const double hx = -uy * side + ux * radial;
    const double hy = ux * side + uy * radial;
    const double length = std::hypot(hx, hy);
    heading = {hx / length, hy / length, 0.0};
    origin = observer.position;
    stride_length = 2.0 + 2.4 * profile.aggression + 1.4 * v;
    started_at = now;
    until = now + 0.8 + 0.6 * profile.caution + 0.5 * v;
    phase = "stride";
  }
  return heading;
}

}  // namespace tf::bots
