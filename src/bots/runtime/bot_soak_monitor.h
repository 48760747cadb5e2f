#pragma once

// An offline diagnostic for long, accelerated bot runs. It watches the
// records that cross the worker boundary (the observer's snapshot, the
// frame's roster and the intent the worker made) and keeps deterministic
// counters of priority inversions and of bots repeating an action or a jump
// without getting anywhere. It never changes bot state. The director feeds
// it only while `debug_visualization` is on, and logs its findings at the
// end of each round.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "bots/records/intent_records.h"
#include "bots/records/perception_records.h"

namespace tf {

class BotSoakMonitor {
 public:
  struct Settings {
    double loop_seconds = 3.0;
    double jump_loop_seconds = 2.0;
    double threat_distance = 8.0;
    double progress_distance = 0.25;
  };

  BotSoakMonitor() : BotSoakMonitor(Settings{}) {}
  explicit BotSoakMonitor(Settings settings);

  // Records one decision of `observer`.
  void observe(double now, const bots::PlayerSnapshot& observer, const bots::BotIntent& intent,
               std::span<const bots::PlayerSnapshot> players);
  // The counters, in a fixed key order.
  nlohmann::ordered_json summary() const;

  const Settings settings;
  long long samples = 0;
  long long priority_violations = 0;
  long long action_loops = 0;
  long long jump_loops = 0;
  long long navigation_stalls = 0;
  long long invalid_looks = 0;
  long long steep_looks = 0;
  long long water_samples = 0;
  double max_stationary_seconds = 0.0;
  double max_water_seconds = 0.0;
  std::map<std::string, long long> roles;
  std::map<std::string, long long> actions;

 private:
  using Signature = std::tuple<int, std::int64_t, std::optional<std::tuple<long long, long long, long long>>,
                               std::optional<std::tuple<long long, long long, long long>>, std::string, std::string>;
  struct _BotState {
    bots::Vector3 progress_position;
    double progress_at = 0.0;
    std::optional<Signature> action_signature;
    double action_since = 0.0;
    bool action_reported = false;
    std::optional<double> jump_since;
    bool jump_reported = false;
    std::optional<double> water_since;
    std::optional<bots::Vector3> travel_anchor;
    double travel_progress_at = 0.0;
    bool stall_reported = false;
  };

  bool priority_violation(const bots::PlayerSnapshot& observer, const bots::BotIntent& intent,
                          std::span<const bots::PlayerSnapshot> players) const;

  std::map<std::pair<std::int64_t, std::int64_t>, _BotState> bots_;
};

}  // namespace tf
