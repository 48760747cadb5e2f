/*
 * Answers the questions mode policies ask of a frame: which objective or teammate matters, which
 * place a bot has in its team, and where a post lies. The lookups return pointers into the frame,
 * or null when nothing matches, so a result must not outlive that frame. The roster functions
 * derive stable slots from sorted ids, and the geometry functions spread bots by id and time
 * without random numbers or stored state.
 */
#include "bots/strategy/mode_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

namespace tf::bots {
namespace {

double clamp_post(double value) {
  return std::clamp(value, MAP_POST_MIN, MAP_POST_MAX);
}

// The set is sorted and free of duplicates. It starts with the observer, so _team_slot finds its
// id even if the frame does not list it as a bot. Dead bots count too, which keeps slots from
// shifting at a death.
std::set<std::int64_t> team_bot_ids(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  std::set<std::int64_t> ids{observer.player_id};
  for (const PlayerSnapshot& p : frame.players) {
    if (p.team == observer.team && p.is_bot) ids.insert(p.player_id);
  }
  return ids;
}

}  // namespace

const ObjectiveSnapshot* _objective(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                    std::string_view kind) {
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == kind && o.team == observer.team) return &o;
  }
  return nullptr;
}

const ObjectiveSnapshot* _enemy_objective(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                          std::string_view kind) {
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == kind && o.team != observer.team) return &o;
  }
  return nullptr;
}

const PlayerSnapshot* _friendly_player(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                       std::int64_t player_id) {
  for (const PlayerSnapshot& p : frame.players) {
    if (p.player_id == player_id && p.team == observer.team && p.alive) return &p;
  }
  return nullptr;
}

const PlayerSnapshot* _nearest_teammate(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                        const Vector3& point, bool require_spawned) {
  const PlayerSnapshot* best = nullptr;
  double best_d = 0.0;
  for (const PlayerSnapshot& p : frame.players) {
    if (p.player_id == observer.player_id || p.team != observer.team || !p.alive) continue;
    if (require_spawned && !p.spawned) continue;
    const double d = _distance_squared(p.position, point);
    // Squared distances order the same as real ones, so no root is needed.
    if (best == nullptr || d < best_d) {
      best = &p;
      best_d = d;
    }
  }
  return best;
}

bool _recently_damaged(const PerceptionFrame& frame, const PlayerSnapshot& observer, double window) {
  // A time of zero or below means no damage to report; the negated form also rejects NaN.
  if (!(observer.last_damage_at > 0.0)) return false;
  const double age = frame.created_at - observer.last_damage_at;
  // Damage stamped later than the frame gives a negative age and does not count.
  return age >= 0.0 && age <= window;
}

int _team_slot(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  const std::set<std::int64_t> ids = team_bot_ids(frame, observer);
  // The slot is the rank of the id: among 3, 7 and 12, bot 7 has slot 1.
  return static_cast<int>(std::distance(ids.begin(), ids.find(observer.player_id)));
}

int _team_bot_count(const PerceptionFrame& frame, const PlayerSnapshot& observer) {
  return static_cast<int>(team_bot_ids(frame, observer).size());
}

bool _passive_slot(const PerceptionFrame& frame, const PlayerSnapshot& observer, int n) {
  // Rejects n <= 0 before the modulo, and keeps a lone bot active.
  if (n <= 0 || _team_bot_count(frame, observer) < 2) return false;
  // With n = 3, slots 0, 3 and 6 are passive.
  return _team_slot(frame, observer) % n == 0;
}

double _distance_squared(const Vector3& a, const Vector3& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

double _distance(const Vector3& a, const Vector3& b) {
  return std::sqrt(_distance_squared(a, b));
}

Vector3 _formation_point(const Vector3& position, std::int64_t key, double radius) {
  constexpr double TAU = 2.0 * std::numbers::pi;
  // Successive keys lie one golden angle apart, about 137.5 degrees, so neighbouring ids spread
  // around the circle. fmod keeps the sign of the key, hence the correction for negative angles.
  double angle = std::fmod(static_cast<double>(key) * GOLDEN_ANGLE, TAU);
  if (angle < 0.0) angle += TAU;
  // Near the map edge the clamp can pull the point closer than radius; the height is that of the
  // centre.
  return {clamp_post(position.x + std::cos(angle) * radius),
          clamp_post(position.y + std::sin(angle) * radius), position.z};
}

Vector3 _guard_beat(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& center,
                    double radius) {
  // Beats last 18 seconds, shifted by 5.3 seconds per id; each picks a new angle and adds 0, 2.5
  // or 5 to the radius.
  const auto beat = static_cast<std::int64_t>(
      std::floor((frame.created_at + static_cast<double>(observer.player_id) * 5.3) / 18.0));
  const std::int64_t step = floor_mod(beat + observer.player_id, 3);
  return _formation_point(center, observer.player_id + beat * 5, radius + 2.5 * static_cast<double>(step));
}

Vector3 _away_from(const Vector3& position, const Vector3& threat, double distance) {
  double dx = position.x - threat.x, dy = position.y - threat.y;
  double length = std::hypot(dx, dy);
  // Coinciding points have no direction, so +x is taken instead of dividing by zero.
  if (length <= 1e-6) {
    dx = 1.0;
    dy = 0.0;
    length = 1.0;
  }
  return {clamp_post(position.x + dx / length * distance), clamp_post(position.y + dy / length * distance),
          position.z};
}

Vector3 _toward(const Vector3& position, const Vector3& target, double distance) {
  const double dx = target.x - position.x, dy = target.y - position.y;
  const double length = std::hypot(dx, dy);
  if (length <= 1e-6) return position;
  // Does not overshoot the target: asked for 26 with the target 10 away, it moves 10. A negative
  // distance moves nothing.
  const double step = std::min(std::max(0.0, distance), length);
  return {clamp_post(position.x + dx / length * step), clamp_post(position.y + dy / length * step),
          position.z};
}

Vector3 _standing_on(int x, int y, int support_z) {
  // The middle of the column, 2.25 above the support, since z grows downward.
  return {x + 0.5, y + 0.5, support_z - 2.25};
}

VoxelCoordinate _nearest_cell(const Vector3& position, std::span<const VoxelCoordinate> cells) {
  const auto centre_d = [&](const VoxelCoordinate& c) {
    return _distance_squared(position, {c.x + 0.5, c.y + 0.5, c.z + 0.5});
  };
  VoxelCoordinate best = cells.front();
  double best_d = centre_d(best);
  for (const VoxelCoordinate& c : cells.subspan(1)) {
    const double d = centre_d(c);
    // A tie goes to the smaller coordinate, so the result does not depend on the order of the
    // cells.
    if (d < best_d || (d == best_d && c < best)) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

}  // namespace tf::bots
