/*
 * Picks one goal, role and posture for a bot in a VIP match from a single perception frame.
 * Outside the active phase the bot forms up; otherwise decide tries the VIP's own job, the guard
 * post, a strike on the enemy VIP and the mop-up at the enemy anchor, in that order, and the first
 * that applies wins. Nothing is kept between calls, so a bot's earlier role comes in as
 * retained_role. When the objectives a branch needs are absent, the result is empty.
 */
#include "bots/strategy/vip_policy.h"

#include <algorithm>
#include <set>
#include <string>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_select.h"

namespace tf::bots {
namespace {

using P = ModeBotPosture;

constexpr double VIP_HURT_WINDOW = 6.0;
constexpr double VIP_RETREAT_DISTANCE = 14.0;
// Squared so that it compares directly with _distance_squared: 1600 stands for a reach of 40.
constexpr double VIP_FRIEND_RANGE_SQUARED = 1600.0;

ModeBotDecision vip_mop_up(const ObjectiveSnapshot& enemy_anchor) {
  return make_mode_decision(enemy_anchor.position, std::string(roles::VIP_MOP_UP), P::ASSAULT, 0.72, false,
                            7.0, 160.0);
}

ModeBotDecision vip_strike(const ObjectiveSnapshot& enemy_vip, std::string_view role, bool sprint) {
  return make_mode_decision(enemy_vip.position, std::string(role), P::ASSAULT, 0.95, sprint,
                            _VIP_STRIKE_ARRIVAL, 100.0);
}

// The own VIP's job: attack when it is alone on its side, else retreat from
// recent fire or rally on a friend.
std::optional<ModeBotDecision> vip_self_decision(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                                                 const ObjectiveSnapshot& own_vip,
                                                 const ObjectiveSnapshot* enemy_vip,
                                                 const ObjectiveSnapshot* own_anchor,
                                                 const ObjectiveSnapshot* enemy_anchor) {
  // Dead or unspawned teammates still count as company, because only id and team are compared.
  const bool alone = std::none_of(frame.players.begin(), frame.players.end(), [&](const PlayerSnapshot& p) {
    return p.player_id != observer.player_id && p.team == observer.team;
  });
  // A lone VIP with neither an enemy VIP nor an enemy anchor in the frame falls through to the
  // retreat and rally code below.
  if (alone && enemy_vip != nullptr) return vip_strike(*enemy_vip, roles::VIP_LONE_HUNT, true);
  if (alone && enemy_anchor != nullptr) return vip_mop_up(*enemy_anchor);

  const bool hurt = _recently_damaged(frame, observer, VIP_HURT_WINDOW);
  Vector3 retreat = own_anchor != nullptr ? own_anchor->position : own_vip.position;
  // Recent damage without a known source position keeps the anchor, or the VIP's own position, as
  // the retreat goal.
  if (hurt && observer.last_damage_source_position) {
    retreat = _away_from(observer.position, *observer.last_damage_source_position, VIP_RETREAT_DISTANCE);
  }
  if (!hurt) {
    const PlayerSnapshot* friend_ = nullptr;
    std::pair<double, std::int64_t> best{};
    // A friend nearer to the enemy VIP than this VIP is skipped, so rallying does not lead toward
    // the enemy. With a gap of 30 (900 squared), a friend 25 away from the enemy VIP (625) is
    // passed over.
    const double own_gap = enemy_vip ? _distance_squared(observer.position, enemy_vip->position) : 0.0;
    for (const PlayerSnapshot& p : frame.players) {
      if (p.player_id == observer.player_id || p.team != observer.team || !p.alive || !p.spawned) continue;
      const double d = _distance_squared(p.position, observer.position);
      if (d > VIP_FRIEND_RANGE_SQUARED) continue;
      if (enemy_vip != nullptr && _distance_squared(p.position, enemy_vip->position) < own_gap) continue;
      // The null test admits the first candidate, since best starts at zero. Equal distances go to
      // the lower player id, which keeps the choice independent of the frame's order.
      if (friend_ == nullptr || std::pair{d, p.player_id} < best) {
        friend_ = &p;
        best = {d, p.player_id};
      }
    }
    if (friend_ != nullptr) retreat = friend_->position;
  }
  if (hurt) {
    return make_mode_decision(retreat, std::string(roles::VIP_RETREAT), P::EVASIVE, 1.0, true, 6.0, 8.0);
  }
  ModeBotDecision d =
      make_mode_decision(retreat, std::string(roles::VIP_RALLY), P::DEFEND, 1.0, false, 6.0, 20.0);
  d.directive = directives::VIP_SHELTER;
  return d;
}

bool is_vip_guard(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                  const ObjectiveSnapshot* own_vip, std::string_view retained_role) {
  // A bot already attacking keeps attacking, even if it now has the lowest id.
  if (retained_role == roles::VIP_MOP_UP || retained_role == roles::VIP_FLANK_ATTACK) return false;
  std::set<std::int64_t> ids;
  for (const PlayerSnapshot& p : frame.players) {
    if (p.team != observer.team || !p.is_bot || !p.alive || !p.spawned) continue;
    if (own_vip != nullptr && p.player_id == own_vip->carrier_id) continue;
    ids.insert(p.player_id);
  }
  // Yields 0 for no bot or a single bot and 1 from two bots up, so a lone bot attacks instead of
  // guarding. The zero also keeps the next line from dereferencing begin() of an empty set.
  const std::size_t guard_count = std::min<std::size_t>(ids.size() > 0 ? ids.size() - 1 : 0, 1);
  // The set is ordered, so its first element is the lowest id and bots seeing the same players
  // agree on the guard.
  return guard_count > 0 && *ids.begin() == observer.player_id;
}

}  // namespace

std::optional<ModeBotDecision> VIPBotPolicy::decide(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& observer,
                                                    std::string_view retained_role) const {
  const ObjectiveSnapshot* own_anchor = _objective(frame, observer, "team_anchor");
  const ObjectiveSnapshot* enemy_anchor = _enemy_objective(frame, observer, "team_anchor");
  const ObjectiveSnapshot* own_vip = _objective(frame, observer, "vip");
  const ObjectiveSnapshot* enemy_vip = _enemy_objective(frame, observer, "vip");

  if (_phase_of(frame) != "active") {
    const ObjectiveSnapshot* anchor = own_anchor != nullptr ? own_anchor : own_vip;
    if (anchor == nullptr) return std::nullopt;
    return make_mode_decision(_formation_point(anchor->position, observer.player_id, 7.0),
                              std::string(roles::VIP_FORM_UP), P::DEFEND, 0.9, false, 4.0, 24.0);
  }
  // Must come before the guard and strike branches, or the VIP itself would be sent to attack like
  // its teammates.
  if (own_vip != nullptr && own_vip->carrier_id == observer.player_id) {
    return vip_self_decision(frame, observer, *own_vip, enemy_vip, own_anchor, enemy_anchor);
  }
  if (own_vip != nullptr && is_vip_guard(frame, observer, own_vip, retained_role)) {
    return make_mode_decision(own_vip->position, std::string(roles::VIP_GUARD_FORMATION), P::ESCORT, 0.94,
                              true, 6.0, 36.0);
  }
  if (enemy_vip != nullptr) {
    // With the own VIP gone from the objectives there is nobody to guard, and the strike is made
    // without sprinting.
    return own_vip == nullptr ? vip_strike(*enemy_vip, roles::VIP_SUDDEN_DEATH_ASSAULT, false)
                              : vip_strike(*enemy_vip, roles::VIP_FLANK_ATTACK, true);
  }
  if (enemy_anchor != nullptr) return vip_mop_up(*enemy_anchor);
  return std::nullopt;
}

}  // namespace tf::bots
