#pragma once

// The configuration both single-mode hosts (the map creator and the
// tutorial) lock in memory: no score or time limit, no rotation, no end
// screen, instant respawns, no friendly fire or environmental damage, no
// balancing, full map sync, and only `mode_code`'s overlay table.

#include <string_view>

namespace tf {

struct ServerConfig;

void lock_single_mode_match(ServerConfig& config, std::string_view mode_code);

}  // namespace tf
