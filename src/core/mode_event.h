#pragma once

// A mode or plugin hook queued by synchronous game code: the hook's name and
// its arguments, delivered by the mode phase of the next tick.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "voxel/vxl.h"

namespace tf {

class Player;

using Cell = voxel::Cell;
using ModeEventArg =
    std::variant<std::monostate, std::shared_ptr<Player>, std::int64_t, double, bool, std::string, std::vector<Cell>>;

struct ModeEvent {
  std::string name;
  std::vector<ModeEventArg> args;

  // The player passed as argument `index`, or nullptr.
  Player* player_arg(size_t index) const {
    if (index >= args.size()) return nullptr;
    const auto* player = std::get_if<std::shared_ptr<Player>>(&args[index]);
    return player ? player->get() : nullptr;
  }
};

}  // namespace tf
