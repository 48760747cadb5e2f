/*
 * Exercises the server object's own bookkeeping without a network: the services it builds, player
 * ids and name lookup, the queue of mode events, radar counts and the protocol version check.
 * Events go into the queue through queue_mode_event and wait there. When a player leaves,
 * _run_player_leave_hooks takes that player's events out, delivers some to the mode and the
 * plugins, drops the rest, and runs the leave hook last. The tests watch this through the
 * fixture's recording mode and a recording plugin.
 */
#include "core/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin/plugin_manager.h"
#include "gamedata/enums.h"
#include "player/team.h"
#include "runtime/metrics.h"
#include "server_test_support.h"
#include "support/harness.h"

namespace tf {
namespace {

using test::ServerFixture;

TEST(ServerObject, BuildsEveryServiceAndBothTeams) {
  ServerFixture f;
  TumbleforgeServer& s = f.server;
  EXPECT_TRUE(s.entity_registry && s.plugin_manager && s.ban_manager && s.projectile_engine);
  EXPECT_TRUE(s.rocket_turret_controller && s.fire_controller && s.goo_controller && s.vote_manager);
  EXPECT_TRUE(s.team_balance && s.bot_skill_balance && s.bot_stimuli && s.telemetry && s.metrics);
  EXPECT_TRUE(s.replication && s.round_lifecycle && s.match_transition && s.world_mutations);
  EXPECT_TRUE(s.simulation_runtime && s.world_manager && s.map_resources && s.terrain_repair);
  EXPECT_TRUE(s.corpse_lifecycle && s.combat && s.construction && s.prefab_actions && s.deployable_actions);
  EXPECT_TRUE(s.oriented_actions && s.debug_parity && s.a2s_handler && s.steam_master && s.renewal_master);
  EXPECT_TRUE(s.steam_p2p);
  // Building the server opens no host and creates no bots; both stay unset here.
  EXPECT_EQ(s.host, nullptr);
  EXPECT_FALSE(s.bots);
  ASSERT_EQ(s.teams.size(), 2u);
  EXPECT_EQ(s.teams.at(TEAM1)->name, "TEAM1_COLOR");
  EXPECT_EQ(s.teams.at(TEAM2)->color, (std::array<int, 3>{137, 179, 44}));
  // The interval is the inverse of the tick rate, which the fixture sets to 60 by default.
  EXPECT_DOUBLE_EQ(s.tick_interval, 1.0 / 60);
}

TEST(ServerObject, NextPlayerIdSkipsPlayersAndReservations) {
  ServerFixture f;
  f.server.config.max_players = 4;
  f.add_player(0, "a");
  f.add_player(2, "b");
  f.server.reserved_player_ids.insert(1);
  // With four places the ids are 0 to 3. Players hold 0 and 2 and a reservation holds 1, so 3 is
  // the first one free.
  EXPECT_EQ(f.server.get_next_player_id(), 3);
  f.server.reserved_player_ids.insert(3);
  // -1 means that no id is free; a caller must check for it before using the result.
  EXPECT_EQ(f.server.get_next_player_id(), -1);
  f.server.players.erase(0);
  // The search starts from the lowest id, so a freed 0 is given out again at once.
  EXPECT_EQ(f.server.get_next_player_id(), 0);
}

TEST(ServerObject, PlayerByNamePrefixIgnoresCaseAndPrefersTableOrder) {
  ServerFixture f;
  // Added in the order 5, 1, 0 so that table order and id order differ. "al" fits both ALPHA and
  // alpine, and ALPHA wins because it was added first, although alpine has the lower id.
  f.add_player(5, "Zed");
  f.add_player(1, "ALPHA");
  f.add_player(0, "alpine");
  EXPECT_EQ(f.server.get_player_by_name("al")->id, 1);
  EXPECT_EQ(f.server.get_player_by_name("ALP")->id, 1);
  EXPECT_EQ(f.server.get_player_by_name("alpi")->id, 0);
  EXPECT_EQ(f.server.get_player_by_name(""), nullptr);  // an empty query names nobody
  EXPECT_EQ(f.server.get_player_by_name("q"), nullptr);
}

TEST(ServerObject, FullModeEventQueueDropsAndCountsWithoutLosingQueuedEvents) {
  ServerFixture f;
  // One more than the queue holds. Events 0 to 8191 fill its 8192 places and event 8192 is the one
  // dropped, so the last argument in the queue is 8191: a full queue refuses the newest event and
  // keeps the older ones.
  for (int i = 0; i < 8193; ++i) f.server.queue_mode_event("on_player_spawn", {std::int64_t{i}});
  EXPECT_EQ(f.server._mode_events.size(), 8192u);
  EXPECT_EQ(f.server.metrics->dropped_mode_events, 1);
  EXPECT_EQ(std::get<std::int64_t>(f.server._mode_events.back().args[0]), 8191);
}

// A plugin that writes down every event it takes.
class RecordingPlugin final : public BasePlugin {
 public:
  // Holds a reference to the caller's vector, so events land directly in the test's own list.
  RecordingPlugin(TumbleforgeServer& server, std::vector<std::string>& seen)
      : BasePlugin(server), seen_(seen) {
    name = "Recorder";
  }
  // Claims every hook, so no event is passed over for want of a handler.
  bool has_hook(std::string_view) const override { return true; }
  void call_hook(std::string_view event, const std::vector<ModeEventArg>&) override {
    seen_.emplace_back(event);
  }

