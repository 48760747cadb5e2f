#pragma once

// What one decision of the legacy brain has learnt so far, handed from stage
// to stage.

#include <optional>
#include <string>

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

}  // namespace tf::bots
