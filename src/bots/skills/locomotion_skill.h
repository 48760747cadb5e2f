#pragma once

// Playing one terrain skill plan back as player input: one SkillCommand per
// decision, each made afresh from the body and the current world, so that a
// changed terrain, a refused swing or a fallen floor simply shapes the next
// command or ends the skill "failed" with a reason.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "bots/records/intent_records.h"
#include "bots/records/perception_records.h"
#include "bots/skills/climb_model.h"

namespace tf::bots {

inline constexpr double MELEE_REACH = 3.6;

// One frame of skill input.
struct SkillCommand {
  std::string status;  // "running", "done" or "failed"
  std::string role;
  Vector3 direction;
  bool jump = false;
  bool crouch = false;
  bool sneak = false;
  bool sprint = false;
  MovementAffordance affordance = MovementAffordance::WALK;
  std::optional<Vector3> look;
  int tool_id = -1;
  BotAction action;
  bool secondary = false;
  std::string reason;
};

// The first solid cell a ray from `origin` toward `target` enters, looking
// 0.6 beyond the target and never further than `limit`.
std::optional<VoxelCoordinate> first_solid_on_ray(const WorldReader& world, const Vector3& origin,
                                                  const Vector3& target, double limit = 6.0);

// The body stands on the node.
bool settled_on(const PlayerSnapshot& observer, const NavNode& node);

// The deterministic jitter in 0..1 of the values in order.
double skill_jitter(std::initializer_list<std::int64_t> values);

class LocomotionSkill {
 public:
  LocomotionSkill(AscentPlan plan, std::string purpose, double started_at, std::int64_t identity = 0,
                  double skill = 0.5, double reaction = 0.2, double step_started_at = 0.0,
                  bool backwards = true);

  SkillCommand update(const PlayerSnapshot& observer, const WorldReader& world, double now,
                      const ClimbAbilities& abilities);

  bool done() const { return index >= static_cast<int>(plan.steps.size()); }
  const ClimbStep* current() const { return done() ? nullptr : &plan.steps[static_cast<std::size_t>(index)]; }

  AscentPlan plan;
  std::string purpose;
  double started_at = 0.0;
  std::int64_t identity = 0;
  double skill = 0.5;
  double reaction = 0.2;
  int index = 0;
  double step_started_at = 0.0;
  double next_swing_at = 0.0;
  double next_build_at = 0.0;
  double pause_until = 0.0;
  std::map<VoxelCoordinate, int> attempts;
  int build_attempts = 0;
  double jumped_at = 0.0;
  int swings = 0;
  int builds = 0;
  std::string reason;
  bool backwards = true;
  double feedback_at = 0.0;
  std::optional<NavNode> blocked_cell;

 private:
  double jitter(int salt) const;
  SkillCommand fail(std::string why);
  SkillCommand finished() const;
  void catch_up(const WorldReader& world, const std::optional<NavNode>& body);
  bool arrived(const PlayerSnapshot& observer, const WorldReader& world, const ClimbStep& step) const;
  bool pillar_settled(const PlayerSnapshot& observer, const WorldReader& world) const;
  double step_timeout(const ClimbStep& step, const ClimbAbilities& abilities) const;
  void count_replies(const PlayerSnapshot& observer);
  SkillCommand dig(const PlayerSnapshot& observer, const WorldReader& world, double now,
                   const ClimbAbilities& abilities, const std::vector<VoxelCoordinate>& cells,
                   const std::string& base, bool wading, const std::optional<NavNode>& body);
  SkillCommand lay_floor(const PlayerSnapshot& observer, const WorldReader& world, double now,
                         const ClimbAbilities& abilities, const VoxelCoordinate& floor, const std::string& base,
                         bool wading, bool settled);
  SkillCommand bridge(const PlayerSnapshot& observer, const WorldReader& world, double now,
                      const ClimbAbilities& abilities, const VoxelCoordinate& first, const std::string& base,
                      bool wading);
  SkillCommand pillar(const PlayerSnapshot& observer, const WorldReader& world, double now,
                      const ClimbAbilities& abilities, const std::string& base, bool wading, bool settled);
  SkillCommand walk(const PlayerSnapshot& observer, double now, const std::string& base, bool wading);
  MovementAffordance step_affordance(const ClimbStep& step, bool wading) const;
  Vector3 step_gaze(const PlayerSnapshot& observer, std::size_t at) const;
  Vector3 backwards_look(const PlayerSnapshot& observer, const ClimbStep& step) const;
};

}  // namespace tf::bots
