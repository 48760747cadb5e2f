/*
 * Turns a client's buffered lead and round trip into a bounded number of input frames, counting 60
 * frames to the second. The lead comes from buffered_ahead, and both hand-off functions accept it
 * as absent.
 */
#include "player/flight_handoff.h"

#include <algorithm>
#include <cmath>

namespace tf {

namespace {

constexpr double FRAMES_PER_MS = 60.0 / 1000.0;

}  // namespace

std::optional<long long> buffered_ahead(std::optional<long long> applied, std::optional<long long> newest) {
  if (!applied || !newest) return std::nullopt;
  // A newest label behind the applied one counts as no lead.
  return std::clamp(*newest - *applied, 0LL, HANDOFF_MAX_AHEAD_FRAMES);
}

int jetpack_handoff_frames(int boundary, std::optional<long long> ahead, double rtt_ms, bool latest) {
  const long long after_newest =
      latest ? JETPACK_HANDOFF_LATEST_AFTER_NEWEST : JETPACK_HANDOFF_EARLIEST_AFTER_NEWEST;
  long long frames = std::max<long long>(boundary, ahead.value_or(0) + after_newest - 1);
  const double network_ms =
      std::isfinite(rtt_ms) ? std::max(0.0, rtt_ms - JETPACK_HANDOFF_LOCAL_RTT_MS) : 0.0;
  // Capped before the cast below, so a huge round trip cannot overflow the integer.
  const double network_frames = std::min(network_ms * FRAMES_PER_MS, double{JETPACK_HANDOFF_MAX_FRAMES});
  // With boundary 2, lead 3 and 56 ms, 48 ms count as 2.88 frames: ignition gives 4 + 2 = 6,
  // exhaustion 5 + 3 = 8.
  frames += static_cast<long long>(latest ? std::ceil(network_frames) : std::floor(network_frames));
  return static_cast<int>(std::clamp<long long>(frames, 0, JETPACK_HANDOFF_MAX_FRAMES));
}

int parachute_handoff_frames(int base, std::optional<long long> ahead, double rtt_ms) {
  long long frames = base;
  if (ahead) frames = std::max<long long>(base, *ahead + base - 1);
  if (std::isfinite(rtt_ms) && rtt_ms > 0.0) {
    const double rtt_frames = std::min(rtt_ms * FRAMES_PER_MS, double{PARACHUTE_OWNER_HANDOFF_MAX_FRAMES});
    frames += static_cast<long long>(std::nearbyint(rtt_frames));
  }
  return static_cast<int>(std::clamp<long long>(frames, 1, PARACHUTE_OWNER_HANDOFF_MAX_FRAMES));
}

}  // namespace tf
