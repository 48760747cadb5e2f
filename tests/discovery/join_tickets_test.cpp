// Join codes through the join path: the exchange at the stand-in, the
// outcomes' disconnect reasons, the identity bound onto the player, the
// assigned team, automatic admin, and the bound on exchanges in flight.

#include "discovery/join_tickets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "discovery/community_master.h"
#include "discovery/master_fixture.h"
#include "session/new_player_fixture.h"

namespace tf {
namespace {

using json = nlohmann::json;
// A tilde and fourteen letters, the shape is_join_code accepts. The scripted replies alone decide
// the outcome, so one code serves every exchange in these tests.
constexpr const char* CODE = "~abcdefghijklmn";
constexpr const char* TICKET_PATH = "/api/master/auth/consume-ticket";

// The unchanged record is one that joins. The update replaces whole top-level keys, so a case
// names just the field it changes. The nickname carries blanks at both ends to show the trimming:
// "  Account Name " has to come out as "Account Name".
json player_record(const json& changes = json::object()) {
  json record{{"public_id", "ply_abc"},     {"legacy_id", "12345"},        {"nickname", "  Account Name "},
              {"account_type", "registered"}, {"identity_type", "password"}, {"ranked_eligible", true}};
  record.update(changes);
  return record;
}

test::MasterStandIn::Reply authenticated(const json& record) {
  return test::MasterStandIn::json_reply(200, {{"authenticated", true}, {"player", record}});
}

class JoinTicketTest : public test::JoinTest {
 protected:
  void SetUp() override {
    test::point_at_standin(env, standin);
    test::JoinTest::SetUp();
  }
  // The admin entry is a prefix and the public id of player_record, so the baseline account
  // matches it. The flag is read here, which means a derived fixture must set it before the base
  // set-up.
  void configure(ServerConfig& config) override {
    config.admin_auto_ids = {"jopplay:ply_abc"};
    config.renewal.require_identity = require_identity;
  }

  // A loaded client that sends the name and waits for the master's answer.
  test::FakeClient& join_with(const std::string& name, int team = 2) {
    test::FakeClient& client = loaded_client();
    new_player(client, team, 0, name);
    // The name alone starts the exchange; its result reaches the player or the link only through
    // the polls inside settle. Checks made before this would see a join still pending.
    test::settle(*server->renewal_master);
    return client;
  }

