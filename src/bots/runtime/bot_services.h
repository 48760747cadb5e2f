#pragma once

// The bot runtime as the server core sees it: the director (bot_director.h),
// the difficulty balance and the stimulus bus.

#include "bots/runtime/bot_director.h"
#include "bots/runtime/bot_stimulus_bus.h"

namespace tf {

class TumbleforgeServer;

// Stand-in until the difficulty balance lands: it changes no profile.
class BotSkillBalancer {
 public:
  explicit BotSkillBalancer(TumbleforgeServer& server) : server_(server) {}
  void update(double now);

 private:
  [[maybe_unused]] TumbleforgeServer& server_;
};

}  // namespace tf
