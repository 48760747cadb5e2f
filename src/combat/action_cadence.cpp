/*
 * Judges whether a repeated action has come too soon, from the frame label it carries, its arrival
 * time and a token bucket kept per lane. decide works out the verdict and the refilled token count
 * without changing the lane. peek hands back just that verdict, while admit also stores the refill
 * and, when it lets the action through, spends a token and moves the lane's due time and label on.
 */
#include "combat/action_cadence.h"

#include <algorithm>
#include <cmath>

namespace tf {

namespace cadence {

double link_stall_seconds(const std::optional<PeerRoundTrip>& peer) {
  if (!peer) return DEFAULT_STALL_SECONDS;
  const double round_trip = peer->round_trip_ms.value_or(0.0);
  const double variance = peer->variance_ms.value_or(0.0);
  // std::clamp passes NaN through, so unusable figures have to be caught before the arithmetic
  // below.
  if (!std::isfinite(round_trip) || !std::isfinite(variance) || round_trip < 0.0)
    return DEFAULT_STALL_SECONDS;
  // A 100 ms round trip with 20 ms variance gives a 0.18 s time-out and so a 0.46 s stall.
  const double timeout = (round_trip + 4.0 * std::max(0.0, variance)) / 1000.0;
  return std::clamp(2.0 * timeout + 0.1, MIN_STALL_SECONDS, MAX_STALL_SECONDS);
}

long long interval_frames(double interval) {
  // The epsilon keeps 0.35 s at 21 frames despite binary rounding.
  return std::max(1LL, static_cast<long long>(std::floor(interval * TICK_RATE + 1e-6)));
}

double bucket_capacity(double stall_seconds, double interval) {
  // A 0.35 s stall at 0.5 s spacing gives 1 + 1 = 2 tokens, and at 0.1 s spacing 1 + 4 = 5. The
  // lower bound keeps the division away from zero.
  const double spacing = std::max(0.001, interval);
  return std::clamp(1.0 + std::ceil(stall_seconds / spacing), MIN_BUCKET, MAX_BUCKET);
}

}  // namespace cadence

bool ActionCadence::label_plausible(const CadenceClientView& client, std::optional<long long> label) {
  if (!label || *label < 0) return false;
  const std::optional<long long> reference = client.newest_label ? client.newest_label : client.applied_label;
  if (!reference) return false;
  return *label <= *reference + cadence::LABEL_LEAD_FRAMES;
}

ActionCadence::Decision ActionCadence::decide(const CadenceClientView& client, const CadenceLane& lane,
                                              const CadenceRequest& request) const {
  Decision decision;
  const double interval = std::max(0.0, request.interval);
  const double capacity =
      interval > 0.0 ? cadence::bucket_capacity(client.stall_seconds, interval) : cadence::MAX_BUCKET;
  if (lane.tokens < 0.0) {
    decision.tokens = capacity;
  } else if (interval <= 0.0) {
    decision.tokens = capacity;
  } else {
    const double earned = std::max(0.0, request.now - lane.refilled_at) / interval;
    // Tokens keep their worth in time when the interval changes.
    const double counted_in = lane.token_interval > 0.0 ? lane.token_interval : interval;
    // Four tokens counted at 0.5 s are worth 2 s, so they carry over as two tokens at 1.0 s.
    const double carried = lane.tokens * counted_in / interval;
    decision.tokens = std::min(capacity, carried + earned);
  }

  decision.plausible = label_plausible(client, request.label);
  decision.by_arrival = request.now + request.grace >= lane.due;
  bool by_label = false;
  if (!decision.by_arrival && lane.label && decision.plausible) {
    // The spacing judged is the one the last admitted action asked for. A gap from -10 up to just
    // under the required count sets neither branch, so the action is refused.
    const long long gap = *request.label - *lane.label;
    const double spacing = lane.interval > 0.0 ? lane.interval : interval;
    const long long required = request.min_frames.value_or(cadence::interval_frames(spacing));
    if (gap >= required) {
      by_label = true;
    } else if (gap < -cadence::RELABEL_FRAMES) {
      // The client's label counter restarted; fall back to a lenient arrival check.
      by_label = request.now + interval / 2.0 >= lane.due;
    }
  }
  decision.admitted = (decision.by_arrival || by_label) && decision.tokens + 1e-9 >= 1.0;
  return decision;
}

bool ActionCadence::peek(const CadenceClientView& client, const std::string& key,
                         const CadenceRequest& request) const {
  const auto found = lanes_.find(key);
  // A const lookup cannot create the lane, so an unknown key is judged as a new lane, which is
  // what admit would create.
  return decide(client, found != lanes_.end() ? found->second : CadenceLane{}, request).admitted;
}

bool ActionCadence::admit(const CadenceClientView& client, const std::string& key,
                          const CadenceRequest& request) {
  CadenceLane& lane = lanes_[key];
  const Decision decision = decide(client, lane, request);
  // The refill is kept on refusal too, so later admissions do not earn this time twice.
  lane.tokens = decision.tokens;
  const double interval = std::max(0.0, request.interval);
  lane.token_interval = interval;
  lane.refilled_at = request.now;
  if (!decision.admitted) {
    ++lane.refused;
    return false;
  }
  lane.tokens = std::max(0.0, lane.tokens - 1.0);
  ++lane.admitted;
  if (!decision.by_arrival) ++lane.by_label;
  lane.interval = interval;
  // A burst released by the network is paced from the previous due time.
  lane.due = (lane.due <= 0.0 || request.now >= lane.due) ? request.now + interval : lane.due + interval;
  // An implausible label is not kept as a reference; the next action then has to pass by arrival
  // time.
  lane.label = decision.plausible ? request.label : std::nullopt;
  return true;
}

void ActionCadence::reset(const std::optional<std::string>& key) {
  if (key) {
    lanes_.erase(*key);
  } else {
    lanes_.clear();
  }
}

}  // namespace tf
