/*
 * Works out indices and aim points along a planned route from waypoints and body position, keeping
 * no state between calls. run_end limits the stretch that may be merged, and held_index looks for
 * an earlier aim only inside it. edge_axis gives takeoff_alignment the direction of a jump or
 * drop. Here z grows downward, so a negative height change is a climb.
 */
#include "bots/nav/path_following.h"

#include <algorithm>

namespace tf::bots::path {

namespace {

bool walks_plainly(const RouteStep& step) {
  return step.affordance == MovementAffordance::WALK || step.affordance == MovementAffordance::DROP;
}

double path_sign(int value) { return value > 0 ? 1.0 : (value < 0 ? -1.0 : 0.0); }

}  // namespace

std::size_t run_end(Route route, std::size_t index) {
  // Returning index itself means there is no run to merge, also when index is past the end.
  if (index >= route.size() || !walks_plainly(route[index])) return index;
  std::size_t end = index;
  Vector3 previous = route[index].waypoint;
  const std::size_t last = std::min(route.size() - 1, index + MAX_LOOKAHEAD_STEPS);
  for (std::size_t i = index + 1; i <= last; ++i) {
    const RouteStep& step = route[i];
    if (!walks_plainly(step)) break;
    const double stride = planar_distance(previous, step.waypoint);
    const double change = step.waypoint.z - previous.z;
    // The climb limit grows with the stride: 1.05 up to a stride of 1, then 2.1 for a stride of 2.
    if (-change > std::max(1.0, stride) * STEP_HEIGHT) break;
    // Descents may reach SAFE_DROP (4) at once; the slope term takes over only for strides above
    // about 3.8.
    if (change > std::max(static_cast<double>(SAFE_DROP), stride * STEP_HEIGHT)) break;
    end = i;
    previous = step.waypoint;
  }
  return end;
}

std::optional<Vector3> edge_axis(const RouteStep& step) {
  if (!step.entry_edge) return std::nullopt;
  const auto& [source, target] = *step.entry_edge;
  const double ax = path_sign(target.x - source.x);
  const double ay = path_sign(target.y - source.y);
  // Equal tests mean a diagonal edge or no movement at all; neither has a cardinal axis.
  if ((ax == 0.0) == (ay == 0.0)) return std::nullopt;
  return Vector3{ax, ay, 0.0};
}

std::optional<Vector3> takeoff_alignment(const RouteStep& step, const Vector3& position) {
  const std::optional<Vector3> axis = edge_axis(step);
  if (!axis) return std::nullopt;
  const NavNode& source = step.entry_edge->first;
  const double ox = position.x - (source.x + 0.5);
  const double oy = position.y - (source.y + 0.5);
  const double along = ox * axis->x + oy * axis->y;
  const double lateral = -ox * axis->y + oy * axis->x;
  // A hair of tolerance keeps a body exactly on the limit from sidestepping
  // because of rounding in the offset.
  if (!(std::fabs(lateral) > TAKEOFF_TOLERANCE + 1e-9) || along > 0.45 || std::fabs(lateral) > 2.5) return std::nullopt;
  // A body behind the cell centre keeps its distance (-1 stays -1), while one too far forward is
  // drawn back (0.4 becomes 0.1). Only the sideways offset is removed entirely.
  const double back = std::min(along, 0.1);
  return Vector3{source.x + 0.5 + axis->x * back, source.y + 0.5 + axis->y * back, position.z};
}

std::size_t held_index(Route route, std::size_t index, const std::optional<Vector3>& keep) {
  if (!keep) return index;
  const std::size_t end = run_end(route, index);
  for (std::size_t i = index + 1; i <= end && i < route.size(); ++i)
    if (route[i].waypoint == *keep) return i;
  return index;
}

std::size_t passed_index(Route route, std::size_t index, std::size_t target_index, const Vector3& position) {
  if (route.empty()) return index;
  target_index = std::min(target_index, route.size() - 1);
  const Vector3& target = route[target_index].waypoint;
  const double hx = target.x - position.x;
  const double hy = target.y - position.y;
  while (index < target_index) {
    const Vector3& w = route[index].waypoint;
    const double ox = w.x - position.x;
    const double oy = w.y - position.y;
    // A waypoint counts as passed when it lies behind the heading to the target or within 0.9 of
    // the body.
    if (ox * hx + oy * hy > 0.0 && std::hypot(ox, oy) > 0.9) break;
    ++index;
  }
  return index;
}

std::optional<Vector3> gaze_waypoint(Route route, std::size_t index, const Vector3& position) {
  double sum = 0.0;
  Vector3 previous = position;
  std::optional<Vector3> choice;
  const std::size_t stop = std::min(route.size(), index + 2 * MAX_LOOKAHEAD_STEPS);
  for (std::size_t i = index; i < stop; ++i) {
    sum += planar_distance(previous, route[i].waypoint);
    choice = route[i].waypoint;
    previous = route[i].waypoint;
    if (sum >= GAZE_DISTANCE) break;
  }
  // A winding route can cover GAZE_DISTANCE and still end close by, so the straight distance is
  // tested too.
  if (!choice || planar_distance(position, *choice) < 3.0) return std::nullopt;
  return choice;
}

double remaining_distance(Route route, std::size_t index, const Vector3& position) {
  double sum = 0.0;
  Vector3 previous = position;
  for (std::size_t i = index; i < route.size(); ++i) {
    sum += planar_distance(previous, route[i].waypoint);
    previous = route[i].waypoint;
  }
  return sum;
}

}  // namespace tf::bots::path
