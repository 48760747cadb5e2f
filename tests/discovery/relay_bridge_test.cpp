// The relay control client: its wire-value validators, the lobby row, the
// local-host record, and the controller against a python stand-in helper
// (handshake, READY, failures and the line limits) on a manual clock.

#include "discovery/relay_bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "discovery/relay_fixture.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::RelayStandIn;

// The message of a RelayError thrown by `call`, or "" when nothing was thrown.
std::string relay_refusal(const std::function<void()>& call) {
  try {
    // Only RelayError is caught here. Any other exception type leaves this function and fails the
    // running test, so a non-empty answer also shows that the refusal had the right type.
    call();
  } catch (const RelayError& error) {
    return error.what();
  }
  return "";
}

// Polls until `done` holds (bounded in real time) and answers every event seen.
std::vector<RelayFields> pump_bridge(BridgeClient& bridge, const std::function<bool()>& done) {
  std::vector<RelayFields> events;
  // Running out of the 30 seconds records a failure but does not stop the test: the events
  // gathered so far are still returned and the caller goes on.
  EXPECT_TRUE(test::wait_until(
      [&] {
        // The poll is drained before `done` is asked, so the events of the very poll that fulfils
        // the condition are part of the answer.
        for (RelayFields& event : bridge.poll()) events.push_back(std::move(event));
        return done();
      },
      30.0));
  return events;
}

// `count` fields "A" joined by TABs.
std::string tabbed_fields(int count) {
  std::string line = "A";
  // Counting starts at 1 because the line already holds its first field: 25 fields give 25 letters
  // and 24 TABs.
  for (int i = 1; i < count; ++i) line += "\tA";
  return line;
}

// The event the controller is expected to answer for a failure of its own. The message travels
// hex-encoded as the third field, so a test must build it through encode() to compare it.
RelayFields relay_failure(const std::string& message) {
  return {"ERROR", "0", encode(message)};
}

