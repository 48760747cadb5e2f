/*
 * Returns a ServerConfig holding the defaults its struct declares.
 */
#include "core/config.h"

namespace tf {

ServerConfig load_config(const std::filesystem::path&) { return ServerConfig{}; }

}  // namespace tf
