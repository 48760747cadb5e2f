// The community master client: its public identity, the heartbeat body and
// headers, the heartbeat loop on the manual clock, failures, and the origin
// rule of the master address, against the python stand-in.

#include "discovery/community_master.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/status_file.h"
#include "discovery/discovery_fixture.h"
#include "discovery/discovery_services.h"
#include "discovery/master_fixture.h"

namespace tf {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

class CommunityMasterTest : public ::testing::Test {
 protected:
  void SetUp() override { test::point_at_standin(env, standin); }

  // Replaces any server from an earlier call, so a reference returned before must not be used
  // afterwards; tests that loop over cases take a fresh one each pass. The adjust callback runs
  // after the defaults and can override them.
  RenewalMasterService& make(const std::function<void(ServerConfig&)>& adjust = {}) {
    ServerConfig config;
    config.port = 27015;
    config.default_mode = "tdm";
    // DiscoveryServer moves the bans and maps paths into its own temporary root but leaves this
    // one alone, so it is set here to stay inside a temporary folder.
    config.renewal.results_path = (folder.path() / "state/round-results.sqlite3").string();
    if (adjust) adjust(config);
    server.emplace(config);
    return *server->server->renewal_master;
  }

  // Advances the manual clock a second at a time, polling like the ticks do.
  void run_seconds(int seconds, const std::function<void(int)>& each = {}) {
    // The callback runs after the clock moves and before the poll, so a change it makes is seen in
    // that same second. Settling after the poll keeps work from one second apart from the next.
    for (int second = 1; second <= seconds; ++second) {
      server->clock.advance(1.0);
      if (each) each(second);
      server->server->renewal_master->poll();
      test::settle(*server->server->renewal_master);
    }
  }

  test::LogCapture logs;
  test::TempRoot folder;
  // Built from the folder's path, so it must be declared after it.
  test::MasterStandIn standin{folder.path() / "standin"};
  test::ScopedEnvironment env;
  std::optional<test::DiscoveryServer> server;
};

TEST_F(CommunityMasterTest, HeartbeatCarriesHeadersKeysInOrderAndMappedPublicPort) {
  // Differs from the listening port 27015, so the body shows which of the two each key uses.
  env.set("JOP_PUBLIC_PORT", "40000");
  standin.script("/api/master/servers/heartbeat", {test::accepted_reply()});
  RenewalMasterService& service = make([](ServerConfig& config) { config.name = "Heartbeat Test"; });
  service.start();

  // The clock has not moved and nothing has polled, so this single request comes from start
  // itself.
  const auto requests = standin.requests_to("/api/master/servers/heartbeat");
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer test-token");
  EXPECT_EQ(request.headers.at("user-agent"), "Tumbleforge/1.0 RenewalBridge/1");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("accept"), "application/json");
  EXPECT_EQ(request.body.find(": "), std::string::npos) << "compact JSON";

