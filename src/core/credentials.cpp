/*
 * Hands one environment name and three configured values to the child-spawn layer to withhold; the
 * loop takes pointers, so it copies no secret.
 */
#include "core/credentials.h"

#include <string>

#include "base/child_spawn.h"
#include "discovery/community_master.h"
#include "runtime/config.h"

namespace tf {

void withhold_credentials(const ServerConfig& config) {
  withhold_environment_name(MASTER_WRITE_TOKEN_ENV);
  for (const std::string* secret :
       {&config.admin_password, &config.join_password, &config.admin_creator_token})
    withhold_environment_value(*secret);
}

}  // namespace tf
