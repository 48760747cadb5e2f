/*
 * Plays the client's side of team changes, block colours and leaving the menu: a packet is
 * generated, dispatched through the registered handlers, and the result is read from the players
 * and from what each fake client received. Some tests call change_team directly, to use its two
 * flags: the fourth argument marks a typed command and the fifth a move made by the server itself.
 * Time stands still unless a test advances the clock, and delayed work such as a colour relay or a
 * reveal retry runs only when the test then calls run_due.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/map_journal.h"
#include "gamedata/enums.h"
#include "modes/base_mode.h"
#include "new_player_fixture.h"
#include "protocol/conversions.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"
#include "session/roster_ledger.h"
#include "session/state_data_builder.h"
#include "session/team_handlers.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;

class TeamHandlersTest : public JoinTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as it creates the server that the handlers work on.
    JoinTest::SetUp();
    // This state is kept outside the fixture, so without the reset one test could affect the
    // logging of the next.
    reset_dispatch_log_state();
    register_all_packet_handlers(registry);
  }

  void handle(Player& player, const protocol::Packet& packet) {
    // Each packet gets a new PacketHandler, so whatever must last between packets has to live in
    // the server, the player or the connection.
    PacketHandler(*server, registry).handle(player, packet.generate());
  }

  void change_team_packet(Player& player, int wire_team) {
    protocol::ChangeTeam packet;
    packet.team = static_cast<std::uint8_t>(wire_team);
    handle(player, packet);
  }

  void set_color(Player& player, std::uint32_t rgb) {
    protocol::SetColor packet;
    packet.player_id = static_cast<std::uint8_t>(player.id);
    // The colour is unpacked for the wire here and packed again in colors(), so tests can compare
    // plain integers.
    packet.value = protocol::unpack_color(rgb);
    handle(player, packet);
  }

  static std::vector<std::string> notices(const FakeClient& client) {
    std::vector<std::string> out;
    for (const auto& message : client.all<protocol::LocalisedMessage>()) out.push_back(message.string_id);
    return out;
  }

  static std::vector<std::string> lines(const FakeClient& client) {
    std::vector<std::string> out;
    for (const auto& chat : client.all<protocol::ChatMessage>()) {
      // Sender id 255 marks the server's own lines; chat from players is left out.
      if (chat.player_id == 255) out.push_back(chat.value);
    }
    return out;
  }

  static std::vector<std::uint32_t> colors(const FakeClient& client) {
    std::vector<std::uint32_t> out;
    for (const auto& packet : client.all<protocol::SetColor>())
      out.push_back(protocol::pack_color(packet.value));
    return out;
  }

  // The client must already have a player bound to its connection, because the pointer is not
  // checked.
  Player& player_of(const FakeClient& client) { return *client.connection->player; }

  HandlerRegistry registry;
};

TEST_F(TeamHandlersTest, RegistersTheFourPackets) {
  for (int id : {SET_COLOR_PACKET_ID, NEW_PLAYER_CONNECTION_PACKET_ID, CHANGE_TEAM_PACKET_ID,
                 CLIENT_IN_MENU_PACKET_ID}) {
    EXPECT_TRUE(registry.contains(id)) << id;
  }
}

TEST_F(TeamHandlersTest, SpectatorsOffRefusesTheMove) {
  FakeClient& blue = in_game_client(TEAM1, "Blue");
  server->config.game_rules.apply({{"RULE_ENABLE_SPECTATORS", false}});
  change_team_packet(player_of(blue), TEAM_SPECTATOR);
  EXPECT_EQ(player_of(blue).team, TEAM1);
  EXPECT_THAT(notices(blue), ElementsAre("TEAM_SWITCH_NOT_ALLOWED"));
}

TEST_F(TeamHandlersTest, ASecondChangeWithinFiveSecondsWaits) {
  // With balancing off, only the cooldown can refuse a move in this test.
  server->config.auto_balance = false;
  FakeClient& blue = in_game_client(TEAM1, "Blue");
  Player& player = player_of(blue);
  change_team_packet(player, TEAM2);
  EXPECT_EQ(player.team, TEAM2);
  // Removes the event of the first move, so the one found at the end must come from a later move.
  server->_mode_events.clear();

  // Three of the five seconds have passed, which leaves the 2 seconds named in the chat line
  // below.
  clock.advance(3.0);
  change_team_packet(player, TEAM1);
  EXPECT_EQ(player.team, TEAM2);
  EXPECT_THAT(notices(blue), ElementsAre("TEAM_SWITCH_WAIT"));
  // A refused packet gives only the localised notice; the chat line is kept for the typed command.
  EXPECT_TRUE(lines(blue).empty());

  // The typed command explains the wait.
  blue.clear();
  EXPECT_FALSE(change_team(*server, player, TEAM1, true));
  EXPECT_THAT(lines(blue), ElementsAre("You can change team again in 2 second(s)."));
  // The cooldown is still running, yet the answer is about the team, so the check for the same
  // team comes first.
  EXPECT_FALSE(change_team(*server, player, TEAM2, true));
  EXPECT_EQ(lines(blue).back(), "You're already on that team!");

  // The server's own balance move skips the cooldown.
  EXPECT_TRUE(change_team(*server, player, TEAM1, false, true));
  EXPECT_EQ(server->_mode_events.back().name, "on_player_team_change");
}

TEST_F(TeamHandlersTest, LeavingTheSpectatorsIsNeverHeldByTheCooldown) {
  server->config.auto_balance = false;
  FakeClient& blue = in_game_client(TEAM1, "Blue");
  Player& player = player_of(blue);
  ASSERT_TRUE(change_team(*server, player, TEAM_SPECTATOR));
  // One second is well inside the five, so an ordinary change between teams would be refused here.
  clock.advance(1.0);
  EXPECT_TRUE(change_team(*server, player, TEAM2));
  EXPECT_EQ(player.team, TEAM2);
  // Joining a team sets a death time, while a move to the spectators leaves it at 0.
  EXPECT_GT(player.death_time, 0.0);
}

TEST_F(TeamHandlersTest, AutoBalanceRefusesAnOverfullTeamButNotTheServersOwnMove) {
  server->config.auto_balance = true;
  server->config.balance_threshold = 2;
  FakeClient& mover = in_game_client(TEAM1, "Mover");
  // Team 1 holds only the mover and team 2 gets two players, so the move would make it 0 against
  // 3, which is over the threshold of 2.
  add_player(10, "A", TEAM2);
  add_player(11, "B", TEAM2);
  LogCapture capture;
  change_team_packet(player_of(mover), TEAM2);
  EXPECT_EQ(player_of(mover).team, TEAM1);
  EXPECT_THAT(notices(mover), ElementsAre("TEAM_FULL"));
  EXPECT_TRUE(capture.contains("Auto-balance: refused Mover switching to team 3"));

  // The same move passes when the server makes it, because the fifth argument skips the balance
  // check as well as the cooldown.
  EXPECT_TRUE(change_team(*server, player_of(mover), TEAM2, false, true));
}

// A mode that places joiners itself, never lets anybody back to team 2 and
// may show that team locked.
class TeamKeepingMode final : public BaseMode {
 public:
  explicit TeamKeepingMode(TumbleforgeServer& s) : BaseMode(s, "keeping") {
    offered_hooks.prepare_join_team = true;
  }
  std::optional<int> prepare_join_team(int requested) override { return requested; }
  // TEAM1 is the team with the number 2 that the comment above speaks of; TEAM2 has the number 3.
  std::optional<bool> allows_team_change(Player&, int new_team) override { return new_team != TEAM1; }
  // The lock is set only in the state data, the same content that a client is shown, and the
  // refusal notice has to follow it.
  void configure_state_data(StateDataContent& state) override { state.team1_locked = lock_team1; }
  bool lock_team1 = false;
};

TEST_F(TeamHandlersTest, AModeThatPlacesJoinersIsNeverRefusedForBalanceAndMayLockTeams) {
  server->config.auto_balance = true;
  server->config.balance_threshold = 2;
  FakeClient& mover = in_game_client(TEAM1, "Mover");
  add_player(10, "A", TEAM2);
  add_player(11, "B", TEAM2);
  auto owned = std::make_unique<TeamKeepingMode>(*server);
  // The reference is taken before the pointer moves to the server. It stays valid as long as the
  // server keeps this mode, and lets the test switch the lock later.
  TeamKeepingMode& mode = *owned;
  server->mode = std::move(owned);
  // These are the same numbers that were refused in the test above, 0 against 3, but here the mode
  // decides on teams and the move goes through.
  change_team_packet(player_of(mover), TEAM2);
  EXPECT_EQ(player_of(mover).team, TEAM2);
  EXPECT_TRUE(notices(mover).empty());

  // A refusal names the lock the client shows.
  for (const auto& [locked, notice] : {std::pair{false, "TEAM_SWITCH_NOT_ALLOWED"}, std::pair{true, "TEAM_LOCKED"}}) {
    mode.lock_team1 = locked;
    mover.clear();
    // The answer comes from the mode's state data, so it changes with the flag although nothing
    // else on the server does.
    EXPECT_EQ(team_join_locked(*server, TEAM1), locked);
    // Even the server's own move is refused: the fifth argument skips cooldown and balance but not
    // the mode's answer.
    EXPECT_FALSE(change_team(*server, player_of(mover), TEAM1, false, true));
    EXPECT_EQ(player_of(mover).team, TEAM2);
    EXPECT_THAT(notices(mover), ElementsAre(notice));
  }
}

TEST_F(TeamHandlersTest, ALivingPlayerDiesUncountedOrAsARecentEnemysKill) {
  server->config.auto_balance = false;
  FakeClient& blue = in_game_client(TEAM1, "Blue");
  FakeClient& green = in_game_client(TEAM2, "Green");
  Player& player = player_of(blue);
  Player& enemy = player_of(green);
  struct Case {
    const char* label;
    double hit_seconds_ago;
    bool credited;
  };
  const Case cases[] = {{"enemy hit 2 s ago", 2.0, true}, {"no recent hit", 30.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Ten seconds take the second case past the cooldown that the first case's move began.
    clock.advance(10.0);
    // Puts back what the previous case changed, since the move makes the player a dead spectator.
    player.team = TEAM1;
    player.alive = player.spawned = true;
    player.deaths = 0;
    enemy.kills = 0;
    // The life began 60 seconds ago, so a hit 2 or 30 seconds old falls within it in both cases.
    player.spawned_at = clock.monotonic() - 60.0;
    player._last_combat_damage_at = clock.monotonic() - c.hit_seconds_ago;
    // The attacker is set in both cases, so only the age of the hit decides whether the kill is
    // credited.
    player._last_damage_source_id = enemy.id;
    green.clear();

    ASSERT_TRUE(change_team(*server, player, TEAM_SPECTATOR));
    EXPECT_FALSE(player.alive);
    // Without credit neither side's count changes: the death is sent as a team change and is not
    // held against the player.
    EXPECT_EQ(player.deaths, c.credited ? 1 : 0);
    EXPECT_EQ(enemy.kills, c.credited ? 1 : 0);
    const auto kills = green.all<protocol::KillAction>();
    ASSERT_EQ(kills.size(), 1U);
    EXPECT_EQ(kills[0].kill_type, c.credited ? WEAPON_KILL : TEAM_CHANGE_KILL);
  }
}

TEST_F(TeamHandlersTest, AMoveToTheSpectatorsIsAnnouncedToEveryClientInGame) {
  FakeClient& blue = in_game_client(TEAM1, "Blue");
  FakeClient& green = in_game_client(TEAM2, "Green");
  blue.clear();
  change_team_packet(player_of(blue), TEAM_SPECTATOR);
  EXPECT_EQ(player_of(blue).team, TEAM_SPECTATOR);
  EXPECT_EQ(player_of(blue).death_time, 0.0);
  // The mover is told as well, because its own client also has to learn of the new life.
  for (const FakeClient* client : {&blue, &green}) {
    const auto created = client->all<protocol::CreatePlayer>();
    ASSERT_EQ(created.size(), 1U);
    EXPECT_EQ(created[0].player_id, player_of(blue).id);
    EXPECT_EQ(created[0].team, 0);
  }
  // The announcement is also entered in the receiver's roster record; otherwise a later catch-up
  // would create the same life a second time.
  EXPECT_TRUE(knows_player(*green.connection, player_of(blue).id));
}

TEST_F(TeamHandlersTest, NewPlayerConnectionMovesOnlyASpectator) {
  server->config.auto_balance = false;
  FakeClient& blue = in_game_client(TEAM1, "Blue");
  protocol::NewPlayerConnection packet;
  packet.team = TEAM2;
  // The sender is already on a team, so the packet must not become a way round the rules for
  // changing teams.
  handle(player_of(blue), packet);
  EXPECT_EQ(player_of(blue).team, TEAM1);

  ASSERT_TRUE(change_team(*server, player_of(blue), TEAM_SPECTATOR));
  blue.clear();
  packet.team = TEAM_SPECTATOR;
  handle(player_of(blue), packet);
  // Asking for the spectators while already there gives no answer at all, not even a notice.
  EXPECT_TRUE(blue.link.sent.empty());
  packet.team = TEAM2;
  // No clock advance is needed, because leaving the spectators is not held by the cooldown.
  handle(player_of(blue), packet);
  EXPECT_EQ(player_of(blue).team, TEAM2);
}

TEST_F(TeamHandlersTest, AColourBurstRelaysTheFirstAtOnceAndTheLastAfterATenthOfASecond) {
  FakeClient& painter = in_game_client(TEAM1, "Painter");
  FakeClient& watcher = in_game_client(TEAM2, "Watcher");
  Player& player = player_of(painter);
  // Colours from a dead player are ignored, so the painter has to be alive.
  player.alive = player.spawned = true;
  painter.clear();

  for (std::uint32_t i = 0; i < 10; ++i) {
    // The colours go out at 0, 5, 10 and so on up to 45 ms. The first is relayed at once, and the
    // other nine fall inside the 100 ms wait.
    set_color(player, 0x100000 + i);
    clock.advance(0.005);
    // Running the timers at every step would expose a relay that comes too early.
    server->timers.run_due(clock.monotonic());
  }
  EXPECT_THAT(colors(watcher), ElementsAre(0x100000U));
  // The server takes over each colour at once; only the relay to others is held back.
  EXPECT_EQ(player.block_color, 0x100009);

  clock.advance(0.04);  // 0.09 s after the first relay
  server->timers.run_due(clock.monotonic());
  EXPECT_EQ(colors(watcher).size(), 1U);
  // 0.101 s after the first relay the wait is over, and only the newest colour goes out; the eight
  // between are never sent.
  clock.advance(0.011);
  server->timers.run_due(clock.monotonic());
  EXPECT_THAT(colors(watcher), ElementsAre(0x100000U, 0x100009U));
  // The painter already has its own colour, so nothing is sent back to it.
  EXPECT_TRUE(colors(painter).empty());
}

TEST_F(TeamHandlersTest, ColourFromADeadPlayerOrWithThePickerOffChangesNothing) {
  FakeClient& painter = in_game_client(TEAM1, "Painter");
  FakeClient& watcher = in_game_client(TEAM2, "Watcher");
  Player& player = player_of(painter);
  const int before = player.block_color;
  player.alive = false;
  set_color(player, 0x123456);
  // The player is alive again before the rule is switched off, so each attempt has just one reason
  // to be refused.
  player.alive = player.spawned = true;
  server->config.game_rules.values["RULE_ENABLE_COLOUR_PICKER"] = false;
  set_color(player, 0x123456);
  EXPECT_EQ(player.block_color, before);
  EXPECT_TRUE(colors(watcher).empty());
}

TEST_F(TeamHandlersTest, ATrailingRelayIsDroppedWhenThePlayerDies) {
  FakeClient& painter = in_game_client(TEAM1, "Painter");
  FakeClient& watcher = in_game_client(TEAM2, "Watcher");
  Player& player = player_of(painter);
  player.alive = player.spawned = true;
  set_color(player, 0x010101);
  // Arrives at the same moment as the first, so it has to wait for the trailing relay.
  set_color(player, 0x020202);
  player.alive = false;
  // 0.2 s is beyond the wait, so the timer does fall due; the relay is missing because the player
  // died after the colour was accepted.
  clock.advance(0.2);
  server->timers.run_due(clock.monotonic());
  EXPECT_THAT(colors(watcher), ElementsAre(0x010101U));
}

TEST_F(TeamHandlersTest, ASpectatorIsAdmittedWhenItLeavesTheMenu) {
  FakeClient& spectator = loaded_client();
  new_player(spectator, TEAM_SPECTATOR, 0, "Watcher");
  Player& player = player_of(spectator);
  ASSERT_EQ(player.team, TEAM_SPECTATOR);
  // Choosing the spectators is not enough: the connection stays out of the game until the client
  // reports that it has left the menu.
  ASSERT_FALSE(spectator.connection->in_game);

  protocol::ClientInMenu menu;
  menu.in_menu = 1;
  handle(player, menu);
  // A report that the menu is open is only recorded and admits nobody.
  EXPECT_FALSE(spectator.connection->in_game);
  EXPECT_EQ(spectator.connection->in_menu, 1);

  menu.in_menu = 0;
  handle(player, menu);
  EXPECT_TRUE(spectator.connection->in_game);
  EXPECT_TRUE(spectator.connection->_join_greeting_sent);
  // A second call for a connection already in the game still answers true, so callers can repeat
  // it. A null connection gives false.
  EXPECT_TRUE(admit_spectator(*server, spectator.connection));
  EXPECT_FALSE(admit_spectator(*server, nullptr));
}

class SpectatorRevealTest : public TeamHandlersTest {
 protected:
  // This runs before the server is built, so the settings are in place when its constructor reads
  // them.
  void configure(ServerConfig& config) override {
    config.map_air_catchup_enabled = true;
    // One cell per attempt makes a reveal of three cells need three attempts.
    config.map_air_catchup_batch_limit = 1;
  }
};

TEST_F(SpectatorRevealTest, AnIncompleteRevealIsRetriedEveryFiftyMillisecondsUntilItCompletes) {
  FakeClient& spectator = loaded_client();
  new_player(spectator, TEAM_SPECTATOR, 0, "Watcher");
  Player& player = player_of(spectator);
  // Three pre-snapshot cells to replay, one per attempt.
  for (const int z : {10, 11, 12}) server->world_manager->set_air_override(40, 40, z, true);
  // This has to follow the cell changes: cells set before the snapshot is marked complete are the
  // ones to be replayed.
  server->map_journal->mark_map_snapshot_complete(spectator.connection->connection_id(), "");

  protocol::ClientInMenu menu;
  menu.in_menu = 0;
  // The first attempt sends one cell of three and leaves a retry timer behind, so the spectator is
  // not in the game yet.
  handle(player, menu);
  EXPECT_FALSE(spectator.connection->in_game);
  ASSERT_TRUE(spectator.connection->_spectator_admission_timer.has_value());
  // Repeated menu reports wait for the pending retry (beside the join
  // deadline, which runs until the spectator is in the game).
  handle(player, menu);
  // A second retry timer would make this 3 and would send the cells faster than intended.
  EXPECT_EQ(server->timers.size(), 2U);

  clock.advance(SPECTATOR_REVEAL_RETRY_SECONDS);
  server->timers.run_due(clock.monotonic());
  EXPECT_FALSE(spectator.connection->in_game);
  // The third attempt sends the last cell, so the spectator enters 100 ms after leaving the menu.
  clock.advance(SPECTATOR_REVEAL_RETRY_SECONDS);
  server->timers.run_due(clock.monotonic());
  EXPECT_TRUE(spectator.connection->in_game);
  EXPECT_FALSE(spectator.connection->_spectator_admission_timer.has_value());
  // Entering the game also ends the join deadline; a timer left behind could still act on a
  // spectator who is already in.
  EXPECT_EQ(server->timers.size(), 0U);
  EXPECT_TRUE(spectator.connection->_join_greeting_sent);
}

}  // namespace
}  // namespace tf::test
