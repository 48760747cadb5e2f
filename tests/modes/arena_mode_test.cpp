// Arena rounds: the held countdown, elimination and draws, the round clock,
// the best-of-five match, damage outside a live round, departures, joiners
// waiting for the next round and bot retirement.

#include <gtest/gtest.h>

#include <algorithm>

#include "modes/arena_mode.h"
#include "modes/mode_test_support.h"
#include "support/harness.h"

namespace tf::test {
namespace {

// These tests play arena rounds on a simulated clock by ticking a harness, and judge them by the
// mode's fields and the chat a player received. A round goes from a countdown to the fight, then
// to a decision and a pause before the next countdown. Kills made with die() are only judged on
// the following tick, while a disconnect is judged at once. Most tests add players to both teams
// first, because the countdown does not run with one team alone, and then use a shared helper to
// reach the fight.
ModeHarness::Options arena_options(std::function<void(ServerConfig&)> configure = {}) {
  ModeHarness::Options options;
  options.mode = "arena";
  options.configure = std::move(configure);
  return options;
}

// Returns the chat since the last clear, oldest first. Without a clear, lines from earlier rounds
// are still in it and add to the counts.
std::vector<std::string> arena_chat(const ModeHarness& harness, const Player& receiver) {
  std::vector<std::string> out;
  for (const RecordedPacket& packet : harness.packets(receiver, protocol::ChatMessage::ID))
    out.push_back(packet.as<protocol::ChatMessage>().value);
  return out;
}

// Counts whole lines that match exactly, so a longer line containing the text does not count.
size_t arena_count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// Ticks through the countdown until "FIGHT!".
void arena_run_to_fight(ModeHarness& harness, ArenaMode& mode) {
  // The limit of 64 * 12 = 768 ticks makes a countdown that never finishes fail the test instead
  // of looping for ever.
  for (int i = 0; i < 64 * 12 && !mode.round_started; ++i) harness.tick();
  // A failed ASSERT returns from this helper only; the calling test carries on after it.
  ASSERT_TRUE(mode.round_started);
}

TEST(ArenaModeTest, SettingsResolveFromTheOverlay) {
  ModeHarness defaults(arena_options());
  auto& mode = defaults.mode_as<ArenaMode>();
  EXPECT_EQ(mode.name, "Arena");
  EXPECT_EQ(mode.mode_code, "arena");
  EXPECT_EQ(mode.rounds_to_win, 5);
  EXPECT_EQ(mode.score_limit, 5) << "StateData advertises the rounds to win";
  EXPECT_EQ(mode.round_time_limit, 180.0);
  EXPECT_EQ(mode.time_limit, 0.0);
  EXPECT_EQ(mode.current_round, 1);

  // With no rounds_to_win given, score_limit supplies it, here 3. Values that are too small are
  // raised: a round time of 0.2 becomes 1.0 and a time limit of -5 becomes 0.
  ModeHarness from_score(arena_options([](ServerConfig& config) {
    set_mode_overlay(config, "arena", "score_limit", ConfigValue::make_integer(3));
    set_mode_overlay(config, "arena", "round_time_limit", ConfigValue::make_floating(0.2));
    set_mode_overlay(config, "arena", "time_limit", ConfigValue::make_integer(-5));
  }));
  auto& configured = from_score.mode_as<ArenaMode>();
  EXPECT_EQ(configured.rounds_to_win, 3);
  EXPECT_EQ(configured.round_time_limit, 1.0);
  EXPECT_EQ(configured.time_limit, 0.0);

  // An explicit rounds_to_win takes precedence over score_limit, even when it is 0, which is then
  // raised to 1 rather than replaced by the 3.
  ModeHarness clamped(arena_options([](ServerConfig& config) {
    set_mode_overlay(config, "arena", "score_limit", ConfigValue::make_integer(3));
    set_mode_overlay(config, "arena", "rounds_to_win", ConfigValue::make_integer(0));
  }));
  EXPECT_EQ(clamped.mode_as<ArenaMode>().rounds_to_win, 1);
}

TEST(ArenaModeTest, OneTeamOnlyHoldsTheCountdownAndNeverFights) {
  // Created before the harness so that it also catches what is logged while the mode starts up.
  LogCapture log;
  ModeHarness harness(arena_options());
  auto& mode = harness.mode_as<ArenaMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.add_player("Amy", TEAM1);
  harness.run_for(30.0);
  const auto chat = arena_chat(harness, ann);
  // The notice must appear once in the whole 30 seconds, not once for each held countdown.
  EXPECT_EQ(arena_count(chat, "Waiting for players on both teams..."), 1u);
  EXPECT_EQ(arena_count(chat, "FIGHT!"), 0u);
  EXPECT_FALSE(mode.round_started);
  EXPECT_TRUE(mode.waiting_for_players);
  EXPECT_TRUE(log.contains("Arena mode started"));

  // Readiness restarts the countdown from five seconds.
  harness.add_player("Bob", TEAM2);
  // The mode looks at the teams during a tick, so one is needed before it notices Bob.
  harness.tick();
  EXPECT_FALSE(mode.waiting_for_players);
  // The two runs fall on either side of the delay: 4.75 seconds must be too early and 5.25 late
  // enough.
  harness.run_for(ArenaMode::ROUND_START_DELAY - 0.25);
  EXPECT_FALSE(mode.round_started);
  harness.run_for(0.5);
  EXPECT_TRUE(mode.round_started);
  EXPECT_TRUE(log.contains("Round 1 started"));
  const auto after = arena_chat(harness, ann);
  EXPECT_EQ(arena_count(after, "FIGHT!"), 1u);
  EXPECT_GE(arena_count(after, "1..."), 1u);
}

TEST(ArenaModeTest, EliminationWinsTheRoundAndTheNextRoundRespawnsEverybody) {
  ModeHarness harness(arena_options());
  auto& mode = harness.mode_as<ArenaMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  EXPECT_EQ(mode.modify_incoming_damage(ann, 30.7, &bob, WEAPON_KILL), 0.0) << "no damage in the countdown";
  EXPECT_EQ(mode.can_player_respawn(ann), true);
  arena_run_to_fight(harness, mode);
  // Damage is cut down to a whole number, not rounded: 30.7 gives 30, where rounding would give
  // 31.
  EXPECT_EQ(mode.modify_incoming_damage(ann, 30.7, &bob, WEAPON_KILL), 30.0);
  EXPECT_EQ(mode.on_player_damage(ann, &bob, 30.7, WEAPON_KILL), 30);
  EXPECT_EQ(mode.can_player_respawn(ann), false);

  bob.die(&ann, WEAPON_KILL);
  // The death alone does not end the round; this tick finds Green without a living fighter and
  // decides it.
  harness.tick();
  EXPECT_TRUE(mode.round_ended);
  EXPECT_EQ(mode.round_wins_of(TEAM1), 1);
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 1);
  const auto chat = arena_chat(harness, ann);
  EXPECT_EQ(arena_count(chat, "Blue wins the round!"), 1u);
  EXPECT_EQ(arena_count(chat, "Score - Blue: 1 | Green: 0"), 1u);
  const auto rows = score_rows(harness, ann);
  // Searches all the rows, so the check does not depend on where the team's row was sent.
  EXPECT_NE(std::find(rows.begin(), rows.end(), ScoreRow{0, 1, TEAM1, 1}), rows.end());
  EXPECT_EQ(mode.modify_incoming_damage(ann, 30.0, &bob, WEAPON_KILL), 0.0) << "no damage after the decision";

