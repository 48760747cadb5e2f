#include "core/status_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/native_host_status.h"
#include "server_test_support.h"
#include "support/harness.h"

namespace tf {
namespace {

using test::ServerFixture;

std::string read_status_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The status file counts as the browsers do: humans keep their slots, bots are cut.
TEST(StatusFile, CountsAreTheServerPopulation) {
  ServerFixture f;
  f.server.config.max_players = 12;
  for (int id = 0; id < 16; ++id) f.add_player(id, "p" + std::to_string(id))->is_bot = id >= 10;
  const StatusSnapshot status = build_status(f.server, "running");
  EXPECT_EQ(status.players, 12);
  EXPECT_EQ(status.humans, 10);
  EXPECT_EQ(status.bots, 2);
  EXPECT_EQ(status.max_players, 12);
}

TEST(StatusFile, SnapshotInSchemaOrderWithEscapesAndAtMost64Players) {
  ServerFixture f;
  f.server.config.name = "Ridge \"One\"";
  f.server.config.port = 27111;
  f.server.config.join_password = "hidden-value";
  f.server.config.max_players = 100;
  for (int id = 0; id < 70; ++id) {
    auto player = f.add_player(id, id == 0 ? "J\xc3\xb6rg\xf0\x9f\x98\x80" : "p" + std::to_string(id));
    player->is_bot = id >= 60;
    player->kills = id;
  }
  f.server.status_started_at = f.clock.wall() - 12.5;
  const StatusSnapshot status = build_status(f.server, "running");
  EXPECT_EQ(status.players, 70);
  EXPECT_EQ(status.humans, 60);
  EXPECT_EQ(status.bots, 10);
  EXPECT_EQ(status.max_players, 100);
  EXPECT_DOUBLE_EQ(status.uptime_seconds, 12.5);
  ASSERT_EQ(status.player_list.size(), 64u);

  const std::string text = status_json(status);
  EXPECT_TRUE(text.starts_with("{\"schema\": 1, \"state\": \"running\", \"pid\": ")) << text.substr(0, 80);
  EXPECT_NE(text.find("\"updated_at\": 1767225600.0, \"uptime_seconds\": 12.5, \"name\": \"Ridge \\\"One\\\"\""),
            std::string::npos);
  EXPECT_NE(text.find("\"name\": \"J\\u00f6rg\\ud83d\\ude00\""), std::string::npos);
  EXPECT_EQ(text.find("hidden-value"), std::string::npos);
  for (unsigned char c : text) EXPECT_LT(c, 0x80);

  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "state", "pid", "updated_at", "uptime_seconds", "name",
                                            "port", "max_players", "players", "humans", "bots", "map", "mode",
                                            "mode_name", "password", "steam_p2p", "steam_master", "renewal",
                                            "player_list"}));
  EXPECT_EQ(doc["password"], true);
  EXPECT_EQ(doc["port"], 27111);
  EXPECT_EQ(doc["player_list"].size(), 64u);
  EXPECT_EQ(doc["player_list"][0]["name"], "J\xc3\xb6rg\xf0\x9f\x98\x80");
  EXPECT_EQ(doc["player_list"][5]["kills"], 5);
  EXPECT_EQ(doc["steam_p2p"].dump(), "{\"enabled\":false,\"hosted\":false}");
}

TEST(StatusFile, UptimeIsZeroWithoutAStartAndNeverNegative) {
  ServerFixture f;
  EXPECT_EQ(build_status(f.server, "starting").uptime_seconds, 0.0);
  EXPECT_EQ(build_status(f.server, "starting", f.clock.wall() + 5).uptime_seconds, 0.0);
}

