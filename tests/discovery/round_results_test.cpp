// Round results: the capture on the manual clock (baselines, departures,
// stats, participation and the match block) and the delivery through the
// outbox to the stand-in.

#include "discovery/round_results.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "combat/profile_stats.h"
#include "discovery/community_master.h"
#include "discovery/discovery_fixture.h"
#include "discovery/discovery_services.h"
#include "discovery/master_fixture.h"
#include "discovery/result_outbox.h"
#include "world/world_manager.h"

namespace tf {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
constexpr const char* STATS_PATH = "/api/master/stats";

// The typed name and the account nickname differ on purpose, so a test can tell which one a result
// carries. The reference points at the roster's player and must not be used once that id is
// erased.
Player& account_player(test::DiscoveryServer& server, int id, const std::string& legacy_id, int team = 2) {
  Player& player = server.add_player(id, "typed" + std::to_string(id));
  player.team = team;
  player.account_legacy_id = legacy_id;
  player.account_public_id = "ply_" + legacy_id;
  player.account_nickname = "Account " + legacy_id;
  return player;
}

// The default checksum has a zero top byte, so a conversion to hex that drops leading zeros would
// show up as "ab12cd" instead of "00ab12cd".
RoundResultTracker::CaptureContext context_for(const std::string& mode, std::optional<std::uint32_t> crc = 0x00ab12cd) {
  RoundResultTracker::CaptureContext context;
  context.server_id = "127.0.0.1:27015";
  context.mode_code = mode;
  context.map_crc = crc;
  return context;
}

TEST(RoundResultCaptureTest, MatchBlockNeedsThirtySecondsAndKeepsLeadingZeros) {
  test::DiscoveryServer server;
  RoundResultTracker tracker(*server.server);
  Player& player = account_player(server, 1, "11");
  // Baselines are taken while the scoreboard is still zero, so the two kills below count in full:
  // 2 - 0 = 2.
  tracker.reset_scoreboard_baselines();
  tracker.begin_round();
  player.kills = 2;
  // Exactly the limit: 30 s still earns a match block, while the 20 s round further down does not.
  server.clock.advance(30.0);
  // The first argument is the winning team. The player is on team 2 by default, so this is a win
  // and stat "159" appears.
  const auto event = tracker.capture(2, true, context_for("tdm"));
  ASSERT_TRUE(event);
  const ojson& match = (*event)["match"];
  EXPECT_EQ(match["duration_seconds"], 30);
  EXPECT_EQ(match["map_crc"], "00ab12cd");
  EXPECT_EQ(match["playlist_id"], "8");
  EXPECT_EQ(match["mode_id"], "tdm");
  EXPECT_EQ(match["match_id"].get<std::string>().size(), 32U);
  EXPECT_EQ(match["ended_at"], (*event)["recorded_at"]);
  EXPECT_TRUE((*event)["event_id"].get<std::string>().starts_with("round_"));
  const ojson& entry = (*event)["players"][0];
  EXPECT_EQ(entry["steamid"], "11");
  EXPECT_EQ(entry["name"], "Account 11");
  // A braced pair of numbers becomes the JSON array [1,0]. It would turn into an object only if
  // each element were itself a pair starting with a string.
  EXPECT_EQ(entry["total"], json({1, 0}));
  EXPECT_EQ(entry["stats"]["1"], json({2, 2}));
  EXPECT_EQ(entry["stats"]["192"], json({1, 0}));
  EXPECT_EQ(entry["stats"]["159"], json({1, 0}));
  EXPECT_EQ(entry["participation"]["result"], "win");
  // ordered_json keeps insertion order, so this pins the order in which the keys are written out
  // and not just their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : event->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "server_id", "recorded_at", "players", "match"}));

  // The next round of 20 s has neither.
  tracker.begin_round();
  // The scoreboard runs on from 2 and nobody resets the baselines here, so the second round must
  // count 3 - 2 = 1 kill.
  player.kills = 3;
  server.clock.advance(20.0);
  // Team 3 wins while the player is still on team 2, so the loss stat "160" takes the place of
  // "159".
  const auto short_round = tracker.capture(3, true, context_for("tdm"));
  ASSERT_TRUE(short_round);
  EXPECT_FALSE(short_round->contains("match"));
  EXPECT_FALSE((*short_round)["players"][0].contains("participation"));
  EXPECT_EQ((*short_round)["players"][0]["stats"]["1"], json({1, 1}));
  EXPECT_EQ((*short_round)["players"][0]["stats"]["160"], json({1, 0}));
}

TEST(RoundResultCaptureTest, TimestampsAreUtcWithOptionalMicroseconds) {
  EXPECT_EQ(result_timestamp(1767225600.0), "2026-01-01T00:00:00+00:00");
  // A quarter second is exact in binary floating point, so the fraction comes out as 250000
  // microseconds without rounding noise.
  EXPECT_EQ(result_timestamp(1767225600.25), "2026-01-01T00:00:00.250000+00:00");
}

// Account 7 leaves team 2 with 3 kills and returns as player 3 on team 3 with 2 more. Parts are
// joined by account and not by player id, giving 3 + 2 = 5.
TEST(RoundResultCaptureTest, DeparturesMergeAndLeaversStayUnfinished) {
  test::DiscoveryServer server;
  RoundResultTracker tracker(*server.server);
  tracker.reset_scoreboard_baselines();
  tracker.begin_round();
  // Both players join after the round began and have no baseline from its start, so their kills
  // count from zero.
  Player& first = account_player(server, 1, "7");
  first.kills = 3;
  Player& leaver = account_player(server, 2, "8", 3);
  leaver.kills = 2;
  server.clock.advance(10.0);
  // The tracker has to read the player before the roster drops it; the reverse order would leave
  // the reference without a sure owner.
  tracker.accumulate_departing_player(first);
  server.server->players.erase(1);
  tracker.accumulate_departing_player(leaver);
  server.server->players.erase(2);
  Player& back = account_player(server, 3, "7", 3);
  back.kills = 2;
  // Together with the 10 s above the round lasts 35 s, enough for the participation entries
  // checked below.
  server.clock.advance(25.0);
  // Team 3 wins. Account 7 is judged by the team it holds at the end, not by team 2 which it left,
  // so it gets the win.
  const auto event = tracker.capture(3, true, context_for("tdm"));
  ASSERT_TRUE(event);
  const ojson& players = (*event)["players"];
  ASSERT_EQ(players.size(), 2U);
  EXPECT_EQ(players[0]["steamid"], "7");
  EXPECT_EQ(players[0]["stats"]["1"], json({5, 5}));
  EXPECT_EQ(players[0]["stats"]["159"], json({1, 0}));
  EXPECT_EQ(players[0]["participation"]["result"], "win");
  EXPECT_EQ(players[1]["steamid"], "8");
  EXPECT_EQ(players[1]["stats"]["1"], json({2, 2}));
  // Team 3 won and account 8 played for it, yet someone absent at the end gets no win, loss or
  // draw stat. Only the kills are kept.
  for (const char* decided : {"159", "160", "161"}) EXPECT_FALSE(players[1]["stats"].contains(decided));
  EXPECT_EQ(players[1]["participation"]["result"], "unfinished");
}

TEST(RoundResultCaptureTest, DrawsCapturesAndClampedParticipation) {
  test::DiscoveryServer server;
  RoundResultTracker tracker(*server.server);
  Player& flagger = account_player(server, 1, "21");
  Player& tracked = account_player(server, 2, "22", 3);
  tracked.profile_stats = std::make_unique<ProfileStats>();
  tracker.reset_scoreboard_baselines();
  tracker.begin_round();
  flagger.captures = 2;
  flagger.score = 10;
  // This scoreboard count must not reach the result: a player with ProfileStats is counted from
  // there, where kills are still 0.
  tracked.kills = 4;
  // These values overrun a 40 s round on purpose: connected 50 becomes 40, active 45 becomes 40,
  // which leaves no room for the 20 s afk, and 150 opponents become 100.
  tracked.profile_stats->connected_seconds = 50.0;
  tracked.profile_stats->active_seconds = 45.0;
  tracked.profile_stats->afk_seconds = 20.0;
  tracked.profile_stats->human_opponents = 150;
  server.clock.advance(40.0);
  // No winning team means a draw, so both sides get stat "161".
  const auto event = tracker.capture(std::nullopt, true, context_for("ctf"));
  ASSERT_TRUE(event);
  const ojson& players = (*event)["players"];
  ASSERT_EQ(players.size(), 2U);
  EXPECT_EQ(players[0]["stats"]["49"], json({2, 2}));
  EXPECT_EQ(players[0]["stats"]["197"], json({1, 10}));
  EXPECT_EQ(players[0]["stats"]["161"], json({1, 0}));
  EXPECT_EQ(players[0]["participation"]["result"], "draw");
  // A profile tracker carries the kill and death counts itself.
  EXPECT_EQ(players[1]["stats"]["1"], json({0, 0}));
  EXPECT_EQ(players[1]["stats"]["220"], json({0, 0}));
  EXPECT_EQ(players[1]["stats"]["161"], json({1, 0}));
  const ojson& participation = players[1]["participation"];
  EXPECT_EQ(participation["connected_seconds"], 40);
  EXPECT_EQ(participation["active_seconds"], 40);
  EXPECT_EQ(participation["afk_seconds"], 0);
  EXPECT_EQ(participation["human_opponents"], 100);
}

TEST(RoundResultCaptureTest, BotsAndTypedNamesNeverAppear) {
  test::DiscoveryServer server;
  RoundResultTracker tracker(*server.server);
  Player& bot = server.add_player(1, "Bot", true);
  // Even with an account id a bot stays out; the second player is human but has no account.
  bot.account_legacy_id = "5";
  Player& typed = server.add_player(2, "Typed");
  tracker.reset_scoreboard_baselines();
  tracker.begin_round();
  bot.kills = 5;
  typed.kills = 5;
  server.clock.advance(60.0);
  // At 60 s the round is long enough, so the missing event comes from having nobody to report. The
  // round still counts as completed.
  EXPECT_FALSE(tracker.capture(2, true, context_for("tdm")));
  EXPECT_TRUE(tracker.round_completed());
}

TEST(RoundResultCaptureTest, ScoreResetRestartsScoreboardDeltasOnly) {
  test::DiscoveryServer server;
  RoundResultTracker tracker(*server.server);
  Player& player = account_player(server, 1, "31");
  tracker.reset_scoreboard_baselines();
  tracker.begin_round();
  player.kills = 4;
  // The reset moves the baseline to 4 in mid-round, so the capture sees 5 - 4 = 1 kill.
  tracker.reset_scoreboard_baselines();
  player.kills = 5;
  server.clock.advance(5.0);
  const auto event = tracker.capture(2, true, context_for("nor"));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["players"][0]["stats"]["1"], json({1, 1}));
  EXPECT_FALSE((*event)["players"][0]["stats"].contains("192"));
}

