/*
 * Moves the live projectiles one tick at a time and reports what became of them. The spec's
 * behavior string picks the motion: "contact" and "deploy" are swept in small sub-steps, anything
 * else bounces, and "stick" is a bounce that ends at the first hit. Outcomes such as explosions
 * are returned by update(), while attachment events pile up until drain_attachment_events() takes
 * them. Projectiles live by value in one vector, so a pointer from spawn() holds only until the
 * next spawn, removal or update.
 */
#include "projectiles/projectile_engine.h"

#include <algorithm>
#include <cmath>

namespace tf {
namespace {

// Cells are named by truncation toward zero; a coordinate far outside the
// map still names a cell outside it.
int projectile_cell_coord(double value) {
  // The negated comparisons also catch NaN, which lands on the low sentinel. Casting such values
  // to int directly would be undefined. Since truncation goes toward zero, -0.5 names cell 0 just
  // as 0.5 does.
  if (!(value > -1e9)) return -1000000000;
  if (!(value < 1e9)) return 1000000000;
  return static_cast<int>(value);
}

bool projectile_cell_solid(const ProjectileSolidTest& solid, double x, double y, double z) {
  return solid(projectile_cell_coord(x), projectile_cell_coord(y), projectile_cell_coord(z));
}

ProjectileCell projectile_cell_of(double x, double y, double z) {
  return {projectile_cell_coord(x), projectile_cell_coord(y), projectile_cell_coord(z)};
}

// Scales all three components together, so the direction is kept.
void cap_projectile_speed(Projectile& p) {
  const double speed = std::sqrt(p.vx * p.vx + p.vy * p.vy + p.vz * p.vz);
  if (!(speed > ProjectileEngine::MAX_SPEED)) return;
  const double scale = ProjectileEngine::MAX_SPEED / speed;
  p.vx *= scale;
  p.vy *= scale;
  p.vz *= scale;
}

// Asked only by the contact motion; x and y run from 0 up to but not including 512.
bool projectile_in_bounds(const Projectile& p) {
  return p.x >= 0.0 && p.x < 512.0 && p.y >= 0.0 && p.y < 512.0 && p.z > -64.0 && p.z < 300.0;
}

}  // namespace

// Empties the list while handing it over, so each event is delivered once.
std::vector<StickyEvent> ProjectileEngine::drain_attachment_events() {
  return std::exchange(attachment_events, {});
}

// Returns copies; the projectiles themselves stay in the engine, still stuck, and hang where they
// are until they expire. No detachment event is queued, so the caller has to act on the returned
// list.
std::vector<Projectile> ProjectileEngine::detach_from_player(int player_id) {
  std::vector<Projectile> detached;
  for (Projectile& p : projectiles) {
    // An empty attached_player_id is unequal to any id, so unattached projectiles are skipped too.
    if (p.attached_player_id != player_id) continue;
    p.attached_player_id.reset();
    detached.push_back(p);
  }
  return detached;
}

Projectile* ProjectileEngine::spawn(int tool, const ProjectileVec& position, const ProjectileVec& velocity,
                                    std::optional<double> fuse, int thrower_id, double now) {
  const ProjectileSpec* spec = find_projectile_spec(tool);
  if (spec == nullptr) return nullptr;
  // These two end on touch, so a fuse from the caller is dropped.
  if (spec->behavior == "contact" || spec->behavior == "deploy") fuse.reset();
  // A fuse of 0 counts as none for a sticky item instead of expiring at once; advance_one arms it
  // on contact if explode_at is unset.
  if (spec->behavior == "stick" && fuse && !(*fuse > 0.0)) fuse.reset();
  projectiles.emplace_back(*spec, tool, position, velocity, fuse, thrower_id, now);
  return &projectiles.back();
}

// For launches that come from a spec instead of a tool: the tool is recorded as -1 and there is no
// fuse.
Projectile& ProjectileEngine::spawn_spec(const ProjectileSpec& spec, const ProjectileVec& position,
                                         const ProjectileVec& velocity, int thrower_id, double now) {
  return projectiles.emplace_back(spec, -1, position, velocity, std::nullopt, thrower_id, now);
}

// Splits the list in two, keeping the order in both. The removed ones produce no explosion.
std::vector<Projectile> ProjectileEngine::remove_by_thrower(int thrower_id) {
  std::vector<Projectile> removed;
  std::vector<Projectile> kept;
  for (Projectile& p : projectiles) (p.thrower_id == thrower_id ? removed : kept).push_back(std::move(p));
  projectiles = std::move(kept);
  return removed;
}

std::vector<ProjectileOutcome> ProjectileEngine::update(double dt, const ProjectileSolidTest& solid,
                                                        double now, std::span<const ProjectileBody> players) {
  std::vector<ProjectileOutcome> out;
  if (projectiles.empty()) return out;
  std::vector<Projectile> kept;
  kept.reserve(projectiles.size());
  for (Projectile& p : projectiles) {
    // The loop walks the live vector, so advance_one must not add or remove projectiles; it
    // appends only to the outcomes and the attachment events.
    if (advance_one(p, dt, solid, now, players, out)) kept.push_back(std::move(p));
  }
  projectiles = std::move(kept);
  return out;
}

// Returns whether the projectile lives on. Expiry is tested first, then the stuck state, then
// motion, and last the flight limit; an ending projectile leaves its outcome in out before false
// is returned.
bool ProjectileEngine::advance_one(Projectile& p, double dt, const ProjectileSolidTest& solid, double now,
                                   std::span<const ProjectileBody> players,
                                   std::vector<ProjectileOutcome>& out) {
  // The fuse and the lifespan come before any motion: an expiring projectile
  // explodes where the previous tick left it.
  if (p.explode_at && now >= *p.explode_at) {
    out.emplace_back(Explosion::from(p));
    return false;
  }
  // 0.0 stands for no lifespan. If fuse and lifespan fall due in the same tick, the fuse above
  // wins.
  if (p.lifespan_at != 0.0 && now >= p.lifespan_at) {
    out.emplace_back(Explosion::from(p, true));
    return false;
  }
  if (p.stuck) {
    // The carrier is looked up afresh by id each tick, since the span of bodies belongs to this
    // call alone.
    if (p.attached_player_id) {
      const auto carrier = std::find_if(players.begin(), players.end(), [&](const ProjectileBody& body) {
        return body.id == *p.attached_player_id && body.alive && body.spawned;
      });
      if (carrier != players.end()) {
        p.x = carrier->x;
        p.y = carrier->y;
        p.z = carrier->z + STICKY_RIDE_OFFSET;
      } else {
        // The carrier died, despawned or left: the projectile stays at its last position and its
        // fuse keeps running.
        p.attached_player_id.reset();
        attachment_events.emplace_back(StickyDetachment{p});
      }
    } else if (p.contact_block &&
               !solid((*p.contact_block)[0], (*p.contact_block)[1], (*p.contact_block)[2])) {
      // The block it clung to is gone, so it goes off at once instead of hanging in the air.
      out.emplace_back(Explosion::from(p));
      return false;
    }
    return true;
  }
  const std::string& behavior = p.spec.behavior;
  if (behavior == "contact" || behavior == "deploy") {
    const bool deploy = behavior == "deploy";
    // Deployables get an empty list of bodies and so fly through players.
    const ContactResult result =
        _advance_contact(p, dt, solid, deploy ? std::span<const ProjectileBody>{} : players);
    if (result != ContactResult::none) {
      // A drill survives the wall. It was not moved into the solid cell, so it reports the contact
      // again on later ticks until that cell is open.
      if (p.spec.name == "drill" && result == ContactResult::world) {
        out.emplace_back(DrillContact{p, *p.contact_block});
        return true;
      }
      if (deploy) {
        if (result != ContactResult::world) p.contact_block.reset();
        out.emplace_back(ProjectileDeployment::from(p));
        return false;
      }
      // Leaving the map ends a contact projectile in the same way as a hit.
      out.emplace_back(Explosion::from(p));
      return false;
    }
  } else {
    // Only sticky items look for players; other bouncing ones pass through them.
    const bool stick = behavior == "stick";
    const bool hit = _advance_bounce(p, dt, solid, stick ? players : std::span<const ProjectileBody>{});
    if (stick && hit) {
      p.vx = p.vy = p.vz = 0.0;
      p.stuck = true;
      // A fuse already running is not restarted by sticking.
      if (!p.explode_at) p.explode_at = now + STICK_ARM_SECONDS;
      attachment_events.emplace_back(StickyAttachment{p, p.attached_player_id});
    }
  }
  // A last resort for projectiles with neither fuse nor lifespan, which could otherwise fly on
  // without end.
  if (!p.explode_at && p.lifespan_at == 0.0 && now - p.spawned_at > MAX_FLIGHT_SECONDS) {
    out.emplace_back(Explosion::from(p));
    return false;
  }
  return true;
}

// Makes the whole tick in one step and looks at the destination cell. Returns true on touching
// terrain or a player, with position and velocity already updated.
bool ProjectileEngine::_advance_bounce(Projectile& p, double dt, const ProjectileSolidTest& solid,
                                       std::span<const ProjectileBody> players) {
  p.vz += BASE_GRAVITY * p.spec.gravity_mult * dt;
  cap_projectile_speed(p);
  double nx = p.x + p.vx * dt;
  double ny = p.y + p.vy * dt;
  double nz = p.z + p.vz * dt;
  bool hit = false;
  if (projectile_cell_solid(solid, nx, ny, nz)) {
    hit = true;
    p.contact_block = projectile_cell_of(nx, ny, nz);
    bool any_axis = false;
    // Each axis is tried alone from the old position, and a blocked one reverses and keeps its old
    // coordinate. Going from (9.8, 5.3, 3.5) to (10.2, 5.5, 3.5) with cell (10, 5, 3) solid, x
    // turns back to 9.8 while y still reaches 5.5.
    if (projectile_cell_solid(solid, nx, p.y, p.z)) {
      p.vx = -p.vx;
      nx = p.x;
      any_axis = true;
    }
    if (projectile_cell_solid(solid, p.x, ny, p.z)) {
      p.vy = -p.vy;
      ny = p.y;
      any_axis = true;
    }
    if (projectile_cell_solid(solid, p.x, p.y, nz)) {
      p.vz = -p.vz;
      nz = p.z;
      any_axis = true;
    }
    if (!any_axis) {
      // A pure corner: only the vertical motion turns and the grenade stays put.
      p.vz = -p.vz;
      nx = p.x;
      ny = p.y;
      nz = p.z;
    }
    // Damping hits all components once, however many axes turned.
    p.vx *= BOUNCE_DAMP;
    p.vy *= BOUNCE_DAMP;
    p.vz *= BOUNCE_DAMP;
  } else if (!players.empty()) {
    const ProjectileVec start{p.x, p.y, p.z};
    const ProjectileVec end{nx, ny, nz};
    if (const auto contact = _first_player_contact(start, end, p.thrower_id, players)) {
      // The fraction of the step at which the body is entered; the move is cut there so the item
      // stops at the surface.
      const double t = contact->first;
      nx = p.x + (nx - p.x) * t;
      ny = p.y + (ny - p.y) * t;
      nz = p.z + (nz - p.z) * t;
      p.attached_player_id = contact->second;
      hit = true;
    }
  }
  p.x = nx;
  p.y = ny;
  p.z = nz;
  return hit;
}

// Sweeps the tick's path in sub-steps and stops at the first contact. On a wall the projectile
// stays at the last free point, on a player it stands at the point of entry.
ProjectileEngine::ContactResult ProjectileEngine::_advance_contact(Projectile& p, double dt,
                                                                   const ProjectileSolidTest& solid,
                                                                   std::span<const ProjectileBody> players) {
  p.vz += BASE_GRAVITY * p.spec.gravity_mult * dt;
  // Cleared each tick, so a set contact_block means terrain was hit in this one.
  p.contact_block.reset();
  cap_projectile_speed(p);
  const double speed = std::sqrt(p.vx * p.vx + p.vy * p.vy + p.vz * p.vz);
  const double travel = speed * dt;
  // Floor plus one keeps each sub-step shorter than CONTACT_STEP: a travel of 2.5 times that
  // length gives 3 sub-steps, and no travel still gives 1.
  const int steps = std::max(1, static_cast<int>(std::floor(travel / CONTACT_STEP)) + 1);
  const double sx = p.vx * dt / steps;
  const double sy = p.vy * dt / steps;
  const double sz = p.vz * dt / steps;
  for (int i = 0; i < steps; ++i) {
    const ProjectileVec from{p.x, p.y, p.z};
    const ProjectileVec to{p.x + sx, p.y + sy, p.z + sz};
    // Terrain first: a wall and a body in the same sub-step give the wall.
    if (projectile_cell_solid(solid, to[0], to[1], to[2])) {
      p.contact_block = projectile_cell_of(to[0], to[1], to[2]);
      return ContactResult::world;
    }
    if (!players.empty()) {
      if (const auto contact = _first_player_contact(from, to, p.thrower_id, players)) {
        const double t = contact->first;
        p.x = from[0] + (to[0] - from[0]) * t;
        p.y = from[1] + (to[1] - from[1]) * t;
        p.z = from[2] + (to[2] - from[2]) * t;
        return ContactResult::player;
      }
    }
    p.x = to[0];
    p.y = to[1];
    p.z = to[2];
  }
  // The map limits are checked once, after the full sweep.
  return projectile_in_bounds(p) ? ContactResult::none : ContactResult::bounds;
}

std::optional<std::pair<double, int>> ProjectileEngine::_first_player_contact(
    const ProjectileVec& start, const ProjectileVec& end, int thrower_id,
    std::span<const ProjectileBody> players) {
  // The body's box is widened by one contact step on every side.
  constexpr double extent = PLAYER_RADIUS + CONTACT_STEP;
  std::optional<std::pair<double, int>> best;
  for (const ProjectileBody& body : players) {
    // The thrower is never an obstacle; teammates are.
    if (body.id == thrower_id || !body.alive || !body.spawned) continue;
    const double height = body.crouch ? PLAYER_CROUCHING_HEIGHT : PLAYER_STANDING_HEIGHT;
    const ProjectileVec low{body.x - extent, body.y - extent, body.z - CONTACT_STEP};
    const ProjectileVec high{body.x + extent, body.y + extent, body.z + height + CONTACT_STEP};
    const auto entry = _segment_aabb_entry(start, end, low, high);
    // Strictly smaller, so of two bodies entered at the same fraction the earlier in the span is
    // kept.
    if (entry && (!best || *entry < best->first)) best = std::pair{*entry, body.id};
  }
  return best;
}

// Narrows the range 0 to 1 of the segment by each axis in turn; what remains lies inside the box.
// Moving along x from 0 to 10 against a box from 4 to 6 leaves 0.4 to 0.6, and 0.4 is returned. A
// start inside the box gives 0.
std::optional<double> ProjectileEngine::_segment_aabb_entry(const ProjectileVec& start,
                                                            const ProjectileVec& end,
                                                            const ProjectileVec& low,
                                                            const ProjectileVec& high) {
  double enter = 0.0;
  double leave = 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    const double move = end[axis] - start[axis];
    // Without motion on this axis there is nothing to divide by: the start is either within the
    // box's range here or the segment misses.
    if (std::abs(move) < 1e-12) {
      if (start[axis] < low[axis] || start[axis] > high[axis]) return std::nullopt;
      continue;
    }
    double t0 = (low[axis] - start[axis]) / move;
    double t1 = (high[axis] - start[axis]) / move;
    // Motion toward lower coordinates meets the high face first, so the two are put in order.
    if (t0 > t1) std::swap(t0, t1);
    enter = std::max(enter, t0);
    leave = std::min(leave, t1);
    if (enter > leave) return std::nullopt;
  }
  return enter;
}

}  // namespace tf
