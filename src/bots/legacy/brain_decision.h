#pragma once

// What one decision of the legacy brain has learnt so far, handed from stage
// to stage.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "bots/legacy/bot_brain.h"

namespace tf::bots {

struct BotBrain::Decision {
  Decision(const PerceptionFrame& frame_in, const PlayerSnapshot& observer_in, _BrainState& state_in,
           const BotProfile& profile_in, double now_in)
      : frame(frame_in), observer(observer_in), state(state_in), profile(profile_in), now(now_in) {}

  const PerceptionFrame& frame;
  const PlayerSnapshot& observer;
  _BrainState& state;
  const BotProfile& profile;
  double now = 0.0;
  std::optional<ModeBotDecision> mode;
  const PlayerSnapshot* target = nullptr;  // the enemy in sight, dropped when the mode may not be interrupted
  const LastSeenContact* contact = nullptr;
  std::optional<Vector3> fortify_site;
  std::optional<Vector3> objective;
  std::string role;
  bool sprint = false;
  const Stimulus* stimulus = nullptr;
};

// Small pieces every stage uses.
inline bool carries(const PlayerSnapshot& player, int tool) {
  return std::ranges::find(player.loadout, tool) != player.loadout.end();
}
inline double planar_length(const Vector3& v) {
  return std::hypot(v.x, v.y);
}
inline double distance_between(const Vector3& a, const Vector3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}
// A point looked at, no visible target.
inline LookIntent look_at(const Vector3& point) {
  LookIntent look;
  look.target = point;
  return look;
}
inline Vector3 cell_point(const VoxelCoordinate& cell) {
  return {static_cast<double>(cell.x), static_cast<double>(cell.y), static_cast<double>(cell.z)};
}
inline Vector3 cell_centre(const VoxelCoordinate& cell) {
  return {cell.x + 0.5, cell.y + 0.5, cell.z + 0.5};
}
inline std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace tf::bots