// ------------------------------------------------------------------ delivery

class ResultDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::point_at_standin(env, standin);
    standin.script("/api/master/servers/heartbeat", {test::accepted_reply()});
  }

  // Building a new server destroys the previous one, so a reference returned earlier ends here.
  // The port matters too: it is part of the server id under which stored() looks up rows.
  RenewalMasterService& make(std::optional<std::string> results_path = std::nullopt) {
    ServerConfig config;
    config.port = 27015;
    config.default_mode = "tdm";
    config.renewal.results_path = results_path.value_or((folder.path() / "state/round-results.sqlite3").string());
    server.emplace(config);
    return *server->server->renewal_master;
  }

  // One round in which the account player scores a kill.
  void play_round(RenewalMasterService& service, int round) {
    // The player stays in the roster between rounds with a growing kill count, so each round
    // contributes one kill through the moving baseline.
    if (!server->server->players.contains(1)) account_player(*server, 1, "41");
    service.begin_round();
    server->server->players.at(1)->kills += 1;
    server->clock.advance(31.0);
    service.schedule_round_results(2);
    // Waits for the background delivery, so that callers can look at the outbox and the log right
    // after.
    test::settle(service);
    (void)round;
  }

  void fs_folder_database() { std::filesystem::create_directories(folder.path()); }

  // Opens the database file a second time instead of asking the service, so it shows what would
  // outlive the process. The path must match the default in make().
  std::vector<OutboxEvent> stored() {
    return ResultOutbox(folder.path() / "state/round-results.sqlite3", std::nullopt).pending("127.0.0.1:27015");
  }

  // Ids come in order of arrival and repeat when an event is retried, which is why the tests
  // compare the tail of this list.
  std::vector<std::string> posted_ids() {
    std::vector<std::string> out;
    for (const auto& request : standin.requests_to(STATS_PATH)) out.push_back(json::parse(request.body)["event_id"]);
    return out;
  }

  test::LogCapture logs;
  test::TempRoot folder;
  test::MasterStandIn standin{folder.path() / "standin"};
  test::ScopedEnvironment env;
  std::optional<test::DiscoveryServer> server;
};