 private:
  std::vector<std::string>& seen_;
};

TEST(ServerObject, LeaverSettlesDeathsAndBlocksDropsRebindsAndLeavesOthersQueued) {
  ServerFixture f;
  std::vector<std::string> plugin_saw;
  ASSERT_TRUE(f.server.plugin_manager->load_plugin(PluginClass{
      "Recorder", "Recorder", "",
      [&](TumbleforgeServer& owner) { return std::make_shared<RecordingPlugin>(owner, plugin_saw); }}));
  // Forgets whatever was recorded while the plugin was loading, so the list starts with the leave.
  plugin_saw.clear();
  auto leaver = f.add_player(0, "leaver");
  auto other = f.add_player(1, "other");
  auto third = f.add_player(2, "third");
  // The queue mixes three kinds of event. The leaver's spawn and team change are to be dropped;
  // the kill of the leaver, its destroyed blocks, its death and its built blocks are to be
  // delivered; the kill of the third player and the other player's blocks do not concern it and
  // must stay queued.
  f.server.queue_mode_event("on_player_spawn", {leaver});
  f.server.queue_mode_event("on_player_kill", {other, leaver, std::int64_t{0}});
  f.server.queue_mode_event("on_blocks_destroyed", {leaver, std::vector<Cell>{{4, 5, 6}}, true});
  f.server.queue_mode_event("on_player_kill", {other, third, std::int64_t{0}});
  f.server.queue_mode_event("on_player_team_change", {leaver, std::int64_t{2}, std::int64_t{3}});
  f.server.queue_mode_event("on_player_death", {leaver, other, std::int64_t{0}});
  f.server.queue_mode_event("on_blocks_built", {leaver, std::vector<Cell>{{1, 2, 3}}});
  f.server.queue_mode_event("on_blocks_built", {other, std::vector<Cell>{{7, 8, 9}}});

  f.server._run_player_leave_hooks(leaver);

  // Nothing of the leaver's reaches a hook after its leave, when its id may belong to a newcomer.
  const std::vector<std::string> settled{"on_player_kill", "on_blocks_destroyed", "on_player_death",
                                         "on_blocks_built"};
  // The settled events keep their queue order, and the leave hook comes after all of them.
  std::vector<std::string> mode_expected = settled;
  mode_expected.push_back("on_player_leave:leaver");
  EXPECT_EQ(f.mode->delivered, mode_expected);
  std::vector<std::string> plugin_expected = settled;
  // The plugin records the bare event name, while the mode adds the player's name to it.
  plugin_expected.push_back("on_player_leave");
  EXPECT_EQ(plugin_saw, plugin_expected);
  ASSERT_EQ(f.server._mode_events.size(), 2u);
  EXPECT_EQ(f.server._mode_events[0].name, "on_player_kill");
  // Compared by pointer, so the event left behind must still refer to the same player object.
  EXPECT_EQ(f.server._mode_events[0].player_arg(1), third.get());
  EXPECT_EQ(f.server._mode_events[1].name, "on_blocks_built");
  EXPECT_EQ(f.server._mode_events[1].player_arg(0), other.get());
}

TEST(ServerObject, FailingLeaveHookIsLoggedAndTheRestStillRuns) {
  test::LogCapture capture;
  ServerFixture f;
  f.mode->throw_on_event = "on_player_death";
  auto leaver = f.add_player(0, "leaver");
  // The second player is an empty pointer, so the event names nobody but the leaver.
  f.server.queue_mode_event("on_player_death", {leaver, std::shared_ptr<Player>{}, std::int64_t{0}});
  f.server._run_player_leave_hooks(leaver);
  // The log line names both the event and the player whose leave was being handled.
  EXPECT_TRUE(capture.contains("mode on_player_death (leaver) failed"));
  // The mode records an event before it throws, so the last entry shows that the leave hook ran
  // after the failure.
  EXPECT_EQ(f.mode->delivered.back(), "on_player_leave:leaver");
}

TEST(ServerObject, RadarCountsNeverGoBelowZero) {
  ServerFixture f;
  f.server._radar_station_added(TEAM1);
  f.server._radar_station_removed(TEAM1);
  // TEAM1 goes 1, 0 and then stays at 0 on the surplus removal. TEAM2 keeps its own count of 1.
  f.server._radar_station_removed(TEAM1);
  f.server._radar_station_added(TEAM2);
  EXPECT_EQ(f.server._radar_station_counts.at(TEAM1), 0);
  EXPECT_EQ(f.server._radar_station_counts.at(TEAM2), 1);
}

TEST(ServerObject, ProtocolVersionRefusals) {
  struct Case {
    std::optional<std::int64_t> data;
    std::optional<int> reason;
  };
  // Only 168 is let in. A lower number, or none at all, blames the client; a higher one blames the
  // server.
  const Case cases[] = {{167, ERROR_CLIENT_OUT_OF_DATE}, {0, ERROR_CLIENT_OUT_OF_DATE},
                        {std::nullopt, ERROR_CLIENT_OUT_OF_DATE}, {169, ERROR_SERVER_OUT_OF_DATE},
                        {168, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(protocol_version_refusal(c.data), c.reason);
}

}  // namespace
}  // namespace tf
