// One trigger pull or swing: whether it happened at all (the shooter may
// fire, its claimed origin and aim agree with what the server simulated for
// the shot's own frame, the weapon's cadence allows it), then its resolution
// on the authoritative map against hitboxes rewound to what the shooter saw.
// Every refusal is silent toward the client and leaves one bounded log line.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/log.h"
#include "base/pyfmt.h"
#include "bots/runtime/bot_stimulus_bus.h"
#include "combat/combat_scores.h"
#include "combat/combat_system.h"
#include "combat/profile_stats.h"
#include "combat/shot_stats_state.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "modes/base_mode.h"
#include "player/class_selection.h"
#include "player/corpse_lifecycle.h"
#include "player/fire_gate.h"
#include "player/player.h"
#include "protocol/conversions.h"
#include "protocol/packets_combat.h"
#include "world/terrain_actions.h"
#include "world/world_manager.h"

namespace tf {

namespace {

Logger& shots_log() {
  static Logger& logger = get_logger("combat.shots");
  return logger;
}

Logger& runtime_log() {
  static Logger& logger = get_logger("server.combat_runtime");
  return logger;
}

constexpr double RAD_TO_DEG = 57.29577951308232;

double dot3(const CombatVec& a, const CombatVec& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Empty both when no vector was recorded and when the recorded one can't be normalized, so callers
// need a single check.
std::optional<CombatVec> unit_of(const std::optional<Vec3f>& v) {
  if (!v) return std::nullopt;
  return CombatSystem::_normalize({(*v)[0], (*v)[1], (*v)[2]});
}

std::string fixed(double value, int decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

std::string py_bool(bool value) {
  return value ? "True" : "False";
}

// Folds the shot tally and drops the rewind on every way out of a resolution.
class ShotTallyScope {
 public:
  ShotTallyScope(CombatSystem& combat, Player& player) : combat_(combat), player_(player) {}
  // Running this in the destructor covers the early returns of a resolution as well as exceptions.
  ~ShotTallyScope() { combat_._end_shot_tally(player_); }
  // A copy would end the same tally a second time.
  ShotTallyScope(const ShotTallyScope&) = delete;
  ShotTallyScope& operator=(const ShotTallyScope&) = delete;

 private:
  CombatSystem& combat_;
  Player& player_;
};

}  // namespace

// ---------------------------------------------------------------------- validation

std::optional<CombatSystem::ValidatedShot> CombatSystem::_validate_shot_packet(
    Player& player, const protocol::ShootPacket& packet) {
  const CombatVec origin{packet.x, packet.y, packet.z};
  const CombatVec aim_raw{packet.ori_x, packet.ori_y, packet.ori_z};
  // The reason travels through the _shot_drop_reason member, because the return value can only say
  // that the shot failed. handle_shot clears it before the call and logs it afterwards.
  const auto fail = [this](std::string reason) -> std::optional<ValidatedShot> {
    _shot_drop_reason = std::move(reason);
    return std::nullopt;
  };
  // This has to come first: comparisons with NaN are false, so the distance and angle limits below
  // could not be relied on.
  if (!_finite({origin[0], origin[1], origin[2], aim_raw[0], aim_raw[1], aim_raw[2]})) {
    runtime_log().debug("Rejecting shoot packet from {} with non-finite values", escape_control(player.name));
    return fail("non_finite_values");
  }
  const auto aim = _normalize(aim_raw);
  if (!aim) {
    runtime_log().debug("Rejecting shoot packet from {} with zero orientation", escape_control(player.name));
    return fail("zero_orientation");
  }
  const long long label = packet.loop_count;
  // The label is the loop count the client claims for the shot. eye_at_label is the eye for that
  // loop if there is one, while eyes holds every position the origin may be compared with.
  const auto [eye_at_label, eyes] = combat::reference_eyes(player, label);
  if (eyes.empty()) return fail("no_server_eye");

  // Being close to one reference eye is enough. This coarse limit holds for bots and humans alike;
  // the configurable one further down is for humans only.
  double nearest = std::numeric_limits<double>::infinity();
  for (const CombatVec& eye : eyes) nearest = std::min(nearest, _distance(origin, eye));
  if (nearest > combat::SHOT_ORIGIN_TOLERANCE) {
    _reject(player, "shot_origin_far", {{"distance", py_round(nearest, 2)}});
    return fail(fmt::format("shot_origin_far({})", fixed(nearest, 2)));
  }
  const WorldManager* world = server.world_manager.get();
  // A clear line from any one eye will do, not necessarily the nearest. Without this test an
  // origin within the tolerance could still lie on the far side of a wall.
  const bool seen = std::any_of(eyes.begin(), eyes.end(), [&](const CombatVec& eye) {
    return combat::segment_clear(world, eye, origin);
  });
  if (!seen) {
    _reject(player, "shot_origin_occluded", {{"distance", py_round(nearest, 2)}});
    return fail("shot_origin_occluded");
  }

  // Bots skip the drift check and keep an allowance of zero.
  const bool human = !player.is_bot;
  double allowance = 0.0;
  if (human) {
    // Lag slack is granted only when no eye is known for the claimed loop. The same allowance is
    // returned with the shot and later widens the reach of digs and melee swings.
    allowance = eye_at_label ? 0.0 : combat::lag_slack(player);
    // The error is the smaller of the distances to the labelled eye and to the current eye: 0.40
    // and 0.15 give 0.15. If neither can be measured, the nearest reference eye from above stands
    // in.
    std::optional<double> error;
    if (eye_at_label) error = _distance(origin, *eye_at_label);
    const CombatVec current = player.eye();
    if (_finite({current[0], current[1], current[2]})) {
      const double to_current = _distance(origin, current);
      error = error ? std::min(*error, to_current) : to_current;
    }
    const double origin_error = error.value_or(nearest);
    AnticheatStats& stats = combat::anticheat_stats(player);
    // Shots judged without a labelled eye go to their own histogram, so the looser reference
    // doesn't blur the main one. Counting comes before the limit, so shots refused just below are
    // included.
    auto& histogram = eye_at_label ? stats.origin_error : stats.origin_error_fallback;
    ++histogram[combat::bucket_label(origin_error, combat::ORIGIN_ERROR_BUCKETS)];
    const double allowed = server.config.anticheat.shot_origin_tolerance + allowance;
    if (origin_error > allowed) {
      // The drift is reported either way. Only with enforcement on is the shot counted as rejected
      // and refused; otherwise it carries on through the remaining checks.
      const bool enforced = server.config.anticheat.enforce_shot_origin;
      anticheat::report(&server, &player, "shot_origin_drift", enforced,
                        {{"error", py_round(origin_error, 3)},
                         {"allowed", py_round(allowed, 3)},
                         {"ref", eye_at_label ? "loop" : "current"}});
      if (enforced) {
        ++stats.rejected["shot_origin_drift"];
        return fail(fmt::format("shot_origin_drift({})", fixed(origin_error, 2)));
      }
    }
  }

  // Either orientation may be missing, but not both. The coarse test takes the better match of the
  // two, so a shot passes if it agrees with the claimed loop or with the present view.
  const auto aim_at_label = unit_of(player.orientation_at_loop(label));
  const auto aim_current = _normalize(player.orientation());
  if (!aim_at_label && !aim_current) return fail("no_server_orientation");
  double best_dot = -std::numeric_limits<double>::infinity();
  for (const auto& reference : {aim_at_label, aim_current}) {
    if (reference) best_dot = std::max(best_dot, dot3(*aim, *reference));
  }
  if (best_dot < combat::SHOT_ORIENTATION_DOT_TOLERANCE) {
    _reject(player, "shot_direction_mismatch", {{"dot", py_round(best_dot, 3)}});
    return fail(fmt::format("shot_direction_mismatch({})", fixed(best_dot, 2)));
  }

  if (human) {
    // Unlike the coarse test, the angle is measured against one reference, the labelled one when
    // it exists. Reading aim_current is valid in the other case because the shot was refused above
    // if both were missing.
    const CombatVec& reference = aim_at_label ? *aim_at_label : *aim_current;
    // Rounding can push the dot product of two unit vectors slightly past 1, for which acos gives
    // NaN, hence the clamp. A dot of 0.5 becomes 60 degrees.
    const double angle = std::acos(std::clamp(dot3(*aim, reference), -1.0, 1.0)) * RAD_TO_DEG;
    AnticheatStats& stats = combat::anticheat_stats(player);
    auto& histogram = aim_at_label ? stats.aim_angle : stats.aim_angle_fallback;
    ++histogram[combat::bucket_label(angle, combat::AIM_ANGLE_BUCKETS)];
    const double allowed_deg = server.config.anticheat.aim_direction_tolerance_deg;
    if (angle > allowed_deg) {
      // As with the origin drift, a mismatch without enforcement is only reported.
      const bool enforced = server.config.anticheat.enforce_aim_direction;
      anticheat::report(&server, &player, "aim_direction_mismatch", enforced,
                        {{"angle_deg", py_round(angle, 2)},
                         {"allowed_deg", allowed_deg},
                         {"ref", aim_at_label ? "loop" : "current"},
                         {"tool", player.tool}});
      if (enforced) {
        ++stats.rejected["aim_direction_mismatch"];
        return fail(fmt::format("aim_direction_mismatch({}deg)", fixed(angle, 1)));
      }
    }
  }
  return ValidatedShot{eyes, allowance};
}

// ---------------------------------------------------------------------- handle_shot

bool CombatSystem::handle_shot(Player& player, const protocol::ShootPacket& packet) {
  // The checks on player state, rules and held tool come before the packet is examined, and all of
  // them come before a cadence is touched. A refusal up to that point costs the player no shot.
  if (!player.alive || !player.spawned) {
    _log_shot_drop(player, packet, "not_spawned");
    return false;
  }
  if (!server.config.game_rules.is_tool_enabled(player.tool)) {
    _log_shot_drop(player, packet, "tool_disabled_by_rules");
    return false;
  }
  // A burdensome pickup blocks firing unless a mode is running that explicitly allows it.
  if (player.pickup_burdensome && !(server.mode && server.mode->shoot_with_intel)) {
    _log_shot_drop(player, packet, "carrying_objective");
    return false;
  }
  const bool digging = player.is_spade_tool();
  if (!player.is_weapon_tool() && !digging) {
    _log_shot_drop(player, packet, "held_tool_not_a_weapon");
    return false;
  }
  // Without the reset, a reason left by an earlier shot could be logged for this one.
  _shot_drop_reason.reset();
  const std::optional<ValidatedShot> valid = _validate_shot_packet(player, packet);
  if (!valid) {
    _log_shot_drop(player, packet, _shot_drop_reason.value_or("invalid_shot_packet"));
    return false;
  }

  // One reading of the clock serves the cadence, the diagnostics and the pellet directions, so
  // they agree on when the shot happened.
  const double now = _now();
  const long long label = packet.loop_count;
  bool admitted = false;
  // Admission changes the weapon's state, so it must run once per packet and only after validation
  // has passed.
  switch (player.tool) {
    case ASSAULT_RIFLE_TOOL:
      admitted = _accept_assault_burst_packet(player, packet, now);
      break;
    case MINIGUN_TOOL:
      admitted = _accept_minigun_packet(player, now, label);
      break;
    case MG_TOOL:
      // The mount is checked before consume_shot, so an unmounted attempt doesn't use up a shot.
      if (!_mounted_machine_gun_authorized(player, &server)) {
        _reject(player, "mg_fire_unmounted");
        _log_shot_drop(player, packet, "mg_fire_unmounted");
        return false;
      }
      admitted = player.consume_shot(now, combat::MG_DEPLOYED_SHOOT_INTERVAL, label);
      break;
    default:
      admitted = player.consume_shot(now, std::nullopt, label);
      break;
  }
  // This block only explains the refusal. Reloading is tested before the empty clip because both
  // can hold at once, and the cadence figures are added only when neither applies.
  if (!admitted) {
    std::vector<anticheat::Detail> details{{"clip", player.ammo_clip}, {"reserve", player.ammo_reserve}};
    std::string_view reason = "fire_rate";
    if (player.reloading) {
      reason = "reloading";
      // A reload ending at 12.5 with the clock at 12.0 is logged as reload_left=0.500.
      details.emplace_back("reload_left", fixed(player.reload_end_time - now, 3));
    } else if (player.ammo_clip <= 0) {
      reason = "empty_clip";
    } else {
      const auto& lanes = player._action_lanes.lanes();
      if (const auto lane = lanes.find(FIRE_LANE); lane != lanes.end()) {
        // The gap is this packet's loop label minus the one stored in the fire lane, so zero means
        // a repeated label and a negative value an older one.
        if (lane->second.label) details.emplace_back("label_gap", label - *lane->second.label);
        details.emplace_back("due_in", fixed(lane->second.due - now, 3));
        details.emplace_back("tokens", fixed(lane->second.tokens, 2));
      }
    }
    _log_shot_drop(player, packet, reason, details);
    return false;
  }

  // The shot counts from here on. Statistics and the tally are started only now, so refused
  // packets leave no trace in them. Swings of digging tools drop the disguise too, but don't end
  // spawn protection.
  player.disguised = false;
  profile_stats::shot(player);
  combat_scores::record_shot(&server, player);
  _begin_shot_tally(player);
  const CombatVec origin{packet.x, packet.y, packet.z};
  // Dereferencing is valid because validation has already refused a direction that can't be
  // normalized.
  const CombatVec direction = *_normalize({packet.ori_x, packet.ori_y, packet.ori_z});
  combat::observe_shot(server, player, label, origin, direction, now);

  if (!digging) {
    player.end_spawn_protection();
    protocol::ShootFeedbackPacket feedback;
    // The feedback carries the server's loop count, not the label the client sent.
    feedback.loop_count = static_cast<std::int32_t>(server.loop_count);
    feedback.shooter_id = static_cast<std::uint8_t>(player.id);
    feedback.tool_id = static_cast<std::uint8_t>(player.tool);
    feedback.shot_on_world_update = packet.shot_on_world_update;
    // Only the low byte of the seed is sent, so 300 goes out as 44.
    feedback.seed = static_cast<std::uint8_t>(packet.seed & 255);
    server.broadcast(feedback.generate(), &player, false);
  }
  publish_shot_stimulus(server.bot_stimuli.get(), origin, player.id, player.team);

  // Destructors run in reverse order, so the rewind scope below closes before the tally is ended.
  // The return paths that follow all rely on these two objects for their cleanup.
  const ShotTallyScope tally(*this, player);
  const CompensatedScope rewind(_lag_rewind,
                                lagcomp::rewind_targets(server, player, label, packet.shot_on_world_update));
  if (digging) {
    // Both results are stored before they are combined. Writing the calls directly around the "or"
    // would skip the melee hit whenever the dig succeeded.
    const bool dug = _resolve_spade_dig(player, packet, valid->eyes, valid->allowance);
    const bool struck = _resolve_melee_hit(player, packet, valid->eyes, valid->allowance);
    return dug || struck;
  }
  const WeaponProfile& profile = player.get_weapon_profile();
  if (!player.is_bot) _observe_pellet_seed(player, packet);
  bool any = false;
  for (const CombatVec& pellet : _seeded_pellet_directions(player, direction, profile, packet, now)) {
    // The call stands to the left of "any" so that it runs for every pellet. The other way round,
    // the first pellet to hit would stop the rest from being resolved.
    any = _resolve_hitscan(player, profile, origin, pellet) || any;
  }
  // This must stay inside the two scopes above, since it reads both the open tally and the active
  // rewind.
  if (!_shot_tally || !_shot_tally->hit) _log_near_miss(player, packet, profile, origin, direction);
  return any;
}

// The result says that the pellet struck something, not that it did damage. A player hit returns
// true even when the shield absorbed everything, while corpses and blocks pass on the result of
// their own handlers.
bool CombatSystem::_resolve_hitscan(Player& player, const WeaponProfile& profile, const CombatVec& origin,
                                    const CombatVec& direction) {
  const std::optional<TraceHit> hit = _trace_authoritative_hit(player, origin, direction, profile.max_range);
  if (!hit) return false;
  switch (hit->kind) {
    case TraceHit::Kind::player: {
      Player& victim = *hit->player;
      // The shield works on the finished weapon damage, so headshot and body part must be
      // accounted for first.
      double damage = _calculate_damage(&player, profile, hit->head, &victim, hit->part);
      damage = _apply_riot_shield_mitigation(victim, player, damage, hit->impact);
      // A headshot replaces the weapon's own kill type.
      const int kill_type = hit->head ? KILL_HEADSHOT : profile.kill_type;
      const int before = victim.health;
      victim.damage(damage, &player, kill_type);
      // Health is compared before and after, so a hit that took nothing off gives no statistics
      // and no blood. Going from 100 to 70 counts; staying at 100 does not.
      if (victim.health < before) {
        profile_stats::hit(player, &victim);
        _note_player_hit(player, hit->head);
        protocol::ShootResponse response;
        response.damage_by = static_cast<std::uint8_t>(player.id);
        response.damaged = true;
        response.blood = true;
        response.position_x = static_cast<float>(hit->impact[0]);
        response.position_y = static_cast<float>(hit->impact[1]);
        response.position_z = static_cast<float>(hit->impact[2]);
        server.broadcast(response.generate(), nullptr, false);
      }
      return true;
    }
    case TraceHit::Kind::corpse:
      if (!server.corpse_lifecycle || !hit->corpse) return false;
      return server.corpse_lifecycle->explode(*hit->corpse, &player, true);
    case TraceHit::Kind::block:
      return _apply_block_damage(&player, hit->cell, profile.block_damage);
    case TraceHit::Kind::entity: {
      if (!server.entity_registry) return false;
      protocol::HitEntity struck;
      struck.entity_id = protocol::wire_entity_id(hit->entity_id);
      struck.type = PART_ENTITY1;
      struck.x = static_cast<float>(hit->impact[0]);
      struck.y = static_cast<float>(hit->impact[1]);
      struck.z = static_cast<float>(hit->impact[2]);
      // The hit is announced before the damage is applied, so its message is sent ahead of
      // anything the damage sets off.
      server.broadcast(struck.generate(), nullptr, true);
      server.entity_registry->damage_entity(hit->entity_id, _entity_damage(profile), &player,
                                            server._build_entity_ctx());
      return true;
    }
  }
  return false;
}

// The reload state is broadcast only if the reload really started; a refused request changes
// nothing for others.
bool CombatSystem::handle_weapon_reload(Player& player) {
  if (!player.start_reload(_now())) return false;
  player._broadcast_reload_state(false);
  return true;
}

// ---------------------------------------------------------------------- swings of digging tools

bool CombatSystem::_resolve_spade_dig(Player& player, const protocol::ShootPacket& packet,
                                      std::span<const CombatVec> eyes, double allowance) {
  if (!server.terrain_actions) return false;
  const CombatVec origin{packet.x, packet.y, packet.z};
  const auto direction = _normalize({packet.ori_x, packet.ori_y, packet.ori_z});
  if (!direction) return false;
  // The eyes and the allowance from validation go along, so the dig can be judged against server
  // positions and not just the claimed origin. The span is copied into a vector for the call.
  return server.terrain_actions->_resolve_spade_dig(player, origin, *direction, packet.secondary,
                                                    std::vector<CombatVec>(eyes.begin(), eyes.end()),
                                                    allowance);
}

bool CombatSystem::_resolve_melee_hit(Player& attacker, const protocol::ShootPacket& packet,
                                      std::span<const CombatVec> eyes, double allowance) {
  const CombatVec origin{packet.x, packet.y, packet.z};
  const auto direction = _normalize({packet.ori_x, packet.ori_y, packet.ori_z});
  if (!direction) return false;
  // A wall in front of the swing shortens it to the centre of the first solid cell.
  double usable = combat::MELEE_RANGE;
  if (WorldManager* world = server.world_manager.get()) {
    const auto wall = world->raycast(origin[0], origin[1], origin[2], (*direction)[0], (*direction)[1],
                                     (*direction)[2], combat::MELEE_RANGE);
    // The minimum is needed because a ray can enter a cell within range while the centre of that
    // cell lies beyond it.
    if (wall) usable = std::min(usable, _distance(origin, _block_center(*wall)));
  }
  const auto found = _find_first_player_hit(attacker, origin, *direction, usable);
  if (!found) return false;
  Player& victim = *found->first;
  const combat::BodyHit& hit = found->second;
  // The search starts at the claimed origin, which may be off by the permitted tolerance, so the
  // impact is measured again from the server's eyes. The maximum keeps a negative allowance from
  // shrinking the reach.
  if (!_within_eye_reach(eyes, hit.impact, combat::MELEE_RANGE + combat::MELEE_EYE_SLACK + std::max(0.0, allowance))) {
    _reject(attacker, "melee_out_of_reach", {{"target", victim.id}});
    return false;
  }
  const WeaponProfile& profile = attacker.get_weapon_profile();
  // Swings are passed on as body hits and get no headshot damage, although the tally below still
  // records whether the head was struck.
  double damage = _calculate_damage(&attacker, profile, false, &victim);
  damage = _apply_riot_shield_mitigation(victim, attacker, damage, hit.impact, true);
  // The push depends on the held tool alone and is applied even if the victim loses no health.
  if (attacker.tool == RIOTSHIELD_TOOL) _apply_riot_shield_knockback(attacker, victim);
  const int before = victim.health;
  victim.damage(damage, &attacker, profile.kill_type);
  if (victim.health < before) {
    profile_stats::hit(attacker, &victim);
    _note_player_hit(attacker, hit.head);
    protocol::ShootResponse response;
    response.damage_by = static_cast<std::uint8_t>(attacker.id);
    response.damaged = true;
    response.blood = true;
    response.position_x = static_cast<float>(hit.impact[0]);
    response.position_y = static_cast<float>(hit.impact[1]);
    response.position_z = static_cast<float>(hit.impact[2]);
    server.broadcast(response.generate(), nullptr, false);
  }
  // A swing that connected counts as a hit even when the damage was fully absorbed.
  return true;
}

// ---------------------------------------------------------------------- diagnostics

std::optional<std::tuple<Player*, double, double>> CombatSystem::_aimed_enemy(Player& player,
                                                                              const CombatVec& origin,
                                                                              const CombatVec& direction) {
  // Holds the enemy, its distance along the aim and its sideways miss. The smallest miss wins, not
  // the closest enemy.
  std::optional<std::tuple<Player*, double, double>> best;
  // With friendly fire on, team mates are candidates as well.
  const bool team_targets = friendly_fire();
  for (const auto& [id, entry] : server.players) {
    Player& target = *entry;
    if (&target == &player || !target.alive || !target.spawned) continue;
    if (!team_targets && target.team == player.team) continue;
    // Taking the body through the rewind measures the miss against the position used for the shot.
    // Dropped shots are logged before handle_shot opens a rewind.
    const RewoundBody body = lagcomp::body_for(_lag_rewind, target);
    const CombatVec reference{body.x, body.y, body.z + 0.75};
    const CombatVec rel{reference[0] - origin[0], reference[1] - origin[1], reference[2] - origin[2]};
    const double along = dot3(rel, direction);
    // Targets behind the shooter are left out, and so is a NaN distance.
    if (!(along > 0.0)) continue;
    // This is Pythagoras on the aim line: an offset of (10, 0.6, 0) along x gives a distance of 10
    // and a miss of 0.6. Rounding can make the difference slightly negative, so it is held at zero
    // before the root.
    const double miss = std::sqrt(std::max(0.0, dot3(rel, rel) - along * along));
    if (!best || miss < std::get<2>(*best)) best = std::tuple{&target, along, miss};
  }
  return best;
}

void CombatSystem::_log_shot_drop(Player& player, const protocol::ShootPacket& packet,
                                  std::string_view reason, const std::vector<anticheat::Detail>& details) {
  // A failure while building the line must not disturb the handling of the shot, so standard
  // exceptions end here with a debug note.
  try {
    const auto [allowed, suppressed_before] = _shot_log_allowed(player);
    if (!allowed) return;
    std::vector<std::string> pairs{fmt::format("tool={}", player.tool),
                                   fmt::format("loop={}", packet.loop_count)};
    const CombatVec origin{packet.x, packet.y, packet.z};
    // Drops are also logged for packets that failed validation or never reached it, so the origin
    // and aim can't be assumed usable. Without them the line simply lacks the target details.
    const auto aim = _finite({origin[0], origin[1], origin[2]})
                         ? _normalize({packet.ori_x, packet.ori_y, packet.ori_z})
                         : std::nullopt;
    if (aim) {
      if (const auto enemy = _aimed_enemy(player, origin, *aim)) {
        pairs.push_back("target=" + py_repr(std::get<0>(*enemy)->name));
        pairs.push_back("distance=" + fixed(std::get<1>(*enemy), 1));
        pairs.push_back("miss_by=" + fixed(std::get<2>(*enemy), 2));
      }
    }
    if (const double rtt = lagcomp::shooter_rtt_ms(player); rtt > 0.0)
      pairs.push_back("rtt_ms=" + py_float_repr(rtt));
    for (const anticheat::Detail& detail : details) pairs.push_back(detail.name + "=" + detail.value);
    // Lines held back earlier are mentioned here, so a reader can tell a quiet player from a
    // throttled log.
    if (suppressed_before != 0) pairs.push_back(fmt::format("suppressed_before={}", suppressed_before));
    shots_log().info("shot dropped player={} name={} reason={} {}", player.id, py_repr(player.name), reason,
                     fmt::join(pairs, " "));
  } catch (const std::exception&) {
    runtime_log().debug("shot drop logging failed");
  }
}

void CombatSystem::_log_near_miss(Player& player, const protocol::ShootPacket& packet,
                                  const WeaponProfile& profile, const CombatVec& origin,
                                  const CombatVec& direction) {
  if (player.is_bot || player.is_spade_tool()) return;
  // Fast-firing and multi-pellet weapons are left out, since a single miss distance says little
  // about them and they would flood the log.
  if (profile.fire_interval < combat::NEAR_MISS_MIN_INTERVAL || profile.pellet_count > 1) return;
  try {
    const auto enemy = _aimed_enemy(player, origin, direction);
    // The miss is judged before the log window is asked, so shots that aren't worth a line don't
    // go through it.
    if (!enemy || std::get<2>(*enemy) > combat::NEAR_MISS_DISTANCE) return;
    const auto [allowed, suppressed_before] = _shot_log_allowed(player);
    if (!allowed) return;
    // A missing rewind is written as None, which keeps it distinct from a rewind of zero
    // milliseconds.
    const std::string rewind = _lag_rewind ? py_float_repr(py_round(_lag_rewind->rewind_ms, 1)) : "None";
    const std::string zoom = py_bool(player.zoom_for_action(packet.loop_count));
    const double rtt = lagcomp::shooter_rtt_ms(player);
    const std::string rtt_text = rtt > 0.0 ? py_float_repr(rtt) : "None";
    const std::string tail =
        suppressed_before != 0 ? fmt::format(" suppressed_before={}", suppressed_before) : "";
    shots_log().info(
        "shot missed player={} name={} tool={} target={} distance={:.1f} miss_by={:.2f} rewind_ms={} "
        "zoom={} rtt_ms={}{}",
        player.id, py_repr(player.name), player.tool, py_repr(std::get<0>(*enemy)->name), std::get<1>(*enemy),
        std::get<2>(*enemy), rewind, zoom, rtt_text, tail);
  } catch (const std::exception&) {
    runtime_log().debug("near-miss logging failed");
  }
}

}  // namespace tf