// Compares whole field lists, so a wanted event must match in field count and every value; its
// place among the other events does not matter.
bool has_event(const std::vector<RelayFields>& events, const RelayFields& wanted) {
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may not survive setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, which is different from existing with an
    // empty value, so the destructor unsets it instead of writing "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// ------------------------------------------------------------------ validators

TEST(RelayValues, TextNumbersAndIds) {
  // encode() writes lower-case hex for each byte and does not check the text: 0xff, which is never
  // valid UTF-8, still becomes "ff". The checks are made when decoding.
  EXPECT_EQ(encode("A\xff"), "41ff");
  EXPECT_EQ(decode("41"), "A");
  EXPECT_EQ(decode("C3A9"), "\xc3\xa9");  // either case of digits is read
  EXPECT_EQ(decode(""), "");
  // 320 digits are 160 bytes, the longest text accepted by default; "66" is the letter f. The
  // table below has the next even size, 322, refused.
  EXPECT_EQ(decode(std::string(320, '6')), std::string(160, 'f'));

  struct Refused {
    std::function<void()> call;
    std::string message;
  };
  // The messages tell which check answers. "4" has an odd digit count, "6161" is two bytes against
  // a limit of one, and "c3" opens a two-byte UTF-8 sequence that never ends. Twenty-one digits
  // are refused by length, while twenty nines pass that check and fail on range, being above
  // UINT64_MAX.
  const std::vector<Refused> refused = {
      {[] { decode("4"); }, "Invalid relay text size"},
      {[] { decode(std::string(322, '6')); }, "Invalid relay text size"},
      {[] { decode("6161", 1); }, "Invalid relay text size"},
      {[] { decode("1f"); }, "Invalid relay text"},
      {[] { decode("7f"); }, "Invalid relay text"},
      {[] { decode("zz"); }, "Invalid relay text digits"},
      {[] { decode("c3"); }, "Invalid relay text encoding"},
      {[] { integer(""); }, "Invalid relay number"},
      {[] { integer("12a"); }, "Invalid relay number"},
      {[] { integer("-1"); }, "Invalid relay number"},
      {[] { integer("+1"); }, "Invalid relay number"},
      {[] { integer(std::string(21, '1')); }, "Invalid relay number"},
      {[] { integer("4294967296"); }, "Relay number outside range"},
      {[] { integer("99999999999999999999", 0, UINT64_MAX); }, "Relay number outside range"},
      {[] { integer("0", 1, 4); }, "Relay number outside range"},
      {[] { steam_id("90071992547409921"); }, "Invalid Steam user identity"},   // anonymous game server
      {[] { steam_id("76561197960265728"); }, "Invalid Steam user identity"},   // account number 0
      {[] { steam_id("148618791998193665"); }, "Invalid Steam user identity"},  // universe 2
      {[] { steam_id("0"); }, "Invalid Steam user identity"},
      {[] { steam_id("x"); }, "Invalid Steam user identity"},
      {[] { instance_id(std::string(31, 'a')); }, "Invalid server session"},
      {[] { instance_id(std::string(32, 'A')); }, "Invalid server session"},
      {[] { instance_id(std::string(31, 'a') + "g"); }, "Invalid server session"},
  };
  for (const Refused& row : refused) EXPECT_EQ(relay_refusal(row.call), row.message) << row.message;

  EXPECT_EQ(integer("4294967295"), 4294967295ULL);
  EXPECT_EQ(integer("18446744073709551615", 1, UINT64_MAX), UINT64_MAX);
  // Leading zeros are allowed and both ends of the range belong to it: "007" is read as 7, the
  // upper bound.
  EXPECT_EQ(integer("007", 1, 7), 7U);
  EXPECT_EQ(steam_id(test::RELAY_USER), test::RELAY_USER);
  // steam_id() answers the plain decimal form, so an identity written with leading zeros compares
  // equal to the same one without them.
  EXPECT_EQ(steam_id("00" + std::string(test::RELAY_USER)), test::RELAY_USER);
  EXPECT_EQ(instance_id(std::string(32, 'f')), std::string(32, 'f'));

  const std::string first = new_relay_instance();
  EXPECT_EQ(instance_id(first), first);
  EXPECT_NE(new_relay_instance(), first);
  // In a UUID written as 32 hex digits without dashes, index 12 holds the version digit, and 4
  // marks a random one.
  EXPECT_EQ(first[12], '4');
}

// A valid row of 15 fields. The tests take a fresh copy and alter one field by its index, so
// inserting or moving a field here shifts the indexes used in LobbyRows.
RelayFields lobby_row() {
  return {"ROW",
          "7",
          "109775241000000001",
          std::string(test::RELAY_USER),
          "168",
          std::string(32, 'a'),
          encode("Room"),
          encode("hills"),
          encode("ctf"),
          "12",
          "3",
          "1",
          "0",
          "",
          "45"};
}

TEST(RelayValues, LobbyRows) {
  const RelayRow row = parse_row(lobby_row());
  EXPECT_EQ(row.request, 7U);
  EXPECT_EQ(row.lobby, "109775241000000001");
  EXPECT_EQ(row.steam, test::RELAY_USER);
  EXPECT_EQ(row.virtual_port, 168);
  EXPECT_EQ(row.name, "Room");
  EXPECT_EQ(row.map, "hills");
  EXPECT_EQ(row.mode, "ctf");
  EXPECT_EQ(row.maximum, 12);
  EXPECT_EQ(row.players, 3);
  EXPECT_TRUE(row.password);
  EXPECT_FALSE(row.classic);
  EXPECT_EQ(row.skin, "");
  EXPECT_EQ(row.ping, 45);
  // The key is made of the host's identity and its virtual port; neither the lobby nor the request
  // number is in it.
  EXPECT_EQ(row.key, "steam:" + std::string(test::RELAY_USER) + ":168");

  RelayFields unknown_ping = lobby_row();
  // A negative ping is accepted and brought to the single value -1 rather than refused.
  unknown_ping[14] = "-5";
  EXPECT_EQ(parse_row(unknown_ping).ping, -1);

  struct Bad {
    int field;  // -1: drop the last field
    std::string value;
    std::string message;
  };
  // Each case breaks one thing in an otherwise valid row. Limits can depend on another field: 13
  // players fail only because the maximum in field 9 is 12. The last case shows a tighter text
  // limit than the default, as 33 bytes are already too many for the skin.
  const std::vector<Bad> bad = {
      {-1, "", "Invalid server row"},
      {0, "ROWS", "Invalid server row"},
      {10, "13", "Relay number outside range"},  // more players than the maximum
      {9, "0", "Relay number outside range"},
      {6, "", "Incomplete server row"},
      {8, "", "Incomplete server row"},
      {4, "1000", "Relay number outside range"},
      {3, "90071992547409921", "Invalid Steam user identity"},
      {5, "zz", "Invalid server session"},
      {11, "2", "Relay number outside range"},
      {13, encode(std::string(33, 's')), "Invalid relay text size"},
  };
  for (const Bad& row_case : bad) {
    RelayFields fields = lobby_row();
    if (row_case.field < 0) {
      fields.pop_back();
    } else {
      fields[static_cast<std::size_t>(row_case.field)] = row_case.value;
    }
    EXPECT_EQ(relay_refusal([&] { parse_row(fields); }), row_case.message) << row_case.field;
  }
}

TEST(RelayValues, LocalHostRecord) {
  test::TempRoot root;
  {
    // The inner block ends this override before the next one begins, so the two restore the
    // variable in the right order.
    ScopedEnv missing("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(relay_refusal([] { local_host_path(test::RELAY_USER, "168"); }), "LOCALAPPDATA is unavailable");
  }
  ScopedEnv appdata("LOCALAPPDATA", root.path().string());
  const fs::path path = local_host_path(test::RELAY_USER, "168");
  EXPECT_EQ(path, root.path() / "JoPRetailFixes" / ("host-" + std::string(test::RELAY_USER) + "-168.json"));
  EXPECT_EQ(relay_refusal([] { local_host_path(test::RELAY_USER, "1000"); }), "Relay number outside range");

  const RelayRow row = parse_row(lobby_row());
  ManualClock clock;
  const auto write_record = [&](const std::string& contents) {
    root.write("JoPRetailFixes/host-" + std::string(test::RELAY_USER) + "-168.json", contents);
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before its seconds are given to the manual clock. Each write therefore starts with a record
    // of age zero.
    const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    clock.set_wall(std::chrono::duration<double>(modified.time_since_epoch()).count());
  };
  EXPECT_EQ(local_host_port(row, clock), std::nullopt);  // no record yet

  const std::string good = json{{"instance", row.instance}, {"port", 27015}}.dump();
  write_record(good);
  EXPECT_EQ(local_host_port(row, clock), 27015);
  // The ages tried are 19.5 s, then 19.5 + 1.5 = 21 s, then 21 - 42 = -21 s. A record is turned
  // down for lying too far from now in either direction.
  clock.advance(19.5);
  EXPECT_EQ(local_host_port(row, clock), 27015);
  clock.advance(1.5);  // 21 s old
  EXPECT_EQ(local_host_port(row, clock), std::nullopt);
  clock.advance(-42.0);  // 21 s in the future
  EXPECT_EQ(local_host_port(row, clock), std::nullopt);

  // Each record misses one requirement: the row's own instance, a port from 1 to 65535 stored as a
  // number, valid JSON, a bounded size (the padding alone is 4096 bytes), and ASCII content, since
  // dump() writes the two bytes of the name unescaped.
  const std::vector<std::string> refused = {
      json{{"instance", std::string(32, 'b')}, {"port", 27015}}.dump(),  // another instance
      json{{"instance", row.instance}, {"port", 0}}.dump(),
      json{{"instance", row.instance}, {"port", 65536}}.dump(),
      json{{"instance", row.instance}, {"port", "27015"}}.dump(),
      json{{"instance", row.instance}}.dump(),
      "not json",
      json{{"instance", row.instance}, {"port", 27015}, {"pad", std::string(4096, 'x')}}.dump(),
      json{{"instance", row.instance}, {"port", 27015}, {"name", "\xc3\xa9"}}.dump(),
  };
  for (const std::string& contents : refused) {
    // Writing again also resets the clock to the file's time, so a refusal here comes from the
    // contents and not from the age left by the steps above.
    write_record(contents);
    EXPECT_EQ(local_host_port(row, clock), std::nullopt) << contents.substr(0, 80);
  }

  // Another program's folder: what is not a regular file there holds no
  // reader and names no port.
  const fs::path canary = root.write("outside/canary.txt", test::CANARY_TEXT);
  for (const test::Plant plant : test::PLANTS) {
    SCOPED_TRACE(test::plant_name(plant));
    // The canary is rewritten for each plant, so every turn starts from the same text.
    root.write("outside/canary.txt", test::CANARY_TEXT);
    if (!test::plant_at(path, plant, canary)) continue;
    // Starts with a value, so the nullopt expected below can only come from the call having
    // finished.
    std::optional<int> port = 1;
    // Opening a pipe that has no writer can block forever, hence the time limit around the call.
    EXPECT_TRUE(test::ends_within(5.0, [&] { port = local_host_port(row); }, {path}));
    EXPECT_EQ(port, std::nullopt);
    std::string why;
    EXPECT_TRUE(test::plant_untouched(path, plant, canary, &why)) << why;
  }
}

// ------------------------------------------------------------------ controller

struct BridgeFixture {
  // The log callback captures `this`, so a fixture must stay where it was built.
  explicit BridgeFixture(const json& runs)
      : standin(runs),
        bridge(
            standin.helper, [this](std::string_view line) { logged.emplace_back(line); }, clock) {}

  ManualClock clock;
  RelayStandIn standin;
  std::vector<std::string> logged;
  BridgeClient bridge;
};

TEST(RelayBridge, HandshakeEnvironmentAndSingleConnection) {
  // Set in the test's own environment, where a child process would normally inherit it; the check
  // on the helper's recorded environment below depends on this.
  ScopedEnv credential("JOP_MASTER_WRITE_TOKEN", "do-not-pass");
  // The first connection sends a wrong token and waits to be closed; the second one sends the
  // right one. The probe then tries a further connection while the second is still open.
  BridgeFixture f(json::array({json::array(
      {test::relay_connect(), test::relay_send("HELLO\t1\twrong"), json{{"wait_closed", true}},
       test::relay_connect(), test::relay_hello(), test::relay_expect("PING"), json{{"probe", true}}})}));
  f.bridge.start();
  EXPECT_TRUE(f.bridge.running());
  EXPECT_TRUE(f.bridge.listening());
  pump_bridge(f.bridge, [&] { return f.bridge.authenticated(); });
  EXPECT_EQ(f.standin.count("closed"), 1U);  // the wrong token was sent away
  EXPECT_EQ(f.standin.count("connected"), 2U);
  EXPECT_FALSE(f.bridge.listening());

  // The script waits for this PING before it probes, so the probe cannot run until the test has
  // seen the bridge stop listening.
  f.bridge.send({"PING"});
  pump_bridge(f.bridge, [&] { return f.standin.count("probe") == 1; });
  EXPECT_EQ(f.standin.count("probe", "refused"), 1U);

  const json env = f.standin.records().front()["env"];
  EXPECT_FALSE(env.contains("JOP_MASTER_WRITE_TOKEN"));
  EXPECT_EQ(env["SteamAppId"], "873211");
  EXPECT_EQ(env["SteamGameId"], "873211");
  const std::string token = env["JOP_RELAY_CONTROL_TOKEN"];
  // 64 lower-case hex digits, which is 32 bytes.
  EXPECT_EQ(token.size(), 64U);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GT(std::stoi(std::string(env["JOP_RELAY_CONTROL_PORT"])), 0);
  EXPECT_EQ(fs::path(std::string(f.standin.records().front()["cwd"])), f.standin.helper.parent_path());
  EXPECT_TRUE(f.logged.empty());
}

TEST(RelayBridge, SilentConnectionIsDroppedAndMayReconnect) {
  BridgeFixture f(json::array({json::array(
      {test::relay_connect(), json{{"wait_closed", true}}, test::relay_connect(), test::relay_hello()})}));
  f.bridge.start();
  pump_bridge(f.bridge, [&] { return f.bridge.connected(); });
  // Manual time goes to 1.9 s and then 2.1 s, so the limit for a connection that has not said
  // HELLO lies between them. The poll is needed because advancing the clock does nothing by
  // itself.
  f.clock.advance(1.9);
  f.bridge.poll();
  EXPECT_TRUE(f.bridge.connected());
  f.clock.advance(0.2);
  pump_bridge(f.bridge, [&] { return f.bridge.authenticated(); });
  EXPECT_EQ(f.standin.count("closed"), 1U);
  // Dropping a silent connection is no failure: the bridge keeps running and takes the next one.
  EXPECT_FALSE(f.bridge.error());
}

TEST(RelayBridge, ReadyStoresTheHostingAccount) {
  BridgeFixture f(
      json::array({json::array({test::relay_connect(), test::relay_hello(), test::relay_ready()})}));
  f.bridge.start();
  const std::vector<RelayFields> events = pump_bridge(f.bridge, [&] { return f.bridge.ready(); });
  EXPECT_EQ(f.bridge.steam(), test::RELAY_USER);
  EXPECT_TRUE(has_event(events, RelayFields{"READY", std::string(test::RELAY_USER)}));
  EXPECT_EQ(events.size(), 1U);  // HELLO is not an event
  // Past the start-up limit a ready bridge keeps going.
  f.clock.advance(30.0);
  EXPECT_TRUE(f.bridge.poll().empty());
  EXPECT_TRUE(f.bridge.running());
}

TEST(RelayBridge, StartupFailures) {
  struct Case {
    std::string name;
    json steps;
    double advance;  // manual seconds after authentication
    std::string message;
  };
  // The two limit cases first send the largest accepted input, 24 fields or 8192 bytes, and then
  // one more, so the failure must come from the second line.
  const std::vector<Case> cases = {
      {"no READY", json::array({test::relay_connect(), test::relay_hello()}), 25.1,
       "Steam startup timed out"},
      {"anonymous server id",
       json::array({test::relay_connect(), test::relay_hello(), test::relay_ready("90071992547409921")}), 0.0,
       "Invalid Steam user identity"},
      {"exit", json::array({json{{"exit", 3}}}), 0.0, "Relay helper exited (code 3)"},
      {"closed", json::array({test::relay_connect(), test::relay_hello(), json{{"close", true}}}), 0.0,
       "Relay helper closed its connection"},
      {"25 fields",
       json::array({test::relay_connect(), test::relay_hello(), test::relay_send(tabbed_fields(24)),
                    test::relay_send(tabbed_fields(25))}),
       0.0, "Invalid relay response"},
      {"long line",
       json::array({test::relay_connect(), test::relay_hello(), json{{"fill", 8192}}, json{{"fill", 8193}}}),
       0.0, "Relay response line too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeFixture f(json::array({c.steps}));
    f.bridge.start();
    // The wait also ends on an error because the "exit" case never connects. For the others, time
    // may move only after authentication; otherwise the shorter limit for silent connections could
    // act first.
    std::vector<RelayFields> events =
        pump_bridge(f.bridge, [&] { return f.bridge.authenticated() || f.bridge.error(); });
    f.clock.advance(c.advance);
    const std::vector<RelayFields> more = pump_bridge(f.bridge, [&] { return f.bridge.error().has_value(); });
    // The failure may already arrive in the first pump, so both lists are joined before the last
    // event is examined.
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_EQ(f.bridge.error(), c.message);
    // Stops the test here when there are no events, since back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), relay_failure(c.message));
    EXPECT_FALSE(f.bridge.running());
    EXPECT_FALSE(f.bridge.authenticated());
    // Comparing the whole log proves that a failure is reported once, not once per poll.
    EXPECT_EQ(f.logged, std::vector<std::string>{"Steam relay: " + c.message});
    EXPECT_TRUE(f.bridge.poll().empty());  // stopped
    // The closed helper waits to be reaped; a forced pass asks it to leave.
    f.bridge.reap(true);
    EXPECT_TRUE(f.bridge.pending().empty());
  }
}

TEST(RelayBridge, HelperErrorBeforeExitIsKept) {
  BridgeFixture f(json::array(
      {json::array({test::relay_connect(), test::relay_hello(),
                    test::relay_send("ERROR\t0\t" + encode("Steam is not running")), json{{"exit", 1}}})}));
  f.bridge.start();
  const std::vector<RelayFields> events = pump_bridge(f.bridge, [&] { return !f.bridge.running(); });
  // The helper's own explanation came first and stays; the exit code that follows does not replace
  // it and adds no event of its own.
  EXPECT_EQ(f.bridge.error(), "Steam is not running");
  EXPECT_TRUE(has_event(events, RelayFields{"ERROR", "0", encode("Steam is not running")}));
  for (const RelayFields& event : events) {
    // Fatal, because the next line reads the third field.
    ASSERT_EQ(event.size(), 3U);
    EXPECT_EQ(decode(event[2]).find("Relay helper exited"), std::string::npos);
  }
  EXPECT_TRUE(f.bridge.pending().empty());  // it had exited: nothing to reap
}

TEST(RelayBridge, SendLimitsAndStartChecks) {
  test::TempRoot root;
  BridgeClient bridge(root.path() / "relay" / "jop-retail-relay.exe");
  EXPECT_EQ(relay_refusal([&] { bridge.send({"META", "a\tb"}); }), "Invalid control field");
  EXPECT_EQ(relay_refusal([&] { bridge.send({"META", "a\nb"}); }), "Invalid control field");
  // "META", a TAB and 8188 letters make 8193 bytes, one above 8192. An overlong line gets the same
  // message as a full queue, even though nothing is queued yet.
  EXPECT_EQ(relay_refusal([&] {
              bridge.send({"META", std::string(8188, 'a')});
            }),
            "Relay command queue full");
  EXPECT_EQ(bridge.queued_output(), 0U);
  const std::string field(8000, 'a');
  // Commands can be queued before start(). Each takes 4 + 1 + 8000 + 1 = 8006 bytes with its TAB
  // and line end, so 32 of them make 256192. One more would make 264198 and is refused whole,
  // leaving the count unchanged.
  for (int i = 0; i < 32; ++i) bridge.send({"META", field});
  EXPECT_EQ(bridge.queued_output(), 32U * 8006U);
  EXPECT_EQ(relay_refusal([&] { bridge.send({"META", field}); }), "Relay command queue full");
  EXPECT_EQ(bridge.queued_output(), 32U * 8006U);

  try {
    bridge.start();
    ADD_FAILURE() << "started without a helper";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "Portable Steam helper is missing: " +
                                             (root.path() / "relay" / "jop-retail-relay.exe").string());
  }
  // An empty file is enough to pass the check for the helper, so the second start() gets as far as
  // the library check.
  root.write("relay/jop-retail-relay.exe", "");
  try {
    bridge.start();
    ADD_FAILURE() << "started without the Steam library";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), "steam_api64.dll is missing beside the portable Steam helper");
  }
  // Both refused starts leave the bridge stopped, and polling it yields no event; the failures
  // were reported by exception alone.
  EXPECT_FALSE(bridge.running());
  EXPECT_TRUE(bridge.poll().empty());
}

}  // namespace
}  // namespace tf
