/*
 * Names kills that bear on an objective, pays score for them, and finds the teammates escorting a
 * carrier. Distance tests go through position_of and within, so an unknown position counts as not
 * near. classify_objective_kill turns a kill into an event name, and award_kill_event looks such a
 * name up in the mode's two tables. EscortTracker alone keeps state: its answer for a carrier
 * depends on the previous call for that carrier.
 */
#include "combat/objective_events.h"

#include <algorithm>
#include <cmath>

#include "combat/combat_scores.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "session/roster_ledger.h"

namespace tf::combat_scores {
namespace {

bool near_any(const std::optional<BlastVec>& at, std::span<const BlastVec> points, double radius) {
  return std::any_of(points.begin(), points.end(),
                     [&](const BlastVec& point) { return within(at, point, radius); });
}

}  // namespace

bool within(const std::optional<BlastVec>& a, const std::optional<BlastVec>& b, double radius) {
  if (!a || !b) return false;
  const double dx = (*a)[0] - (*b)[0];
  const double dy = (*a)[1] - (*b)[1];
  const double dz = (*a)[2] - (*b)[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz) <= radius;
}

std::optional<BlastVec> position_of(const Player* player) {
  if (player == nullptr) return std::nullopt;
  const BlastVec at = player->position();
  // One test covers three coordinates, because a NaN or infinity in any of them makes the sum
  // non-finite.
  if (!std::isfinite(at[0] + at[1] + at[2])) return std::nullopt;
  return at;
}

// The order of the tests is the priority: a kill that fits several events gets the first one, so
// moving a test changes what is paid.
std::optional<std::string> classify_objective_kill(const Player& killer, const Player& victim,
                                                   bool victim_carrying,
                                                   std::span<Player* const> killer_team_carriers,
                                                   std::span<const BlastVec> defend_points,
                                                   std::span<const BlastVec> attack_points,
                                                   double carrier_threat_radius, double threat_radius) {
  if (victim_carrying) return "intercept";
  const std::optional<BlastVec> victim_at = position_of(&victim);
  for (const Player* carrier : killer_team_carriers) {
    // The killer is skipped as a carrier, so fighting near oneself while carrying does not earn
    // "carrier_defend".
    if (carrier == nullptr || carrier == &killer || carrier == &victim || !carrier->alive) continue;
    if (carrier->team == killer.team && within(position_of(carrier), victim_at, carrier_threat_radius))
      return "carrier_defend";
  }
  if (near_any(victim_at, defend_points, threat_radius)) return "defend";
  // "assault" measures from the killer and "assault_enemy" from the victim; when both stand near
  // an attack point, the killer's position decides.
  if (near_any(position_of(&killer), attack_points, threat_radius)) return "assault";
  if (near_any(victim_at, attack_points, threat_radius)) return "assault_enemy";
  return std::nullopt;
}

bool is_distraction(const Player& victim, const Player* killer, int kill_type,
                    std::span<Player* const> victim_team_carriers, double radius) {
  if (!eligible_kill(killer, &victim, kill_type)) return false;
  const std::optional<BlastVec> victim_at = position_of(&victim);
  return std::any_of(victim_team_carriers.begin(), victim_team_carriers.end(), [&](const Player* carrier) {
    return carrier != nullptr && carrier != &victim && carrier->alive && carrier->team == victim.team &&
           within(position_of(carrier), victim_at, radius);
  });
}

bool award_kill_event(TumbleforgeServer* server, Player* player, const std::optional<std::string>& event,
                      const std::map<std::string, int>& amounts, const std::map<std::string, int>& reasons,
                      const BaseMode* mode) {
  if (!event) return false;
  const auto amount = amounts.find(*event);
  const auto reason = reasons.find(*event);
  // An event missing from either table pays nothing, so a mode switches one off by leaving it out.
  if (amount == amounts.end() || reason == reasons.end()) return false;
  std::optional<int> award;
  if (*event == "carrier_defend" || *event == "defend") award = MOST_DEFENDS;
  if (*event == "distract") award = MOST_DISTRACTIONS;
  return award_score_event(server, player, amount->second, reason->second, award, mode);
}

void EscortTracker::forget_carrier(Player& carrier) {
  members_.erase(roster_identity(carrier));
}

std::vector<Player*> EscortTracker::escorts(Player& carrier, std::span<Player* const> candidates) {
  // A first call creates an empty member list, so everyone starts as a newcomer with the plain
  // radius.
  std::vector<std::uint64_t>& members = members_[roster_identity(carrier)];
  const std::optional<BlastVec> carrier_at = position_of(&carrier);
  std::vector<Player*> found;
  std::vector<std::uint64_t> kept;
  for (Player* candidate : candidates) {
    if (candidate == nullptr || candidate == &carrier || !candidate->alive || !candidate->spawned) continue;
    if (candidate->team != carrier.team) continue;
    const std::uint64_t identity = roster_identity(*candidate);
    const bool member = std::find(members.begin(), members.end(), identity) != members.end();
    // With a radius of 10 and a hysteresis of 2, a newcomer joins at 10 or less and a member stays
    // up to 12, which stops flicker at the edge.
    const double reach = member ? radius_ + hysteresis_ : radius_;
    if (!within(position_of(candidate), carrier_at, reach)) continue;
    found.push_back(candidate);
    kept.push_back(identity);
  }
  // The list is replaced, not extended: a member who died, changed team or was not among the
  // candidates must come within the plain radius again.
  members = std::move(kept);
  return found;
}

}  // namespace tf::combat_scores
