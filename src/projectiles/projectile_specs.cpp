/*
 * Holds the figures for each projectile tool and turns a flying projectile into the outcome
 * records handed to the server. The table is built on the first lookup from shared constants,
 * retail explosion rows and literals, and is only read after that, so the constants must be loaded
 * before then. A Projectile carries its own spec and absolute deadlines, and the two `from`
 * functions copy out what the handlers need, so an outcome does not depend on the projectile
 * staying in the engine's list. The damage footprint at the end is independent of the table and
 * keeps a small cache per thread.
 */
#include "projectiles/projectile_specs.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>
#include <utility>

#include "combat/retail_explosions.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"

namespace tf {
namespace {

// A named shared constant, or the table's own value when the catalogue lacks it.
double spec_constant(std::string_view name, double fallback) {
  return constants().get_float_or(name, fallback);
}

// Takes only the damage from the retail row; the other figures of that tool still come from its
// table entry.
double retail_damage(std::string_view name, double fallback) {
  const RetailExplosion* row = retail_explosion_by_name(name);
  return row != nullptr ? row->damage : fallback;
}

// Builds names such as "UGC_DRILL" plus "_LIFESPAN", giving "UGC_DRILL_LIFESPAN", so that two
// tools can share one block of table code.
std::string constant_name(std::string_view prefix, std::string_view property) {
  std::string out(prefix);
  out += property;
  return out;
}

// Rows are filled by position, and many neighbouring fields are doubles, so two swapped values
// would compile unnoticed. Keep the field order in step with every row below.
struct SpecRow {
  std::string_view name;
  std::string_view behavior;
  double gravity_mult;
  double damage;
  double block_damage;
  int kill_type;
  int damage_type;
  int entity_type;
  double blast_radius;
  double knockback_min;
  double knockback_max;
};

// Fields that a row lacks, such as lifespan, approximate and the destroyed_ values, keep
// ProjectileSpec's defaults unless they are set after the row is added.
ProjectileSpec spec_of(const SpecRow& row) {
  ProjectileSpec spec;
  spec.name = row.name;
  spec.behavior = row.behavior;
  spec.gravity_mult = row.gravity_mult;
  spec.damage = row.damage;
  spec.block_damage = row.block_damage;
  spec.kill_type = row.kill_type;
  spec.damage_type = row.damage_type;
  spec.entity_type = row.entity_type;
  spec.blast_radius = row.blast_radius;
  spec.knockback_min = row.knockback_min;
  spec.knockback_max = row.knockback_max;
  return spec;
}

// The drill's expiry values; `prefix` is "DRILL" or "UGC_DRILL".
void add_drill_expiry(ProjectileSpec& spec, std::string_view prefix) {
  // For "DRILL" this stem is "DRILL_DESTROYED_EXPLOSION_", completed below by "DAMAGE", "RADIUS"
  // and so on. The lifespan is named from the bare prefix instead.
  const std::string destroyed = constant_name(prefix, "_DESTROYED_EXPLOSION_");
  spec.lifespan = spec_constant(constant_name(prefix, "_LIFESPAN"), 3.0);
  spec.destroyed_damage = spec_constant(destroyed + "DAMAGE", 95.0);
  spec.destroyed_block_damage = spec_constant(destroyed + "BLOCK_DAMAGE", 10.0);
  spec.destroyed_blast_radius = spec_constant(destroyed + "RADIUS", 3.5);
  spec.destroyed_knockback_min = spec_constant(destroyed + "KNOCKBACK_MIN", 0.1);
  spec.destroyed_knockback_max = spec_constant(destroyed + "KNOCKBACK_MAX", 0.2);
}

std::map<int, ProjectileSpec> build_projectile_specs() {
  const auto c = spec_constant;
  std::map<int, ProjectileSpec> specs;
  const auto add = [&specs](int tool, const SpecRow& row) -> ProjectileSpec& {
    // Adding a tool twice replaces its earlier row. The returned reference stays valid while more
    // rows are added, because std::map does not move its elements, so callers can set further
    // fields through it.
    return specs[tool] = spec_of(row);
  };
  // The blast radius is the literal 4.0 here, whereas the next two rows look theirs up, so
  // changing a shared constant does not alter it.
  add(GRENADE_TOOL, {"grenade", "bounce", 1.0, c("GRENADE_EXPLOSION_DAMAGE", 230.0),
                     c("GRENADE_EXPLOSION_BLOCK_DAMAGE", 4.0), GRENADE_KILL, 7, 0, 4.0,
                     c("GRENADE_EXPLOSION_KNOCKBACK_MIN", 0.5), c("GRENADE_EXPLOSION_KNOCKBACK_MAX", 1.0)});
  add(CLASSIC_GRENADE_TOOL,
      {"classic_grenade", "bounce", 1.0, c("CLASSIC_GRENADE_EXPLOSION_DAMAGE", 130.0),
       c("CLASSIC_GRENADE_EXPLOSION_BLOCK_DAMAGE", 15.0), CLASSIC_GRENADE_KILL, 22, 0,
       c("CLASSIC_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS", 9.0),
       c("CLASSIC_GRENADE_EXPLOSION_KNOCKBACK_MIN", 0.1), c("CLASSIC_GRENADE_EXPLOSION_KNOCKBACK_MAX", 0.1)});
  add(ANTIPERSONNEL_GRENADE_TOOL,
      {"ap_grenade", "bounce", 1.0, c("ANTIPERSONNEL_GRENADE_EXPLOSION_DAMAGE", 500.0),
       c("ANTIPERSONNEL_GRENADE_EXPLOSION_BLOCK_DAMAGE", 0.5), ANTIPERSONNEL_GRENADE_KILL, 23, 0,
       c("ANTIPERSONNEL_GRENADE_EXPLOSION_BLAST_WAVE_RADIUS", 6.0),
       c("ANTIPERSONNEL_GRENADE_EXPLOSION_KNOCKBACK_MIN", 0.25),
       c("ANTIPERSONNEL_GRENADE_EXPLOSION_KNOCKBACK_MAX", 0.5)});
  add(MOLOTOV_TOOL, {"molotov", "contact", 1.0, 50.0, 3.0, MOLOTOV_KILL, 24, MOLOTOV_ENTITY, 4.0,
                     c("MOLOTOV_EXPLOSION_KNOCKBACK_MIN", 0.0), c("MOLOTOV_EXPLOSION_KNOCKBACK_MAX", 0.1)})
      .approximate = true;
  add(DYNAMITE_TOOL,
      {"dynamite", "bounce", 1.0, retail_damage("dynamite", 300.0), 5.0, DYNAMITE_KILL, 16, 0, 8.0,
       c("DYNAMITE_EXPLOSION_KNOCKBACK_MIN", 0.1), c("DYNAMITE_EXPLOSION_KNOCKBACK_MAX", 0.15)});
  add(LANDMINE_TOOL,
      {"landmine", "bounce", 1.0, 100.0, 3.0, LANDMINE_KILL, 15, 0,
       c("LANDMINE_EXPLOSION_BLAST_WAVE_RADIUS", 6.0), c("LANDMINE_EXPLOSION_KNOCKBACK_MIN", 0.75),
       c("LANDMINE_EXPLOSION_KNOCKBACK_MAX", 0.75)})
      .approximate = true;
  add(RPG_TOOL, {"rocket", "contact", c("ROCKET_GRAVITY_MULTIPLIER", 0.05),
                 c("ROCKET_EXPLOSION_DAMAGE", 140.0), c("ROCKET_EXPLOSION_BLOCK_DAMAGE", 5.0), ROCKET_KILL, 8,
                 ROCKET_ENTITY, c("ROCKET_EXPLOSION_BLAST_WAVE_RADIUS", 6.0),
                 c("ROCKET_EXPLOSION_KNOCKBACK_MIN", 0.0), c("ROCKET_EXPLOSION_KNOCKBACK_MAX", 0.25)});
  add(RPG2_TOOL,
      {"rocket2", "contact", c("ROCKET2_GRAVITY_MULTIPLIER", 0.025), retail_damage("rocket2", 40.0),
       c("ROCKET2_EXPLOSION_BLOCK_DAMAGE", 2.0), ROCKET2_KILL, 9, ROCKET2_ENTITY, 6.0,
       c("ROCKET2_EXPLOSION_KNOCKBACK_MIN", 0.0), c("ROCKET2_EXPLOSION_KNOCKBACK_MAX", 0.25)});
  // Both drill tools share the name, behaviour and fallback values; the prefix selects their
  // constants, and the kill and damage types differ.
  for (const auto& [tool, prefix, kill, damage_type] :
       {std::tuple{DRILLGUN_TOOL, std::string_view("DRILL"), DRILL_KILL, 10},
        std::tuple{UGC_DRILLGUN_TOOL, std::string_view("UGC_DRILL"), UGC_DRILL_KILL, 33}}) {
    const std::string blast = constant_name(prefix, "_EXPLOSION_");
    add_drill_expiry(add(tool, {"drill", "contact", c(constant_name(prefix, "_GRAVITY_MULTIPLIER"), 1.5),
                                c(blast + "DAMAGE", 50.0), c(blast + "BLOCK_DAMAGE", 5.0), kill, damage_type,
                                DRILL_ENTITY, c(blast + "RADIUS", 3.0), c(blast + "KNOCKBACK_MIN", 0.01),
                                c(blast + "KNOCKBACK_MAX", 0.1)}),
                     prefix);
  }
  // Both tools keep the name "snowball" because explode_projectile compares that string to decide
  // whether to build a block and send the prediction.
  for (const auto& [tool, prefix, kill, damage_type] :
       {std::tuple{SNOWBLOWER_TOOL, std::string_view("SNOWBALL"), SNOWBALL_KILL, 20},
        std::tuple{UGC_SNOWBLOWER_TOOL, std::string_view("UGC_SNOWBALL"), UGC_SNOWBALL_KILL, 32}}) {
    const std::string blast = constant_name(prefix, "_EXPLOSION_");
    add(tool, {"snowball", "contact", c(constant_name(prefix, "_GRAVITY_MULTIPLIER"), 0.5),
               c(blast + "DAMAGE", 10.0), c(blast + "BLOCK_DAMAGE", 0.0), kill, damage_type, SNOWBALL_ENTITY,
               c(blast + "RADIUS", 5.0), c(blast + "KNOCKBACK_MIN", 0.3), c(blast + "KNOCKBACK_MAX", 0.3)});
  }
  add(STICKY_GRENADE_TOOL, {"sticky_grenade", "stick", 1.0, c("STICKY_GRENADE_EXPLOSION_DAMAGE", 200.0),
                            c("STICKY_GRENADE_EXPLOSION_BLOCK_DAMAGE", 6.0), STICKY_GRENADE_KILL, 39,
                            STICKY_GRENADE_ENTITY, c("STICKY_GRENADE_EXPLOSION_RADIUS", 5.0), 0.75, 0.1});
  // The armed mine does not use these blast figures: deploy_launched_mine looks up its own, with
  // LANDMINE_EXPLOSION_RADIUS (fallback 3.0) where this row reads the blast wave radius (fallback
  // 6.0).
  add(MINE_LAUNCHER_TOOL,
      {"mine_projectile", "deploy", 1.0, c("LANDMINE_EXPLOSION_DAMAGE", 100.0),
       c("LANDMINE_EXPLOSION_BLOCK_DAMAGE", 15.0), MINE_KILL, 40, PROJECTILE_MINE_ENTITY,
       c("LANDMINE_EXPLOSION_BLAST_WAVE_RADIUS", 6.0), c("LANDMINE_EXPLOSION_KNOCKBACK_MIN", 0.75),
       c("LANDMINE_EXPLOSION_KNOCKBACK_MAX", 0.75)});
  // explode_projectile returns after the goo splash, so it never passes this row's damage, radius
  // and knockback to a blast.
  add(CHEMICALBOMB_TOOL,
      {"chemical_bomb", "contact", 1.0, c("CHEMICALBOMB_EXPLOSION_DAMAGE", 50.0),
       c("CHEMICALBOMB_EXPLOSION_BLOCK_DAMAGE", 3.0), CHEMICALBOMB_KILL, WEAPON_DAMAGE, CHEMICALBOMB_ENTITY,
       c("CHEMICALBOMB_EXPLOSION_RADIUS", 3.0), c("CHEMICALBOMB_EXPLOSION_KNOCKBACK_MIN", 0.0),
       c("CHEMICALBOMB_EXPLOSION_KNOCKBACK_MAX", 0.0)});
  add(GRENADE_LAUNCHER_WEAPON_TOOL,
      {"gl_grenade", "contact", 1.0, c("GRENADE_LAUNCHER_EXPLOSION_DAMAGE", 100.0),
       c("GRENADE_LAUNCHER_EXPLOSION_BLOCK_DAMAGE", 6.0), GRENADE_LAUNCHER_KILL, 37, GRENADE_LAUNCHER_ENTITY,
       c("GRENADE_LAUNCHER_EXPLOSION_RADIUS", 4.0), 0.0, 0.25})
      .lifespan = c("GRENADE_LAUNCHER_PROJECTILE_LIFESPAN", 3.0);
  return specs;
}

}  // namespace

// The static is initialised once, even if threads race for the first call. Constants changed later
// are not picked up, and references into the table hold until the program's static objects are
// destroyed.
const std::map<int, ProjectileSpec>& projectile_specs() {
  static const std::map<int, ProjectileSpec> specs = build_projectile_specs();
  return specs;
}

// Returns nullptr for a tool without a row. The pointer leads into the shared table, so the caller
// must not free it.
const ProjectileSpec* find_projectile_spec(int tool) {
  const auto& specs = projectile_specs();
  const auto found = specs.find(tool);
  return found == specs.end() ? nullptr : &found->second;
}

Projectile::Projectile(ProjectileSpec projectile_spec, int tool_id, const ProjectileVec& position,
                       const ProjectileVec& velocity, std::optional<double> fuse, int thrower, double now)
    : spec(std::move(projectile_spec)),
      tool(tool_id),
      x(position[0]),
      y(position[1]),
      z(position[2]),
      vx(velocity[0]),
      vy(velocity[1]),
      vz(velocity[2]),
      thrower_id(thrower),
      spawned_at(now) {
  // Without a fuse, explode_at keeps its default. A negative fuse counts as zero: at now = 100, a
  // fuse of 3 gives 103 and a fuse of -2 gives 100.
  if (fuse) explode_at = now + std::max(0.0, *fuse);
  // Reads the member `spec`, since the parameter has been moved from by now. A result of 0.0 means
  // no lifespan was set, not a deadline at time zero.
  lifespan_at = spec.lifespan > 0.0 ? now + spec.lifespan : 0.0;
}

// `destroyed` asks for the spec's destroyed_ figures; position, thrower, entity and colour are
// copied the same way in both cases.
Explosion Explosion::from(const Projectile& projectile, bool destroyed) {
  Explosion out;
  out.x = projectile.x;
  out.y = projectile.y;
  out.z = projectile.z;
  out.thrower_id = projectile.thrower_id;
  out.spec = projectile.spec;
  const ProjectileSpec& spec = projectile.spec;
  // Without a positive destroyed_damage the ordinary figures apply even to a destroyed projectile.
  // With the fallback values, a destroyed drill deals 95 damage over radius 3.5, otherwise 50 over
  // 3.0.
  if (destroyed && spec.destroyed_damage > 0.0) {
    out.damage = spec.destroyed_damage;
    out.block_damage = spec.destroyed_block_damage;
    // Only the radius has a fallback of its own when it is zero; the other destroyed_ values are
    // taken as they are, zeros included.
    out.blast_radius = spec.destroyed_blast_radius != 0.0 ? spec.destroyed_blast_radius : spec.blast_radius;
    out.knockback_min = spec.destroyed_knockback_min;
    out.knockback_max = spec.destroyed_knockback_max;
  } else {
    out.damage = spec.damage;
    out.block_damage = spec.block_damage;
    out.blast_radius = spec.blast_radius;
    out.knockback_min = spec.knockback_min;
    out.knockback_max = spec.knockback_max;
  }
  out.self_knockback_min = spec.self_knockback_min;
  out.self_knockback_max = spec.self_knockback_max;
  out.entity_id = projectile.entity_id;
  out.contact_block = projectile.contact_block;
  out.block_color = projectile.block_color;
  out.source_loop = projectile.source_loop;
  return out;
}

ProjectileDeployment ProjectileDeployment::from(const Projectile& projectile) {
  ProjectileDeployment out;
  out.x = projectile.x;
  out.y = projectile.y;
  out.z = projectile.z;
  out.thrower_id = projectile.thrower_id;
  out.spec = projectile.spec;
  out.entity_id = projectile.entity_id;
  // The touched block becomes the mine's support. It may be empty, in which case
  // deploy_launched_mine discards the deployment.
  out.support_cell = projectile.contact_block;
  return out;
}

// Lists the cell offsets of a rounded ball around the origin. The result is a copy, so a caller
// may change it without touching the cache.
std::vector<ProjectileCell> radius_damage_offsets(double radius) {
  // The footprints of the eight radii used last, newest at the front.
  thread_local std::deque<std::pair<int, std::vector<ProjectileCell>>> cache;
  constexpr std::size_t CACHED_RADII = 8;
  // Guarded before the conversion: a huge or non-finite radius is no footprint a caller can walk.
  const double bounded = std::isfinite(radius) ? std::clamp(radius, 0.0, 64.0) : 0.0;
  // The fraction is dropped and the whole number is the cache key, so 3.0 and 3.9 share one
  // footprint. Negative, NaN and infinite radii all become 0, which yields just the centre cell.
  const int r = static_cast<int>(bounded);
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first != r) continue;
    if (it != cache.begin()) {
      // The entry is moved out before the erase, which destroys the slot. Erasing and pushing
      // invalidate `it`, so the function must return without continuing the loop.
      auto entry = std::move(*it);
      cache.erase(it);
      cache.push_front(std::move(entry));
    }
    return cache.front().second;
  }
  std::vector<ProjectileCell> offsets;
  // The extra half cell rounds the ball out. For r = 1 the limit is 2.25, which keeps the centre,
  // 6 face and 12 edge neighbours (squared distances 0, 1 and 2) and drops the 8 corners at 3,
  // leaving 19 cells.
  const double limit = (r + 0.5) * (r + 0.5);
  for (int dx = -r; dx <= r; ++dx)
    for (int dy = -r; dy <= r; ++dy)
      for (int dz = -r; dz <= r; ++dz)
        if (dx * dx + dy * dy + dz * dz < limit) offsets.push_back({dx, dy, dz});
  // Stores a copy, since `offsets` itself is returned. When a ninth radius arrives, the one unused
  // for longest is dropped from the back.
  cache.emplace_front(r, offsets);
  if (cache.size() > CACHED_RADII) cache.pop_back();
  return offsets;
}

}  // namespace tf
