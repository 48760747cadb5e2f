#pragma once

// How each firearm wants to be fought with, and its per-shot muzzle climb,
// both by the weapon's catalogue category. The gameplay thread and the bot
// worker share these tables. Also the stable integer jitter of the team layer.

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tf::bots {

struct EngagementEnvelope {
  double ideal_min = 0.0;  // below this the bot wants more distance
  double ideal_max = 0.0;  // beyond this the bot wants to close in
  double hard_max = 0.0;   // no shot beyond this horizontal distance
  bool prefers_stationary = false;
  std::pair<int, int> burst_shots;        // shots in one burst (low, high)
  std::pair<double, double> burst_pause;  // seconds after a burst (low, high)
  bool operator==(const EngagementEnvelope&) const = default;
};

// Any tool that is no hit-scan firearm, or whose category has no row.
inline constexpr EngagementEnvelope DEFAULT_ENGAGEMENT_ENVELOPE{10.0, 35.0, 70.0, false, {2, 5}, {0.4, 1.0}};

// The envelope of a firearm of `category` whose shots reach `reach` blocks
// (0: no limit); a reach below the category's hard maximum narrows the band.
EngagementEnvelope envelope_for_weapon(std::string_view category, double reach);
// Any integer; never fails.
EngagementEnvelope envelope_for(int tool_id);

// The per-shot kick (radians of pitch) of a firearm category; 0 for others.
double recoil_kick_for_category(std::string_view category);
// Any integer; 0 for a tool that is no hit-scan firearm.
double recoil_kick_for(int tool_id);

// A stable jitter in [0, 1): FNV-1a over whole 32-bit words (each value taken
// modulo 2^32), then the accumulator modulo 997 over 997.
double _mix_words(std::span<const std::int64_t> values);
template <std::integral... Values>
double _mix(Values... values) {
  const std::array<std::int64_t, sizeof...(Values)> words{static_cast<std::int64_t>(values)...};
  return _mix_words(words);
}

}  // namespace tf::bots
