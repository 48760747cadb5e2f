/*
 * Stages a server-owned strike through two calls that share one set of warned targets kept on the
 * server. The siren call may record its point ahead of time. The trigger call takes that record
 * back out, plays the sounds still due, then launches the shells and announces each one as an
 * entity. Both calls reject a short target before any sound or change of state.
 */
#include "modes/airstrike.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>

#include "base/clock.h"
#include "base/log.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "projectiles/projectile_engine.h"
#include "session/audio_cues.h"

namespace tf {
namespace {

Logger& airstrike_log() {
  return get_logger("modes.airstrike");
}

AirstrikeTarget target_point(std::span<const double> target) {
  if (target.size() < 3) throw std::invalid_argument("an airstrike target needs x, y and z");
  return {target[0], target[1], target[2]};
}

// Creates the shared record on first use, so the callers need no null check.
AirstrikeWarnings& warnings_of(TumbleforgeServer& server) {
  if (!server.airstrike_warned_targets)
    server.airstrike_warned_targets = std::make_shared<AirstrikeWarnings>();
  return *server.airstrike_warned_targets;
}

// A lost sound never stops the strike.
void play_target_sound(TumbleforgeServer& server, int sound_id, const AirstrikeTarget& at) {
  try {
    audio::play_sound(server, sound_id, 1.0, at, AIRSTRIKE_SOUND_ATTENUATION);
  } catch (const std::exception& error) {
    airstrike_log().debug("airstrike sound {} failed: {}", sound_id, error.what());
  }
}

// The entity copies the shell's position and velocity, and its id is stored on the shell before
// the broadcast. Without a registry, or with entity type 0, the shell stays as launched and no
// entity is announced.
void show_shell(TumbleforgeServer& server, Projectile& shell) {
  if (!server.entity_registry || shell.spec.entity_type == 0) return;
  EntityPlacement placement;
  placement.state = TEAM_NEUTRAL;
  placement.kind = "projectile";
  placement.player_id = AIRSTRIKE_OWNER_PLAYER_ID;
  placement.vel = {shell.vx, shell.vy, shell.vz};
  placement.radius = 0.02;
  MapEntity& entity =
      server.entity_registry->place(shell.spec.entity_type, shell.x, shell.y, shell.z, std::move(placement));
  shell.entity_id = entity.entity_id;
  server.broadcast_create_entity(entity);
}

}  // namespace

const ProjectileSpec& airstrike_spec() {
  static const ProjectileSpec spec = [] {
    ProjectileSpec shell;
    shell.name = "airstrike";
    shell.behavior = "contact";
    shell.gravity_mult = 100.0;
    shell.damage = 400.0;
    shell.block_damage = 15.0;
    shell.kill_type = AIRSTRIKE_KILL;
    shell.damage_type = AIRSTRIKE_DAMAGE;
    shell.entity_type = AIRSTRIKE_ENTITY;
    shell.blast_radius = 6.0;
    shell.knockback_min = 1.0;
    shell.knockback_max = 2.0;
    return shell;
  }();
  return spec;
}

void sound_airstrike_siren(TumbleforgeServer& server, std::span<const double> target, bool warn_ahead) {
  const AirstrikeTarget at = target_point(target);
  // A set holds a point once, so two warnings before one strike still silence only one siren.
  if (warn_ahead) warnings_of(server).targets.insert(at);
  play_target_sound(server, AIRSTRIKE_SIREN_ONESHOT_SOUND_ID, at);
}

int trigger_airstrike(TumbleforgeServer& server, std::span<const double> target) {
  const AirstrikeTarget at = target_point(target);
  // Erasing doubles as the lookup: 0 means nobody warned about this point. Using the entry up lets
  // a later strike there sound its own siren again.
  if (warnings_of(server).targets.erase(at) == 0)
    play_target_sound(server, AIRSTRIKE_SIREN_ONESHOT_SOUND_ID, at);
  play_target_sound(server, audio::airstrike_flyby_sound(server), at);
  if (!server.projectile_engine) return 0;
  const double now = server.clock.wall();
  // Smaller z is higher: a target at z 100 starts its shells at 52, while one at z 30 would give
  // -18 and is held at 1.
  const double start_z = std::max(AIRSTRIKE_TOP_Z, at[2] - AIRSTRIKE_DROP_HEIGHT);
  const ProjectileVec velocity{0.0, 0.0, AIRSTRIKE_SHELL_SPEED};
  for (const auto& [dx, dy] : AIRSTRIKE_PATTERN) {
    const ProjectileVec start{at[0] + dx, at[1] + dy, start_z};
    // The reference lives only until the next launch: show the shell first.
    Projectile& shell = server.projectile_engine->spawn_spec(airstrike_spec(), start, velocity, -1, now);
    show_shell(server, shell);
  }
  return AIRSTRIKE_SHELL_COUNT;
}

}  // namespace tf
