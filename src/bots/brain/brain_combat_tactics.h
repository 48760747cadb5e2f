#pragma once

// Firefight tactics from the worker's own perception and map copy: which part
// of the enemy can be hit, whether wanted shots are failing to leave the
// barrel, whether a stride stays on dry walkable ground, where to step aside,
// when a planted shooter shifts, where to duck while reloading, and whether a
// grenade or lit charge nearby is about to go off. Pure functions over the
// per-life fighting memory `Engagement`, which some of them update. Times are
// seconds of frame time, distances blocks, z grows downward.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "bots/records/perception_records.h"

namespace tf::bots {

class BrainWorld;

// The torso lies this far below the eye; a crouched eye this far lower.
inline constexpr double TORSO_OFFSET = 1.0;
inline constexpr double CROUCH_DROP = 0.9;
inline constexpr std::array<double, 4> _COVER_RADII = {2.0, 3.5, 5.0, 7.0};
inline constexpr int _COVER_DIRECTIONS = 12;
inline constexpr int _MAX_COVER_RAYS = 14;

// The worker's repeatable variation: a 32-bit hash of the integers (each
// taken modulo 2^32) mapped to [0, 1].
double mix_words(std::span<const std::int64_t> values);
template <std::integral... Values>
double mix(Values... values) {
  const std::array<std::int64_t, sizeof...(Values)> words{static_cast<std::int64_t>(values)...};
  return mix_words(words);
}

// (player id, generation, life id) of an enemy.
using CombatTargetKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
CombatTargetKey combat_target_key(const PlayerSnapshot& target);

// The fighting memory of one bot life.
struct Engagement {
  std::optional<CombatTargetKey> target;
  std::optional<double> wanting_fire_since;
  double blocked_until = 0.0;
  double head_aim_until = 0.0;
  std::optional<Vector3> spot;
  double spot_since = 0.0;
  double spot_hold = 0.0;
  double spot_pressure_at = 0.0;
  double relocate_until = 0.0;
  Vector3 relocate_heading;
  int relocations = 0;
  std::optional<Vector3> cover;
  double cover_until = 0.0;
  bool cover_duck = false;
  double next_cover_search_at = 0.0;
  double evade_until = 0.0;
  Vector3 evade_heading;

  // Points the memory at a new enemy: only the blocked-fire and head-aim memory restart.
  void retarget(const PlayerSnapshot& target);
};

// TORSO_OFFSET when the torso of the target is in sight and the bot's skill
// is below 0.82 and no head aim is due; else 0 (the eye).
double aim_offset(const BrainWorld& world, const PlayerSnapshot& observer, const PlayerSnapshot& target,
                  const BotProfile& profile, const Engagement& engagement, double now);

// Whether fire counts as blocked now; 1.5 s (or cadence + 1) of wanted fire
// without an accepted shot blocks it for 2.5 s and turns the aim to the head.
bool fire_blocked(Engagement& engagement, const PlayerSnapshot& observer, bool wants_fire, double now,
                  double cadence);

// Whether strides of 1.0 and `reach` along the heading stay on dry ground
// with no step above 1.1.
bool walkable_heading(const BrainWorld& world, const PlayerSnapshot& observer, const Vector3& heading,
                      double reach = 2.0);

// A walkable sideways unit heading around the target, bent toward or away by
// temperament; nothing when none is walkable.
std::optional<Vector3> relocation_heading(const BrainWorld& world, const PlayerSnapshot& observer,
                                          const PlayerSnapshot& target, const BotProfile& profile,
                                          const Engagement& engagement);

// For a shooter that plants itself: a displacement heading, or nothing to stay.
std::optional<Vector3> stationary_relocation(const BrainWorld& world, const PlayerSnapshot& observer,
                                             const PlayerSnapshot& target, const BotProfile& profile,
                                             Engagement& engagement, double now);

// Where to reload out of the threat's sight: (cover point or nothing, duck in place).
std::pair<std::optional<Vector3>, bool> find_cover(const BrainWorld& world, const PlayerSnapshot& observer,
                                                   const Vector3& threat_eye, Engagement& engagement,
                                                   double now);

// Where a hazardous entity is expected to be when it goes off (at most 0.4 s ahead).
Vector3 _hazard_point(const EntitySnapshot& entity, double now);

// A walkable heading away from the nearest noticed explosive about to go off, or nothing.
std::optional<Vector3> hazard_escape(const BrainWorld& world, const PerceptionFrame& frame,
                                     const PlayerSnapshot& observer, const BotProfile& profile,
                                     Engagement& engagement, double now);

}  // namespace tf::bots
