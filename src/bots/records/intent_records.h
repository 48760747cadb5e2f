#pragma once

// Boundary records of the worker's answers: one short-lived intent per bot
// decision, and the child worker's heartbeat.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bots/records/map_records.h"

namespace tf::bots {

enum class BotActionKind : std::uint8_t {
  NONE,
  FIRE,
  RELOAD,
  MELEE,
  BUILD,
  BUILD_LINE,
  MINE,
  PLACE_PREFAB,
  DEPLOY,
  ORIENTED,
};
inline constexpr int BOT_ACTION_KIND_COUNT = 10;

std::string_view bot_action_kind_value(BotActionKind kind);
std::optional<BotActionKind> parse_bot_action_kind(std::string_view value);

enum class MovementAffordance : std::uint8_t {
  WALK,
  SWIM,
  CROUCH,
  JUMP,
  DROP,
  JETPACK,
  JETPACK_CLIMB,
  BREACH,
  BUILD_STEP,
  BUILD_BRIDGE,
  PLACE_PREFAB,
};
inline constexpr int MOVEMENT_AFFORDANCE_COUNT = 11;

std::string_view movement_affordance_value(MovementAffordance affordance);
std::optional<MovementAffordance> parse_movement_affordance(std::string_view value);

enum class BotIntentPriority : int {
  ROUTINE = 10,
  TRAVERSAL = 30,
  COMBAT = 70,
  SURVIVAL = 100,
};

// The priority of an integer value, none for a value that names no priority.
std::optional<BotIntentPriority> bot_intent_priority_from(std::int64_t value);

struct MovementIntent {
  Vector3 direction;
  bool jump = false;
  bool crouch = false;
  bool sneak = false;
  bool sprint = false;
  MovementAffordance affordance = MovementAffordance::WALK;
  bool jetpack_thrust = true;
  std::optional<Vector3> travel_source;
  std::optional<Vector3> travel_waypoint;
  std::optional<Vector3> gaze_waypoint;
  int walk_drop = 1;
  bool operator==(const MovementIntent&) const = default;
};

struct LookIntent {
  Vector3 target;
  bool visible = false;
  std::int64_t target_player_id = -1;
  std::int64_t target_generation = 0;
  double aim_offset_z = 0.0;
  bool operator==(const LookIntent&) const = default;
};

struct BotAction {
  BotActionKind kind = BotActionKind::NONE;
  std::int64_t tool_id = -1;
  std::optional<Vector3> position;
  std::optional<Vector3> end_position;
  std::string argument;
  int face = -1;
  double yaw = 0.0;
  int burst = 0;
  double burst_pause = 0.0;
  std::int64_t request_id = 0;
  bool operator==(const BotAction&) const = default;
};

// A value of one navigation diagnostic: absent, a number, a switch, a text or
// a point.
using DebugValue = std::variant<std::monostate, std::int64_t, double, bool, std::string, Vector3>;

struct BotIntent {
  std::int64_t bot_id = 0;
  std::int64_t bot_generation = 0;
  std::int64_t frame_id = 0;
  std::int64_t map_epoch = 0;
  std::int64_t mode_epoch = 0;
  std::int64_t topology_version = 0;
  double created_at = 0.0;
  double expires_at = 0.0;
  MovementIntent movement;
  std::optional<LookIntent> look;
  std::int64_t tool_id = -1;
  BotAction action;
  BotIntentPriority priority = BotIntentPriority::ROUTINE;
  bool secondary_fire = false;
  bool zoom = false;
  std::optional<Vector3> debug_goal;
  std::vector<Vector3> debug_path;
  std::string debug_role;
  std::int64_t life_id = -1;
  std::vector<std::pair<std::string, DebugValue>> debug_navigation;
  bool operator==(const BotIntent&) const = default;
};

struct PerceptionFrame;

// An intent addressed to the frame's bot: its ids, frame, epochs and topology
// version, with nothing else set.
BotIntent intent_answering(const PerceptionFrame& frame);

struct WorkerHeartbeat {
  std::int64_t batch_id = 0;
  std::int64_t processed_frame_id = -1;
  std::int64_t map_epoch = -1;
  std::int64_t topology_version = -1;
  std::int64_t snapshot_transfer_id = -1;
  bool operator==(const WorkerHeartbeat&) const = default;
};

}  // namespace tf::bots