TEST(StatusFile, WritesAtomicallyAndReportsFailure) {
  ServerFixture f;
  test::TempRoot root;
  const std::filesystem::path path = root.path() / "st.json";
  ASSERT_TRUE(write_status(path, build_status(f.server, "starting")));
  ASSERT_TRUE(write_status(path, build_status(f.server, "stopped")));
  EXPECT_NE(read_status_text(path).find("\"state\": \"stopped\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "st.json.tmp"));
  // A folder that does not exist: false, nothing thrown.
  EXPECT_FALSE(write_status(root.path() / "missing" / "st.json", build_status(f.server, "running")));
}

// A pipe left where a status file's temporary goes (a leftover, or a
// dashboard's own) would hold the gameplay thread until something read it:
// the status files are written all the same, without waiting, and the pipe
// is gone.
TEST(StatusFile, APipeWhereTheTemporaryGoesNeverHoldsTheWriter) {
  ServerFixture f;
  test::TempRoot root;
  const std::filesystem::path folder = root.path() / "session-1a2b";
  std::filesystem::create_directories(folder);
  const auto host =
      NativeHostStatus::from_values((folder / "host-status.json").string(), "session-1a2b", 27015, "tdm");
  ASSERT_TRUE(host);
  struct Writer {
    const char* name;
    std::filesystem::path path;
    std::filesystem::path temporary;
    std::function<void()> write;
    std::string written;
  };
  const std::filesystem::path status = root.path() / "st.json";
  const std::vector<Writer> writers = {
      {"status file", status, root.path() / "st.json.tmp",
       [&] { EXPECT_TRUE(write_status(status, build_status(f.server, "running"))); },
       "\"state\": \"running\""},
      {"native host status", folder / "host-status.json", folder / "host-status.tmp",
       [&] { host->publish("ready"); }, "\"state\": \"ready\""},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    ASSERT_EQ(::mkfifo(writer.temporary.c_str(), 0600), 0);
    std::future<void> done = std::async(std::launch::async, writer.write);
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) {
      // A writer the pipe holds is let go (its bytes read) before anything is said.
      const int reader = ::open(writer.temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char buffer[4096];
      while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        [[maybe_unused]] const ssize_t got = ::read(reader, buffer, sizeof buffer);
      }
      ::close(reader);
    }
    ASSERT_TRUE(finished) << "the writer waited on the pipe";
    EXPECT_NE(read_status_text(writer.path).find(writer.written), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(writer.temporary));
  }
}

TEST(NativeHostStatus, AcceptsOnlyAWellFormedSession) {
  struct Case {
    std::string path;
    std::string session;
    int port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/tmp/x/session-1a2b/host-status.json", "session-1a2b", 27015, true},
      {"/tmp/x/session-1a2c/host-status.json", "session-1a2b", 27015, false},
      {"x/session-1a2b/host-status.json", "session-1a2b", 27015, false},
      {"/tmp/x/session_1a2b/host-status.json", "session_1a2b", 27015, false},
      {"/tmp/x/session-1a2b/status.json", "session-1a2b", 27015, false},
      {"/tmp/x/session-1a2b/host-status.json", "session-1a2b", 0, false},
      {"/tmp/x/session-1a2b/host-status.json", "session-1a2b", 65536, false},
      {"/tmp/x/sess-1a2b/host-status.json", "sess-1a2b", 27015, false},
      {"/tmp/x/session-" + std::string(120, 'a') + "/host-status.json", "session-" + std::string(120, 'a'), 1,
       true},
      {"/tmp/x/session-" + std::string(121, 'a') + "/host-status.json", "session-" + std::string(121, 'a'), 1,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativeHostStatus::from_values(c.path, c.session, c.port, "tdm").has_value(), c.ok) << c.path;
  }
}

TEST(NativeHostStatus, PublishesStatesAndSurvivesAMissingFolder) {
  test::TempRoot root;
  const std::filesystem::path folder = root.path() / "session-1a2b";
  std::filesystem::create_directories(folder);
  const auto status =
      NativeHostStatus::from_values((folder / "host-status.json").string(), "session-1a2b", 27015, "tdm");
  ASSERT_TRUE(status);
  status->publish("ready");
  EXPECT_EQ(read_status_text(folder / "host-status.json"),
            "{\"schema_version\": 1, \"session\": \"session-1a2b\", \"port\": 27015, \"mode\": \"tdm\", "
            "\"state\": \"ready\"}");
  EXPECT_FALSE(std::filesystem::exists(folder / "host-status.tmp"));
  EXPECT_THROW(status->publish("running"), std::invalid_argument);

  test::LogCapture capture;
  std::filesystem::remove_all(folder);
  EXPECT_NO_THROW(status->publish("stopped"));
  bool warned = false;
  for (const LogRecord& record : capture.records())
    warned = warned || record.message.starts_with("Could not publish native host status");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tf
