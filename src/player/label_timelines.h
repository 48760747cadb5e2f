#pragma once

// What the player remembers per client frame label, so that an action packet
// (shot, build, dig) is judged by the state of its own frame even when the
// input frames that followed it were simulated first.

#include <array>
#include <cstddef>
#include <optional>

#include "player/label_rings.h"

namespace tf {

using Vec3f = std::array<float, 3>;

inline constexpr std::size_t EYE_HISTORY_LIMIT = 128;
inline constexpr std::size_t ZOOM_LABEL_HISTORY_LIMIT = 256;
inline constexpr long long ZOOM_ACTION_LOOKBACK = 3;
inline constexpr long long ZOOM_ACTION_SEARCH = 12;
inline constexpr std::size_t ZOOM_FLAG_INDEX = 2;
inline constexpr std::size_t OWNER_ANCHOR_HISTORY_LIMIT = 128;

class LabelTimelines {
 public:
  // After a label was simulated or refilled. A non-finite eye or aim is not
  // kept: combat then falls back as for an unknown label.
  void record_simulated(long long label, const Vec3f& eye, const Vec3f& aim);

  // For every received client frame, dead or alive, stale or not. Frames with
  // fewer than three action flags say nothing about zoom. The arrival tick is
  // only recorded when the server tick is known, and only the first time.
  template <typename Flags>
  void record_received(long long label, const std::optional<Flags>& action_flags,
                       std::optional<long long> server_tick) {
    std::optional<bool> zoom;
    if (action_flags && action_flags->size() > ZOOM_FLAG_INDEX) zoom = (*action_flags)[ZOOM_FLAG_INDEX];
    record_received_zoom(label, zoom, server_tick);
  }
  void record_received_zoom(long long label, std::optional<bool> zoom, std::optional<long long> server_tick);

  std::optional<Vec3f> eye_at_loop(std::optional<long long> label) const;
  std::optional<Vec3f> orientation_at_loop(std::optional<long long> label) const;
  // current_zoom_button answers when nothing is known about the label.
  bool zoom_for_action(std::optional<long long> label, bool current_zoom_button) const;
  std::optional<long long> label_arrival_tick(std::optional<long long> label) const;

  // The eye history belongs to one life; zoom and arrival survive spawns.
  void clear_life() { _eye_history.clear(); }

 private:
  struct EyeAim {
    Vec3f eye;
    Vec3f aim;
  };
  InsertionBoundedMap<EyeAim, EYE_HISTORY_LIMIT> _eye_history;
  InsertionBoundedMap<bool, ZOOM_LABEL_HISTORY_LIMIT> _zoom_by_label;
  InsertionBoundedMap<long long, ZOOM_LABEL_HISTORY_LIMIT> _label_arrival_tick;
};

// Orders the self rows sent to the owner's client against the frames received
// from it, even within one server tick. The counter belongs to the player and
// is never reset; the anchors belong to one life.
class OwnerTimeline {
 public:
  struct Anchor {
    long long stamp = 0;
    std::array<double, 3> position{};
    std::array<double, 3> velocity{};
    std::optional<long long> queued_server_tick;
    long long queued_owner_sequence = 0;
  };
  using Anchors = FixedRing<Anchor, OWNER_ANCHOR_HISTORY_LIMIT>;

  // Without a value: the next sequence. With one: that value, and the counter
  // is raised to it when it is higher.
  long long claim_sequence(std::optional<long long> given = std::nullopt);

  // Claims a sequence and keeps the newest anchors. An anchor with a
  // non-finite position or velocity is not kept (it would mislead every later
  // hand-off), but its sequence is still claimed so the ordering holds.
  long long record_anchor(long long stamp, const std::array<double, 3>& position,
                          const std::array<double, 3>& velocity, std::optional<long long> queued_server_tick,
                          std::optional<long long> queued_owner_sequence = std::nullopt);

  std::optional<long long> newest_anchor_sequence() const;
  const Anchors& anchors() const { return _anchors; }
  long long sequence() const { return _sequence; }
  void clear_life() { _anchors.clear(); }

 private:
  long long _sequence = 0;
  Anchors _anchors;
};

}  // namespace tf
