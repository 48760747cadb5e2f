#pragma once

// Bot difficulty adjusted to the humans in the game. Once a second the
// balancer judges, for each playable team, whether its humans are clearly
// ahead or behind in the round and moves a factor per team (-1..1) a limited
// step toward a target; the factor rescales the aim and reaction fields of
// each bot's profile, always from the profile the bot joined with and never
// outside the allowed difficulty bands.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bots/records/perception_records.h"

namespace tf {

class TumbleforgeServer;

// (low, high) for skill, reaction_time, tracking_delay, turn_speed,
// turn_acceleration and aim_noise, in this order.
using BalanceLimits = std::array<std::pair<double, double>, 6>;

// How well a team's humans are doing, in [-1, 1]; positive when ahead.
double human_edge(const TumbleforgeServer& server, int team, int min_events, double deadband);
// The widest limits of the named bands; all three bands when none is named.
BalanceLimits band_limits(const std::vector<std::string>& difficulties);
// The profile sharpened (k > 0) or softened (k < 0); a field never leaves
// the limits, or, when it already lay outside them, never moves further out.
bots::BotProfile scale_profile(const bots::BotProfile& profile, double k, const BalanceLimits& limits);

class BotSkillBalancer {
 public:
  static constexpr double DEFAULT_MAX_SHIFT = 0.35;
  static constexpr double DEFAULT_RATE = 0.03;
  static constexpr double DEFAULT_DEADBAND = 0.15;
  static constexpr int DEFAULT_MIN_EVENTS = 6;
  static constexpr double ALLY_WEIGHT = 0.5;
  static constexpr double SCORE_GAP_FLOOR = 5.0;
  static constexpr double KD_WEIGHT = 0.65;
  static constexpr double _APPLY_EPSILON = 0.01;

  explicit BotSkillBalancer(TumbleforgeServer& server);

  // Once a second, with monotonic seconds.
  void update(double now);
  bool enabled() const;
  // The target factor per playable team; positive means sharper bots.
  std::map<int, double> compute_targets() const;
  std::optional<bots::BotProfile> base_profile(int player_id, std::int64_t generation) const;

  std::map<int, double> factors;
  std::map<int, double> targets;

 private:
  using Key = std::pair<int, std::int64_t>;
  void apply_factors();

  TumbleforgeServer& server_;
  std::map<Key, bots::BotProfile> base_profiles_;
  std::map<Key, std::pair<int, double>> applied_;
  std::optional<double> last_update_;
};

}  // namespace tf
