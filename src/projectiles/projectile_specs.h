#pragma once

// What every thrown or launched item is: how it flies, when it ends and what
// its explosion does (one immutable ProjectileSpec per launchable tool), the
// in-flight record the engine keeps, the outcome records the engine hands
// back to the server, and the spherical cell footprint of radius damage.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gamedata/ballistics.h"  // BASE_GRAVITY, which gravity_mult scales

namespace tf {

using ProjectileVec = std::array<double, 3>;
using ProjectileCell = std::array<int, 3>;

struct ProjectileSpec {
  std::string name;
  std::string behavior;  // "bounce", "contact", "stick" or "deploy"
  double gravity_mult = 1.0;
  double damage = 0.0;
  double block_damage = 0.0;
  int kill_type = 0;
  int damage_type = 0;
  double lifespan = 0.0;
  double destroyed_damage = 0.0;
  double destroyed_block_damage = 0.0;
  bool approximate = false;
  int entity_type = 0;
  double blast_radius = 4.0;
  double knockback_min = 0.0;
  double knockback_max = 0.0;
  std::optional<double> self_knockback_min;
  std::optional<double> self_knockback_max;
  double destroyed_blast_radius = 0.0;
  double destroyed_knockback_min = 0.0;
  double destroyed_knockback_max = 0.0;
};

// The sixteen launchable tools, built once from the shared constants.
const std::map<int, ProjectileSpec>& projectile_specs();
// The spec of a tool, or nullptr when the tool is no projectile.
const ProjectileSpec* find_projectile_spec(int tool);

struct Projectile {
  ProjectileSpec spec;
  int tool = -1;
  double x = 0.0, y = 0.0, z = 0.0;
  double vx = 0.0, vy = 0.0, vz = 0.0;
  std::optional<double> explode_at;
  int thrower_id = -1;
  bool stuck = false;
  double spawned_at = 0.0;
  double lifespan_at = 0.0;
  std::optional<int> entity_id;
  std::optional<ProjectileCell> contact_block;
  std::optional<int> attached_player_id;
  std::optional<int> block_color;
  std::optional<long long> source_loop;

  Projectile(ProjectileSpec projectile_spec, int tool_id, const ProjectileVec& position,
             const ProjectileVec& velocity, std::optional<double> fuse, int thrower, double now);
};

struct Explosion {
  double x = 0.0, y = 0.0, z = 0.0;
  int thrower_id = -1;
  ProjectileSpec spec;
  double damage = 0.0;
  double block_damage = 0.0;
  std::optional<int> entity_id;
  double blast_radius = 0.0;
  double knockback_min = 0.0;
  double knockback_max = 0.0;
  std::optional<double> self_knockback_min;
  std::optional<double> self_knockback_max;
  std::optional<ProjectileCell> contact_block;
  std::optional<int> block_color;
  std::optional<long long> source_loop;

  // The expiry ("destroyed") explosion uses the projectile spec's destroyed values when it has them.
  static Explosion from(const Projectile& projectile, bool destroyed = false);
};

// A launched mine that touched terrain (or left the map: no support cell).
struct ProjectileDeployment {
  double x = 0.0, y = 0.0, z = 0.0;
  int thrower_id = -1;
  ProjectileSpec spec;
  std::optional<int> entity_id;
  std::optional<ProjectileCell> support_cell;

  static ProjectileDeployment from(const Projectile& projectile);
};

// A drill pressed against terrain; the projectile stays alive. `projectile`
// is a copy taken at the contact.
struct DrillContact {
  Projectile projectile;
  ProjectileCell block{};
};

// A sticky grenade anchored this tick; no target when it anchored on terrain.
struct StickyAttachment {
  Projectile projectile;
  std::optional<int> target_id;
};

struct StickyDetachment {
  Projectile projectile;
};

// Spherical footprint: offsets with dx² + dy² + dz² < (r + 0.5)², dx outermost,
// dz innermost. The radius is truncated to a whole number and at least 0.
std::vector<ProjectileCell> radius_damage_offsets(double radius);

}  // namespace tf
