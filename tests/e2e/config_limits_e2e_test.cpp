// The real executable with numbers past what the server can use: it starts
// with each held where its reader stops, says so once per key on the
// console and in the log file, and plays with the held values.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e_server.h"
#include "support/harness.h"

namespace tf {
namespace {
using namespace std::chrono_literals;

TEST(ConfigLimitsE2E, AServerStartsWithFarNumbersHeldAndOneWarningEach) {
  const int port = test::free_udp_port();
  ASSERT_GT(port, 0);
  test::E2eServer server(port, {.map_stem = "FarHills",
                                .game = "respawn_time = 1e308",
                                .logging = "queue_capacity = 2147483647",
                                .control_stdin = true,
                                .extra = "[modes.tdm]\ntime_limit = 1e308\n"});
  ASSERT_TRUE(server.wait_for_log("Server started: ", 60s)) << server.log();
  ASSERT_TRUE(server.send_command("time"));
  // About 31.7 years, less what the round has run.
  ASSERT_TRUE(server.wait_for_log("Time remaining: 1666666", 30s)) << server.log();
  const std::string log = server.log();
  for (const char* warning :
       {"[logging] queue_capacity 2147483647 is above the most the server can use; using 1048576",
        "[game] respawn_time 1e+308 is above the most the server can use; using 1000000000",
        "[modes.tdm] time_limit 1e+308 is above the most the mode can use; using 1000000000"}) {
    const std::size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << warning << "\n" << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << warning;
  }
  EXPECT_EQ(log.find("Server startup failed"), std::string::npos) << log;
  // The file keeps them too, once each, before the banner: a server whose
  // console goes nowhere still has a record of what was changed.
  const std::string file = server.file_log();
  const std::size_t banner = file.find("] Tumbleforge: " + std::string(50, '='));
  ASSERT_NE(banner, std::string::npos) << file;
  for (const char* warning :
       {"[WARNING] server.config: [logging] queue_capacity 2147483647 is above the most the server can use; "
        "using 1048576",
        "[WARNING] server.config: [game] respawn_time 1e+308 is above the most the server can use; using "
        "1000000000",
        "[WARNING] server.config: [modes.tdm] time_limit 1e+308 is above the most the mode can use; using "
        "1000000000"}) {
    const std::size_t first = file.find(warning);
    EXPECT_LT(first, banner) << warning << "\n" << file;
    EXPECT_EQ(file.find(warning, first + 1), std::string::npos) << warning;
  }
}

}  // namespace
}  // namespace tf
