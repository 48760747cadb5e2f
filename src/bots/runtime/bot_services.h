#pragma once

// The bot runtime as the server core sees it: the director (bot_director.h),
// the difficulty balance and the stimulus bus.

#include <cstddef>

#include "bots/runtime/bot_director.h"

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

class BotStimulusBus {
 public:
  static constexpr size_t DEFAULT_CAPACITY = 512;
  explicit BotStimulusBus(size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity < 32 ? 32 : capacity) {}
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
};

}  // namespace tf
