#pragma once

// A kinematic body for the terrain skill tests, moved by skill commands, and
// a server that applies every build and swing it receives to the world as a
// delta.

#include <algorithm>
#include <cmath>

#include "bots/skills/locomotion_skill.h"
#include "skill_fixtures.h"

namespace tf::bots::test {

inline PlayerSnapshot standing(const NavNode& node) {
  PlayerSnapshot o;
  o.alive = true;
  o.position = node.position();
  o.eye = o.position;
  o.grounded = true;
  return o;
}

// A kinematic body under the skill's commands, and a server that applies
// every build and swing it receives to the world as a delta.
struct Sim {
  GridWorld& world;
  PlayerSnapshot body;
  double now = 1.0;
  DigPattern pattern = DIG_COLUMN;
  static constexpr double DT = 0.05;

  bool blocked(double x, double y, double z) const {
    const int cx = static_cast<int>(std::floor(x));
    const int cy = static_cast<int>(std::floor(y));
    for (double dz : {-0.45, 0.9, 2.1})
      if (world.solid(cx, cy, static_cast<int>(std::floor(z + dz)))) return true;
    return false;
  }

  void apply(const SkillCommand& c) {
    const BotAction& a = c.action;
    if (a.kind == BotActionKind::BUILD || a.kind == BotActionKind::BUILD_LINE) {
      const Vector3 from = *a.position;
      const Vector3 to = a.end_position.value_or(from);
      const int steps = static_cast<int>(std::max({std::abs(to.x - from.x), std::abs(to.y - from.y),
                                                   std::abs(to.z - from.z)}));
      for (int i = 0; i <= steps && body.blocks > 0; ++i) {
        const double t = steps == 0 ? 0.0 : static_cast<double>(i) / steps;
        world.set(static_cast<int>(std::lround(from.x + (to.x - from.x) * t)),
                  static_cast<int>(std::lround(from.y + (to.y - from.y) * t)),
                  static_cast<int>(std::lround(from.z + (to.z - from.z) * t)), true);
        --body.blocks;
      }
      body.last_action_kind = a.kind == BotActionKind::BUILD ? "build" : "build_line";
      body.last_action_at = now;
      body.last_action_accepted = true;
    } else if (a.kind == BotActionKind::MELEE) {
      // Every swing breaks its whole footprint; the default digger is a column.
      const Vector3 p = *a.position;
      const Cell aim{static_cast<int>(std::floor(p.x)), static_cast<int>(std::floor(p.y)),
                     static_cast<int>(std::floor(p.z))};
      for (const Cell& hit : melee_dig_positions(aim, pattern))
        if (diggable({hit.x, hit.y, hit.z})) world.set(hit.x, hit.y, hit.z, false);
    }
    const double speed = c.sneak ? 1.5 : 4.0;
    if (c.direction.x * body.velocity.x + c.direction.y * body.velocity.y < 0.0) {
      // Input against the motion stops the body.
      body.velocity.x = body.velocity.y = 0.0;
      now += DT;
      return;
    }
    const double nx = body.position.x + c.direction.x * speed * DT;
    const double ny = body.position.y + c.direction.y * speed * DT;
    if (!blocked(nx, ny, body.position.z)) {
      body.position.x = nx;
      body.position.y = ny;
    }
    body.velocity.x = c.direction.x * speed;
    body.velocity.y = c.direction.y * speed;
    if (c.jump && body.grounded) {
      body.velocity.z = -9.5;
      body.grounded = false;
    }
    body.velocity.z += 20.0 * DT;
    double z = body.position.z + body.velocity.z * DT;
    const int cx = static_cast<int>(std::floor(body.position.x));
    const int cy = static_cast<int>(std::floor(body.position.y));
    const int feet = static_cast<int>(std::floor(z + SUPPORT_OFFSET));
    if (body.velocity.z >= 0.0 && world.solid(cx, cy, feet)) {
      z = feet - SUPPORT_OFFSET;
      body.velocity.z = 0.0;
      body.grounded = true;
    } else if (body.velocity.z < 0.0 && world.solid(cx, cy, static_cast<int>(std::floor(z - 0.45)))) {
      body.velocity.z = 0.0;
      z = body.position.z;
    } else {
      body.grounded = false;
    }
    body.position.z = z;
    body.eye = body.position;
    now += DT;
  }

  // Runs the skill until it ends; the last command.
  SkillCommand run(LocomotionSkill& skill, const ClimbAbilities& abilities, int limit = 600) {
    SkillCommand c;
    for (int i = 0; i < limit; ++i) {
      ClimbAbilities now_abilities = abilities;
      now_abilities.blocks = abilities.can_build ? body.blocks : 0;
      c = skill.update(body, world, now, now_abilities);
      if (c.status != "running") return c;
      apply(c);
    }
    return c;
  }
};

}  // namespace tf::bots::test
