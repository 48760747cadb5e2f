// Account cosmetics: the envelope, the fetch against the stand-in, and the
// per-recipient diffs through the packet-240 gate.

#include "discovery/cosmetics.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "discovery/community_master.h"
#include "discovery/master_fixture.h"
#include "session/new_player_fixture.h"

namespace tf {
namespace {

using json = nlohmann::json;
constexpr const char* EQUIPPED_PATH = "/api/cosmetics/equipped";

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

json item(const std::string& slot, const std::string& id) {
  return {{"slot", slot}, {"cosmetic_id", id}};
}

// Gives an empty string when nothing is thrown, so a missing refusal shows up as a failed
// comparison. Exceptions of other types pass through and fail the test.
std::string invalid_argument_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(CosmeticEnvelopeTest, BytesAndFilters) {
  // The byte 0xF0 is 240, the packet id, followed by the marker TFC1 and compact JSON with its
  // keys in sorted order.
  EXPECT_EQ(text_of(appearance_packet(3, json::array({item("tombstone", "x")}))),
            "\xF0TFC1{\"items\":{\"tombstone\":\"x\"},\"player_id\":3}");
  // Only a whole JSON number in range will do: 256 and -1 fall outside, and true, the text "3" and
  // the floating 2.0 have the wrong type even though they could be converted.
  for (const json& id : {json(256), json(-1), json(true), json("3"), json(2.0)}) {
    EXPECT_EQ(invalid_argument_of([&] { appearance_packet(id, json::array()); }), "Invalid cosmetic player ID")
        << id.dump();
  }
  // Items that are not a list count as no items and raise no error, and 0 is a valid player id.
  EXPECT_EQ(text_of(appearance_packet(0, json::object())), "\xF0TFC1{\"items\":{},\"player_id\":0}");

  // Bad entries are dropped one by one without spoiling the rest: a four-digit weapon number, an
  // unknown class part, an id with a capital, an id of 81 characters and an entry that is no
  // object. Of two entries for one slot the later wins.
  const json skipped = json::array({item("weapon:1234:world", "a"), item("class:1:legs", "a"), item("tombstone", "Up"),
                                    item("tombstone", std::string(81, 'a')), json("tombstone"),
                                    item("class:12:hat", "first"), item("class:12:hat", "second"),
                                    item("weapon:7:world", "rifle-1")});
  EXPECT_EQ(text_of(appearance_packet(1, skipped)),
            "\xF0TFC1{\"items\":{\"class:12:hat\":\"second\",\"weapon:7:world\":\"rifle-1\"},\"player_id\":1}");

  json seventy = json::array();
  for (int i = 0; i < 70; ++i) seventy.push_back(item("weapon:" + std::to_string(i) + ":world", "w"));
  // Skips five bytes, the packet id and the four of the marker, to reach the JSON. Of the 70 valid
  // items the first 64 in list order stay, numbers 0 to 63.
  const json envelope = json::parse(text_of(appearance_packet(9, seventy)).substr(5));
  EXPECT_EQ(envelope["items"].size(), 64U);
  EXPECT_TRUE(envelope["items"].contains("weapon:63:world"));
  EXPECT_FALSE(envelope["items"].contains("weapon:64:world"));
}

class CosmeticReplicationTest : public test::JoinTest {
 protected:
  void SetUp() override {
    test::point_at_standin(env, standin);
    test::JoinTest::SetUp();
  }

  // A client in game whose player holds an account and, when capable, the capability.
  test::FakeClient& account_client(const std::string& public_id, bool capable) {
    test::FakeClient& client = in_game_client(2, "p" + public_id);
    Player& player = *client.connection->player;
    // The fetch asks by this account id, not by the player's name or his id in the game.
    player.account_public_id = public_id;
    if (capable) player.client_capabilities = {std::string(COSMETICS_CAPABILITY)};
    client.connection->in_game = true;
    return client;
  }