TEST_F(ResultDeliveryTest, OutageKeepsRowsThatLeaveOldestFirstLater) {
  standin.script(STATS_PATH, {test::MasterStandIn::json_reply(503, {{"detail", "maintenance"}})});
  RenewalMasterService& service = make();
  service.start();
  for (int round = 0; round < 3; ++round) play_round(service, round);
  const auto waiting = stored();
  ASSERT_EQ(waiting.size(), 3U);
  EXPECT_TRUE(logs.contains("Renewal results retained for retry: maintenance"));
  // This counts events held in memory. All three have moved to the outbox, so it is 0 although
  // three rows wait.
  EXPECT_EQ(service.pending_results(), 0U);

  standin.script(STATS_PATH, {test::MasterStandIn::json_reply(200, {{"accepted", true}})});
  // The next due heartbeat starts a flush.
  for (int second = 0; second < 30; ++second) {
    server->clock.advance(1.0);
    service.poll();
    test::settle(service);
  }
  EXPECT_TRUE(stored().empty());
  const std::vector<std::string> posted = posted_ids();
  // At least one failed post for each round and then three accepted ones. The check also keeps
  // end() - 3 below within the vector.
  ASSERT_GE(posted.size(), 6U);
  const std::vector<std::string> last(posted.end() - 3, posted.end());
  EXPECT_EQ(last, (std::vector<std::string>{waiting[0].event_id, waiting[1].event_id, waiting[2].event_id}));
  for (const OutboxEvent& event : waiting) {
    EXPECT_TRUE(logs.contains("Renewal round results accepted: event=" + event.event_id));
  }
  // Sent unchanged, byte for byte.
  EXPECT_EQ(standin.requests_to(STATS_PATH).back().body, waiting[2].payload);
}

