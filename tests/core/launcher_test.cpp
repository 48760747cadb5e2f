#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "core/launcher.h"
#include "runtime/config.h"
#include "runtime/paths.h"
#include "support/harness.h"
#include "support/planted_paths.h"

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

// What the selection takes, read once for every later reader: a pipe that
// ended without a byte (a renderer that failed before it wrote) is refused,
// not taken for a configuration of defaults; a character device, named or
// linked at config.toml, is read at once as what it gives (/dev/null: the
// defaults); a link at config.toml is followed whoever owns it, as a read.
TEST(SelectConfigTest, APipeThatGaveNothingIsRefusedAndADeviceIsReadAsWhatItGives) {
  TempRoot root;
  const RuntimePaths paths = RuntimePaths::from_root(root.path());
  const std::filesystem::path fifo = root / "rendered.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The renderer opens the pipe once the reader has, and ends without a byte.
  std::thread renderer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int writer = -1;
    while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (writer >= 0) ::close(writer);
  });
  const std::string refused = refusal_of([&] { select_config(paths, fifo); });
  renderer.join();
  EXPECT_EQ(refused, "the pipe " + fifo.string() + " ended without a configuration");

  const std::filesystem::path shared = root.write("shared/config.toml", "[server]\nname = \"Shared\"\n");
  struct Case {
    const char* what;
    std::optional<test::Plant> at_config_toml;  // none: --config names the device
    std::filesystem::path target;
    const char* name;
  };
  const Case cases[] = {
      {"--config /dev/null", std::nullopt, "/dev/null", "Tumbleforge Server"},
      {"config.toml a link to /dev/null", test::Plant::operator_link, "/dev/null", "Tumbleforge Server"},
      {"config.toml a device of its own", test::Plant::device, "", "Tumbleforge Server"},
      {"config.toml a link of another user's", test::Plant::link_to_canary, shared, "Shared"},
  };
  const test::LogCapture logs;  // the defaults' warnings
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(paths.config);
    if (c.at_config_toml && !test::plant_at(paths.config, *c.at_config_toml, c.target)) continue;
    RuntimePaths selected;
    ASSERT_NO_THROW(selected = c.at_config_toml ? select_config(paths, std::nullopt)
                                                : select_config(paths, c.target));
    EXPECT_EQ(selected.config, c.at_config_toml ? paths.config : c.target);
    EXPECT_EQ(load_selected_config(selected).name, c.name);
  }
}

// Nothing at config.toml runs on the defaults; a link there that leads
// nowhere (a shared folder not mounted yet) is not nothing, and is refused
// rather than taken for the defaults, by the selection and by the loader.
TEST(SelectConfigTest, ALinkAtConfigTomlThatLeadsNowhereIsRefused) {
  TempRoot root;
  const RuntimePaths paths = RuntimePaths::from_root(root.path());
  {
    const test::LogCapture logs;  // the defaults' warnings
    EXPECT_EQ(load_selected_config(select_config(paths, std::nullopt)).name, "Tumbleforge Server");
  }
  const std::filesystem::path target = root / "shared" / "config.toml";
  std::filesystem::create_symlink(target, paths.config);
  const std::string expected = "cannot read configuration file " + paths.config.string() +
                               ": it is a symbolic link to " + target.string() + ", which names nothing";
  EXPECT_EQ(refusal_of([&] { select_config(paths, std::nullopt); }), expected);
  EXPECT_EQ(refusal_of([&] { load_config(paths.config); }), expected);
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
