/*
 * Assembles decisions from their parts and turns postures into their text names.
 */
#include "bots/strategy/mode_decision.h"

#include <utility>

namespace tf::bots {

ModeBotDecision make_mode_decision(const Vector3& position, std::string role, ModeBotPosture posture,
                                   double priority, bool sprint, double arrival_radius,
                                   double engagement_radius) {
  // Starts from the struct's defaults, so directive stays empty and watch_position unset until a
  // caller fills them, as the CTF rally does. The argument order differs from the field order.
  ModeBotDecision d;
  d.position = position;
  d.role = std::move(role);
  d.sprint = sprint;
  d.arrival_radius = arrival_radius;
  d.posture = posture;
  d.objective_priority = priority;
  d.engagement_radius = engagement_radius;
  return d;
}

std::string_view mode_bot_posture_value(ModeBotPosture posture) {
  switch (posture) {
    case ModeBotPosture::ASSAULT:
      return "assault";
    case ModeBotPosture::BALANCED:
      return "balanced";
    case ModeBotPosture::DEFEND:
      return "defend";
    case ModeBotPosture::ESCORT:
      return "escort";
    case ModeBotPosture::EVASIVE:
      return "evasive";
    case ModeBotPosture::SURVIVE:
      return "survive";
    case ModeBotPosture::BUILD:
      return "build";
    case ModeBotPosture::MINE:
      return "mine";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new posture lacks a case.
  return "balanced";
}

}  // namespace tf::bots
