// Stand-ins for the legacy brain's survival, combat, construction, class and
// recovery stages until those behaviours land: each answers nothing, so the
// decision goes on to the next stage.

#include "bots/legacy/brain_decision.h"

namespace tf::bots {

std::optional<Vector3> BotBrain::fortify_site(const Decision&) {
  return std::nullopt;
}
std::optional<Vector3> BotBrain::commanding_ground(const Decision&, const Vector3&) {
  return std::nullopt;
}
std::optional<BotIntent> BotBrain::fortify_build(const Decision&, const Vector3&) {
  return std::nullopt;
}
std::optional<BotIntent> BotBrain::fortify_hold(const Decision&, const Vector3&) {
  return std::nullopt;
}

}  // namespace tf::bots