  std::vector<std::string> envelopes(const test::FakeClient& client) {
    std::vector<std::string> out;
    for (const auto& send : client.link.sent) {
      const Bytes body = test::FakeClient::body_of(send);
      // The body must be known to be non-empty before its first byte is read. Other packets a
      // client gets are left out, so tests can compare the whole list.
      if (!body.empty() && body[0] == 240) out.push_back(std::string(body.begin(), body.end()));
    }
    return out;
  }

  void refresh() {
    // Moves a full interval so that the poll finds a refresh due; settling then lets the reply be
    // handled before the test looks at it.
    clock.advance(COSMETICS_REFRESH_SECONDS);
    server->renewal_master->cosmetics.poll(clock.monotonic());
    test::settle(*server->renewal_master);
  }

  // The schema defaults to the accepted version 1; a test passes another to get a reply that must
  // be refused.
  static test::MasterStandIn::Reply equipped(const json& players, int schema = 1) {
    return test::MasterStandIn::json_reply(200, {{"schema_version", schema}, {"players", players}});
  }

  test::LogCapture logs;
  test::TempRoot folder;
  test::MasterStandIn standin{folder.path() / "standin"};
  test::ScopedEnvironment env;
};

TEST_F(CosmeticReplicationTest, NoCapableClientNoRequest) {
  account_client("ply_a", false);
  server->renewal_master->cosmetics.start(clock.monotonic());
  // Two full intervals pass with an account in game, yet nothing is fetched, as no client present
  // could show the result.
  refresh();
  refresh();
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(CosmeticReplicationTest, CapableClientsGetDiffsAndLeaversAnEmptyEnvelope) {
  // The second entry is for an account that is not on this server; no packet may come of it.
  standin.script(EQUIPPED_PATH, {equipped({{{"player_id", "ply_a"}, {"items", {item("tombstone", "rose")}}},
                                           {{"player_id", "ply_zzz"}, {"items", {item("tombstone", "no")}}}})});
  test::FakeClient& viewer = account_client("ply_a", true);
  test::FakeClient& plain = account_client("ply_b", false);
  server->renewal_master->cosmetics.start(clock.monotonic());
  refresh();

  const auto requests = standin.requests_to(EQUIPPED_PATH);
  ASSERT_EQ(requests.size(), 1U);
  // The player without the capability is asked about too, because capable clients have to see his
  // outfit.
  EXPECT_EQ(requests[0].path, "/api/cosmetics/equipped?player_id=ply_a&player_id=ply_b");
  // This request goes out without the bearer token that heartbeats carry.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0U);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Tumbleforge/1.0");
  const int viewer_id = viewer.connection->player->id;
  const int plain_id = plain.connection->player->id;
  // One envelope per player in game, the viewer himself included. The reply does not mention
  // ply_b, so his is empty.
  EXPECT_EQ(envelopes(viewer),
            (std::vector<std::string>{text_of(appearance_packet(viewer_id, json::array({item("tombstone", "rose")}))),
                                      text_of(appearance_packet(plain_id, json::array()))}));
  EXPECT_TRUE(envelopes(plain).empty());

  // Nothing changed: nothing sent. A leaver: an empty envelope for his id.
  viewer.clear();
  refresh();
  EXPECT_TRUE(envelopes(viewer).empty());
  // The connection stays and only its player goes, which is enough for him to count as having
  // left.
  plain.connection->player = nullptr;
  refresh();
  EXPECT_EQ(envelopes(viewer), (std::vector<std::string>{text_of(appearance_packet(plain_id, json::array()))}));

  // Even asked directly, a client without the capability never sends packet 240.
  const auto bytes = appearance_packet(1, json::array());
  plain.clear();
  plain.connection->send(bytes, true);
  EXPECT_TRUE(plain.link.sent.empty());
}

TEST_F(CosmeticReplicationTest, BadRepliesKeepTheLastOutfits) {
  standin.script(EQUIPPED_PATH, {equipped({{{"player_id", "ply_a"}, {"items", {item("tombstone", "rose")}}}})});
  test::FakeClient& viewer = account_client("ply_a", true);
  server->renewal_master->cosmetics.start(clock.monotonic());
  refresh();
  // A copy, not a reference, so it still holds the old outfit when the cache is compared after
  // each bad reply.
  const json kept = server->renewal_master->cosmetics.cached().at("ply_a");

  std::string huge = json{{"schema_version", 1}, {"players", json::array()}, {"pad", ""}}.dump();
  // The search text is 7 characters long, so adding 7 lands just inside the empty pad value.
  // Filling up the difference makes the body exactly 262145 bytes, one more than the limit of
  // 262144, while it stays valid JSON.
  huge.insert(huge.find("\"pad\":\"") + 7, std::string(262145 - huge.size(), 'x'));
  ASSERT_EQ(huge.size(), 262145U);
  // Each reply breaks one thing: a body too long, schema version 2, status 500, and a list of 33
  // entries where a batch asks for at most 32 players.
  for (const test::MasterStandIn::Reply& reply :
       {test::MasterStandIn::Reply{200, huge}, equipped(json::array(), 2), test::MasterStandIn::Reply{500, "{}"},
        equipped(json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                              25, 26, 27, 28, 29, 30, 31, 32, 33}))}) {
    logs.clear();
    standin.script(EQUIPPED_PATH, {reply});
    refresh();
    EXPECT_TRUE(logs.contains("Appearance refresh unavailable; retaining last verified outfits"));
    EXPECT_EQ(server->renewal_master->cosmetics.cached().at("ply_a"), kept);
  }
  // Exactly the limit is read.
  std::string fits = json{{"schema_version", 1}, {"players", {{{"player_id", "ply_a"}, {"items", json::array()}}}},
                          {"pad", ""}}.dump();
  fits.insert(fits.find("\"pad\":\"") + 7, std::string(262144 - fits.size(), 'x'));
  standin.script(EQUIPPED_PATH, {test::MasterStandIn::Reply{200, fits}});
  refresh();
  // The cache changing from rose to an empty list proves that the reply was read; an empty list is
  // a valid outfit, not a failure.
  EXPECT_EQ(server->renewal_master->cosmetics.cached().at("ply_a"), json::array());
  (void)viewer;
}

TEST_F(CosmeticReplicationTest, FetchAsksInBatchesOfThirtyTwoAndIgnoresStrangers) {
  standin.script(EQUIPPED_PATH, {equipped({{{"player_id", "ply_00"}, {"items", {item("tombstone", "a")}}},
                                           {{"player_id", "ply_32"}, {"items", {item("tombstone", "b")}}},
                                           {{"player_id", "ply_zz"}, {"items", json::array()}},
                                           {{"player_id", "ply_01"}, {"items", "not a list"}}})});
  std::vector<std::string> ids;
  // Zero-padded numbers, ply_00 to ply_32, make 33 ids, one more than fits in a batch.
  for (int i = 0; i < 33; ++i) ids.push_back(fmt::format("ply_{:02d}", i));
  const auto fetched = fetch_equipped_cosmetics(standin.url(), ids);
  const auto requests = standin.requests_to(EQUIPPED_PATH);
  ASSERT_EQ(requests.size(), 2U);
  // The first request ends with the 32nd id, ply_31, and leaves ply_32 alone in the second.
  EXPECT_TRUE(requests[0].path.ends_with("player_id=ply_30&player_id=ply_31"));
  EXPECT_EQ(requests[1].path, "/api/cosmetics/equipped?player_id=ply_32");
  // Two of the four scripted entries are dropped: ply_zz was never asked for, and the items of
  // ply_01 are not a list.
  EXPECT_EQ(fetched.size(), 2U);
  EXPECT_TRUE(fetched.contains("ply_00"));
  EXPECT_TRUE(fetched.contains("ply_32"));
}

}  // namespace
}  // namespace tf
