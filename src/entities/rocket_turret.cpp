/*
 * Runs automatic gun turrets on the server. Placing one spends a player's stock, creates the
 * registry entity and adds a record to the controller's table under the same entity id. On a tick,
 * update hands the turrets to update_one, which keeps or picks a target, turns the gun and calls
 * _fire once aim and shot timer allow. Damage comes in through RocketTurretBehavior, which finds
 * the record by id and ends a spent turret with a blast. Table and registry must agree, so taking
 * out a single turret goes through the controller's remove, which clears both.
 */
#include "entities/rocket_turret.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>

#include "base/log.h"
#include "base/clock.h"
#include "core/server.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "player/player.h"
#include "projectiles/blast.h"
#include "projectiles/projectile_engine.h"
#include "protocol/conversions.h"
#include "protocol/packets_entity.h"
#include "protocol/teams.h"

namespace tf {
namespace {

Logger& turret_log() {
  return get_logger("Tumbleforge");
}

double turret_constant(std::string_view name, double fallback) {
  return constants().get_float_or(name, fallback);
}

// The shared tuning, read once.
struct TurretTuning {
  double detection_range = turret_constant("ROCKET_TURRET_DETECTION_RANGE", ROCKET_TURRET_DETECTION_RANGE);
  double tracking_range = turret_constant("ROCKET_TURRET_TRACKING_RANGE", ROCKET_TURRET_TRACKING_RANGE);
  double aiming_speed = turret_constant("ROCKET_TURRET_AIMING_SPEED", ROCKET_TURRET_AIMING_SPEED);
  double tolerance = turret_constant("ROCKET_TURRET_TOLERANCE", ROCKET_TURRET_TOLERANCE);
  double shoot_interval = turret_constant("ROCKET_TURRET_SHOOT_INTERVAL", ROCKET_TURRET_SHOOT_INTERVAL);
  double rocket_speed = turret_constant("ROCKET_SPEED", ROCKET_TURRET_ROCKET_SPEED);
  // The constant is a positive limit and the field a signed angle, hence the two negations: the
  // fallback passes in 30 and comes out as -30.
  double min_pitch = -turret_constant("ROCKET_TURRET_LOWER_PITCH_LIMIT", -ROCKET_TURRET_MIN_PITCH);
  // The constant is an offset from 0.5, so the fallback is converted there and back: 0.5 - 1.16 =
  // -0.66, then 0.5 - (-0.66) = 1.16.
  double pivot_height = 0.5 - turret_constant("ROCKET_TURRET_GUN_MODEL_OFFSET_Z", 0.5 - ROCKET_TURRET_PIVOT_HEIGHT);
  int ammo = static_cast<int>(constants().get_int_or("ROCKET_TURRET_AMMO", ROCKET_TURRET_AMMO));
  double health = turret_constant("ROCKET_TURRET_HEALTH", ROCKET_TURRET_HEALTH);
  // From here on the values feed the blast of a destroyed turret in _destroy; the warhead of its
  // rockets is set in rocket_turret_rocket_spec.
  double blast_damage = turret_constant("ROCKET_TURRET_EXPLOSION_DAMAGE", 100.0);
  double blast_block_damage = turret_constant("ROCKET_TURRET_EXPLOSION_BLOCK_DAMAGE", 15.0);
  double blast_radius = turret_constant("ROCKET_TURRET_EXPLOSION_RADIUS", 3.0);
  double knockback_min = turret_constant("ROCKET_TURRET_EXPLOSION_KNOCKBACK_MIN", 0.2);
  double knockback_max = turret_constant("ROCKET_TURRET_EXPLOSION_KNOCKBACK_MAX", 1.0);
};

// Built on the first call, so it keeps the constants as they stood then; a later change to them
// has no effect here.
const TurretTuning& turret_tuning() {
  static const TurretTuning tuning;
  return tuning;
}

// The remainder of a division by 360 in 0..360, whatever the sign.
double turret_wrap_360(double value) {
  // fmod keeps the sign of the dividend: -90 stays -90 and is lifted to 270.
  const double r = std::fmod(value, 360.0);
  return r < 0.0 ? r + 360.0 : r;
}

double turret_degrees(double radians) {
  return radians * 180.0 / std::numbers::pi;
}

bool turret_finite(const EntityVec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

const ProjectileSpec& rocket_turret_rocket_spec() {
  static const ProjectileSpec spec = [] {
    ProjectileSpec s;
    s.name = "rocket_turret_rocket";
    s.behavior = "contact";
    // With a base gravity of 30 this default gives a fall of 1.5 per second squared. A rocket at
    // 75 per second covers 30 in 0.4 s and drops about 0.12, which _fire does not correct for.
    // Unlike gravity, the damage and blast figures below are fixed here and do not follow the
    // constants.
    s.gravity_mult = turret_constant("ROCKET_GRAVITY_MULTIPLIER", 0.05);
    s.damage = 50.0;
    s.block_damage = 10.0;
    s.kill_type = ROCKET_TURRET_KILL;
    s.damage_type = ROCKET_TURRET_ROCKET_DAMAGE;
    s.entity_type = ROCKET_ENTITY;
    s.blast_radius = 3.0;
    s.knockback_min = 0.1;
    s.knockback_max = 0.3;
    return s;
  }();
  return spec;
}

double _approach_angle(double current, double target, double amount) {
  // Adding 180 before the wrap and taking it off after gives the signed short way, from -180 up to
  // 180. From 350 to 10: -340 + 180 = -160, wrapped to 200, less 180 is 20, so the turn goes up
  // through 360. The result may pass 360 for a while; the next call copes because it wraps the
  // difference, not the angles.
  const double delta = turret_wrap_360(target - current + 180.0) - 180.0;
  if (std::abs(delta) <= amount) return target;
  return current + (delta < 0.0 ? -amount : amount);
}

// The plain version for pitch, which does not wrap around. The amount must not be negative, or the
// value would move away from the target.
double _approach(double current, double target, double amount) {
  if (std::abs(target - current) <= amount) return target;
  return current + (target < current ? -amount : amount);
}

// ------------------------------------------------------------------ behaviour

RocketTurretBehavior::RocketTurretBehavior(RocketTurretController& owner) : controller(owner) {
  takes_damage = true;
  hit_radius = 1.25;
  // z grows downward, so the negative offset puts the hit centre above the entity's position.
  hit_center_offset = {0.0, 0.0, -0.55};
}

void RocketTurretBehavior::on_damage(MapEntity& entity, double amount, Player* source, const EntityContext&) {
  RocketTurret* turret = controller.find(entity.entity_id);
  if (turret == nullptr || !entity.alive) return;
  // The inner max turns a negative amount into zero, so damage cannot heal; the outer one stops
  // health at zero, which the test below relies on.
  turret->health = std::max(0.0, turret->health - std::max(0.0, amount));
  if (turret->health <= 0.0) _destroy(entity, source);
}

void RocketTurretBehavior::on_support_lost(MapEntity& entity, const EntityContext&) {
  _destroy(entity, nullptr);
}

void RocketTurretBehavior::_destroy(MapEntity& entity, Player* source) {
  if (!entity.alive) return;
  // Cleared before the blast, so that a call coming back in for this entity while the blast runs
  // stops at the alive checks here and in on_damage instead of setting off a second one.
  entity.alive = false;
  const int entity_id = entity.entity_id;
  const TurretTuning& tuning = turret_tuning();
  std::exception_ptr failure;
  try {
    BlastRequest blast;
    blast.centre = {entity.x, entity.y, entity.z};
    blast.damage = tuning.blast_damage;
    blast.block_damage = tuning.blast_block_damage;
    blast.kill_type = ENTITY_KILL;
    blast.thrower = source;
    blast.crater_radius = 1;
    blast.force_destroy = true;
    blast.blast_radius = tuning.blast_radius;
    blast.knockback_min = tuning.knockback_min;
    blast.knockback_max = tuning.knockback_max;
    controller.server._apply_blast(blast);
  } catch (...) {
    // Held back rather than passed on at once, so the removal below still happens; the caller gets
    // the exception afterwards.
    failure = std::current_exception();
  }
  // A failed blast still retires the turret on clients and in the tables.
  controller.remove(entity_id);
  // Only the local exception is used after the removal, because the registry may by then have let
  // go of the entity and of this behaviour.
  if (failure) std::rethrow_exception(failure);
}

// ------------------------------------------------------------------ controller

RocketTurretController::RocketTurretController(TumbleforgeServer& owner) : server(owner) {}

RocketTurret* RocketTurretController::find(int entity_id) const {
  const auto found = rocket_turrets.find(entity_id);
  return found == rocket_turrets.end() ? nullptr : found->second.get();
}

std::shared_ptr<RocketTurret> RocketTurretController::place(Player& player, const EntityVec3& position, double yaw,
                                                            double now, std::optional<EntityCell> support_cell) {
  // Both conditions are tested before anything changes, so a refusal costs no stock and leaves no
  // entity behind.
  if (player.rocket_turret_stock <= 0 || !server.entity_registry) return nullptr;
  const TurretTuning& tuning = turret_tuning();
  EntityPlacement placement;
  placement.state = protocol::internal_team_to_wire(player.team);
  placement.kind = "rocket_turret";
  placement.player_id = player.id;
  // Each turret entity gets its own behaviour object, which holds a reference to this controller;
  // the controller therefore has to outlive the entities it places.
  placement.behavior = std::make_shared<RocketTurretBehavior>(*this);
  placement.support_cell = support_cell;
  MapEntity& entity =
      server.entity_registry->place(ROCKET_TURRET_ENTITY, position[0], position[1], position[2], placement);
  auto turret = std::make_shared<RocketTurret>();
  turret->entity_id = entity.entity_id;
  turret->owner_id = player.id;
  turret->team = player.team;
  turret->x = position[0];
  turret->y = position[1];
  turret->z = position[2];
  turret->yaw = yaw;
  turret->health = tuning.health;
  turret->ammo = tuning.ammo;
  // A new turret waits one full interval, 1.5 s by default, before its first shot, even with an
  // enemy already in its sights.
  turret->next_shot_at = now + tuning.shoot_interval;
  // Stock is taken only after the registry has accepted the entity, so an exception from there
  // does not cost the player a turret.
  player.rocket_turret_stock -= 1;
  rocket_turrets.insert_or_assign(turret->entity_id, turret);
  // Creation goes out first, because the property packets that follow refer to the entity by its
  // id.
  server.broadcast_create_entity(entity);
  _broadcast_properties(*turret);
  return turret;
}

void RocketTurretController::update(double dt, double now) {
  if (rocket_turrets.empty()) return;
  // Walks a copy, since a turret's update may remove turrets from the table. The shared pointers
  // also keep a removed turret's memory valid until the loop is done.
  std::vector<std::shared_ptr<RocketTurret>> turrets;
  turrets.reserve(rocket_turrets.size());
  for (const auto& [id, turret] : rocket_turrets) turrets.push_back(turret);
  for (const std::shared_ptr<RocketTurret>& turret : turrets) {
    // Removed earlier in this tick (a blast of another turret's rocket, say).
    if (find(turret->entity_id) != turret.get()) continue;
    try {
      update_one(*turret, dt, now);
    } catch (const std::exception& error) {
      note_update_failure(*turret, error.what(), now);
    } catch (...) {
      note_update_failure(*turret, "unknown error", now);
    }
  }
}

void RocketTurretController::note_update_failure(const RocketTurret& turret, const char* what, double now) {
  ++update_failures_;
  // One limit serves all turrets. With failures at 0, 4, 8 and 11 s, the first is logged, the next
  // two are only counted, and the one at 11 s is logged with 2 suppressed.
  if (last_failure_log_ && now - *last_failure_log_ < ROCKET_TURRET_FAILURE_LOG_INTERVAL_SECONDS) {
    ++suppressed_failures_;
    return;
  }
  turret_log().error("Rocket turret {} update failed ({} similar failure(s) suppressed): {}", turret.entity_id,
                     suppressed_failures_, what);
  last_failure_log_ = now;
  suppressed_failures_ = 0;
}

void RocketTurretController::update_one(RocketTurret& turret, double dt, double now) {
  const TurretTuning& tuning = turret_tuning();
  // An empty turret stays in place but stops aiming. Its target is dropped once, and clearing it
  // keeps later ticks from sending the same packets again.
  if (turret.ammo <= 0) {
    if (turret.target_id) {
      turret.target_id.reset();
      _broadcast_properties(turret);
    }
    return;
  }
  Player* target = _target_for(turret);
  const std::optional<int> target_id = target != nullptr ? std::optional<int>(target->id) : std::nullopt;
  // Sent only on a change, including from a target to none, so a steady target causes no traffic.
  if (target_id != turret.target_id) {
    turret.target_id = target_id;
    _broadcast_properties(turret);
  }
  if (target == nullptr) return;
  const EntityVec3 origin = _aim_origin(turret);
  const EntityVec3 point = _target_point(*target);
  const double dx = point[0] - origin[0];
  const double dy = point[1] - origin[1];
  const double dz = point[2] - origin[2];
  // The arguments are swapped from the usual y, x order because yaw 0 looks along +y: dx = 1, dy =
  // 0 gives 90.
  const double desired_yaw = turret_degrees(std::atan2(dx, dy));
  // Negated because z grows downward: a target 10 away and 10 higher has dz = -10 and needs a
  // pitch of +45.
  const double desired_pitch = -turret_degrees(std::atan2(dz, std::sqrt(dx * dx + dy * dy)));
  // At 180 degrees per second a tick of 1/60 s allows 3 degrees. A negative dt counts as zero,
  // which the approach functions need.
  const double step = tuning.aiming_speed * std::max(0.0, dt);
  turret.yaw = _approach_angle(turret.yaw, desired_yaw, step);
  turret.pitch = _approach(turret.pitch, desired_pitch, step);
  // Measured after this tick's turn, so a gun that has just arrived can fire in the same tick.
  const double yaw_error = std::abs(turret_wrap_360(desired_yaw - turret.yaw + 180.0) - 180.0);
  const double pitch_error = std::abs(desired_pitch - turret.pitch);
  // The larger of the two errors must be within tolerance. Waiting for the aim does not push the
  // shot timer back, so an overdue shot leaves as soon as the gun is on target.
  if (now < turret.next_shot_at || std::max(yaw_error, pitch_error) > tuning.tolerance) return;
  _fire(turret, *target, now);
}

Player* RocketTurretController::_target_for(const RocketTurret& turret) const {
  const TurretTuning& tuning = turret_tuning();
  // A held target is kept out to the tracking range while a new one must be inside the detection
  // range. By default an enemy at 40 is still followed but would not be picked, which stops the
  // gun flickering at the edge. A closer enemy does not displace a valid held target.
  if (turret.target_id) {
    const auto held = server.players.find(*turret.target_id);
    if (held != server.players.end() && _valid_target(turret, held->second.get(), tuning.tracking_range))
      return held->second.get();
  }
  Player* best = nullptr;
  double best_distance = 0.0;
  for (const auto& [id, player] : server.players) {
    if (!_valid_target(turret, player.get(), tuning.detection_range)) continue;
    const double dx = player->x - turret.x;
    const double dy = player->y - turret.y;
    const double dz = player->z - turret.z;
    // Squared distance gives the same order without a root. On a tie the player met first stays.
    const double distance = dx * dx + dy * dy + dz * dz;
    if (best == nullptr || distance < best_distance) {
      best = player.get();
      best_distance = distance;
    }
  }
  return best;
}

bool RocketTurretController::_valid_target(const RocketTurret& turret, const Player* player, double radius) const {
  // Compares with the team stored at placement, so an owner who has since changed sides can become
  // a target.
  if (player == nullptr || !player->alive || !player->spawned || player->team == turret.team) return false;
  const EntityVec3 origin = _aim_origin(turret);
  const EntityVec3 point = _target_point(*player);
  const double dx = point[0] - origin[0];
  const double dy = point[1] - origin[1];
  const double dz = point[2] - origin[2];
  const double distance = dx * dx + dy * dy + dz * dz;
  // Rejects broken coordinates and a target sitting on the pivot, which has no direction to aim
  // in. The distance is squared, so the radius is too.
  if (!std::isfinite(distance) || !(distance > 1e-12) || distance > radius * radius) return false;
  const double pitch = -turret_degrees(std::atan2(dz, std::sqrt(dx * dx + dy * dy)));
  // Only the downward angle is limited. A target 10 away and 6 lower needs about -31 degrees and
  // fails the default limit of -30.
  if (pitch < turret_tuning().min_pitch) return false;
  // The sight line is tested last, so it is traced only for players who passed the other checks.
  return !server._blocked_los(origin[0], origin[1], origin[2], point[0], point[1], point[2]);
}

void RocketTurretController::_fire(RocketTurret& turret, const Player& target, double now) {
  const EntityVec3 origin = _aim_origin(turret);
  const EntityVec3 point = _target_point(target);
  const EntityVec3 direction{point[0] - origin[0], point[1] - origin[1], point[2] - origin[2]};
  const double length =
      std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
  // Leaves ammunition and timer as they were, so the shot is tried again on the next tick.
  if (!(length > 1e-6) || !server.projectile_engine) return;
  const EntityVec3 unit{direction[0] / length, direction[1] / length, direction[2] / length};
  const double speed = turret_tuning().rocket_speed;
  // Starts one unit in front of the pivot, along the exact line to the target; the gun's yaw and
  // pitch only decide when to fire.
  const ProjectileVec launch{origin[0] + unit[0], origin[1] + unit[1], origin[2] + unit[2]};
  const ProjectileVec velocity{unit[0] * speed, unit[1] * speed, unit[2] * speed};
  Projectile& rocket = server.projectile_engine->spawn_spec(rocket_turret_rocket_spec(), launch, velocity,
                                                            turret.owner_id, server.clock.wall());
  if (server.entity_registry) {
    // The rocket shows the owner's present team, and the turret's stored team once the owner is
    // gone.
    int team = turret.team;
    if (const auto owner = server.players.find(turret.owner_id); owner != server.players.end() && owner->second)
      team = owner->second->team;
    EntityPlacement placement;
    placement.state = protocol::internal_team_to_wire(team);
    placement.kind = "projectile";
    placement.player_id = turret.owner_id;
    placement.vel = velocity;
    placement.radius = 0.02;
    MapEntity& entity = server.entity_registry->place(rocket.spec.entity_type, launch[0], launch[1], launch[2],
                                                      std::move(placement));
    // Ties the flying projectile to the entity clients see. Without a registry the rocket still
    // flies but has no such entity.
    rocket.entity_id = entity.entity_id;
    server.broadcast_create_entity(entity);
  }
  turret.ammo -= 1;
  turret.next_shot_at = now + turret_tuning().shoot_interval;
  _broadcast_properties(turret);
}

EntityVec3 RocketTurretController::_target_point(const Player& player) {
  const EntityVec3 eye = player.eye();
  // Falls back to the player's position when an eye coordinate is infinite or not a number.
  if (turret_finite(eye)) return eye;
  return {player.x, player.y, player.z};
}

EntityVec3 RocketTurretController::_aim_origin(const RocketTurret& turret) {
  // The pivot lies above the entity, so its height is subtracted: a turret at 10, 20, 60 aims from
  // 9.5, 19.5, 58.84 by default.
  return {turret.x - 0.5, turret.y - 0.5, turret.z - turret_tuning().pivot_height};
}

void RocketTurretController::_broadcast_properties(const RocketTurret& turret) {
  protocol::ChangeEntity target;
  target.entity_id = protocol::wire_entity_id(turret.entity_id);
  target.action = protocol::CHANGE_ENTITY_SET_TARGET;
  // The field is one signed byte with -1 for no target, so player ids have to stay at or below
  // 127.
  target.target_id = static_cast<std::int8_t>(turret.target_id ? *turret.target_id : -1);
  server.broadcast(target.generate(), nullptr, true, true, false);
  protocol::ChangeEntity ammo;
  ammo.entity_id = protocol::wire_entity_id(turret.entity_id);
  ammo.action = protocol::CHANGE_ENTITY_SET_AMMO;
  ammo.ammo = static_cast<float>(turret.ammo);
  server.broadcast(ammo.generate(), nullptr, true, true, false);
}

bool RocketTurretController::remove(int entity_id) {
  // The record goes first and regardless of the result, so false can still mean that a turret was
  // dropped from the table.
  rocket_turrets.erase(entity_id);
  if (!server.entity_registry) return false;
  const std::shared_ptr<MapEntity> entity = server.entity_registry->remove(entity_id);
  if (!entity) return false;
  entity->alive = false;
  server.broadcast_destroy_entity(entity_id);
  return true;
}

std::vector<int> RocketTurretController::remove_by_owner(int owner_id) {
  std::vector<int> ids;
  for (const auto& [id, turret] : rocket_turrets) {
    if (turret->owner_id == owner_id) ids.push_back(id);
  }
  // Runs over the collected ids because remove erases from the table, which must not happen while
  // it is being walked.
  for (int id : ids) remove(id);
  return ids;
}

std::vector<TurretAim> RocketTurretController::world_update_rows() const {
  std::vector<TurretAim> rows;
  rows.reserve(rocket_turrets.size());
  // Turrets out of ammunition still get a row, as they stay in the table until removed.
  for (const auto& [id, turret] : rocket_turrets) rows.push_back(turret->world_update());
  return rows;
}

}  // namespace tf
