#pragma once

// An intent that the director accepts as it stands: the bot's id and
// generation, the director's epochs and a far expiry.

#include <cstdint>

#include "bots/runtime/bot_director.h"
#include "player/player.h"

namespace tf::test {

inline bots::BotIntent intent_for(const BotDirector& director, const Player& bot, std::int64_t frame_id) {
  bots::BotIntent intent;
  intent.bot_id = bot.id;
  intent.bot_generation = bot.bot_generation;
  intent.frame_id = frame_id;
  intent.map_epoch = director._map_epoch;
  intent.mode_epoch = director._mode_epoch;
  intent.topology_version = director._topology_version;
  intent.expires_at = 1e12;
  return intent;
}

}  // namespace tf::test
