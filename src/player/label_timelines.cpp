/*
 * Keeps short per-label histories of a player's aim, zoom and arrival ticks, and numbers the
 * anchors queued to the owner. Each label history is a bounded map that forgets its first-inserted
 * label, so a lookup can miss, and the getters answer absent for a missing label as they do for no
 * label. Zoom is the exception: it is inferred from nearby frames when the exact one is missing.
 * The anchor side hands out sequences from one counter that only rises and stores them with the
 * anchors in a ring.
 */
#include "player/label_timelines.h"

#include <cmath>
#include <limits>

namespace tf {

namespace {

// Reads exactly three components, so one template serves both the float eye vectors and the double
// anchor vectors.
template <typename V>
bool all_finite(const V& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// label - back, or absent where that would leave the integer range.
std::optional<long long> label_before(long long label, long long back) {
  // The bound is moved instead of the label, so the test itself cannot overflow for a non-negative
  // `back`: with label = min + 2 and back = 3, min + 2 < min + 3 gives absent.
  if (label < std::numeric_limits<long long>::min() + back) return std::nullopt;
  return label - back;
}

}  // namespace

void LabelTimelines::record_simulated(long long label, const Vec3f& eye, const Vec3f& aim) {
  if (!all_finite(eye) || !all_finite(aim)) return;
  _eye_history.put(label, EyeAim{eye, aim});
}

void LabelTimelines::record_received_zoom(long long label, std::optional<bool> zoom,
                                          std::optional<long long> server_tick) {
  if (zoom) _zoom_by_label.put(label, *zoom);
  // The contains check keeps the first arrival; put alone would overwrite it when the same label
  // is received again.
  if (server_tick && !_label_arrival_tick.contains(label)) _label_arrival_tick.put(label, *server_tick);
}

std::optional<Vec3f> LabelTimelines::eye_at_loop(std::optional<long long> label) const {
  if (!label) return std::nullopt;
  const EyeAim* entry = _eye_history.find(*label);
  if (!entry) return std::nullopt;
  return entry->eye;
}

std::optional<Vec3f> LabelTimelines::orientation_at_loop(std::optional<long long> label) const {
  if (!label) return std::nullopt;
  const EyeAim* entry = _eye_history.find(*label);
  if (!entry) return std::nullopt;
  return entry->aim;
}

std::optional<long long> LabelTimelines::label_arrival_tick(std::optional<long long> label) const {
  if (!label) return std::nullopt;
  const long long* tick = _label_arrival_tick.find(*label);
  if (!tick) return std::nullopt;
  return *tick;
}

// The record of the action's own label never makes it unzoomed: that frame may
// already carry the state after the action (a scope released right after the
// shot), so only earlier frames can decide against zoom.
bool LabelTimelines::zoom_for_action(std::optional<long long> label, bool current_zoom_button) const {
  if (!label || _zoom_by_label.empty()) return current_zoom_button;
  const long long action = *label;
  auto recorded = [this](std::optional<long long> l) -> const bool* {
    return l ? _zoom_by_label.find(*l) : nullptr;
  };
  // One zoomed frame among the action's own and the three before it is enough: for action 100, a
  // true record at 97 wins even if 98 to 100 say false.
  for (long long back = 0; back <= ZOOM_ACTION_LOOKBACK; ++back) {
    const bool* zoom = recorded(label_before(action, back));
    if (zoom && *zoom) return true;
  }
  const bool* own = recorded(action);
  // With neither the action's frame nor the one before it on record, the answer leans towards
  // zoom.
  if (!own && !recorded(label_before(action, 1))) return true;
  // The nearest earlier record decides. Frames 1 to 3 back can only say false by now, so a true
  // can come only from 4 to 12 back.
  for (long long back = 1; back <= ZOOM_ACTION_SEARCH; ++back) {
    if (const bool* zoom = recorded(label_before(action, back))) return *zoom;
  }
  // `own` cannot be null here: without it, the check above requires a record one frame back, and
  // the loop would have returned that.
  return *own;
}

long long OwnerTimeline::claim_sequence(std::optional<long long> given) {
  if (!given) {
    // Saturate rather than wrap: a wrapped counter would reorder everything.
    if (_sequence < std::numeric_limits<long long>::max()) ++_sequence;
    return _sequence;
  }
  // The counter never moves back: at 10, a given 7 is returned as 7 and the next claim without a
  // value yields 11.
  if (*given > _sequence) _sequence = *given;
  return *given;
}

long long OwnerTimeline::record_anchor(long long stamp, const std::array<double, 3>& position,
                                       const std::array<double, 3>& velocity,
                                       std::optional<long long> queued_server_tick,
                                       std::optional<long long> queued_owner_sequence) {
  const long long sequence = claim_sequence(queued_owner_sequence);
  if (!all_finite(position) || !all_finite(velocity)) return sequence;
  _anchors.push_back(Anchor{stamp, position, velocity, queued_server_tick, sequence});
  return sequence;
}

std::optional<long long> OwnerTimeline::newest_anchor_sequence() const {
  if (_anchors.empty()) return std::nullopt;
  // This is the sequence of the anchor kept last, not the highest one, since a caller may pass in
  // a lower sequence.
  return _anchors.back().queued_owner_sequence;
}

}  // namespace tf
