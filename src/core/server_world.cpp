#include <stdexcept>

#include "base/pyfmt.h"
#include "core/server.h"
#include "world/world_manager.h"

namespace tf {

void TumbleforgeServer::_create_world_manager() {
  world_manager = std::make_unique<WorldManager>(config);
  // The join catch-up journal subscribes to the world's terrain changes here
  // once it exists.
}

void TumbleforgeServer::_load_configured_map() {
  // A missing map file is answered with a generated flat map; a file that
  // exists but cannot be read leaves no map, and the loops never run without one.
  if (!world_manager->load_map(config.map_name())) {
    throw std::runtime_error("Cannot start Tumbleforge: map " + escape_control(config.map_name()) +
                             " could not be loaded");
  }
}

}  // namespace tf
