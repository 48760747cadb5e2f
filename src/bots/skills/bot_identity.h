#pragma once

// One spawned life of one bot slot: the key under which strategy and
// construction code keep what a bot is doing.

#include <compare>
#include <cstdint>
#include <utility>

namespace tf::bots {

struct Identity {
  std::int64_t player_id = -1;
  std::int64_t generation = -1;
  std::int64_t life_id = -1;
  std::pair<std::int64_t, std::int64_t> slot() const { return {player_id, generation}; }
  bool operator==(const Identity&) const = default;
  auto operator<=>(const Identity&) const = default;
};

}  // namespace tf::bots
