// The Steam master service against a python stand-in for its helper: the
// command line, the lines, the publisher, the back-off and the QUIT sequence,
// with every wait scaled down.

#include "discovery/steam_master.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/child_spawn.h"
#include "discovery/a2s_handler.h"
#include "discovery/discovery_fixture.h"
#include "discovery/discovery_services.h"
#include "support/steam_pe.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Factor on every wait of the service: the 30 s back-off takes 1.5 s here and the 60 s startup
// timeout 3 s.
constexpr double TIME_SCALE = 0.05;

using test::wait_until;

// Sets up a runtime folder, a scripted helper and a server whose Steam service is configured but
// not started, so a test can still change files, settings or the time scale before start().
struct SteamFixture {
  explicit SteamFixture(const json& runs, const std::function<void(ServerConfig&)>& adjust = {}) {
    // 0x014C is the PE machine type for 32-bit x86, the one the bridge accepts.
    root.write("rt/steam_api.dll", test::synthetic_pe(0x014C));
    test::install_python_helper(root, "tests/discovery/steam_bridge_standin.py", "bridge.sh");
    // Each entry of "runs" scripts one launch of the helper, so restart tests pass several.
    root.write("scenario.json", json{{"runs", runs}}.dump());
    ServerConfig config;
    config.port = 27015;
    config.steam.enabled = true;
    config.steam.runtime_dir = (root.path() / "rt").string();
    config.steam.helper_path = (root.path() / "bridge.sh").string();
    config.steam.startup_timeout_seconds = 60.0;
    // Runs after the defaults and before the server is built, so a test can replace or extend any
    // of them, the paths included.
    if (adjust) adjust(config);
    server.emplace(config);
    steam().set_time_scale(TIME_SCALE);
  }
  ~SteamFixture() {
    // Joins the helper's thread first, so the log printed below is complete. Many tests have
    // already closed the service by then, so close() must bear a second call.
    steam().close();
    if (::testing::Test::HasFailure()) {
      for (const std::string& message : logs.messages()) std::cerr << "log: " << message << "\n";
    }
  }

  SteamMasterService& steam() { return *server->server->steam_master; }
  // Reads the whole log anew on each call. Before the helper has written anything the file is
  // missing and the result is empty, so it can be polled from the start.
  std::vector<json> helper_log() const {
    std::vector<json> out;
    std::ifstream in(root.path() / "helper.log");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> out;
    for (const json& record : helper_log()) {
      if (record.contains("stdin")) out.push_back(record["stdin"]);
    }
    return out;
  }

  // Declared first and so destroyed last: it still catches what the server logs while going away,
  // and the folder outlives the server that works in it.
  test::LogCapture logs;
  test::TempRoot root;
  std::optional<test::DiscoveryServer> server;
};

// Has no "exit" entry, so the helper stays up after its lines until it is told to quit. The extra
// lines follow READY in the given order.
json ready_run(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> lines = {"READY"};
  lines.insert(lines.end(), extra.begin(), extra.end());
  return json{{"lines", lines}};
}

