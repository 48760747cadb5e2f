/*
 * Steadies a bot's mode decision from one frame to the next. decide() asks objective_decision_for
 * for a fresh decision and drops the bot's entry when that decision is not committed. Otherwise it
 * compares a signature of the strategic situation with the stored one, and an equal signature lets
 * the earlier VIP role or the earlier post survive. The outcome is stored with the times at which
 * its role and post began, and the next frame measures its holds from these. Entries of different
 * bots share one vector, which a new map or mode epoch empties.
 */
#include "bots/strategy/mode_policy_memory.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_identity.h"
#include "bots/strategy/mode_policies.h"
#include "bots/strategy/mode_roles.h"
#include "bots/strategy/vip_policy.h"

namespace tf::bots {
namespace {

// Matched by exact text. A role that contains one of the words in the next table, such as
// "vip_lone_hunt", needs no entry here.
constexpr std::array<std::string_view, 6> LIVE_TARGET_ROLES = {
    roles::VIP_RALLY,         roles::VIP_RETREAT,         roles::VIP_FLANK_ATTACK,
    roles::TDM_SQUAD_SUPPORT, roles::VIP_GUARD_FORMATION, roles::VIP_SUDDEN_DEATH_ASSAULT,
};
// Found anywhere in the role, so "territory_relieve_siege" counts through "siege". A new role
// containing one of these words loses the fixed-post hold.
constexpr std::array<std::string_view, 6> LIVE_TARGET_ROLE_WORDS = {"escort", "hunt",      "escape",
                                                                    "evade",  "intercept", "siege"};
constexpr std::array<std::string_view, 3> VIP_ASSIGNMENT_ROLES = {roles::VIP_MOP_UP, roles::VIP_FLANK_ATTACK,
                                                                  roles::VIP_GUARD_FORMATION};
// The "tdm_" and "team_" roles are absent: they commit through a high priority or the mine
// directive.
constexpr std::array<std::string_view, 10> COMMITTED_ROLE_PREFIXES = {
    "ctf_",        "classic_ctf_", "vip_",        "multihill_", "territory_",
    "demolition_", "diamond_",     "occupation_", "zombie_",    "arena_",
};

constexpr double ANCHOR_JITTER = 3.0;
constexpr double ANCHOR_JITTER_Z = 1.0;
constexpr double FIXED_POST_HOLD = 8.0;
constexpr double FIXED_POST_GAIN = 6.0;
constexpr double RETREAT_HOLD = 4.0;
constexpr double SELF_DEFENCE_WINDOW = 2.0;
constexpr double POINT_BLANK = 4.5;
constexpr double GUARD_SELF_RADIUS = 14.0;
constexpr double VIP_ASSIGNMENT_HOLD = 8.0;

bool contains(std::span<const std::string_view> set, std::string_view role) {
  return std::find(set.begin(), set.end(), role) != set.end();
}

// Objectives are compared in frame order, so a reordered list releases the holds just as a changed
// one does.
ModeSignature signature_of(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                           const ModeBotDecision& decision) {
  ModeSignature s{
      .mode = canonical_mode_id(frame.mode_id),
      .phase = frame.mode_phase,
      .life_id = observer.life_id,
      .team = observer.team,
      .class_id = observer.class_id,
      .carried_entity_id = observer.carried_entity_id,
      .damage_source_id = decision.role == roles::VIP_RETREAT ? observer.last_damage_source_id : -1,
      .objectives = {}};
  s.objectives.reserve(frame.objectives.size());
  for (const ObjectiveSnapshot& o : frame.objectives) {
    // Another bot's zombie order is left out, so a change to it does not release this bot's post.
    if (o.kind == "zombie_order" && o.carrier_id != observer.player_id) continue;
    std::optional<Vector3> p;
    // A carried objective or a VIP moves with its player; its position would change the signature
    // nearly every frame and no hold would last.
    if (o.carrier_id < 0 && o.kind != "vip") p = o.position;
    s.objectives.push_back({o.kind, o.team, o.carrier_id, o.state, p});
  }
  return s;
}

}  // namespace

bool _tracks_live_position(std::string_view role) {
  if (contains(LIVE_TARGET_ROLES, role)) return true;
  return std::any_of(LIVE_TARGET_ROLE_WORDS.begin(), LIVE_TARGET_ROLE_WORDS.end(),
                     [&](std::string_view word) { return role.find(word) != std::string_view::npos; });
}

bool _anchor_hold(const _ModeCommitment& previous, const ModeBotDecision& decision, const Vector3& observer,
                  double now) {
  const Vector3& before = previous.decision.position;
  const std::string& role = decision.role;
  const double age = now - previous.anchor_since;
  bool hold = _distance(decision.position, before) <= ANCHOR_JITTER &&
              std::fabs(decision.position.z - before.z) <= ANCHOR_JITTER_Z;
  // A new post must be more than 6 nearer to break the hold. With the old post 20 away, one at 15
  // is refused (15 + 6 >= 20), while one at 13 is taken (19 < 20).
  if (!_tracks_live_position(role) && age < FIXED_POST_HOLD &&
      _distance(observer, decision.position) + FIXED_POST_GAIN >= _distance(observer, before)) {
    hold = true;
  }
  if (role == roles::VIP_RETREAT && age < RETREAT_HOLD) hold = true;
  // A striker that has reached its old post takes the new one even within the jitter limits, so it
  // moves on instead of standing there.
  if (hold && contains(_VIP_STRIKE_ROLES, role) &&
      _distance(observer, before) <= decision.arrival_radius + 0.5) {
    hold = false;
  }
  return hold;
}

bool mode_objective_committed(const std::optional<ModeBotDecision>& decision) {
  if (!decision) return false;
  if (decision->directive == directives::MINE || decision->objective_priority >= 0.9) return true;
  return std::any_of(COMMITTED_ROLE_PREFIXES.begin(), COMMITTED_ROLE_PREFIXES.end(),
                     [&](std::string_view prefix) { return decision->role.starts_with(prefix); });
}

bool mode_decision_allows_combat(const std::optional<ModeBotDecision>& decision,
                                 const PlayerSnapshot& observer, const PlayerSnapshot& target, double now) {
  if (!decision) return true;
  const double d = _distance(observer.position, target.position);
  // The test for a positive time keeps a default of 0 from counting as a fresh hit during the
  // first two seconds.
  const bool hit_us = observer.last_damage_source_id == target.player_id && observer.last_damage_at > 0.0 &&
                      now - observer.last_damage_at <= SELF_DEFENCE_WINDOW;
  if (hit_us || d <= POINT_BLANK) return true;
  const double radius = std::max(0.0, decision->engagement_radius);
  switch (decision->posture) {
    case ModeBotPosture::DEFEND:
    case ModeBotPosture::ESCORT:
    case ModeBotPosture::BUILD:
    case ModeBotPosture::MINE:
      // With a radius of 20, a target 16 from the bot is beyond the 14 limit, yet may be fought if
      // it is within 20 of the post.
      return d <= std::min(radius, GUARD_SELF_RADIUS) ||
             _distance(decision->position, target.position) <= radius;
    default:
      return d <= radius;
  }
}

void ModePolicyMemory::reset() {
  states_.clear();
  epoch = {-1, -1};
}

void ModePolicyMemory::forget(std::int64_t player_id, std::int64_t generation) {
  std::erase_if(states_, [&](const auto& entry) { return entry.first == Key{player_id, generation}; });
}

bool ModePolicyMemory::holds(std::int64_t player_id, std::int64_t generation) const {
  return std::any_of(states_.begin(), states_.end(), [&](const auto& entry) {
    return entry.first == Key{player_id, generation};
  });
}

std::optional<ModeBotDecision> ModePolicyMemory::decide(const PerceptionFrame& frame,
                                                        const PlayerSnapshot& observer) {
  // This must come before the slot search, because clearing the vector would invalidate the
  // iterator.
  if (std::pair{frame.map_epoch, frame.mode_epoch} != epoch) {
    reset();
    epoch = {frame.map_epoch, frame.mode_epoch};
  }
  const Key key{observer.player_id, observer.generation};
  std::optional<ModeBotDecision> decision = objective_decision_for(frame, observer);
  auto slot =
      std::find_if(states_.begin(), states_.end(), [&](const auto& entry) { return entry.first == key; });
  if (!mode_objective_committed(decision)) {
    if (slot != states_.end()) states_.erase(slot);
    return decision;
  }
  const double now = frame.created_at;
  ModeSignature signature = signature_of(frame, observer, *decision);
  const _ModeCommitment* previous = nullptr;
  // A frame older than the last one seen is treated as a first sight, so ages cannot become
  // negative.
  if (slot != states_.end() && slot->second.signature == signature && now >= slot->second.last_seen) {
    previous = &slot->second;
  }

  if (previous != nullptr) {
    // A VIP attacker or mop-up keeps its assignment for 8 seconds when the
    // lowest-id bot changes, instead of being turned into the guard.
    if (signature.mode == "vip" && contains(VIP_ASSIGNMENT_ROLES, previous->decision.role) &&
        contains(VIP_ASSIGNMENT_ROLES, decision->role) && now - previous->role_since < VIP_ASSIGNMENT_HOLD) {
      if (const auto* vip = dynamic_cast<const VIPBotPolicy*>(&mode_policy_for("vip"))) {
        // The policy decides again for the old role, which gives a current position; if it returns
        // nothing, the fresh decision stands.
        if (auto retained =
                _watch_approach(frame, observer, vip->decide(frame, observer, previous->decision.role))) {
          decision = std::move(retained);
        }
      }
    }
    // Compared after a role may have been retained. Only the position is put back; the watch point
    // and the radii stay fresh.
    if (decision->role == previous->decision.role &&
        _anchor_hold(*previous, *decision, observer.position, now)) {
      decision->position = previous->decision.position;
    }
  }

  _ModeCommitment entry{.signature = std::move(signature),
                        .decision = *decision,
                        .role_since = now,
                        .anchor_since = now,
                        .last_seen = now};
  // `previous` points into the slot, so its times must be read before the slot is overwritten
  // below.
  if (previous != nullptr) {
    if (previous->decision.role == decision->role) entry.role_since = previous->role_since;
    // A held post was copied exactly and keeps its age, while a moved one starts again at zero;
    // this is what lets the 8 second hold run out.
    if (previous->decision.position == decision->position) entry.anchor_since = previous->anchor_since;
  }
  if (slot != states_.end()) {
    slot->second = std::move(entry);
  } else {
    // Only a new key can push out an entry, and the one unseen for longest goes.
    if (states_.size() >= MODE_MEMORY_CAPACITY) {
      // min_element keeps the first of equal values: the earliest inserted.
      states_.erase(std::min_element(states_.begin(), states_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      }));
    }
    states_.emplace_back(key, std::move(entry));
  }
  return decision;
}

}  // namespace tf::bots
