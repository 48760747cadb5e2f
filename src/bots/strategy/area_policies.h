#pragma once

// The policies of the modes played around areas of the map: multi-hill
// ("mh"), territory control ("tc") and occupation ("oc").

#include <cstddef>
#include <map>
#include <mutex>
#include <tuple>

#include "bots/strategy/mode_decision.h"
#include "bots/strategy/team_policies.h"

namespace tf::bots {

inline constexpr double _LEAVE_SECONDS = 7.0;
inline constexpr double _SKIP_SECONDS = 14.0;
// 5 blocks either side of one air-strike shell's blast.
double _strike_clearance();

inline constexpr double _DISPOSE_EXTRA = 26.0;
inline constexpr double _DISPOSE_MIN = 44.0;
inline constexpr double _INTERCEPT_RADIUS = 36.0;
inline constexpr double _DENY_RADIUS = 24.0;
inline constexpr std::size_t DISPOSE_CAPACITY = 128;

// Takes the hills its side does not hold, guards the ones it holds, and
// leaves a hill about to rotate out before the air strike lands on it.
class MultiHillBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;

 private:
  PatrolCombatPolicy patrol_;
};

// Whether the observer is one of the one (squads under 5) or two squad
// members nearest to the hill.
bool _is_hill_guard(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& hill);

// Captures territories, relieves own territories under capture and keeps one
// bot in four on a guard beat.
class TerritoryControlBotPolicy final : public ModeBotPolicy {
 public:
  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;

 private:
  PatrolCombatPolicy patrol_;
};

// The attacking side delivers and escorts bombs into the target zone; the
// defending side intercepts, hunts and carries them off. A defending carrier
// keeps the disposal point of its first carrying decision for the whole carry.
class OccupationBotPolicy final : public ModeBotPolicy {
 public:
  using LifeKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // (player id, generation, life id)

  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                        const PlayerSnapshot& observer) const override;
  std::size_t disposal_points() const;

 private:
  Vector3 disposal_point(const LifeKey& key, const Vector3& position, const Vector3& target) const;
  void drop_disposal_point(const LifeKey& key) const;

  PatrolCombatPolicy patrol_;
  mutable std::mutex dispose_mutex_;
  mutable std::map<LifeKey, Vector3> dispose_;
};

// Whether the observer is among the `count` allies nearest to `position`
// that carry nothing, leaving out `exclude`.
bool _nearest_few(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& position,
                  int count, std::int64_t exclude = -1);

}  // namespace tf::bots