TEST(SteamMaster, CommandLineEnvironmentAndStaging) {
  ::setenv("JOP_MASTER_WRITE_TOKEN", "do-not-pass", 1);
  SteamFixture f(json::array({ready_run()}));
  // Changed after the service was built but before start(), so the command line must take the name
  // from the configuration at launch.
  f.server->server->config.name = "Stand-in server";
  test::LogCapture& logs = f.logs;
  f.steam().start();
  ASSERT_TRUE(wait_until([&] { return f.steam().query_active(); }));
  // The helper is a separate process that writes its own log, so the active query socket alone
  // does not prove that the record is there.
  ASSERT_TRUE(wait_until([&] { return !f.helper_log().empty(); }));
  const json started = f.helper_log().front();
  ::unsetenv("JOP_MASTER_WRITE_TOKEN");

  std::vector<std::string> argv = started["argv"];
  // Thirteen options, each a name and a value: 13 * 2 = 26. An empty value still takes its place.
  ASSERT_EQ(argv.size(), 26u);
  const auto option = [&](const std::string& name) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == name) return argv[i + 1];
    }
    // A marker instead of an empty string, because the region option is present with an empty
    // value and must not be confused with a missing one.
    return std::string("<missing>");
  };
  EXPECT_EQ(argv[0], "--runtime");
  EXPECT_EQ(option("--app-id"), "873211");
  EXPECT_EQ(option("--steam-port"), "8766");
  EXPECT_EQ(option("--game-port"), "27015");
  // No query port is configured, so it is the game port plus one: 27015 + 1.
  EXPECT_EQ(option("--query-port"), "27016");
  EXPECT_EQ(option("--server-mode"), "2");
  EXPECT_EQ(option("--version"), "1.0.0.0");
  EXPECT_EQ(option("--name-b64"), steam_base64("Stand-in server"));
  EXPECT_EQ(option("--map-b64"), steam_base64("TDM_hills"));
  EXPECT_EQ(option("--max-players"), "24");
  EXPECT_EQ(option("--players"), "0");
  EXPECT_EQ(option("--tags-b64"), steam_base64("v168;playlist=8;mode=0001"));
  EXPECT_EQ(option("--region-b64"), "");
  EXPECT_EQ(argv.back(), "");

  const json env = started["env"];
  EXPECT_FALSE(env.contains("JOP_MASTER_WRITE_TOKEN"));
  EXPECT_EQ(env["SteamAppId"], "873211");
  EXPECT_EQ(env["SteamGameId"], "873211");
  EXPECT_EQ(started["appid"], "873211\n");
  EXPECT_EQ(started["runtime"], json::array({"steam_api.dll"}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(fs::path(std::string(started["cwd"])).filename().string().rfind("tumbleforge-steam-", 0), 0u);
  // The helper gets the staged copy inside its work folder, not the configured runtime folder.
  EXPECT_EQ(option("--runtime"), std::string(started["cwd"]) + "/runtime");

  // The work folder goes with the service.
  const fs::path work = std::string(started["cwd"]);
  f.steam().close();
  EXPECT_FALSE(fs::exists(work));
  // The helper's thread logs READY after it has marked the query socket
  // active: its line is surely there once the thread has been joined.
  EXPECT_TRUE(logs.contains("Steam GameServer011 initialized"));
  EXPECT_TRUE(logs.contains("Using compatible x86 Steam client runtime") ||
              logs.contains("No standalone x86 Steam client runtime found"));
}

// Of the names the helper keeps, one holding a value withheld from every
// child (an admin password that is also, say, the locale's name) stays out;
// the rest and the helper's own entries come as ever.
TEST(SteamMaster, TheHelpersEnvironmentLeavesOutAWithheldValue) {
  withhold_environment_value("secret-of-the-steam-test");
  // LANG is a kept name and falls out by its value, TF_NOT_KEPT by its name. The null pointer ends
  // the list, as in environ.
  const char* const environment[] = {"LANG=secret-of-the-steam-test", "TZ=UTC", "PATH=/usr/bin:/bin",
                                     "TF_NOT_KEPT=x", nullptr};
  EXPECT_EQ(
      steam_helper_environment(environment),
      (std::vector<std::string>{"TZ=UTC", "PATH=/usr/bin:/bin", "SteamAppId=873211", "SteamGameId=873211"}));
}

TEST(SteamMaster, ServerModesAndQueryPorts) {
  ServerConfig config;
  config.port = 40000;
  // With Steam off, queries share the game port. Switching it on moves them to port + 1, and an
  // explicit query port overrides both.
  EXPECT_EQ(effective_query_port(config), 40000);  // Steam disabled
  config.steam.enabled = true;
  EXPECT_EQ(effective_query_port(config), 40001);
  config.steam.query_port = 41000;
  EXPECT_EQ(effective_query_port(config), 41000);
  EXPECT_EQ(steam_server_mode(config.steam), 2);
  config.steam.secure = true;
  EXPECT_EQ(steam_server_mode(config.steam), 3);
  // Goes back to not secure, so that the next result, 1, comes from the server not being public
  // alone.
  config.steam.secure = false;
  config.steam.is_public = false;
  EXPECT_EQ(steam_server_mode(config.steam), 1);
  EXPECT_EQ(steam_base64(""), "");
  // One byte pads with two signs, two bytes with one and six with none. For "f", 0x66, the bits
  // 011001 and 10 filled up to 100000 give 25 and 32, which are Z and g.
  EXPECT_EQ(steam_base64("f"), "Zg==");
  EXPECT_EQ(steam_base64("fo"), "Zm8=");
  EXPECT_EQ(steam_base64("foobar"), "Zm9vYmFy");
}

TEST(SteamMaster, StatusLinesReachA2SAndLogon) {
  // After the word STATUS come the logon flag, the secure flag, the Steam id and the public
  // address as a decimal number: 16909060 is 0x01020304.
  SteamFixture f(json::array({ready_run({"STATUS\t1\t0\t85568392920039424\t16909060"})}));
  test::LogCapture& logs = f.logs;
  f.steam().start();
  ASSERT_TRUE(wait_until([&] { return f.steam().logged_on(); }));
  EXPECT_FALSE(f.steam().secure());
  EXPECT_EQ(f.steam().steam_id(), 85568392920039424ULL);
  EXPECT_EQ(f.steam().public_ip(), 0x01020304U);

  A2SHandler& a2s = *f.server->server->a2s_handler;
  // Four 0xFF bytes mark a single-packet message and 0x54, the letter T, asks for A2S_INFO.
  const std::vector<std::uint8_t> request = {0xFF, 0xFF, 0xFF, 0xFF, 0x54};
  const auto reply = a2s.handle_packet(request, DatagramAddress{0x0100007F, 1});
  ASSERT_TRUE(reply);
  const std::string text(reply->begin(), reply->end());
  // The strings before it vary in length, so the version text serves as the anchor for the fields
  // on either side.
  const std::size_t version = text.find("1.0.0.0");
  ASSERT_NE(version, std::string::npos);
  EXPECT_EQ(static_cast<std::uint8_t>(text[version - 1]), 0);  // VAC
  std::uint64_t id = 0;
  // Past the version lie its 7 characters and a zero byte (8), the extra data flag (1) and the
  // port (2), so the id starts 11 bytes on. It is little-endian, hence the loop from the highest
  // byte down.
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<std::uint8_t>(text[version + 8 + 1 + 2 + i]);
  EXPECT_EQ(id, 85568392920039424ULL);

  // After the helper is gone the configured id comes back.
  f.steam().close();
  EXPECT_EQ(f.steam().steam_id(), 0U);
  EXPECT_FALSE(f.steam().query_active());
  // Logged after the logon is marked: surely there once the thread has been joined.
  EXPECT_TRUE(logs.contains("Steam master logon complete: steam_id=85568392920039424 public_ip=0x01020304"));
}

TEST(SteamMaster, MalformedStatusChangesNothingAndFatalIsKept) {
  // The bad lines fail in different ways: an id that is no number, too few fields, and an address
  // of 4294967296, one more than 32 bits can hold.
  json run = ready_run({"STATUS\t1\t1\tnot-a-number\t5", "STATUS\t1", "FATAL\tno\tlogon", "NOISE", "FATAL",
                        "STATUS\t1\t0\t5\t4294967296", std::string(5000, 'x')});
  run["stderr"] = json::array({"trouble  "});
  SteamFixture f(json::array({run}));
  test::LogCapture& logs = f.logs;
  f.steam().start();
  // The last line read is the over-long one; the bare FATAL before it leaves its text.
  ASSERT_TRUE(wait_until([&] {
    // Stderr is a separate stream with no fixed order against stdout, so the wait covers both. The
    // bare FATAL replaces the text left by the earlier one.
    return f.steam().last_error() == "unknown bridge failure" &&
           logs.contains("Ignoring malformed Steam status: STATUS\\t1\\t0\\t5\\t4294967296") &&
           logs.contains("Steam bridge stderr: trouble");
  }));
  EXPECT_TRUE(logs.contains("Ignoring malformed Steam status: STATUS\\t1\\t1\\tnot-a-number\\t5"));
  // Both flags in the first bad line read 1, but one bad field discards the whole line, so neither
  // may take effect.
  EXPECT_FALSE(f.steam().logged_on());
  EXPECT_FALSE(f.steam().secure());
  EXPECT_TRUE(logs.contains("Steam bridge: no\\tlogon"));  // FATAL: the rest of the line, TABs escaped
  EXPECT_TRUE(logs.contains("Steam bridge: STATUS\\t1"));  // too few fields
  EXPECT_TRUE(logs.contains("Steam bridge: NOISE"));
  EXPECT_FALSE(logs.contains(std::string(100, 'x')));
  // The script sends two trailing blanks; a match here would mean that they were not trimmed.
  EXPECT_FALSE(logs.contains("Steam bridge stderr: trouble "));
}

TEST(SteamMaster, PublisherSendsOneSetPerChange) {
  SteamFixture f(json::array({ready_run()}));
  f.steam().start();
  ASSERT_TRUE(wait_until([&] { return f.steam().query_active(); }));
  // Nothing has changed since the command line was built, so these two calls must send nothing.
  f.steam().publish();
  f.steam().publish();
  f.server->add_player(0, "newcomer");
  f.steam().publish();
  ASSERT_TRUE(wait_until([&] { return !f.stdin_lines().empty(); }));
  f.steam().publish();
  f.steam().publish();
  // QUIT is the last line the helper gets, so after the close its log holds everything sent
  // before.
  f.steam().close();
  const std::vector<std::string> lines = f.stdin_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The player count is now 1 where the command line said 0. The region is empty, so the line ends
  // in a TAB.
  EXPECT_EQ(lines[0], "SET\t" + steam_base64("Tumbleforge Server") + "\t" + steam_base64("TDM_hills") +
                          "\t24\t1\t" + steam_base64("v168;playlist=8;mode=0001") + "\t");
  EXPECT_EQ(lines[1], "QUIT");
}

TEST(SteamMaster, FailingHelperRestartsWithBackOff) {
  json failing = {{"lines", json::array()}, {"exit", 3}};
  // One run more than the four failures needed, so the list does not end while the test still
  // waits.
  SteamFixture f(json::array({failing, failing, failing, failing, failing}));
  test::LogCapture& logs = f.logs;
  f.steam().start();
  // The fourth message comes after waits of 1 + 2 + 5 = 8 s, scaled to 0.4 s. The log names the
  // unscaled seconds.
  ASSERT_TRUE(wait_until([&] { return logs.count("Restarting Steam bridge in") >= 4; }));
  f.steam().close();  // cuts the 30-second wait short
  std::vector<std::string> delays;
  for (const std::string& message : logs.messages()) {
    if (message.starts_with("Restarting Steam bridge in")) delays.push_back(message);
  }
  ASSERT_GE(delays.size(), 4u);
  EXPECT_EQ(delays[0], "Restarting Steam bridge in 1 second(s)");
  EXPECT_EQ(delays[1], "Restarting Steam bridge in 2 second(s)");
  EXPECT_EQ(delays[2], "Restarting Steam bridge in 5 second(s)");
  EXPECT_EQ(delays[3], "Restarting Steam bridge in 30 second(s)");
  EXPECT_TRUE(logs.contains("Steam bridge failed: Steam bridge exited before READY with code 3"));
  EXPECT_EQ(f.steam().last_error(), "Steam bridge exited before READY with code 3");
}

TEST(SteamMaster, CleanExitRestartsAfterOneSecondAndResetsState) {
  json brief = {{"lines", json::array({"READY", "STATUS\t1\t1\t7\t1"})}, {"exit", 0}};
  SteamFixture f(json::array({brief, ready_run()}));
  test::LogCapture& logs = f.logs;
  f.steam().start();
  // Two records and an active query socket show that the second launch is up, not the brief first
  // one.
  ASSERT_TRUE(wait_until([&] { return f.helper_log().size() >= 2 && f.steam().query_active(); }));
  EXPECT_EQ(logs.count("Restarting Steam bridge in 1 second(s)"), 1u);
  // The first run reported id 7 and secure; the second sends no STATUS, so leftovers would show
  // here.
  EXPECT_EQ(f.steam().steam_id(), 0U);
  EXPECT_FALSE(f.steam().secure());
}

TEST(SteamMaster, HelperIgnoringQuitIsTerminatedThenKilled) {
  SteamFixture f(
      json::array({json{{"lines", json::array({"READY"})}, {"ignore_quit", true}, {"ignore_term", true}}}));
  test::LogCapture& logs = f.logs;
  f.steam().start();
  ASSERT_TRUE(wait_until([&] { return f.steam().query_active(); }));
  const auto began = std::chrono::steady_clock::now();
  f.steam().close();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The helper ignores both requests, so close() has to sit out the two waits in full before it
  // kills.
  EXPECT_GE(took, (SteamMasterService::QUIT_WAIT_SECONDS + SteamMasterService::TERMINATE_WAIT_SECONDS) *
                      TIME_SCALE);
  std::vector<std::string> events;
  for (const json& record : f.helper_log()) {
    if (record.contains("stdin")) events.push_back(record["stdin"]);
    if (record.contains("signal")) events.push_back(record["signal"]);
  }
  // The helper records TERM itself, but a kill cannot be caught, so the last step shows only in
  // the service's log.
  EXPECT_EQ(events, (std::vector<std::string>{"QUIT", "TERM"}));
  EXPECT_TRUE(logs.contains("Steam bridge did not quit; terminating"));
  EXPECT_TRUE(logs.contains("Steam bridge did not terminate; killing"));
  EXPECT_FALSE(f.steam().query_active());
}

TEST(SteamMaster, StartDeclinesOrFailsOnLocalInputs) {
  {
    // Registration is not required here, so a missing helper is logged and start() returns
    // normally.
    SteamFixture f(json::array({ready_run()}),
                   [](ServerConfig& config) { config.steam.helper_path += ".missing"; });
    test::LogCapture& logs = f.logs;
    f.steam().start();
    EXPECT_TRUE(logs.contains("Steam master registration disabled: missing Steam bridge "));
    EXPECT_FALSE(f.steam().query_active());
  }
  {
    SteamFixture f(json::array({ready_run()}),
                   [](ServerConfig& config) { config.steam.require_registration = true; });
    // Replaces the fixture's library with an x64 one, machine type 0x8664. Registration is
    // required now, so start() throws instead of logging.
    f.root.write("rt/steam_api.dll", test::synthetic_pe(0x8664));
    try {
      f.steam().start();
      FAIL() << "no error";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find("Steam registration unavailable: "), std::string::npos);
      EXPECT_NE(std::string(error.what()).find("the legacy bridge needs x86"), std::string::npos);
    }
  }
  {
    SteamFixture f(json::array({ready_run()}), [](ServerConfig& config) {
      config.steam.require_registration = true;
      config.steam.startup_timeout_seconds = 1.0;
    });
    f.steam().set_time_scale(0.5);  // 0.5 s: READY comes, a logon never does
    try {
      f.steam().start();
      FAIL() << "no error";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), "Steam helper started but did not log on before the startup timeout");
    }
    // The helper did report READY, so the failed start has to take it down again.
    EXPECT_FALSE(f.steam().query_active());
  }
  {
    // With the configured folder cleared, the runtime is found through the environment variable,
    // set after the fixture has created the folder it names.
    SteamFixture f(json::array({ready_run({"STATUS\t1\t1\t9\t0"})}), [](ServerConfig& config) {
      config.steam.require_registration = true;
      config.steam.runtime_dir.clear();
    });
    ::setenv("TUMBLEFORGE_STEAM_RUNTIME", (f.root.path() / "rt").c_str(), 1);
    f.root.write("rt/steam_appid.txt", "480");
    test::LogCapture& logs = f.logs;
    // Full-length waits, so a slow machine has the whole 60 s to reach the logon.
    f.steam().set_time_scale(1.0);
    f.steam().start();  // returns once logged on
    ::unsetenv("TUMBLEFORGE_STEAM_RUNTIME");
    EXPECT_TRUE(f.steam().logged_on());
    EXPECT_TRUE(f.steam().secure());
    EXPECT_TRUE(logs.contains(
        "contains app id 480; the bridge uses an isolated app id 873211 instead (480 is Spacewar)"));
  }
}

}  // namespace
}  // namespace tf
