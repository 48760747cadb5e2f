#pragma once

// A bot's mode job: the decision a mode policy returns, its combat posture,
// a mode's declared strategy and the policy interface.

#include <optional>
#include <string>
#include <string_view>

#include "bots/records/perception_records.h"

namespace tf::bots {

enum class ModeBotPosture {
  ASSAULT,
  BALANCED,
  DEFEND,
  ESCORT,
  EVASIVE,
  SURVIVE,
  BUILD,
  MINE,
};

std::string_view mode_bot_posture_value(ModeBotPosture posture);

inline constexpr double DEFAULT_ARRIVAL_RADIUS = 3.0;
inline constexpr double DEFAULT_OBJECTIVE_PRIORITY = 0.5;
inline constexpr double DEFAULT_ENGAGEMENT_RADIUS = 160.0;

struct ModeBotDecision {
  Vector3 position;
  std::string role;
  bool sprint = true;
  double arrival_radius = DEFAULT_ARRIVAL_RADIUS;
  std::string directive;  // empty: no directive
  ModeBotPosture posture = ModeBotPosture::BALANCED;
  double objective_priority = DEFAULT_OBJECTIVE_PRIORITY;
  double engagement_radius = DEFAULT_ENGAGEMENT_RADIUS;
  std::optional<Vector3> watch_position;
  bool operator==(const ModeBotDecision&) const = default;
};

// A decision without directive or watch point, every field spelt out.
ModeBotDecision make_mode_decision(const Vector3& position, std::string role, ModeBotPosture posture,
                                   double priority, bool sprint, double arrival_radius,
                                   double engagement_radius);

struct ModeBotStrategy {
  std::string_view code;
  std::string_view objective;
  ModeBotPosture default_posture = ModeBotPosture::BALANCED;
};

// One mode's policy: a pure function of a frame and its observing bot (the
// observer's own snapshot from that frame). None leaves the bot to the
// brain's own goal selection.
class ModeBotPolicy {
 public:
  virtual ~ModeBotPolicy() = default;
  virtual std::optional<ModeBotDecision> decide(const PerceptionFrame& frame,
                                                const PlayerSnapshot& observer) const = 0;
};

}  // namespace tf::bots