TEST_F(ResultDeliveryTest, RowsLeftAtStopGoAfterTheNextStartAndTheUnfinishedRoundIsKept) {
  standin.script(STATS_PATH, {test::MasterStandIn::json_reply(503, {})});
  {
    RenewalMasterService& service = make();
    service.start();
    play_round(service, 0);
    // A second round that the stop cuts short.
    service.begin_round();
    server->server->players.at(1)->kills += 2;
    server->clock.advance(12.0);
    // Closing captures the open round although no result was scheduled for it, which makes the
    // second row.
    service.close();
  }
  const auto waiting = stored();
  ASSERT_EQ(waiting.size(), 2U);
  EXPECT_EQ(waiting[1].decoded()["players"][0]["stats"]["1"], json({2, 2}));
  // The cut round never had a winner, so its row holds the two kills but no win.
  EXPECT_FALSE(waiting[1].decoded()["players"][0]["stats"].contains("159"));

  standin.script(STATS_PATH, {test::MasterStandIn::json_reply(200, {{"accepted", true}})});
  // The old service is gone before the next one is built, so what gets delivered can come only
  // from the database file.
  server.reset();
  RenewalMasterService& again = make();
  again.start();
  // No round is played and the clock stands still: the start alone must send the rows left behind.
  test::settle(again);
  EXPECT_TRUE(stored().empty());
  const std::vector<std::string> posted = posted_ids();
  ASSERT_GE(posted.size(), 2U);
  EXPECT_EQ(std::vector<std::string>(posted.end() - 2, posted.end()),
            (std::vector<std::string>{waiting[0].event_id, waiting[1].event_id}));
}

