#pragma once

// Per-bot memory that holds a committed mode decision's post against jitter,
// and the two tests the brain and the team layer apply to a decision.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bots/strategy/mode_decision.h"

namespace tf::bots {

inline constexpr std::size_t MODE_MEMORY_CAPACITY = 64;

// Whether the bot must stay on its mode job rather than be lent to an
// optional team task.
bool mode_objective_committed(const std::optional<ModeBotDecision>& decision);

// Whether the bot may turn to fight `target` while it holds `decision`; `now`
// is frame time in seconds.
bool mode_decision_allows_combat(const std::optional<ModeBotDecision>& decision,
                                 const PlayerSnapshot& observer, const PlayerSnapshot& target, double now);

bool _tracks_live_position(std::string_view role);

// The strategic situation under which a decision was taken; a change releases
// every hold.
struct ModeSignature {
  struct Objective {
    std::string kind;
    int team = 0;
    std::int64_t carrier_id = -1;
    int state = 0;
    std::optional<Vector3> position;  // only uncarried objectives other than a VIP
    bool operator==(const Objective&) const = default;
  };
  std::string mode;
  std::string phase;
  std::int64_t life_id = 0;
  int team = 0;
  std::int64_t class_id = 0;
  std::int64_t carried_entity_id = -1;
  std::int64_t damage_source_id = -1;  // only for "vip_retreat"
  std::vector<Objective> objectives;
  bool operator==(const ModeSignature&) const = default;
};

struct _ModeCommitment {
  ModeSignature signature;
  ModeBotDecision decision;
  double role_since = 0.0;
  double anchor_since = 0.0;
  double last_seen = 0.0;
};

// Whether a committed role keeps its previous post against the new one (the
// roles are equal); `observer` is the bot's position.
bool _anchor_hold(const _ModeCommitment& previous, const ModeBotDecision& decision, const Vector3& observer,
                  double now);

class ModePolicyMemory {
 public:
  using Key = std::pair<std::int64_t, std::int64_t>;  // (player id, generation)

  std::optional<ModeBotDecision> decide(const PerceptionFrame& frame, const PlayerSnapshot& observer);
  void reset();
  void forget(std::int64_t player_id, std::int64_t generation);

  std::pair<std::int64_t, std::int64_t> epoch{-1, -1};
  std::size_t size() const { return states_.size(); }
  bool holds(std::int64_t player_id, std::int64_t generation) const;

 private:
  std::vector<std::pair<Key, _ModeCommitment>> states_;  // insertion order
};

}  // namespace tf::bots
