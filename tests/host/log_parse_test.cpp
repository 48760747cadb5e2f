// Classifying the server child's output and the session facts learned from it.

#include "host/log_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tf::host {
namespace {

// Parse has three outcomes: a full record split into its parts, an indented or traceback line that
// inherits the level of the record before it, and everything else as "OUTPUT".
TEST(LogParse, RecordsContinuationsAndPlainOutput) {
  const LogLine record = parse("2026-01-02 03:04:05 [WARNING] Tumbleforge.config: hello");
  EXPECT_EQ(record.time, "2026-01-02 03:04:05");
  EXPECT_EQ(record.level, "WARNING");
  EXPECT_EQ(record.logger, "Tumbleforge.config");
  EXPECT_EQ(record.message, "hello");
  EXPECT_EQ(record.text, "2026-01-02 03:04:05 [WARNING] Tumbleforge.config: hello");

  // The line has the shape of a record but an unknown level word, so it stays a record and is
  // filed under INFO.
  EXPECT_EQ(parse("2026-01-02 03:04:05 [NOTICE] Tumbleforge: x").level, "INFO");
  // The logger ends at its first colon; the message keeps later ones.
  const LogLine colons = parse("2026-01-02 03:04:05 [INFO] player: Bob: hi: there");
  EXPECT_EQ(colons.logger, "player");
  EXPECT_EQ(colons.message, "Bob: hi: there");

  // The previous field is the level of the last record, which the caller has to carry from line to
  // line because parse keeps no state.
  struct Case {
    const char* text;
    const char* previous;
    const char* level;
  };
  // Inheritance needs both a continuation shape and a previous level of WARNING or above, so the
  // same traceback header is ERROR after an error and OUTPUT after INFO. The closing OSError line
  // is not indented and does not inherit. A lower-case level, a missing colon or a one-digit month
  // breaks the record pattern.
  const std::vector<Case> cases = {
      {"Traceback (most recent call last):", "ERROR", "ERROR"},
      {"  File \"server.py\", line 3", "ERROR", "ERROR"},
      {"\tat frame", "CRITICAL", "CRITICAL"},
      {"    indented", "WARNING", "WARNING"},
      {"OSError: [Errno 98] Address already in use", "ERROR", "OUTPUT"},
      {"  indented", "INFO", "OUTPUT"},
      {"Traceback (most recent call last):", "INFO", "OUTPUT"},
      {"plain text", "ERROR", "OUTPUT"},
      {"2026-01-02 03:04:05 [info] lower-case level", "ERROR", "OUTPUT"},
      {"2026-01-02 03:04:05 [INFO] no colon after logger", "INFO", "OUTPUT"},
      {"2026-1-02 03:04:05 [INFO] Tumbleforge: short date", "INFO", "OUTPUT"},
      {"", "ERROR", "OUTPUT"},
  };
  for (const Case& c : cases) {
    const LogLine line = parse(c.text, c.previous);
    EXPECT_EQ(line.level, c.level) << c.text;
    // Lines that are not records keep their complete text as the message, leading blanks included,
    // and leave the logger empty.
    EXPECT_EQ(line.message, c.text) << c.text;
    EXPECT_TRUE(line.logger.empty()) << c.text;
  }
}

TEST(LogParse, LevelFilterAndCaseFoldedSearch) {
  EXPECT_EQ(level_rank("DEBUG"), 0);
  EXPECT_EQ(level_rank("CRITICAL"), 4);
  // Output and typed commands have no severity of their own. Rank 1 makes them visible at the INFO
  // filter and hides them from WARNING upwards.
  EXPECT_EQ(level_rank("OUTPUT"), 1);
  EXPECT_EQ(level_rank("COMMAND"), 1);

  const LogLine output = parse("plain output");
  EXPECT_FALSE(matches(output, "WARNING"));
  EXPECT_TRUE(matches(output, "INFO"));
  const LogLine error = parse("2026-01-02 03:04:05 [ERROR] server.steam: Steam master failed");
  // A line must pass both tests, the minimum level and the search text. The CRITICAL check below
  // fails on level alone, and the "relay" check on text alone.
  EXPECT_TRUE(matches(error, "WARNING", "steam"));
  EXPECT_TRUE(matches(error, "DEBUG", "MASTER FAILED"));
  EXPECT_FALSE(matches(error, "CRITICAL"));
  EXPECT_FALSE(matches(error, "DEBUG", "relay"));
  // Full folding: the sharp s matches "SS".
  EXPECT_TRUE(matches(parse("Stra\xC3\x9F"
                            "e"),
                      "DEBUG", "STRASSE"));
}

// Builds a line that parse accepts as a record. The time is fixed because the tests using it
// depend on level, logger and message.
std::string record(const char* level, const char* logger, const std::string& message) {
  return std::string("2026-01-02 03:04:05 [") + level + "] " + logger + ": " + message;
}

TEST(SessionEvents, LearnsFromTheServersOwnRecords) {
  SessionEvents events;
  std::string previous = "INFO";
  // Does the caller's part of the contract: remembers the last level that was not OUTPUT, so a
  // stray output line does not break the inheritance of the lines after it.
  const auto feed = [&](const std::string& text) {
    const LogLine line = parse(text, previous);
    if (line.level != "OUTPUT") previous = line.level;
    events.feed(line);
  };

  // "Starting" comes before the server is up, so it must not set the flag. The "Server started:"
  // record does.
  feed(record("INFO", "Tumbleforge", "Starting Tumbleforge"));
  EXPECT_FALSE(events.started);
  feed(record("INFO", "Tumbleforge", "Server started: My Server"));
  EXPECT_TRUE(events.started);

  feed(record("INFO", "server.steam_relay", "Steam relay hosting ready: lobby=12345 virtual_port=168"));
  EXPECT_EQ(events.steam_lobby, "12345");
  EXPECT_EQ(events.steam_virtual_port, 168);
  // A retry invalidates the lobby, since clients must rejoin, so its id is cleared. The virtual
  // port keeps its last value.
  feed(record("WARNING", "server.steam_relay",
              "Retrying Steam hosting in 10 seconds; active relay clients must rejoin"));
  EXPECT_EQ(events.steam_lobby, "");
  EXPECT_EQ(events.steam_virtual_port, 168);
  // Sets a lobby again first, so that the stop message has something to clear and the check after
  // it proves something.
  feed(record("INFO", "server.steam_relay", "Steam relay hosting ready: lobby=777 virtual_port=169"));
  feed(record("WARNING", "server.steam_relay",
              "Steam relay hosting stopped; direct server remains available"));
  EXPECT_EQ(events.steam_lobby, "");
  EXPECT_FALSE(events.port_in_use);
}

// Players and the console can put arbitrary text into the log, so an event counts only with the
// right logger and with its wording at the very start of the message.
TEST(SessionEvents, QuotedEventTextChangesNothing) {
  SessionEvents events;
  events.feed(parse(record("INFO", "Tumbleforge", "Steam relay hosting ready: lobby=1 virtual_port=2")));
  ASSERT_EQ(events.steam_lobby, "1");

  // The lines fail for different reasons: a logger such as chat, console or player, a "Bob: "
  // prefix ahead of the wording, or no record header at all.
  const std::vector<std::string> spoofs = {
      record("INFO", "Tumbleforge.chat", "<Bob> Steam relay hosting ready: lobby=666 virtual_port=9"),
      record("INFO", "Tumbleforge", "Bob: Retrying Steam hosting"),
      record("INFO", "Tumbleforge", "Bob: address already in use"),
      record("INFO", "Tumbleforge.console", "> /say Server started: fake"),
      record("INFO", "Tumbleforge.console", "Steam relay hosting ready: lobby=666 virtual_port=9"),
      record("INFO", "player", "Bob says Server started: x"),
      "Steam relay hosting ready: lobby=666 virtual_port=9",
      "Retrying Steam hosting",
      "Server started: fake",
      "bind: address already in use",
      "  ENet could not create its UDP host on port 1.",
  };
  // Passing "ERROR" as the previous level is the harder case: the indented ENet line then inherits
  // ERROR, yet it is ignored because no startup failure record precedes it.
  for (const std::string& spoof : spoofs) events.feed(parse(spoof, "ERROR"));
  EXPECT_EQ(events.steam_lobby, "1");
  EXPECT_EQ(events.steam_virtual_port, 2);
  EXPECT_FALSE(events.started);
  EXPECT_FALSE(events.port_in_use);
}

TEST(SessionEvents, PortInUseFromTheStartFailure) {
  // Each entry is one failing start. The reason usually follows the error record as plain output,
  // in several wordings and letter cases, and may come after traceback lines. In the last entry
  // the record itself carries the reason.
  const std::vector<std::vector<std::string>> failures = {
      {record("ERROR", "Tumbleforge", "Server startup/runtime failed"),
       "Cannot start Tumbleforge: UDP port 27015 is already in use or reserved. Stop the other server using "
       "that "
       "port, change server.port in config.toml, or launch with --port 27016."},
      {record("ERROR", "Tumbleforge", "Server startup/runtime failed"), "Traceback (most recent call last):",
       "  File \"x\", line 1", "OSError: [Errno 98] ADDRESS ALREADY IN USE"},
      {record("ERROR", "Tumbleforge", "Server startup/runtime failed"),
       "ENet could not create its UDP host on port 27015. The port may have been taken after the "
       "availability check"},
      {record("ERROR", "Tumbleforge", "Server startup/runtime failed"),
       "OSError: [WinError 10048] Only one usage of each socket address is normally permitted"},
      {record("ERROR", "Tumbleforge", "ENet could not create its UDP host on port 27015.")},
  };
  for (const auto& lines : failures) {
    // A new object per failure is needed because the flag is not reset within a session, so an
    // earlier case would hide a later miss.
    SessionEvents events;
    std::string previous = "INFO";
    for (const std::string& text : lines) {
      const LogLine line = parse(text, previous);
      if (line.level != "OUTPUT") previous = line.level;
      events.feed(line);
    }
    EXPECT_TRUE(events.port_in_use) << lines.back();
    // Once seen it stays for the session.
    events.feed(parse(record("INFO", "Tumbleforge", "Server stopped.")));
    EXPECT_TRUE(events.port_in_use);
  }

  // Output after another record is not the failure's text.
  SessionEvents events;
  events.feed(parse(record("ERROR", "Tumbleforge", "Server startup/runtime failed")));
  // A further record closes the failure's text. The output line after it has wording that would
  // have counted directly after the error.
  events.feed(parse(record("INFO", "Tumbleforge", "Logging shutdown: dropped_records=0")));
  events.feed(parse("address already in use"));
  EXPECT_FALSE(events.port_in_use);
}

}  // namespace
}  // namespace tf::host