  // The ordered type keeps keys as they stand in the text; the plain json type sorts them by name
  // and would hide a change of order.
  const ojson body = ojson::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  const std::vector<std::string> expected_keys{
      "identifier", "name",    "ip",      "port",     "queryPort",   "players",      "human_players",
      "bots",       "max_players", "map", "game_mode", "mode_tla",   "version",      "region",
      "official",   "playlist_id", "texture_skin", "classic", "monitor", "beta", "tags"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(body["identifier"], "127.0.0.1:40000");
  EXPECT_EQ(body["name"], "Heartbeat Test");
  EXPECT_EQ(body["port"], 40000);
  // No query port of its own is configured, so it follows the mapped port 40000 and not the
  // listening one.
  EXPECT_EQ(body["queryPort"], 40000);
  EXPECT_EQ(body["game_mode"], "TDM");
  EXPECT_EQ(body["mode_tla"], "tdm");
  EXPECT_EQ(body["playlist_id"], 8);
  EXPECT_TRUE(body["texture_skin"].is_null());
  EXPECT_EQ(body["tags"], (json{"renewal", "protocol=168", "identity=ticket-v1", "mode=0006", "public_port_mapped",
                                "listen_port=27015"}));
  // The population counts as published once the master accepts a heartbeat; after a refusal there
  // is none.
  EXPECT_EQ(service.published_population(), (ServerPopulation{0, 0, 0, 24}));
  EXPECT_TRUE(service.heartbeat_running());
}

TEST_F(CommunityMasterTest, PayloadFollowsModeSteamAndPortSettings) {
  struct Case {
    std::string mode;
    bool steam;
    int steam_query_port;
    std::string skin;
    json texture_skin;
    int query_port;
    bool classic;
  };
  // With Steam off the query port is the game port, 27015. With Steam on, a setting of 0 gives the
  // port above it, 27016, while 27999 is taken as given. Without a configured skin, tc and vip
  // report mafia and the other modes null.
  const std::vector<Case> cases{
      {"tc", false, 0, "", "mafia", 27015, false},
      {"vip", false, 0, "", "mafia", 27015, false},
      {"ctf", false, 0, "", nullptr, 27015, false},
      {"ctf", false, 0, "snow", "snow", 27015, false},
      {"cctf", true, 0, "", nullptr, 27016, true},
      {"tdm", true, 27999, "", nullptr, 27999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RenewalMasterService& service = make([&](ServerConfig& config) {
      config.default_mode = c.mode;
      config.steam.enabled = c.steam;
      config.steam.query_port = c.steam_query_port;
      config.steam.texture_skin = c.skin;
      config.join_password = "secret";
    });
    const ojson body = service.heartbeat_payload();
    // Converts from the ordered json type so that both sides of the comparison have the same type.
    EXPECT_EQ(json(body["texture_skin"]), c.texture_skin);
    EXPECT_EQ(body["queryPort"], c.query_port);
    EXPECT_EQ(body["classic"], c.classic);
    // The identifier keeps the game port even in the cases where the query port differs.
    EXPECT_EQ(body["identifier"], "127.0.0.1:27015");
    EXPECT_EQ(body["tags"].back(), "password");
  }
}

TEST_F(CommunityMasterTest, PublicIdentityErrorsFailEveryHeartbeat) {
  struct Case {
    std::string variable;
    std::string value;
    std::string message;
  };
  // Zero is refused and not read as unset, and 65536 is the first value past the range. The first
  // server id is well formed but names another host; the second fails on its space.
  const std::vector<Case> cases{
      {"JOP_PUBLIC_PORT", "0", "JOP_PUBLIC_PORT must be between 1 and 65535"},
      {"JOP_PUBLIC_PORT", "65536", "JOP_PUBLIC_PORT must be between 1 and 65535"},
      {"JOP_PUBLIC_PORT", "port", "JOP_PUBLIC_PORT must be an integer UDP port"},
      {"JOP_PUBLIC_QUERY_PORT", "1.5", "JOP_PUBLIC_QUERY_PORT must be an integer UDP port"},
      {"JOP_SERVER_ID", "10.0.0.1:27015", "renewal server_id must equal public_host:public_port (127.0.0.1:27015)"},
      {"JOP_SERVER_ID", "bad id", "renewal server_id must contain only letters, digits, ., _, :, or -"},
  };
  standin.script("/api/master/servers/heartbeat", {test::accepted_reply()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    logs.clear();
    // Each case needs its own scope: a bad value left over from one case would also apply to the
    // next and could produce the wrong message.
    test::ScopedEnvironment local;
    local.set(c.variable, c.value);
    RenewalMasterService& service = make();
    service.start();
    EXPECT_TRUE(logs.contains("Initial Renewal heartbeat failed: " + c.message));
    run_seconds(30);
    EXPECT_TRUE(logs.contains("Renewal heartbeat failed: " + c.message));
    service.close();
  }
  EXPECT_TRUE(standin.requests().empty());

  // A blank value is no value.
  env.set("JOP_PUBLIC_PORT", "  ");
  EXPECT_EQ(make().public_port(), 27015);
}

TEST_F(CommunityMasterTest, LoopSendsOnePerIntervalAndPopulationChangesAfterTheGap) {
  standin.script("/api/master/servers/heartbeat", {test::accepted_reply()});
  RenewalMasterService& service = make();
  service.start();
  const auto heartbeats = [&] { return standin.requests_to("/api/master/servers/heartbeat").size(); };
  ASSERT_EQ(heartbeats(), 1U);

  std::vector<int> sent_at;
  std::size_t seen = heartbeats();
  // Written out instead of using run_seconds because the request count has to be compared after
  // each second has settled.
  for (int second = 1; second <= 75; ++second) {
    server->clock.advance(1.0);
    // Added between the clock step and the poll, so second 32 is when the service can first notice
    // the change.
    if (second == 32) server->add_player(1, "Newcomer");
    if (second == 36) server->add_player(2, "Second");
    service.poll();
    test::settle(service);
    if (heartbeats() > seen) {
      sent_at.push_back(second);
      seen = heartbeats();
    }
  }
  // The interval at 30; the change at 32 goes at 35, 5 s after the last
  // attempt; the change at 36 waits for 40; the interval then runs from 40.
  EXPECT_EQ(sent_at, (std::vector<int>{30, 35, 40, 70}));
  const auto requests = standin.requests_to("/api/master/servers/heartbeat");
  // The initial heartbeat plus the four recorded seconds. As the loop notes a second once however
  // many requests it made, this count also rules out two in one second.
  ASSERT_EQ(requests.size(), 5U);
  // Index 0 is the initial heartbeat and 1 the one at second 30, so 2 and 3 are those at 35 and
  // 40, after each player joined.
  EXPECT_EQ(json::parse(requests[2].body)["players"], 1);
  EXPECT_EQ(json::parse(requests[3].body)["players"], 2);
}

TEST_F(CommunityMasterTest, RefusedAndBrokenRepliesAreLoggedWithTheirReason) {
  struct Case {
    test::MasterStandIn::Reply reply;
    std::string reason;
  };
  // A body that is not JSON is reported as such whatever its status. Otherwise the reason comes
  // from the reply's detail or error text, and an empty body or a JSON array, which has neither,
  // gets the general wording.
  const std::vector<Case> cases{
      {{503, "<html>down</html>"}, "master returned invalid JSON"},
      {test::MasterStandIn::json_reply(200, {{"accepted", false}, {"detail", "server id is banned"}}),
       "server id is banned"},
      {test::MasterStandIn::json_reply(500, {{"error", "database down"}}), "database down"},
      {{200, ""}, "heartbeat rejected"},
      {test::MasterStandIn::json_reply(200, json::array({1})), "heartbeat rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    logs.clear();
    standin.script("/api/master/servers/heartbeat", {c.reply});
    RenewalMasterService& service = make();
    service.start();
    EXPECT_TRUE(logs.contains("Initial Renewal heartbeat failed: " + c.reason));
    // Nothing accepted yet: the loop retries every 5 s.
    run_seconds(5);
    EXPECT_TRUE(logs.contains("Renewal heartbeat failed: " + c.reason));
    EXPECT_FALSE(service.published_population());
    service.close();
  }
}

TEST_F(CommunityMasterTest, DisabledRegistrationSendsNothingButKeepsJoinCodes) {
  // Only registration is switched off; address and token stay in place, which is why join codes
  // can still be checked.
  RenewalMasterService& service = make([](ServerConfig& config) { config.renewal.enabled = false; });
  standin.script("/api/master/auth/consume-ticket", {test::MasterStandIn::json_reply(401, {{"message", "used"}})});
  service.start();
  EXPECT_TRUE(logs.contains("JoP Renewal master registration disabled"));
  // Runs past second 30, when a registered server would have sent its next heartbeat.
  run_seconds(31);
  EXPECT_TRUE(standin.requests_to("/api/master/servers/heartbeat").empty());
  EXPECT_FALSE(service.registering());

  std::optional<JoinTicketOutcome> outcome;
  service.consume_join_ticket("~abcdefghijklmn", [&](JoinTicketOutcome result) { outcome = std::move(result); });
  test::settle(service);
  ASSERT_TRUE(outcome);
  // A 401 from the master is a verdict on the ticket, so the outcome is rejected with the master's
  // message, unlike the unavailable outcome when no master can be asked.
  EXPECT_EQ(outcome->kind, JoinTicketOutcome::Kind::rejected);
  EXPECT_EQ(outcome->error, "used");
  EXPECT_EQ(standin.requests_to("/api/master/auth/consume-ticket").size(), 1U);
}

TEST_F(CommunityMasterTest, MasterAddressOutsideTheOriginRuleIsNeverContacted) {
  // The first has a loopback name only as the start of a longer host name. The second has the
  // loopback address before the @, where it is user information and not the host. The third has
  // the wrong scheme, and the fourth is HTTPS but carries a path and a query, so it is no bare
  // origin.
  for (const std::string url : {"http://localhost.evil.example", "http://127.0.0.1@evil.example",
                                "ftp://127.0.0.1", "https://master.example/api?x=1"}) {
    SCOPED_TRACE(url);
    logs.clear();
    test::ScopedEnvironment local;
    local.set("JOP_MASTER_URL", url);
    RenewalMasterService& service = make();
    service.start();
    EXPECT_EQ(logs.count("JoP Renewal master disabled: the master address must be an HTTPS origin"), 1U);
    EXPECT_FALSE(service.heartbeat_running());
    EXPECT_FALSE(service.registering());
    EXPECT_FALSE(build_status(*server->server, "running").renewal_registering);
    std::optional<JoinTicketOutcome> outcome;
    service.consume_join_ticket("~abcdefghijklmn", [&](JoinTicketOutcome result) { outcome = std::move(result); });
    // Refused at once, without a request.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, JoinTicketOutcome::Kind::unavailable);
    run_seconds(31);
  }
}

TEST_F(CommunityMasterTest, WriteTokenNeverReachesTheLogOrTheStatusFile) {
  // Refused on purpose, so that failure messages are written and the search through the log covers
  // them.
  standin.script("/api/master/servers/heartbeat",
                 {test::MasterStandIn::json_reply(200, {{"accepted", false}, {"detail", "nope"}})});
  RenewalMasterService& service = make();
  service.start();
  run_seconds(40);
  const StatusSnapshot status = build_status(*server->server, "running");
  // Registering says that the service is set up to register, not that the master accepted: it
  // holds here though every reply is a refusal.
  EXPECT_TRUE(status.renewal_registering);
  EXPECT_EQ(status_json(status).find("test-token"), std::string::npos);
  for (const std::string& message : logs.messages()) EXPECT_EQ(message.find("test-token"), std::string::npos);
  // Shows that heartbeats really went out, at start and again from the loop; without them the
  // searches above would prove little.
  EXPECT_GE(standin.requests().size(), 2U);
}

TEST_F(CommunityMasterTest, MissingTokenDisablesRegistration) {
  // SetUp has already prepared the environment, so the token is removed here, before make builds
  // the server.
  env.unset("JOP_MASTER_WRITE_TOKEN");
  RenewalMasterService& service = make();
  service.start();
  EXPECT_TRUE(logs.contains("JoP Renewal master disabled: JOP_MASTER_WRITE_TOKEN is not set"));
  std::optional<JoinTicketOutcome> outcome;
  service.consume_join_ticket("~abcdefghijklmn", [&](JoinTicketOutcome result) { outcome = std::move(result); });
  // Nothing has been settled, so the callback must have run inside the call itself.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, JoinTicketOutcome::Kind::unavailable);
  EXPECT_EQ(outcome->error, "JOP_MASTER_WRITE_TOKEN is not configured");
  EXPECT_TRUE(standin.requests().empty());
}

}  // namespace
}  // namespace tf
