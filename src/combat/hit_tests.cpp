// What a shot or swing struck: terrain first, then the nearest player
// hitbox (rewound to what the shooter saw), damageable entity or classic
// corpse by entry distance; the five oriented boxes of a body per class; the
// damage of a hit and the riot shield's share of it.

#include <algorithm>
#include <cmath>

#include "combat/combat_system.h"
#include "combat/retail_explosions.h"
#include "core/server.h"
#include "entities/attached_entities.h"
#include "entities/entity_behaviors.h"
#include "entities/entity_registry.h"
#include "gamedata/enums.h"
#include "gamedata/weapons.h"
#include "player/corpse_lifecycle.h"
#include "player/player.h"
#include "world/world_manager.h"

namespace tf {

namespace {

using combat::HitboxShape;

// Turned into a fraction and clamped to 0..1 where it is used: at 50.0 a shielded hit of 40 damage
// becomes 20.
constexpr double RIOTSHIELD_DAMAGE_ABSORPTION_PERCENT = 50.0;
// Velocity added along the ground. The push has this size whatever damage the hit did.
constexpr double RIOTSHIELD_KNOCKBACK = 0.5;
// Replaces the standing arms offset of 0.5. z grows downwards, so the arms of a crouched body hang
// 0.1 nearer the eye.
constexpr double BODY_PART_ARMS_CROUCH_Z = 0.4;
constexpr double BODY_PART_LEG_CROUCH_Y = -0.3;

// Size first, then pivot, both in model units that HITBOX_SCALE turns into world units. The pivot
// is the point of the box that sits on the part's anchor: 12 of 24 centres the arms sideways,
// while 2 of 20 lets them reach 2 units behind the anchor and 18 in front.
constexpr HitboxShape COMMON_ARMS = {{24, 20, 12}, {12, 2, 1}};
// Same size as the common arms, but the pivot is the middle of the box, so the arms reach equally
// far to both sides of the anchor on every axis.
constexpr HitboxShape ZOMBIE_ARMS = {{24, 20, 12}, {12, 10, 6}};

// The first three numbers are the size and the last three the pivot. Swapping the groups still
// compiles but moves and resizes the box.
constexpr HitboxShape box(double sx, double sy, double sz, double px, double py, double pz) {
  return {{sx, sy, sz}, {px, py, pz}};
}

// Rows are found by class_id, not by index, so their order is free except for the first one, which
// class_hitboxes also returns for an id it cannot find.
struct ClassHitboxRow {
  int class_id;
  combat::ClassHitboxes boxes;
};

// Head, torso, arms, left leg, right leg of each class.
const ClassHitboxRow CLASS_HITBOX_ROWS[] = {
    {CLASS_SOLDIER,
     {box(14, 16, 15, 7, 8, 13), box(16, 9, 19, 7, 6, 0.5), COMMON_ARMS, box(6, 11, 24, 3, 5.5, 0),
      box(6, 11, 24, 3, 5.5, 0)}},
    {CLASS_SCOUT,
     {box(16, 16, 12, 8, 8, 11.5), box(16, 8, 18, 8, 5.5, 0), COMMON_ARMS, box(6, 11, 24, 3, 5.5, 0),
      box(6, 11, 24, 3, 5.5, 0)}},
    {CLASS_ROCKETEER,
     {box(16, 14, 12, 8, 7, 11.5), box(16, 10, 18, 8, 5, 0), COMMON_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_MINER,
     {box(16, 17, 12, 8, 8.5, 11.5), box(16, 11, 18, 8, 5.5, 0), COMMON_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_ZOMBIE,
     {box(11, 12, 12, 5.5, 6, 11.5), box(16, 8, 18, 8, 4, 0), ZOMBIE_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_FAST_ZOMBIE,
     {box(11, 12, 12, 5.5, 6, 11.5), box(16, 8, 18, 8, 4, 0), ZOMBIE_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_JUMP_ZOMBIE,
     {box(11, 12, 12, 5.5, 6, 11.5), box(16, 8, 18, 8, 4, 0), ZOMBIE_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_CLASSIC_SOLDIER,
     {box(14, 14, 12, 7, 8, 11.5), box(18, 12, 20, 8, 7.5, 1), COMMON_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_GANGSTER_1,
     {box(16, 19, 16, 8, 8.5, 13), box(16, 8, 19, 7.5, 4.5, 1), COMMON_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_GANGSTER_2,
     {box(12, 16, 12, 6, 6.5, 11.5), box(16, 8, 19, 7.5, 4.5, 1), COMMON_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_GANGSTER_3,
     {box(14, 16, 11, 7, 7.5, 10.5), box(16, 8, 19, 7.5, 4.5, 1), COMMON_ARMS, box(6, 9, 24, 3, 4, 0),
      box(6, 9, 24, 3, 4, 0)}},
    {CLASS_GANGSTER_4,
     {box(20, 21, 13, 10, 10.5, 12), box(16, 8, 19, 7.5, 4.5, 1), COMMON_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_GANGSTER_VIP_1,
     {box(12, 15, 12, 6, 6.5, 11.5), box(18, 11, 26, 8.5, 6.5, 1), COMMON_ARMS, box(6, 9, 24, 3, 4, 0),
      box(6, 9, 24, 3, 4, 0)}},
    {CLASS_GANGSTER_VIP_2,
     {box(14, 15, 11, 7, 6.5, 10.5), box(16, 8, 19, 7.5, 4.5, 1), COMMON_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_ENGINEER,
     {box(16, 13, 12, 8, 6.5, 11.5), box(16, 11, 18, 8, 5.5, 0), COMMON_ARMS, box(6, 11, 24, 3, 5.5, 0),
      box(6, 11, 24, 3, 5.5, 0)}},
    {CLASS_UGCBUILDER,
     {box(16, 17, 12, 8, 8.5, 11.5), box(16, 11, 18, 8, 5.5, 0), COMMON_ARMS, box(6, 10, 24, 3, 5, 0),
      box(6, 10, 24, 3, 5, 0)}},
    {CLASS_SPECIALIST,
     {box(14, 15, 13, 7, 8, 12.5), box(16, 10, 18, 8, 6.5, -1), COMMON_ARMS, box(8, 11, 24, 4, 5.5, 0),
      box(8, 11, 24, 4, 5.5, 0)}},
    {CLASS_MEDIC,
     {box(14, 13, 13, 7, 7, 11.5), box(16, 11, 17, 7, 7, -0.5), COMMON_ARMS, box(8, 12, 24, 4, 6, 0),
      box(8, 12, 24, 2, 6, 0)}},
};

double dot3(const CombatVec& a, const CombatVec& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Position, orientation and crouch come from the rewound body, but the class comes from the player
// as it is now, because the rewound body carries none.
combat::HitBody hit_body_of(const RewoundBody& body, const Player& target) {
  return {body.position(), body.orientation(), body.hitbox_crouched, target.class_id()};
}

}  // namespace

namespace combat {

// Linear search that cannot fail: an id without a row gets the first row, the soldier's. The
// reference points into the constant table, so callers may keep it.
const ClassHitboxes& class_hitboxes(int class_id) {
  for (const ClassHitboxRow& row : CLASS_HITBOX_ROWS) {
    if (row.class_id == class_id) return row.boxes;
  }
  return CLASS_HITBOX_ROWS[0].boxes;
}

}  // namespace combat

namespace {

// The box test with the body's yaw already turned into its cosine and sine.
std::optional<std::pair<double, CombatVec>> ray_hits_turned_box(
    const CombatVec& origin, const CombatVec& direction, double max_distance, const combat::HitBody& body,
    double c, double s, const CombatVec& anchor, const HitboxShape& shape) {
  using combat::HITBOX_SCALE;
  const CombatVec point{body.position[0] - anchor[0] * c + anchor[1] * s,
                        body.position[1] + anchor[0] * s - anchor[1] * c, body.position[2] + anchor[2]};
  // The box axes in world space: y follows the horizontal facing, x lies across it and z points
  // down. Each has length HITBOX_SCALE, so dividing a dot product by the squared length below
  // gives model units, the units of size and pivot.
  const std::array<CombatVec, 3> axes = {CombatVec{-c * HITBOX_SCALE, s * HITBOX_SCALE, 0.0},
                                         CombatVec{s * HITBOX_SCALE, c * HITBOX_SCALE, 0.0},
                                         CombatVec{0.0, 0.0, HITBOX_SCALE}};
  const CombatVec rel{origin[0] - point[0], origin[1] - point[1], origin[2] - point[2]};
  // The stretch of the ray still inside every slab tested so far. Starting at 0 makes an origin
  // inside the box a hit at distance 0 and rules out a box wholly behind the shooter.
  double enter = 0.0;
  double leave = max_distance;
  // Slab test: each axis gives the stretch of the ray between two opposite faces, and the box is
  // hit when all three stretches overlap within the range.
  for (int a = 0; a < 3; ++a) {
    const double norm2 = dot3(axes[a], axes[a]);
    // Adding the pivot moves the zero point from the anchor to the box's corner, so the inside
    // runs from 0 to size on each axis.
    const double coordinate = dot3(rel, axes[a]) / norm2 + shape.pivot[a];
    const double rate = dot3(direction, axes[a]) / norm2;
    const double size = shape.size[a];
    // A ray parallel to these two faces never crosses them, and dividing by its rate would blow
    // up. It either stays between them, and the axis sets no limit, or misses.
    if (std::abs(rate) < 1e-9) {
      if (coordinate < 0.0 || coordinate > size) return std::nullopt;
      continue;
    }
    // Distances to the two faces. With coordinate -5, rate 10 and size 20 the ray enters at 0.5
    // and leaves at 2.5.
    double t1 = -coordinate / rate;
    double t2 = (size - coordinate) / rate;
    // A negative rate reaches the far face first, so the pair is put in order before it narrows
    // the stretch.
    if (t1 > t2) std::swap(t1, t2);
    enter = std::max(enter, t1);
    leave = std::min(leave, t2);
    // The stretches no longer overlap. Equality passes, so a ray that just grazes an edge still
    // counts as a hit.
    if (enter > leave) return std::nullopt;
  }
  // With an unlimited range the entry could be infinite, which would give no usable impact point.
  if (!std::isfinite(enter)) return std::nullopt;
  // The entry value is a distance only when direction has unit length, and callers compare it with
  // distances of other hits.
  return std::pair{enter, CombatVec{origin[0] + direction[0] * enter, origin[1] + direction[1] * enter,
                                    origin[2] + direction[2] * enter}};
}

// Every part box of every class lies within this distance of the point 1.0
// below the eye, crouched or standing: a ray that misses the sphere misses the body.
constexpr double BODY_BOUND_RADIUS = 2.0;
constexpr double BODY_BOUND_BELOW_EYE = 1.0;
// More than the half diagonal of a cell: a cell entered this far past a body
// has its centre beyond the body.
constexpr double TERRAIN_REACH_PAST_BODY = 2.0;

}  // namespace

namespace combat {

// Single-box form for callers without a precomputed yaw. Only the horizontal facing turns the box;
// looking up or down does not tilt it.
std::optional<std::pair<double, CombatVec>> _ray_hits_model_bounds(const CombatVec& origin,
                                                                   const CombatVec& direction,
                                                                   double max_distance, const HitBody& body,
                                                                   const CombatVec& anchor,
                                                                   const HitboxShape& shape) {
  // x comes before y, so yaw is measured from +y and its sine follows orientation x. Facing (1, 0,
  // 0) gives 90 degrees, cosine 0 and sine 1, which points the box's y axis along +x.
  const double yaw = std::atan2(body.orientation[0], body.orientation[1]);
  return ray_hits_turned_box(origin, direction, max_distance, body, std::cos(yaw), std::sin(yaw), anchor,
                             shape);
}

// Tests the bounding sphere first and the five part boxes only when that is struck. The distance
// and impact returned are where the ray enters the part box, not the sphere.
std::optional<BodyHit> _ray_hits_target(const CombatVec& origin, const CombatVec& direction,
                                        double max_distance, const HitBody& body) {
  const CombatVec bound_centre{body.position[0], body.position[1], body.position[2] + BODY_BOUND_BELOW_EYE};
  if (!_ray_sphere_entry(origin, direction, max_distance, bound_centre, BODY_BOUND_RADIUS))
    return std::nullopt;
  const ClassHitboxes& row = class_hitboxes(body.class_id);
  const bool crouched = body.crouched;
  // Worked out once here because all five boxes share the body's yaw.
  const double yaw = std::atan2(body.orientation[0], body.orientation[1]);
  const double c = std::cos(yaw);
  const double s = std::sin(yaw);
  struct PartTest {
    int part;
    CombatVec anchor;
    HitboxShape shape;
  };
  // Anchors are offsets from the eye position. Crouching swaps in shared torso and leg shapes for
  // every class and raises the legs from 1.1 to 0.7 below the eye, while head and arms keep the
  // class's own boxes.
  const PartTest parts[] = {
      {PART_TORSO, {0.0, 0.0, 0.3}, crouched ? _CROUCH_TORSO : row.torso},
      {PART_HEAD, {0.0, 0.0, 0.3}, row.head},
      {PART_ARMS, {0.0, 0.0, crouched ? BODY_PART_ARMS_CROUCH_Z : 0.5}, row.arms},
      {PART_LEFT_LEG, crouched ? CombatVec{0.25, BODY_PART_LEG_CROUCH_Y, 0.7} : CombatVec{0.25, 0.0, 1.1},
       crouched ? _CROUCH_LEG : row.left_leg},
      {PART_RIGHT_LEG, crouched ? CombatVec{-0.25, BODY_PART_LEG_CROUCH_Y, 0.7} : CombatVec{-0.25, 0.0, 1.1},
       crouched ? _CROUCH_LEG : row.right_leg},
  };
  // The order of the table is a priority: the first box struck ends the search, so a ray that
  // crosses both torso and head is reported as a torso hit. Reordering the parts changes damage.
  for (const PartTest& test : parts) {
    if (auto hit =
            ray_hits_turned_box(origin, direction, max_distance, body, c, s, test.anchor, test.shape)) {
      return BodyHit{hit->first, hit->second, test.part == PART_HEAD, test.part};
    }
  }
  return std::nullopt;
}

// Projects the centre onto the ray, then steps back by half the chord. With the centre 10 ahead
// and 1 to the side and radius 2, p is 10, d2 is 101 - 100 = 1, h is about 1.73 and the entry
// about 8.27. direction must have unit length.
std::optional<std::pair<double, CombatVec>> _ray_sphere_entry(const CombatVec& origin,
                                                              const CombatVec& direction, double max_distance,
                                                              const CombatVec& centre, double radius) {
  const CombatVec rel{centre[0] - origin[0], centre[1] - origin[1], centre[2] - origin[2]};
  const double p = dot3(rel, direction);
  const double d2 = dot3(rel, rel) - p * p;
  const double r2 = radius * radius;
  if (d2 > r2) return std::nullopt;
  const double h = std::sqrt(std::max(0.0, r2 - d2));
  // Even the far side of the sphere lies behind the origin.
  if (p + h < 0.0) return std::nullopt;
  // An origin inside the sphere would give a negative entry, so it counts as a hit at distance 0.
  const double entry = std::max(0.0, p - h);
  if (entry > max_distance) return std::nullopt;
  return std::pair{entry, CombatVec{origin[0] + direction[0] * entry, origin[1] + direction[1] * entry,
                                    origin[2] + direction[2] * entry}};
}

}  // namespace combat

// Ties go to the player, then the corpse, then the entity. Player 5, corpse 4 and entity 6 gives
// the corpse; player 5 and entity 5 gives the player.
NearestHit choose_nearest_hit(const HitCandidates& c) {
  // A missing rival never wins. mine is read unchecked, so each call first makes sure that it is
  // set.
  const auto not_after = [](const std::optional<double>& mine, const std::optional<double>& other) {
    return !other || *mine <= *other;
  };
  if (c.player && not_after(c.player, c.entity) && not_after(c.player, c.corpse)) return NearestHit::player;
  if (c.corpse && not_after(c.corpse, c.entity)) return NearestHit::corpse;
  if (c.entity) return NearestHit::entity;
  // Terrain is not compared by distance: the caller has already dropped the bodies that lie beyond
  // it, so any body left over wins.
  if (c.terrain) return NearestHit::block;
  return NearestHit::none;
}

std::optional<TraceHit> CombatSystem::_trace_authoritative_hit(Player& attacker, const CombatVec& origin,
                                                               const CombatVec& direction, double max_range) {
  // Bodies first over the whole range: the nearest of each kind within the
  // terrain's usable length is the nearest within the range when it lies
  // that close at all, so the terrain ray need only reach a little past the
  // nearest body (a cell entered further on has its centre beyond it).
  const auto player_hit = _find_first_player_hit(attacker, origin, direction, max_range);
  const auto entity_hit = _find_first_entity_hit(origin, direction, max_range);
  const auto corpse_hit = _find_first_classic_corpse_hit(origin, direction, max_range);
  double terrain_reach = max_range;
  if (player_hit || entity_hit || corpse_hit) {
    // A kind that was not hit counts as max_range, which cannot lower the minimum.
    const double nearest = std::min({player_hit ? player_hit->second.distance : max_range,
                                     entity_hit ? entity_hit->distance : max_range,
                                     corpse_hit ? corpse_hit->second.first : max_range});
    // With a range of 100 and the nearest body at 30, the terrain ray stops at 32.
    terrain_reach = std::min(max_range, nearest + TERRAIN_REACH_PAST_BODY);
  }
  double usable = max_range;
  std::optional<CombatCell> cell;
  // Without a world there is no terrain to block the shot, and bodies count over the full range.
  if (server.world_manager) {
    cell = server.world_manager->raycast(origin[0], origin[1], origin[2], direction[0], direction[1],
                                         direction[2], terrain_reach);
    // Terrain blocks from the centre of the struck cell, not from the face the ray entered. A cell
    // entered at 10 with its centre at 10.5 still lets a body at 10.3 be hit.
    if (cell) usable = _distance(origin, _block_center(*cell));
  }
  HitCandidates candidates;
  if (player_hit && player_hit->second.distance <= usable) candidates.player = player_hit->second.distance;
  if (entity_hit && entity_hit->distance <= usable) candidates.entity = entity_hit->distance;
  if (corpse_hit && corpse_hit->second.first <= usable) candidates.corpse = corpse_hit->second.first;
  if (cell) candidates.terrain = usable;

  TraceHit hit;
  // A kind can be chosen only if its candidate was set, which needs the matching hit above, so the
  // optionals below are read without a check.
  switch (choose_nearest_hit(candidates)) {
    case NearestHit::player:
      hit.kind = TraceHit::Kind::player;
      hit.player = player_hit->first;
      hit.head = player_hit->second.head;
      hit.impact = player_hit->second.impact;
      hit.part = player_hit->second.part;
      return hit;
    case NearestHit::corpse:
      hit.kind = TraceHit::Kind::corpse;
      hit.corpse = corpse_hit->first;
      hit.impact = corpse_hit->second.second;
      return hit;
    case NearestHit::block:
      hit.kind = TraceHit::Kind::block;
      hit.cell = *cell;
      // The impact on a block is the cell's centre, the same point its distance was measured to.
      hit.impact = _block_center(*cell);
      return hit;
    case NearestHit::entity:
      hit.kind = TraceHit::Kind::entity;
      hit.entity_id = entity_hit->entity_id;
      hit.impact = entity_hit->impact;
      return hit;
    case NearestHit::none:
      break;
  }
  return std::nullopt;
}

std::optional<CombatSystem::EntityHit> CombatSystem::_find_first_entity_hit(const CombatVec& origin,
                                                                            const CombatVec& direction,
                                                                            double max_distance) {
  if (!server.entity_registry) return std::nullopt;
  std::optional<EntityHit> best;
  for (const auto& entity : server.entity_registry->all()) {
    const EntityBehavior* behavior = entity->behavior.get();
    // Writing the radius test as a negated comparison also rejects a NaN radius.
    if (!entity->alive || behavior == nullptr || !behavior->takes_damage || !(behavior->hit_radius > 0.0)) continue;
    const auto entry = combat::_ray_sphere_entry(origin, direction, max_distance, behavior->get_hit_center(*entity),
                                                 behavior->hit_radius);
    // The strict comparison keeps the entity met first when two are equally far away.
    if (entry && (!best || entry->first < best->distance))
      best = EntityHit{entity->entity_id, entry->first, entry->second};
  }
  return best;
}

std::optional<std::pair<Player*, combat::BodyHit>> CombatSystem::_find_first_player_hit(
    Player& attacker, const CombatVec& origin, const CombatVec& direction, double max_distance) {
  std::optional<std::pair<Player*, combat::BodyHit>> best;
  // Read once, so the same rule holds for every target of this trace.
  const bool team_hits = friendly_fire();
  for (const auto& [id, target] : server.players) {
    Player& victim = *target;
    // These flags are the current ones: a target that has died since is skipped even if it was
    // alive at the rewound moment.
    if (&victim == &attacker || !victim.alive || !victim.spawned) continue;
    if (!team_hits && victim.team == attacker.team) continue;
    // Gives the pose at the shot's view tick when a rewind is active, otherwise the live pose. The
    // lag context keeps it, so later tests of the same shot meet the same body.
    const RewoundBody body = lagcomp::body_for(_lag_rewind, victim);
    const auto hit = combat::_ray_hits_target(origin, direction, max_distance, hit_body_of(body, victim));
    if (hit && (!best || hit->distance < best->second.distance)) best = std::pair{&victim, *hit};
  }
  return best;
}

// Corpses are tested where they lie now, without rewinding. The winner is returned by value, so
// the result does not depend on the lifecycle's list staying unchanged.
std::optional<std::pair<ClassicCorpseState, std::pair<double, CombatVec>>>
CombatSystem::_find_first_classic_corpse_hit(const CombatVec& origin, const CombatVec& direction,
                                             double max_distance) {
  if (!server.corpse_lifecycle) return std::nullopt;
  std::optional<std::pair<ClassicCorpseState, std::pair<double, CombatVec>>> best;
  for (const ClassicCorpseState& corpse : server.corpse_lifecycle->iter_hittable()) {
    // The bounds test reads only position and orientation, so the crouch flag and class given here
    // have no effect.
    const combat::HitBody body{corpse.position, corpse.orientation, false, 0};
    const auto hit = combat::_ray_hits_model_bounds(origin, direction, max_distance, body, {0.0, 0.0, 0.0},
                                                    combat::_CLASSIC_CORPSE_BOUNDS);
    if (hit && (!best || hit->first < best->second.first)) best = std::pair{corpse, *hit};
  }
  return best;
}

double CombatSystem::_calculate_damage(const Player*, const WeaponProfile& profile, bool headshot,
                                       const Player* target, std::optional<int> part) const {
  // An explicit part wins over the headshot flag; the flag picks head or torso only when no part
  // is known.
  const int struck = part.value_or(headshot ? PART_HEAD : PART_TORSO);
  double damage = profile.damage_for_part(struck);
  // A melee blow to the head still takes the profile's head damage, but the victim's multiplier is
  // asked for as if it were no headshot.
  if (target != nullptr) damage *= victim_damage_multiplier(*target, headshot && !profile.is_melee);
  // Negative and NaN results both become 0, so a hit can never heal.
  return damage > 0.0 ? damage : 0.0;
}

// A profile without a positive entity_damage falls back to its base damage, so 0 there does not
// make a weapon harmless to entities.
double CombatSystem::_entity_damage(const WeaponProfile& profile) {
  return profile.entity_damage > 0.0 ? profile.entity_damage : profile.base_damage;
}

// Returns the damage left after the shield and may also report a hit to the shield itself, so it
// should run once per hit. The damage comes back unchanged unless the shield is in hand, can be
// displayed and faces the attacker.
double CombatSystem::_apply_riot_shield_mitigation(Player& target, const Player& attacker, double damage,
                                                   std::optional<CombatVec> impact, bool melee) {
  if (target.tool != RIOTSHIELD_TOOL || !target.input.can_display_weapon) return damage;
  const CombatVec to_attacker{attacker.x - target.x, attacker.y - target.y, attacker.z - target.z};
  const auto towards = _normalize(to_attacker);
  const auto facing = _normalize(target.orientation());
  // Without a direction, for instance when both players share one position, the shield's side
  // cannot be judged and nothing is absorbed.
  if (!towards || !facing) return damage;
  // A positive product means the attacker is less than 90 degrees off the target's facing; exactly
  // sideways or behind gets no protection.
  if (dot3(*towards, *facing) <= 0.0) return damage;
  const double absorption = std::clamp(RIOTSHIELD_DAMAGE_ABSORPTION_PERCENT / 100.0, 0.0, 1.0);
  // Needs an impact point, so a caller that passes none gets the reduction without a hit on the
  // shield.
  if (impact && absorption > 0.0 && damage > 0.0) attached_entities::riot_shield_hit(server, target, *impact, melee);
  return std::max(0.0, damage * (1.0 - absorption));
}

// Pushes the target straight away from the attacker along the ground, on top of its present
// velocity. With dx 3 and dy 4 the length is 5 and the push is 0.3 and 0.4; vz is kept.
void CombatSystem::_apply_riot_shield_knockback(const Player& attacker, Player& target) {
  double dx = target.x - attacker.x;
  double dy = target.y - attacker.y;
  double length = std::hypot(dx, dy);
  // One stands directly above the other, so there is no horizontal direction to divide by. The
  // attacker's facing is used instead, and if that is vertical too, nobody is pushed.
  if (length <= 1e-6) {
    dx = attacker.o_x;
    dy = attacker.o_y;
    length = std::hypot(dx, dy);
    if (length <= 1e-6) return;
  }
  target.set_velocity(target.vx + dx / length * RIOTSHIELD_KNOCKBACK,
                      target.vy + dy / length * RIOTSHIELD_KNOCKBACK, target.vz);
}

}  // namespace tf
