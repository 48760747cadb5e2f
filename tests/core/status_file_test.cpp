/*
 * Checks the two small JSON files that tell other programs how the server is doing: the status
 * file, made from a snapshot by build_status and written by write_status, and the native host's
 * lifecycle file, written by publish. Both are written to a temporary beside the target, which is
 * gone after a successful write. Many tests put a pipe, folder, link or device in the way, then
 * look at what was written, what was left alone and what was logged. A refused write must neither
 * block nor throw, and its warning is not repeated while the cause stays the same.
 */
#include "core/status_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/once_per_cause.h"
#include "base/pyfmt.h"
#include "core/native_host_status.h"
#include "server_test_support.h"
#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

using test::ServerFixture;

// A file that cannot be opened gives an empty string, so a later search for its content fails the
// test without an exception.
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
  // Ids 0 to 9 are humans and 10 to 15 are bots. With 12 places the ten humans all count and two
  // of the six bots fill what is left.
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
  // Sixty humans and ten bots fit under the limit of 100, so the counts stay at 70 while the
  // player list is cut to its first 64.
  for (int id = 0; id < 70; ++id) {
    // The first name holds a two-byte character and one beyond U+FFFF, to test both forms of JSON
    // escape.
    auto player = f.add_player(id, id == 0 ? "J\xc3\xb6rg\xf0\x9f\x98\x80" : "p" + std::to_string(id));
    player->is_bot = id >= 60;
    player->kills = id;
  }
  // The manual clock stands still, so the uptime comes out as exactly 12.5.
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
  // JSON escapes hold 16 bits, so the character beyond U+FFFF is written as a pair of surrogates.
  EXPECT_NE(text.find("\"name\": \"J\\u00f6rg\\ud83d\\ude00\""), std::string::npos);
  // The password itself must not appear anywhere in the text; the file says only whether there is
  // one.
  EXPECT_EQ(text.find("hidden-value"), std::string::npos);
  // Read as unsigned char, because a signed char of 0x80 or more is negative and would pass the
  // comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);

  // ordered_json keeps the keys in file order; the plain json type would sort them and hide a
  // change of order.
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
  // Parsing joins the surrogate pair again and gives back the original UTF-8.
  EXPECT_EQ(doc["player_list"][0]["name"], "J\xc3\xb6rg\xf0\x9f\x98\x80");
  EXPECT_EQ(doc["player_list"][5]["kills"], 5);
  // dump() writes without spaces, unlike the file's own text, so this compares the values and not
  // the file's spacing.
  EXPECT_EQ(doc["steam_p2p"].dump(), "{\"enabled\":false,\"hosted\":false}");
}

TEST(StatusFile, UptimeIsZeroWithoutAStartAndNeverNegative) {
  ServerFixture f;
  // No start time has been set on the server, and that counts as zero uptime.
  EXPECT_EQ(build_status(f.server, "starting").uptime_seconds, 0.0);
  // A start five seconds ahead of the clock would give -5, which is raised to 0.
  EXPECT_EQ(build_status(f.server, "starting", f.clock.wall() + 5).uptime_seconds, 0.0);
}

