#pragma once

// An optional stage timer for the brain's pipeline: where the time of its
// decisions goes, by stage. A brain without a profile pays one null test per
// stage it enters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"

namespace tf::bots {

enum class BrainStage : std::uint8_t {
  ROUTES,        // goal travel and flight steps
  COMBAT,        // firefights, explosive escapes and covered reloads
  SKILLS,        // locomotion skills, continued or asked for by the mode
  CONSTRUCTION,  // team orders (building and terrain tasks), mining and block work, deployables
  WATER,         // the water mode
  CHOICE,        // the mode decision, the visible target and the goal choice
};
inline constexpr std::size_t BRAIN_STAGE_COUNT = 6;

inline constexpr std::string_view brain_stage_name(BrainStage stage) {
  constexpr std::array<std::string_view, BRAIN_STAGE_COUNT> NAMES = {"routes", "combat",       "skills",
                                                                     "construction", "water", "choice"};
  return NAMES[static_cast<std::size_t>(stage)];
}

struct BrainStageProfile {
  explicit BrainStageProfile(const Clock& timer = system_clock()) : clock(&timer) {}

  const Clock* clock;
  std::array<double, BRAIN_STAGE_COUNT> seconds{};
  std::array<std::int64_t, BRAIN_STAGE_COUNT> entries{};

  void add(BrainStage stage, double elapsed) {
    seconds[static_cast<std::size_t>(stage)] += elapsed;
    ++entries[static_cast<std::size_t>(stage)];
  }
};

// Runs `stage_body` and returns what it returns, timed under `stage` when a
// profile is given.
template <class Body>
auto timed_stage(BrainStageProfile* profile, BrainStage stage, Body&& stage_body) {
  if (profile == nullptr) return stage_body();
  const double started = profile->clock->monotonic();
  auto result = stage_body();
  profile->add(stage, profile->clock->monotonic() - started);
  return result;
}

}  // namespace tf::bots