  // Dead players stay dead through the intermission.
  harness.run_for(ArenaMode::ROUND_END_DELAY - 0.25);
  EXPECT_FALSE(bob.alive);
  harness.run_for(0.5);
  EXPECT_EQ(mode.current_round, 2);
  EXPECT_TRUE(bob.alive);
  EXPECT_FALSE(mode.round_started);
  EXPECT_EQ(arena_count(arena_chat(harness, ann), "Round 2 - Get ready!"), 1u);
}

TEST(ArenaModeTest, TheLastTwoFightersKillingEachOtherInOneTickDraw) {
  ModeHarness harness(arena_options());
  auto& mode = harness.mode_as<ArenaMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  arena_run_to_fight(harness, mode);
  // Both deaths come before the tick, so the mode finds both teams empty together. A tick between
  // them would find Bob alone and give Green the round.
  ann.die(&bob, WEAPON_KILL);
  bob.die(&ann, WEAPON_KILL);
  harness.tick();
  EXPECT_TRUE(mode.round_ended);
  EXPECT_EQ(arena_count(arena_chat(harness, ann), "Round draw!"), 1u);
  EXPECT_EQ(mode.round_wins, (std::array<int, 2>{0, 0}));
}

TEST(ArenaModeTest, TheRoundClockGivesTheRoundToTheLargerSide) {
  struct Case {
    int blue;
    int green;
    std::string expected;
  };
  // When time runs out the living are counted: 2 against 1 wins for Blue, 1 against 2 for Green,
  // and 2 against 2 is a draw.
  for (const Case& c : {Case{2, 1, "Blue wins the round!"}, Case{2, 2, "Round draw!"},
                        Case{1, 2, "Green wins the round!"}}) {
    ModeHarness harness(arena_options());
    auto& mode = harness.mode_as<ArenaMode>();
    // Kept outside the loop because the test reads this player's chat; the loop below therefore
    // starts at 1.
    Player& first = harness.add_player("B0", TEAM1);
    for (int i = 1; i < c.blue; ++i) harness.add_player("B" + std::to_string(i), TEAM1);
    for (int i = 0; i < c.green; ++i) harness.add_player("G" + std::to_string(i), TEAM2);
    arena_run_to_fight(harness, mode);
    // Ends half a second before the limit to show that the clock does not decide early.
    harness.run_for(mode.round_time_limit - 0.5);
    EXPECT_FALSE(mode.round_ended);
    harness.run_for(1.0);
    EXPECT_TRUE(mode.round_ended);
    const auto chat = arena_chat(harness, first);
    EXPECT_EQ(arena_count(chat, "Time's up!"), 1u);
    EXPECT_EQ(arena_count(chat, c.expected), 1u) << c.blue << " against " << c.green;
  }
}

TEST(ArenaModeTest, TheFifthRoundWinEndsTheMatch) {
  ModeHarness harness(arena_options());
  auto& mode = harness.mode_as<ArenaMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  for (int round = 1; round <= 5; ++round) {
    arena_run_to_fight(harness, mode);
    bob.die(&ann, WEAPON_KILL);
    harness.tick();
    ASSERT_TRUE(mode.round_ended);
    EXPECT_EQ(mode.round_wins_of(TEAM1), round);
    // Only the first four wins are followed by a pause; the fifth must end the match without
    // planning another round.
    if (round < 5) {
      EXPECT_FALSE(mode.ended);
      harness.run_for(ArenaMode::ROUND_END_DELAY + 0.1);
    }
  }
  EXPECT_TRUE(mode.ended);
  EXPECT_FALSE(mode.next_round_at.has_value());
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 5);
  EXPECT_TRUE(mode.bot_retire_safe(bob));
}

