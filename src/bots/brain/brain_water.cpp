// Water handling: contact and landing tests, and leaving the water.

#include "bots/brain/simple_bot_brain.h"

#include <cmath>

#include "bots/brain/brain_geometry.h"
#include "bots/brain/weapon_choice.h"

namespace tf::bots {

bool SimpleBotBrain::_water_contact(const PlayerSnapshot& observer) const {
  if (observer.wade) return true;
  SurfaceQuery query;
  query.vertical_span = 3;
  query.allow_water = true;
  const std::optional<SurfaceNode> support =
      world_->surface(observer.position.x, observer.position.y, observer.position.z, query);
  return support && support->z >= WATER_SUPPORT_Z &&
         std::fabs(support->position().z - observer.position.z) <= _DRY_BANK_RELEASE_VERTICAL;
}

bool SimpleBotBrain::_landed_on_dry_surface(const PlayerSnapshot& observer) const {
  if (observer.grounded) return true;
  SurfaceQuery query;
  query.vertical_span = 3;
  query.allow_water = false;
  const std::optional<SurfaceNode> support =
      world_->surface(observer.position.x, observer.position.y, observer.position.z, query);
  return support && support->z < WATER_SUPPORT_Z &&
         std::fabs(support->position().z - observer.position.z) <= _DRY_BANK_RELEASE_VERTICAL;
}

std::optional<BotIntent> SimpleBotBrain::_water_intent(const PerceptionFrame& frame,
                                                       const PlayerSnapshot& observer, _BotState& state,
                                                       const std::optional<RouteStep>& step, double now,
                                                       bool force_block_edge) {
  // Stand-in until water exits land: a forced edge is blocked and the swimmer
  // holds still; otherwise it swims at the step's waypoint.
  IntentParts parts;
  parts.tool_id = _weapon_tool(observer);
  parts.priority = BotIntentPriority::SURVIVAL;
  parts.crowd_adjust = false;
  if (!step) {
    parts.debug_role = "water_no_route";
    return _intent(frame, std::move(parts));
  }
  parts.debug_goal = step->waypoint;
  if (force_block_edge) {
    SurfaceQuery query;
    query.vertical_span = 8;
    query.allow_water = true;
    std::optional<EdgeKey> edge = step->entry_edge;
    if (!edge) {
      const auto from = world_->surface(observer.position.x, observer.position.y, observer.position.z, query);
      const auto to = world_->surface(step->waypoint.x, step->waypoint.y, step->waypoint.z, query);
      if (from && to) edge = EdgeKey{*from, *to};
    }
    if (edge) _remember_blocked_edge(state, *edge, now, _WATER_BLOCKED_EDGE_SECONDS);
    state.water_step_key.reset();
    state.water_landing_step.reset();
    state.water_best_distance = BRAIN_INF;
    state.water_progress_at = now;
    parts.debug_role = "water_exit:cycle_blocked";
    return _intent(frame, std::move(parts));
  }
  parts.movement.direction = brain_planar_heading(observer.position, step->waypoint);
  parts.movement.sprint = true;
  parts.movement.jump = step->affordance == MovementAffordance::JUMP;
  parts.movement.affordance = parts.movement.jump ? MovementAffordance::JUMP : MovementAffordance::SWIM;
  LookIntent look;
  look.target = step->waypoint;
  parts.look = look;
  parts.debug_path = {observer.position, step->waypoint};
  parts.debug_role = "water_exit";
  return _intent(frame, std::move(parts));
}

}  // namespace tf::bots