  bool require_identity = false;
  test::LogCapture logs;
  test::TempRoot folder;
  // Declared after the folder it works in, so it is destroyed before that folder goes.
  test::MasterStandIn standin{folder.path() / "standin"};
  test::ScopedEnvironment env;
};

// A 401 or a malformed identity ends in reason 8. A failed exchange, or an answer without an
// authenticated player, ends in 11. A legacy id sent as the number 12345 is still accepted, while
// the text "12a" is not.
TEST_F(JoinTicketTest, OutcomesOfTheExchange) {
  struct Case {
    std::string label;
    test::MasterStandIn::Reply reply;
    std::optional<int> reason;  // none: joined
    std::string log;
  };
  const std::vector<Case> cases{
      {"401 with a message", test::MasterStandIn::json_reply(401, {{"message", "ticket expired"}}), 8,
       "Rejected invalid Renewal join code from 127.0.0.1:50000: ticket expired"},
      {"401 without one", {401, ""}, 8, "join code is expired or already used"},
      {"500", test::MasterStandIn::json_reply(500, {{"error", "boom"}}), 11,
       "Could not validate Renewal join code from 127.0.0.1:50000: boom"},
      {"not authenticated", test::MasterStandIn::json_reply(200, {{"authenticated", false}}), 11,
       "identity service rejected the join"},
      {"no player", test::MasterStandIn::json_reply(200, {{"authenticated", true}}), 11,
       "identity service omitted the player record"},
      {"invalid JSON", {200, "{"}, 11, "master returned invalid JSON"},
      {"public id without ply_", authenticated(player_record({{"public_id", "abc"}})), 8,
       "master returned an invalid player identity"},
      {"legacy id with a letter", authenticated(player_record({{"legacy_id", "12a"}})), 8,
       "master returned an invalid player identity"},
      {"blank nickname", authenticated(player_record({{"nickname", "   "}})), 8,
       "master returned an invalid player identity"},
      {"unknown identity type", authenticated(player_record({{"identity_type", "oauth"}})), 8,
       "master returned an invalid player identity"},
      {"numeric legacy id", authenticated(player_record({{"legacy_id", 12345}})), std::nullopt, ""},
      {"valid", authenticated(player_record()), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Players and captured log lines are cleared for each case; otherwise a line left by an
    // earlier case with the same text could satisfy the check.
    reset_players();
    logs.clear();
    standin.script(TICKET_PATH, {c.reply});
    test::FakeClient& client = join_with(CODE);
    if (c.reason) {
      EXPECT_EQ(client.link.disconnects, (std::vector<int>{*c.reason}));
      EXPECT_EQ(client.connection->player, nullptr);
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    } else {
      EXPECT_TRUE(client.link.disconnects.empty());
      ASSERT_NE(client.connection->player, nullptr);
      // The account's trimmed nickname becomes the player's name in place of the code that was
      // sent as one.
      EXPECT_EQ(client.connection->player->name, "Account Name");
    }
  }
  const auto requests = standin.requests_to(TICKET_PATH);
  // One request for each case: neither the 500 nor the invalid JSON is tried again.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].body, R"({"ticket":"~abcdefghijklmn","server_id":"127.0.0.1:27015"})");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer test-token");
}

// Of the two capabilities sent, just the known one is kept. Admin follows from the configured
// entry "jopplay:ply_abc" matching the public id; the client asks for nothing.
TEST_F(JoinTicketTest, IdentityIsBoundAndMakesConfiguredAccountsAdmin) {
  standin.script(TICKET_PATH,
                 {authenticated(player_record({{"client_capabilities", {"other-v2", "tumbleforge-cosmetics-v1"}},
                                               {"steam_id", 76561198000000000ULL}}))});
  test::FakeClient& client = join_with(CODE);
  ASSERT_NE(client.connection->player, nullptr);
  const Player& player = *client.connection->player;
  EXPECT_EQ(player.account_public_id, "ply_abc");
  EXPECT_EQ(player.account_legacy_id, "12345");
  EXPECT_EQ(player.account_nickname, "Account Name");
  EXPECT_EQ(player.identity_type, "password");
  EXPECT_TRUE(player.ranked_eligible);
  EXPECT_EQ(player.client_capabilities, (std::vector<std::string>{"tumbleforge-cosmetics-v1"}));
  EXPECT_TRUE(player.admin);
  EXPECT_TRUE(logs.contains("identity=password"));
}

TEST_F(JoinTicketTest, AssignedTeamAndCapabilitiesTakeOnlyExactValues) {
  struct Case {
    json assigned;
    int requested;
    int expected;
  };
  // Only the integers 2 and 3 override the request: 3 beats a requested 2, and 2 beats a requested
  // 3. The values 1, true and the text "2" leave the requested team 3 in place.
  for (const Case& c : std::vector<Case>{{3, 2, 3}, {2, 3, 2}, {1, 3, 3}, {true, 3, 3}, {"2", 3, 3}}) {
    SCOPED_TRACE(c.assigned.dump());
    reset_players();
    standin.script(TICKET_PATH, {authenticated(player_record({{"assigned_team", c.assigned}}))});
    test::FakeClient& client = join_with(CODE, c.requested);
    ASSERT_NE(client.connection->player, nullptr);
    EXPECT_EQ(client.connection->player->team, c.expected);
  }

  // Capabilities given as a bare text rather than a list count as none, even when the text is a
  // known capability. A null steam id likewise reads as absent and does not fail the payload.
  const json single_text = player_record({{"client_capabilities", "tumbleforge-cosmetics-v1"}});
  EXPECT_TRUE(RenewalIdentity::from_payload(single_text).client_capabilities.empty());
  const json no_steam = player_record({{"steam_id", nullptr}});
  EXPECT_FALSE(RenewalIdentity::from_payload(no_steam).steam_id);
  EXPECT_FALSE(RenewalIdentity::from_payload(player_record({{"ranked_eligible", 0}})).ranked_eligible);
}

TEST_F(JoinTicketTest, OrdinaryNamesSendNothing) {
  // The near misses: thirteen characters after the tilde, a dot among fourteen, fifteen
  // characters, and no tilde. Each one joins as a plain legacy player without an account id.
  for (const std::string name : {"~abcdefghijklm", "~abcdefghijkl.n", "~abcdefghijklmno", "Plain"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_join_code(name));
    reset_players();
    test::FakeClient& client = join_with(name);
    ASSERT_NE(client.connection->player, nullptr);
    EXPECT_EQ(client.connection->player->identity_type, "legacy");
    EXPECT_FALSE(client.connection->player->account_legacy_id);
    EXPECT_FALSE(client.connection->player->admin);
  }
  EXPECT_TRUE(is_join_code("~ABC_def-012345"));
  EXPECT_TRUE(standin.requests().empty());
}

class IdentityRequiredTest : public JoinTicketTest {
 protected:
  void SetUp() override {
    // Set before the base set-up, because configure copies the flag into the server's settings
    // during it.
    require_identity = true;
    JoinTicketTest::SetUp();
  }
};

TEST_F(IdentityRequiredTest, OrdinaryNameIsRefusedAndAnAccountJoins) {
  test::FakeClient& ordinary = join_with("~abcdefghijklm");
  // The refusal has its own reason, 12, and comes without asking the master, as the empty request
  // list below shows.
  EXPECT_EQ(ordinary.link.disconnects, (std::vector<int>{12}));
  EXPECT_TRUE(logs.contains("Rejected unverified legacy player"));
  EXPECT_TRUE(standin.requests().empty());

  standin.script(TICKET_PATH, {authenticated(player_record())});
  test::FakeClient& account = join_with(CODE);
  EXPECT_NE(account.connection->player, nullptr);
}

TEST_F(JoinTicketTest, AtMostEightExchangesWaitOnTheMaster) {
  standin.script(TICKET_PATH, {test::MasterStandIn::Reply{500, "{}", 0.4}});
  std::vector<test::FakeClient*> joiners;
  for (int i = 0; i < 20; ++i) {
    test::FakeClient& client = loaded_client();
    new_player(client, 2, 0, CODE);
    joiners.push_back(&client);
  }
  // Counted before settle, while the first eight exchanges are still open. The other 20 - 8 = 12
  // joiners are not queued: they already have their disconnect with reason 11.
  EXPECT_EQ(server->renewal_master->join_tickets_in_flight(), 8U);
  std::size_t refused_at_once = 0;
  for (const test::FakeClient* client : joiners) refused_at_once += client->link.disconnects == std::vector<int>{11};
  EXPECT_EQ(refused_at_once, 12U);

  test::settle(*server->renewal_master);
  const auto requests = standin.requests_to(TICKET_PATH);
  EXPECT_EQ(requests.size(), 8U);
  for (const auto& request : requests) EXPECT_LE(request.in_flight, 8);
  // All twenty end with exactly one disconnect of reason 11: twelve from the bound, eight from the
  // 500. The count then returns to zero, so finished exchanges give their places back.
  for (const test::FakeClient* client : joiners) EXPECT_EQ(client->link.disconnects, (std::vector<int>{11}));
  EXPECT_EQ(server->renewal_master->join_tickets_in_flight(), 0U);
}

TEST_F(JoinTicketTest, SceneChangeDuringTheCheckAbandonsTheJoin) {
  standin.script(TICKET_PATH, {authenticated(player_record())});
  test::FakeClient& client = loaded_client();
  new_player(client, 2, 0, CODE);
  // The epoch moves on between the request and its answer. The answer itself is valid, but it
  // belongs to the old scene: no player is made and the client stays connected.
  client.connection->bump_epoch();
  test::settle(*server->renewal_master);
  EXPECT_EQ(client.connection->player, nullptr);
  EXPECT_TRUE(client.link.disconnects.empty());
  EXPECT_TRUE(logs.contains("Abandoned join from 127.0.0.1:50000: scene changed during ticket check"));
}

}  // namespace
}  // namespace tf