TEST(StatusFile, WritesAtomicallyAndReportsFailure) {
  ServerFixture f;
  test::TempRoot root;
  const std::filesystem::path path = root.path() / "st.json";
  ASSERT_TRUE(write_status(path, build_status(f.server, "starting")));
  // The second write goes over an existing file, so it shows that a status is replaced and not
  // refused.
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
  // The folder has to carry the session's name, or from_values returns nothing.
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
  // The temporaries are named differently: the status file adds .tmp to its full name, while the
  // host status has .tmp in place of .json.
  const std::vector<Writer> writers = {
      {"status file", status, root.path() / "st.json.tmp",
       [&] { EXPECT_TRUE(write_status(status, build_status(f.server, "running"))); },
       "\"state\": \"running\""},
      {"native host status", folder / "host-status.json", folder / "host-status.tmp",
       [&] { host->publish("ready"); }, "\"state\": \"ready\""},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    // Opening a pipe for writing normally waits until somebody opens it for reading, and nobody
    // does here.
    ASSERT_EQ(::mkfifo(writer.temporary.c_str(), 0600), 0);
    // Run on another thread so that the test can notice a writer that hangs and not hang with it.
    std::future<void> done = std::async(std::launch::async, writer.write);
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The future from std::async waits for its thread when destroyed, so a writer still stuck here
    // would keep the failing test from ever ending.
    if (!finished) {
      // A writer the pipe holds is let go (its bytes read) before anything is said.
      const int reader = ::open(writer.temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char buffer[4096];
      // Keeps draining until the writer is done. The read does not block, and the 10 ms wait keeps
      // the loop from spinning.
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

// What stands at the status file or the lifecycle file, at its path or its
// temporary, while each is written again and again (a snapshot a second,
// four lifecycle states): nothing waits, what is in the way by accident is
// left as it is and said once, as a warning on one line naming what it is;
// an operator's link is written through and stays.
TEST(StatusFile, WhatStandsAtTheStatusAndLifecycleFilesIsSaidOnceOrWrittenThrough) {
  ServerFixture f;
  test::TempRoot root;
  // A folder name with a line break: the log line escapes it.
  const std::filesystem::path folder = root.path() / "odd\nfolder" / "session-1a2b";
  // A file outside the folder with known text. If a write follows a link it should not, the text
  // changes.
  const std::filesystem::path canary = root.write("outside/canary.txt", test::CANARY_TEXT);
  const auto host =
      NativeHostStatus::from_values((folder / "host-status.json").string(), "session-1a2b", 27015, "tdm");
  ASSERT_TRUE(host);
  struct Writer {
    const char* name;
    std::filesystem::path path;
    std::filesystem::path temporary;
    std::string said;  // the warning's start
    std::function<void()> write_four_times;
  };
  const std::filesystem::path status = folder / "status.json";
  // Shared by all the status writes below, so it remembers a refusal from one write to the next.
  // With a new one for each write, all four would warn.
  OncePerCause status_refusals;
  const std::vector<Writer> writers = {
      {"status file", status, folder / "status.json.tmp", "Could not write the status file ",
       [&] {
         for (const char* state : {"starting", "running", "stopping", "stopped"})
           write_status_said_once(status, build_status(f.server, state), status_refusals);
       }},
      {"lifecycle file", folder / "host-status.json", folder / "host-status.tmp",
       "Could not publish native host status to ",
       [&] {
         for (const char* state : {"starting", "ready", "stopping", "stopped"}) host->publish(state);
       }},
  };
  const test::Plant plants[] = {test::Plant::pipe, test::Plant::link_to_canary, test::Plant::folder,
                                test::Plant::device, test::Plant::operator_link};
  // Two writers, five kinds of obstacle and two places make twenty combinations, each with its own
  // folder and log capture.
  for (const Writer& writer : writers) {
    for (const test::Plant plant : plants) {
      for (const bool at_temporary : {false, true}) {
        SCOPED_TRACE(std::string(writer.name) + ": " + test::plant_name(plant) +
                     (at_temporary ? " at the temporary" : " at the file"));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // Restored each time, because the operator's link case really does overwrite it.
        std::ofstream(canary, std::ios::trunc) << test::CANARY_TEXT;
        const std::filesystem::path planted = at_temporary ? writer.temporary : writer.path;
        // Skips a combination when the obstacle could not be put in place.
        if (!test::plant_at(planted, plant, canary)) continue;
        test::LogCapture capture;
        // Four writes have to finish within ten seconds; a writer waiting on a pipe would run over
        // that.
        ASSERT_TRUE(test::ends_within(10.0, writer.write_four_times, {planted}));
        std::vector<std::string> warnings;
        for (const LogRecord& record : capture.records())
          if (record.message.starts_with(writer.said)) warnings.push_back(record.message);
        // The folder's name holds a line break, so the expected path has to be escaped as in the
        // log.
        const std::string shown_path = escape_control(writer.path.string());
        std::string why;
        // Only an operator's link at the file itself is followed: the last state ends up in the
        // link's target, the link stays, and nothing is logged.
        if (plant == test::Plant::operator_link && !at_temporary) {
          EXPECT_NE(read_status_text(canary).find("\"stopped\""), std::string::npos)
              << read_status_text(canary);
          EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
          EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
        } else if (!at_temporary) {
          // Anything else at the file itself refuses the write, and neither the obstacle nor the
          // canary may change.
          EXPECT_EQ(read_status_text(canary), test::CANARY_TEXT);
          EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
          // Four refused writes with the same cause give one warning.
          ASSERT_EQ(warnings.size(), 1U) << testing::PrintToString(capture.messages());
          // The path appears twice, first as the file to be written and then as the thing found in
          // the way.
          EXPECT_EQ(warnings[0],
                    writer.said + shown_path + ": " + shown_path + " is " + test::plant_kind(plant) +
                        (plant == test::Plant::link_to_canary ? ", not followed" : ", not a regular file"));
        } else if (plant == test::Plant::folder) {
          // A folder at the temporary is not cleared away, so the write is refused, and the
          // warning names the temporary as the cause.
          EXPECT_TRUE(std::filesystem::is_directory(planted));
          ASSERT_EQ(warnings.size(), 1U) << testing::PrintToString(capture.messages());
          EXPECT_EQ(warnings[0], writer.said + shown_path + ": " + escape_control(planted.string()) +
                                     " is a folder, not a regular file");
        } else {
          // Any other obstacle at the temporary is removed and the write goes through. That
          // includes the operator's link, which is honoured at the file but not here, so the
          // canary stays as it was.
          EXPECT_EQ(read_status_text(canary), test::CANARY_TEXT);
          EXPECT_NE(read_status_text(writer.path).find("\"stopped\""), std::string::npos);
          // symlink_status looks at the link itself. A plain exists(path) follows it and would
          // report a link with no target as gone.
          EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
          EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
        }
        for (const std::string& warning : warnings) EXPECT_EQ(warning.find('\n'), std::string::npos);
      }
    }
  }
}

// The refusal is said again when its cause changes, and when it comes back
// after a write that went through.
TEST(StatusFile, ARefusalIsSaidAgainForAnotherCauseOrAfterAWrite) {
  ServerFixture f;
  test::TempRoot root;
  const std::filesystem::path path = root.path() / "status.json";
  // The one memory for all the writes in this test; it decides whether a refusal is news.
  OncePerCause refusals;
  test::LogCapture capture;
  const auto write = [&] {
    return write_status_said_once(path, build_status(f.server, "running"), refusals);
  };
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(write());
  EXPECT_FALSE(write());
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(write());
  EXPECT_FALSE(write());
  std::filesystem::remove(path);
  // A write that goes through clears the memory, so the next pipe is reported although a pipe was
  // reported before.
  EXPECT_TRUE(write());
  // The write left a regular file here, and mkfifo fails on a path that exists.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(write());
  // Six refusals give three warnings: one for the first two pipe attempts, one for the two folder
  // attempts, and one for the pipe after the good write.
  EXPECT_EQ(capture.count("Could not write the status file " + path.string() + ": " + path.string() +
                          " is a pipe, not a regular file"),
            2U)
      << testing::PrintToString(capture.messages());
  EXPECT_EQ(capture.count(" is a folder, not a regular file"), 1U);
  EXPECT_EQ(capture.count("Could not write the status file"), 3U);
}

TEST(NativeHostStatus, AcceptsOnlyAWellFormedSession) {
  struct Case {
    std::string path;
    std::string session;
    int port;
    bool ok;
  };
  // Each refused case breaks one rule of the accepted first one: the folder must match the
  // session, the path must be absolute, the name must start with "session-", the file must be
  // host-status.json, and the port must lie from 1 to 65535. The last two mark the length limit:
  // "session-" and 120 letters make 128 characters, and one more is too many.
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
  // The whole text is compared, so key order and spacing are fixed too.
  EXPECT_EQ(read_status_text(folder / "host-status.json"),
            "{\"schema_version\": 1, \"session\": \"session-1a2b\", \"port\": 27015, \"mode\": \"tdm\", "
            "\"state\": \"ready\"}");
  EXPECT_FALSE(std::filesystem::exists(folder / "host-status.tmp"));
  // "running" belongs to the status file and is not a lifecycle state. A wrong state is the
  // caller's mistake and throws, unlike a failed write.
  EXPECT_THROW(status->publish("running"), std::invalid_argument);

  test::LogCapture capture;
  // With its folder gone the file cannot be written. publish must log that and return, so that a
  // stopping server is not interrupted by it.
  std::filesystem::remove_all(folder);
  EXPECT_NO_THROW(status->publish("stopped"));
  bool warned = false;
  for (const LogRecord& record : capture.records())
    warned = warned || record.message.starts_with("Could not publish native host status");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tf
