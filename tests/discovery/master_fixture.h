#pragma once

// The community master client against the python stand-in: the variables
// that point it there (restored afterwards) and a way to let its requests
// finish and their results reach the gameplay side.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "discovery/community_master.h"
#include "support/harness.h"
#include "support/master_standin.h"

namespace tf::test {

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The variables of the master client, all cleared, then the URL and token
// of the stand-in.
inline void point_at_standin(ScopedEnvironment& env, const MasterStandIn& standin) {
  for (const char* name : {"JOP_SERVER_ID", "JOP_PUBLIC_HOST", "JOP_PUBLIC_PORT", "JOP_PUBLIC_QUERY_PORT",
                           "JOP_RELAY_LOBBY_ID", "JOP_MATCH_RESULTS_DIRECTORY"})
    env.unset(name);
  env.set("JOP_MASTER_URL", standin.url());
  env.set("JOP_MASTER_WRITE_TOKEN", "test-token");
}

// Lets every request under way finish and runs what it handed back, until
// nothing more is started.
inline void settle(RenewalMasterService& service) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(service.wait_for_workers(std::chrono::seconds(20)));
    service.poll();
    if (service.wait_for_workers(std::chrono::milliseconds(0))) {
      service.poll();
      if (service.wait_for_workers(std::chrono::milliseconds(0))) return;
    }
  }
}

inline MasterStandIn::Reply accepted_reply() {
  return MasterStandIn::json_reply(200, {{"accepted", true}});
}

}  // namespace tf::test
