/*
 * Picks one capture-the-flag job for one bot from one perception frame. decide walks a ladder of
 * cases and returns at the first that applies, so the order of its tests settles which job wins.
 * The helpers weigh the observer against its living, spawned teammates, which lets bots share out
 * the work from the frame alone, without messages between them. No state is kept between calls;
 * movement over time comes from the frame's clock and the player id.
 */
#include "bots/strategy/ctf_policy.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "bots/strategy/mode_geometry.h"
#include "bots/strategy/mode_identity.h"
#include "bots/strategy/mode_roles.h"
#include "bots/strategy/mode_select.h"

namespace tf::bots {
namespace {

constexpr int INTEL_DROPPED = 1;
constexpr int INTEL_HOME = 0;

bool squad_member(const PlayerSnapshot& p, const PlayerSnapshot& observer) {
  return p.team == observer.team && p.alive && p.spawned;
}

// Outside classic a dropped intel counts as known at any range; in classic the observer must be
// within 160 units of it.
bool visible_drop(bool classic, const PlayerSnapshot& observer, const Vector3& position) {
  return !classic || _distance(observer.position, position) <= _CLASSIC_DROP_SIGHT;
}

}  // namespace

bool _is_recoverer(const PerceptionFrame& frame, const PlayerSnapshot& observer,
                   const ObjectiveSnapshot& intel) {
  // The filter accepts living, spawned players of the observer's team with empty hands, which a
  // negative carried_entity_id marks.
  return _ranked_before(frame, observer, intel.position, [&](const PlayerSnapshot& p) {
           return squad_member(p, observer) && p.carried_entity_id < 0;
         }) < 2;
}

bool _is_defender(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& base) {
  std::vector<double> others;
  int squad = 1;  // the observer
  for (const PlayerSnapshot& p : frame.players) {
    if (!squad_member(p, observer) || p.player_id == observer.player_id) continue;
    ++squad;
    others.push_back(_distance(p.position, base));
  }
  // Squads of 1 or 2 post no defender, 3 to 6 want one, 7 or more want two.
  const std::size_t wanted = squad < 3 ? 0 : squad < 7 ? 1 : 2;
  if (wanted == 0) return false;
  const double own = _distance(observer.position, base);
  if (others.size() < wanted) return true;
  std::sort(others.begin(), others.end());
  // The slack of 6 keeps near ties from flipping the job: with one defender wanted and two bots at
  // 20 and 24 from the base, both pass (20 <= 30, 24 <= 26). The cap of 90 stops a distant bot
  // from turning back even when it is the closest.
  return own <= others[wanted - 1] + 6.0 && own <= 90.0;
}

Vector3 _guard_point(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& base,
                     const ObjectiveSnapshot* enemy_intel) {
  const std::int64_t id = observer.player_id;
  // A beat lasts 16 seconds, shifted by 4.1 seconds per id so that guards do not all move at once.
  // At time 30, id 0 is in beat 1 (30 / 16) and id 1 in beat 2 (34.1 / 16).
  const auto beat =
      static_cast<std::int64_t>(std::floor((frame.created_at + static_cast<double>(id) * 4.1) / 16.0));
  // One beat in three steps out towards the enemy intel by 26, 30 or 34 units depending on the id.
  // Without an uncarried enemy intel that beat uses the ring below.
  if (floor_mod(beat, 3) == 2 && enemy_intel != nullptr && enemy_intel->carrier_id < 0) {
    return _toward(base, enemy_intel->position, 26.0 + 4.0 * static_cast<double>(floor_mod(id, 3)));
  }
  return _formation_point(base, id + beat * 5, 7.0 + 4.0 * static_cast<double>(floor_mod(beat + id, 3)));
}

bool _should_rally(const PerceptionFrame& frame, const PlayerSnapshot& observer, const Vector3& base,
                   const Vector3& goal) {
  // Only x and y count here; height plays no part in the progress along the route.
  const double ax = goal.x - base.x, ay = goal.y - base.y;
  const double span = ax * ax + ay * ay;
  // 25600 is 160 squared: shorter routes have no rally, and the test also keeps a zero span out of
  // the division below.
  if (span < 25600.0) return false;
  // Projects a point on the line from base to goal, 0 at the base and 1 at the goal. With base (0,
  // 0) and goal (200, 0), a player at (90, 40) gives 90 * 200 / 40000 = 0.45.
  const auto along = [&](const Vector3& p) { return ((p.x - base.x) * ax + (p.y - base.y) * ay) / span; };
  const double mine = along(observer.position);
  if (mine < 0.38 || mine > 0.58 || _recently_damaged(frame, observer, 4.0)) return false;
  bool follower = false;
  for (const PlayerSnapshot& p : frame.players) {
    if (!squad_member(p, observer) || p.player_id == observer.player_id) continue;
    const double d = _distance(p.position, observer.position);
    const double at = along(p.position);
    // One teammate close by, or more than 0.04 of the route ahead, ends the wait whatever the
    // others do, so this return must not depend on follower.
    if (d <= 18.0 || at > mine + 0.04) return false;
    // Worth waiting for is a teammate who has left the base area, is still behind and is at most
    // 70 away.
    if (at >= 0.12 && at < mine && d <= 70.0) follower = true;
  }
  return follower;
}

std::optional<ModeBotDecision> CTFBotPolicy::decide(const PerceptionFrame& frame,
                                                    const PlayerSnapshot& observer) const {
  using P = ModeBotPosture;
  const bool classic = canonical_mode_id(frame.mode_id) == "cctf";
  const std::string prefix = classic ? std::string(roles::CLASSIC_PREFIX) : std::string();
  const auto role = [&](std::string_view name) { return prefix + std::string(name); };
  const ObjectiveSnapshot* base = _objective(frame, observer, "ctf_base");
  const ObjectiveSnapshot* own_intel = _objective(frame, observer, "ctf_intel");
  const ObjectiveSnapshot* enemy_intel = _enemy_objective(frame, observer, "ctf_intel");

  // A carrier without a base in the frame falls through to the cases below.
  if (observer.carried_entity_id >= 0 && base != nullptr) {
    return make_mode_decision(base->position, role(roles::CTF_CAPTURE), P::EVASIVE, 0.98, true, 4.0, 8.0);
  }
  // Classic skips this case, so the role needs no prefix.
  if (!classic && own_intel != nullptr && own_intel->carrier_id >= 0) {
    return make_mode_decision(own_intel->position, std::string(roles::CTF_INTERCEPT_CARRIER), P::ASSAULT,
                              0.94, true, 2.5, 160.0);
  }
  // The observer's own id is excluded because a carrier that found no base above could otherwise
  // be told to escort itself.
  if (enemy_intel != nullptr && enemy_intel->carrier_id >= 0 &&
      enemy_intel->carrier_id != observer.player_id) {
    if (const PlayerSnapshot* carrier = _friendly_player(frame, observer, enemy_intel->carrier_id)) {
      return make_mode_decision(_formation_point(carrier->position, observer.player_id, 4.5),
                                role(roles::CTF_ESCORT), P::ESCORT, 0.88, true, 2.5, 32.0);
    }
  }
  // Tested before defence, so a bot near the base leaves its post to recover a drop.
  if (own_intel != nullptr && own_intel->carrier_id < 0 && own_intel->state == INTEL_DROPPED &&
      visible_drop(classic, observer, own_intel->position) && _is_recoverer(frame, observer, *own_intel)) {
    return make_mode_decision(own_intel->position, role(roles::CTF_RECOVER_INTEL), P::ASSAULT, 0.9, true, 1.5,
                              60.0);
  }
  if (base != nullptr && _is_defender(frame, observer, base->position)) {
    return make_mode_decision(_guard_point(frame, observer, base->position, enemy_intel),
                              role(roles::CTF_DEFEND), P::DEFEND, 0.74, false, 3.0, 38.0);
  }
  // An intel at home is a known target even in classic; a dropped one must pass the sight test.
  if (enemy_intel != nullptr && enemy_intel->carrier_id < 0 &&
      (enemy_intel->state == INTEL_HOME || visible_drop(classic, observer, enemy_intel->position))) {
    if (base != nullptr && _should_rally(frame, observer, base->position, enemy_intel->position)) {
      // The goal is the bot's own position, so it waits where it stands while watching the intel.
      ModeBotDecision d =
          make_mode_decision(observer.position, role(roles::CTF_RALLY), P::DEFEND, 0.8, false, 4.0, 60.0);
      d.watch_position = enemy_intel->position;
      return d;
    }
    return make_mode_decision(enemy_intel->position, role(roles::CTF_ATTACK_INTEL), P::ASSAULT, 0.82, true,
                              2.0, 90.0);
  }
  return std::nullopt;
}

}  // namespace tf::bots
