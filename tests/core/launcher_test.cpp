#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/launcher.h"
#include "runtime/config.h"
#include "runtime/paths.h"
#include "support/harness.h"

namespace tf {
namespace {

using test::TempRoot;

std::string refusal_of(auto&& attempt) {
  try {
    attempt();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(accepted)";
}

// A --config file the reader cannot parse is refused with the loader's own
// sentence for the root config.toml: the reason and position, nothing quoted
// from the file, whose lines may hold passwords.
TEST(SelectConfigTest, UnparsableFileGivesTheLoadersSanitizedReason) {
  TempRoot root;
  const RuntimePaths paths = RuntimePaths::from_root(root.path());
  const char* const breakers[] = {"password = Zecret\n", "password = \"Se\\qret\"\n",
                                  "password = \"a\" Zecret\n", "name = 'Z\n"};
  for (const char* line : breakers) {
    const auto file = root.write("other.toml", std::string("[server]\n") + line);
    const std::string selected = refusal_of([&] { select_config(paths, file); });
    EXPECT_EQ(selected, refusal_of([&] { load_config(file); })) << line;
    EXPECT_THAT(selected, ::testing::StartsWith("cannot parse configuration file " + file.string() + ": "));
    EXPECT_THAT(selected, ::testing::HasSubstr("(line 2, column "));
    EXPECT_EQ(selected.find('Z'), std::string::npos) << selected;
    EXPECT_EQ(selected.find("\\q"), std::string::npos) << selected;
  }
  EXPECT_THROW(select_config(paths, root.path()), ConfigSelectionError);
  const auto good = root.write("good.toml", "[server]\nname = \"x\"\n");
  EXPECT_EQ(select_config(paths, good).config, good);
}

// A stop signal that comes while the server is still being set up (here,
// before its configuration is even applied) ends the start cleanly once the
// server's loop runs: nothing is started, the process exits with status 0,
// and the log has the lines of an ordinary stop.
TEST(RunServerTest, AStopSignalBeforeTheServerIsBuiltEndsTheStartCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempRoot root;
        root.write("VERSION", "1.0.0\n");
        const int port = test::free_udp_port();
        const int status = run_server(RuntimePaths::from_root(root.path()), [port](ServerConfig& config) {
          config.port = port;
          std::raise(SIGTERM);
        });
        std::cerr << "log:\n" << test::read_file(root.path() / "logs" / "server.log") << "status " << status;
        std::exit(status);
      },
      ::testing::ExitedWithCode(0),
      "log:.*Shutdown signal received[.]{3}.*Stopping server[.]{3}.*Server stopped.*Logging shutdown.*status "
      "0$");
}

}  // namespace
}  // namespace tf