TEST_F(ResultDeliveryTest, RefusedEventIsSetAsideAndDeliveryGoesOn) {
  standin.script(STATS_PATH, {test::MasterStandIn::json_reply(503, {})});
  RenewalMasterService& service = make();
  service.start();
  for (int round = 0; round < 3; ++round) play_round(service, round);
  const auto waiting = stored();
  ASSERT_EQ(waiting.size(), 3U);

  // The oldest row meets the 400 and the later ones the 200. Unlike the 503 above, a 400 is final
  // for that event and must not hold up those behind it.
  standin.script(STATS_PATH, {test::MasterStandIn::json_reply(400, {{"detail", "bad event"}}),
                              test::MasterStandIn::json_reply(200, {{"accepted", true}})});
  for (int second = 0; second < 30; ++second) {
    server->clock.advance(1.0);
    service.poll();
    test::settle(service);
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(logs.contains(waiting[0].event_id + " was refused by the master with status 400"));
  EXPECT_TRUE(logs.contains("Renewal round results accepted: event=" + waiting[1].event_id));
  EXPECT_TRUE(logs.contains("Renewal round results accepted: event=" + waiting[2].event_id));
  ResultOutbox outbox(folder.path() / "state/round-results.sqlite3", std::nullopt);
  // The refused row has left the pending list, but its id stays on record in the outbox.
  EXPECT_EQ(outbox.refused("127.0.0.1:27015"), (std::vector<std::string>{waiting[0].event_id}));
}

TEST_F(ResultDeliveryTest, BrokenOutboxKeepsEventsInMemoryUpToTheLimit) {
  // A folder where the database should be: every outbox operation fails.
  fs_folder_database();
  // The path names an existing directory, which SQLite cannot open as a database file.
  RenewalMasterService& service = make(folder.path().string());
  service.start();
  for (std::size_t round = 0; round < RESULT_MEMORY_LIMIT; ++round) play_round(service, static_cast<int>(round));
  EXPECT_EQ(service.pending_results(), RESULT_MEMORY_LIMIT);
  EXPECT_TRUE(logs.contains("Renewal result outbox failure; pending results retained"));
  // Clears the earlier failures so that the next checks speak only of the one round beyond the
  // limit.
  logs.clear();
  play_round(service, 0);
  EXPECT_TRUE(logs.contains("Could not capture Renewal round results"));
  EXPECT_TRUE(logs.contains("round result memory queue is full; check the durable outbox"));
  // The new event is turned away and the held ones stay; nothing old is pushed out to make room.
  EXPECT_EQ(service.pending_results(), RESULT_MEMORY_LIMIT);
  // Nothing was posted: an event has to be stored in the outbox before it is sent.
  EXPECT_TRUE(standin.requests_to(STATS_PATH).empty());
}

}  // namespace
}  // namespace tf