TEST(ArenaModeTest, ALastFighterLeavingGivesTheRoundAway) {
  ModeHarness harness(arena_options());
  auto& mode = harness.mode_as<ArenaMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  arena_run_to_fight(harness, mode);
  // No tick follows, so the checks below prove that the departure itself settles the round.
  harness.disconnect(bob);
  EXPECT_TRUE(mode.round_ended) << "decided at once, not on the next tick";
  EXPECT_EQ(mode.round_wins_of(TEAM1), 1);
  EXPECT_EQ(arena_count(arena_chat(harness, ann), "Blue wins the round!"), 1u);
}

TEST(ArenaModeTest, DeathsInALiveRoundWaitForTheNextRound) {
  ModeHarness harness(arena_options());
  auto& mode = harness.mode_as<ArenaMode>();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  arena_run_to_fight(harness, mode);
  harness.run_for(20.0);
  // A joiner now enters dead and waits for the round to end.
  Player& cid = harness.add_player("Cid", TEAM2);
  EXPECT_EQ(mode.can_player_respawn(cid), false);
  // The wait is the rest of the round plus the five-second pause: with the default 180 seconds and
  // about 20 played, 180 - 20 + 5 = 165.
  const double expected = mode.round_time_limit - (harness.server->clock.wall() - mode.round_start_time) + 5.0;
  EXPECT_NEAR(*mode.respawn_time_for(cid), expected, 1e-9);
  // Compares addresses, so it looks for this very player among the fighters and not for an equal
  // name.
  EXPECT_EQ(std::count_if(mode.alive_players.begin(), mode.alive_players.end(),
                          [&](const auto& fighter) { return fighter.get() == &cid; }),
            0)
      << "not a fighter of this round";

  harness.clear_packets();
  // No tick runs between working out the expected wait and this death, so both use the same clock
  // time. The kill packet carries that wait cut to whole seconds.
  amy.die(&bob, WEAPON_KILL);
  harness.tick();
  const auto kills = harness.packets(amy, protocol::KillAction::ID);
  ASSERT_FALSE(kills.empty());
  EXPECT_EQ(kills.back().as<protocol::KillAction>().respawn_time, static_cast<int>(expected));
  harness.run_for(10.0);
  EXPECT_FALSE(amy.alive) << "no respawn in a live round";
  // Ann is still alive for Blue, so losing Amy does not decide the round.
  EXPECT_FALSE(mode.round_ended);

  // An alive fighter bot is kept; a bot outside the round's fighters is not.
  EXPECT_FALSE(mode.bot_retire_safe(ann));
  EXPECT_TRUE(mode.bot_retire_safe(amy));
  bob.die(&ann, WEAPON_KILL);
  harness.tick();
  EXPECT_TRUE(mode.round_ended) << "the joiner is not counted as a fighter";
  EXPECT_TRUE(mode.bot_retire_safe(ann));
  // Once the round is decided the round clock no longer counts, and only the pause is left to
  // wait; the tolerance covers the time that a tick takes.
  EXPECT_NEAR(*mode.respawn_time_for(amy), ArenaMode::ROUND_END_DELAY, 0.05);
}

}  // namespace
}  // namespace tf::test
