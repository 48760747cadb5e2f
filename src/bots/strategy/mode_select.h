#pragma once

// Selection helpers of the objective policies: the nearest of a set of
// players or objectives, the observer's rank among its teammates near a
// point, and the frame's phase as the policies compare it.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "bots/records/perception_records.h"
#include "bots/strategy/mode_geometry.h"

namespace tf::bots {

// The frame's mode phase in lower case.
inline std::string _phase_of(const PerceptionFrame& frame) {
  std::string phase = frame.mode_phase;
  std::transform(phase.begin(), phase.end(), phase.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return phase;
}

// The first objective of a kind in frame order, whatever its team.
inline const ObjectiveSnapshot* _first_objective(const PerceptionFrame& frame, std::string_view kind) {
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == kind) return &o;
  }
  return nullptr;
}

inline double _horizontal_distance(const Vector3& a, const Vector3& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// The element with the smallest key; the first in order wins a tie; null for
// an empty set.
template <class T, class Key>
const T* _least(const std::vector<const T*>& items, Key key) {
  const T* best = nullptr;
  double best_key = 0.0;
  for (const T* item : items) {
    const double k = key(*item);
    if (best == nullptr || k < best_key) {
      best = item;
      best_key = k;
    }
  }
  return best;
}

// The objectives of a kind that pass `pred`, in frame order.
template <class Pred>
std::vector<const ObjectiveSnapshot*> _objectives_where(const PerceptionFrame& frame, std::string_view kind,
                                                        Pred pred) {
  std::vector<const ObjectiveSnapshot*> out;
  for (const ObjectiveSnapshot& o : frame.objectives) {
    if (o.kind == kind && pred(o)) out.push_back(&o);
  }
  return out;
}

// The objective of the set nearest to `point` (squared distance).
inline const ObjectiveSnapshot* _nearest_objective(const std::vector<const ObjectiveSnapshot*>& items,
                                                   const Vector3& point) {
  return _least(items, [&](const ObjectiveSnapshot& o) { return _distance_squared(o.position, point); });
}

// The player passing `pred` nearest to `point` (squared distance; the first
// in frame order wins a tie); null when none passes.
template <class Pred>
const PlayerSnapshot* _nearest_player(const PerceptionFrame& frame, const Vector3& point, Pred pred) {
  std::vector<const PlayerSnapshot*> candidates;
  for (const PlayerSnapshot& p : frame.players) {
    if (pred(p)) candidates.push_back(&p);
  }
  return _least(candidates, [&](const PlayerSnapshot& p) { return _distance_squared(p.position, point); });
}

// How many players other than the observer pass `pred` and have a smaller
// pair (distance to `position`, player id) than the observer: the observer is
// among the n nearest of them when the count is below n.
template <class Pred>
int _ranked_before(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& position,
                   Pred pred) {
  const std::pair mine{_distance(observer.position, position), observer.player_id};
  int nearer = 0;
  for (const PlayerSnapshot& p : frame.players) {
    if (p.player_id == observer.player_id || !pred(p)) continue;
    if (std::pair{_distance(p.position, position), p.player_id} < mine) ++nearer;
  }
  return nearer;
}

}  // namespace tf::bots
