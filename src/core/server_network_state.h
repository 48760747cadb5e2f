#pragma once

// The network loop's bookkeeping that the server header does not show.

#include <cstdint>
#include <vector>

#include "core/server.h"

namespace tf {

struct TumbleforgeServer::NetworkState {
  struct Slot {
    Connection* connection = nullptr;
    std::uint32_t generation = 0;
  };
  // Registry slots by connection id - 1; a slot's generation rises at every reuse.
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;
};

}  // namespace tf
