#pragma once

// The construct geometry a map snapshot carries to the bot worker: each
// model's cells under the four quarter turns, read from the construct models
// the server loaded. Building it may read model files, so the director runs
// it on a thread of its own.

#include <span>
#include <string>
#include <vector>

#include "bots/records/map_records.h"

namespace tf::bots {

inline constexpr std::size_t BOT_PREFAB_GEOMETRY_NAME_LIMIT = 20;
inline constexpr int BOT_PREFAB_GEOMETRY_CELL_LIMIT = 256;

// The first BOT_PREFAB_GEOMETRY_NAME_LIMIT names (letter case ignored; a
// repeat is examined but skipped), each model loaded once; a name without a model, without cells or
// with more than BOT_PREFAB_GEOMETRY_CELL_LIMIT cells is left out.
std::vector<PrefabGeometry> load_bot_prefab_geometry(std::span<const std::string> names);

// The names of the constructs bots may choose, in table order.
std::vector<std::string> bot_prefab_names();

}  // namespace tf::bots
