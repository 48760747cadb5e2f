/*
 * Counts signs of stuck or misdirected bots from one sample per decision, leaving the bots
 * themselves alone. Samples for a bot must arrive in time order, because the checks measure ages
 * from timestamps kept in its state. Each call to observe first updates the progress anchor; the
 * action, jump and travel checks then use the stationary time derived from it, and the water, look
 * and priority checks follow. Loops and stalls latch a reported flag, so one unbroken episode adds
 * one to its counter. The summary only reads what observe has gathered.
 */
#include "bots/runtime/bot_soak_monitor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "gamedata/enums.h"

namespace tf {

namespace {

using bots::BotActionKind;
using bots::Vector3;

double distance(const Vector3& a, const Vector3& b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

bool construction(BotActionKind kind) {
  return kind == BotActionKind::BUILD || kind == BotActionKind::BUILD_LINE || kind == BotActionKind::PLACE_PREFAB ||
         kind == BotActionKind::DEPLOY;
}

// Rounding to tenths of a block keeps small jitter in a target from looking like a new action:
// 10.01 and 10.04 both give 100, while 10.06 gives 101. A missing point stays nullopt and so
// differs from a point at the origin.
std::optional<std::tuple<long long, long long, long long>> tenths(const std::optional<Vector3>& point) {
  if (!point) return std::nullopt;
  const auto round = [](double v) { return std::llround(v * 10.0); };
  return std::tuple{round(point->x), round(point->y), round(point->z)};
}

bool travelling(const std::string& role) {
  std::string lower = role;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "resource") return true;
  // These match anywhere in the role, so "zombie_hunt_breach" counts as travel through "hunt",
  // whereas "resource" above must be the whole role.
  static constexpr std::array<std::string_view, 8> WORDS = {"assault", "hunt",      "escort",    "recover",
                                                            "return",  "regroup",   "intercept", "medic_support"};
  return std::any_of(WORDS.begin(), WORDS.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

nlohmann::ordered_json most_common_first(const std::map<std::string, long long>& counts) {
  // The map iterates in name order and the sort is stable, so equal counts stay alphabetical: a=2,
  // b=5, c=2 comes out as b, a, c.
  std::vector<std::pair<std::string, long long>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, count] : sorted) out[name] = count;
  return out;
}

double rounded3(double value) { return std::round(value * 1000.0) / 1000.0; }

}  // namespace

// The lower bounds keep the thresholds positive; a loop time of zero would report the second
// identical sample. With the bound as first argument of std::max, a NaN setting also falls back to
// it.
BotSoakMonitor::BotSoakMonitor(Settings given)
    : settings{std::max(0.1, given.loop_seconds), std::max(0.1, given.jump_loop_seconds),
               std::max(0.1, given.threat_distance), std::max(0.01, given.progress_distance)} {}

void BotSoakMonitor::observe(double now, const bots::PlayerSnapshot& observer, const bots::BotIntent& intent,
                             std::span<const bots::PlayerSnapshot> players) {
  const BotActionKind kind = intent.action.kind;
  const std::string role = intent.debug_role.empty() ? "idle" : intent.debug_role;
  ++samples;
  ++roles[role];
  ++actions[std::string(bots::bot_action_kind_value(kind))];

  // State is keyed by id and generation together, so the same id with a new generation starts with
  // fresh timers and counts as another observed bot.
  auto [entry, fresh] = bots_.try_emplace({observer.player_id, observer.generation});
  _BotState& state = entry->second;
  if (fresh) {
    state.progress_position = observer.position;
    state.progress_at = now;
  }

  // Progress.
  if (distance(observer.position, state.progress_position) >= settings.progress_distance) {
    // The anchor moves only on progress, so slow creep adds up: steps of 0.1 from x = 10.0 count
    // at 10.3 with the default 0.25. Progress also restarts the action and jump timers.
    state.progress_position = observer.position;
    state.progress_at = now;
    state.action_signature.reset();
    state.action_reported = false;
    state.jump_since.reset();
    state.jump_reported = false;
  }
  const double stationary = now - state.progress_at;
  max_stationary_seconds = std::max(max_stationary_seconds, stationary);

  // Action loop.
  if (kind == BotActionKind::NONE) {
    state.action_signature.reset();
    state.action_reported = false;
  } else {
    Signature signature{static_cast<int>(kind),         intent.action.tool_id,  tenths(intent.action.position),
                        tenths(intent.action.end_position), intent.action.argument, intent.debug_role};
    // A cleared signature never equals a new one, so after progress or a sample without an action
    // the timer starts again here.
    if (state.action_signature != signature) {
      state.action_signature = std::move(signature);
      state.action_since = now;
      state.action_reported = false;
    } else if (!state.action_reported && now - state.action_since >= settings.loop_seconds &&
               stationary >= settings.loop_seconds) {
      ++action_loops;
      state.action_reported = true;
    }
  }

  // Jump loop.
  const bool build_step = construction(kind) && intent.movement.affordance == bots::MovementAffordance::BUILD_STEP;
  if (intent.movement.jump && !build_step) {
    if (!state.jump_since) state.jump_since = now;
    if (!state.jump_reported && now - *state.jump_since >= settings.jump_loop_seconds &&
        stationary >= settings.jump_loop_seconds) {
      ++jump_loops;
      state.jump_reported = true;
    }
  } else {
    state.jump_since.reset();
    state.jump_reported = false;
  }

  // Navigation stall.
  if (kind == BotActionKind::NONE && travelling(intent.debug_role)) {
    if (!state.travel_anchor) {
      state.travel_anchor = observer.position;
      state.travel_progress_at = now;
    } else if (distance(observer.position, *state.travel_anchor) >= std::max(4.0, settings.progress_distance)) {
      state.travel_anchor = observer.position;
      state.travel_progress_at = now;
      state.stall_reported = false;
    }
    const double travel_age = now - state.travel_progress_at;
    // With the default loop time of 3 seconds, a stall takes 9 seconds without getting 4 blocks
    // from the travel anchor, or 3 seconds if the bot is also stationary. The longer limit catches
    // a bot pacing back and forth, which keeps resetting its stationary time.
    const bool stalled = travel_age >= std::max(6.0, 3.0 * settings.loop_seconds) ||
                         (stationary >= settings.loop_seconds && travel_age >= settings.loop_seconds);
    if (stalled && !state.stall_reported) {
      ++navigation_stalls;
      state.stall_reported = true;
    }
  } else {
    state.travel_anchor.reset();
    state.stall_reported = false;
  }

  // Water.
  if (observer.wade) {
    ++water_samples;
    if (!state.water_since) state.water_since = now;
    // Updated while the bot is still in the water, so a stay that has not ended counts too.
    max_water_seconds = std::max(max_water_seconds, now - *state.water_since);
  } else {
    state.water_since.reset();
  }

  // Look.
  if (intent.look) {
    const Vector3& target = intent.look->target;
    const bool valid = std::isfinite(target.x) && std::isfinite(target.y) && std::isfinite(target.z) &&
                       target.x >= 0.0 && target.x < 512.0 && target.y >= 0.0 && target.y < 512.0 &&
                       target.z >= -16.0 && target.z < 240.0;
    if (!valid) {
      ++invalid_looks;
    } else {
      const double vertical = std::abs(target.z - observer.eye.z);
      const double horizontal = std::hypot(target.x - observer.eye.x, target.y - observer.eye.y);
      // The ratio 2.75 is an angle of about 70 degrees. With a height difference of 12, a
      // horizontal distance of 4 counts (limit 11) and one of 5 does not (limit 13.75).
      if (vertical > 8.0 && vertical > 2.75 * horizontal) ++steep_looks;
    }
  }

  // Priority.
  if (construction(kind) && priority_violation(observer, intent, players)) ++priority_violations;
}

// Looks only at the nearest living, spawned player of another team; if that one is within
// threat_distance, building counts as a violation unless one of the two role-based exceptions
// applies. The caller has already checked that the action is construction.
bool BotSoakMonitor::priority_violation(const bots::PlayerSnapshot& observer, const bots::BotIntent& intent,
                                        std::span<const bots::PlayerSnapshot> players) const {
  const bots::PlayerSnapshot* nearest = nullptr;
  double best = std::numeric_limits<double>::infinity();
  for (const bots::PlayerSnapshot& other : players) {
    if (!other.alive || !other.spawned || other.team == observer.team) continue;
    const double d = distance(observer.position, other.position);
    if (d < best) {
      best = d;
      nearest = &other;
    }
  }
  if (nearest == nullptr || best > settings.threat_distance) return false;
  const std::string& role = intent.debug_role;
  // z grows downward, so the last condition asks for an enemy more than 2.5 blocks above the bot.
  const bool zombie_climb = observer.class_id == CLASS_ZOMBIE &&
                            (role == "zombie_build_climb" || role == "zombie_hunt_breach") &&
                            nearest->position.z < observer.position.z - 2.5;
  const bool escape_build = (role == "hole_jump_build_place" || role == "water_bank_build_step") &&
                            intent.action.kind == BotActionKind::BUILD &&
                            intent.movement.affordance == bots::MovementAffordance::BUILD_STEP;
  return !zombie_climb && !escape_build;
}

nlohmann::ordered_json BotSoakMonitor::summary() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["samples"] = samples;
  out["bots_observed"] = bots_.size();
  out["priority_violations"] = priority_violations;
  out["action_loops"] = action_loops;
  out["jump_loops"] = jump_loops;
  out["navigation_stalls"] = navigation_stalls;
  out["invalid_looks"] = invalid_looks;
  out["steep_looks"] = steep_looks;
  out["water_samples"] = water_samples;
  out["max_stationary_seconds"] = rounded3(max_stationary_seconds);
  out["max_water_seconds"] = rounded3(max_water_seconds);
  out["roles"] = most_common_first(roles);
  out["actions"] = most_common_first(actions);
  return out;
}

}  // namespace tf
