// Team deathmatch from start to restart: kill scoring with its reasons, the
// end by score and by time, the held scoreboard, awards and the restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "gamedata/audio.h"
#include "modes/mode_test_support.h"

namespace tf::test {
namespace {

ModeHarness::Options tdm_options(std::function<void(ServerConfig&)> configure) {
  ModeHarness::Options options;
  options.configure = std::move(configure);
  return options;
}

// Kills `victim` by `killer`, lets the next tick deliver it and brings the victim back.
void tdm_kill(ModeHarness& harness, Player& killer, Player& victim, int kill_type = WEAPON_KILL) {
  // die() only queues the kill, and the tick is what scores it. A check made after this helper
  // therefore sees the points already counted.
  victim.die(&killer, kill_type);
  harness.tick();
  harness.server->respawn_player(victim);
}

bool tdm_has_announcement(const ModeHarness& harness, const Player& player, const std::string& id,
                          const std::vector<std::string>& parameters = {}) {
  const auto all = harness.announcements(player);
  // The id and the parameters must both match, so a call without parameters does not find an
  // announcement that was sent with some.
  return std::find(all.begin(), all.end(), std::make_pair(id, parameters)) != all.end();
}

TEST(TdmMatchTest, TheConfiguredModeStartsWithItsSettingsAndCue) {
  // The settings are read when the mode is created, so they have to be in the config before the
  // harness builds its server.
  ModeHarness harness(tdm_options([](ServerConfig& config) {
    set_tdm_overlay(config, "score_limit", 25);
    set_tdm_overlay(config, "headshot_bonus", 2);
  }));
  auto& tdm = harness.mode_as<TDMMode>();
  EXPECT_EQ(tdm.score_limit, 25);
  EXPECT_EQ(tdm.time_limit, 900.0) << "the mode data's default clock";
  EXPECT_EQ(tdm.headshot_bonus, 2);
  EXPECT_TRUE(tdm.started);

  Player& ann = harness.add_player("Ann", TEAM1);
  // Ann joined after the start. Dropping her earlier packets shows that the cue comes from
  // reveal_to itself.
  harness.clear_packets();
  harness.mode().reveal_to(harness.connection_of(ann));
  EXPECT_TRUE(tdm_has_announcement(harness, ann, "TEAM_DEATHMATCH_START"));
}

// An overlay made in code is read as the loader would hold a file's: a whole
// number past the int range is the nearest end of it, never the default.
TEST(TdmMatchTest, WholeSettingsPastTheIntRangeAreHeldToIt) {
  ModeHarness harness(tdm_options([](ServerConfig& config) {
    // Converting a double outside the int range is undefined in C++, so the value has to be held
    // to the range first: 1e10 becomes 2147483647 and -1e300 becomes -2147483648. NaN has no
    // nearest end and falls back to the default.
    set_mode_overlay(config, "tdm", "score_limit", ConfigValue::make_floating(1e10));
    set_mode_overlay(config, "tdm", "kill_points", ConfigValue::make_floating(-1e300));
    set_mode_overlay(config, "tdm", "headshot_bonus", ConfigValue::make_floating(std::nan("")));
  }));
  auto& tdm = harness.mode_as<TDMMode>();
  EXPECT_EQ(tdm.score_limit, std::numeric_limits<int>::max());
  EXPECT_EQ(tdm.kill_points, std::numeric_limits<int>::min());
  EXPECT_EQ(tdm.headshot_bonus, 0) << "not a number keeps the default";
}

TEST(TdmMatchTest, TheRuleOffMeansNoScoreLimit) {
  ModeHarness harness(tdm_options([](ServerConfig& config) {
    config.game_rules.values["RULE_TDM_SCORE_TARGET"] = false;
    // Two minutes give 120 seconds, which takes the place of the mode data's 900.
    config.match_length_minutes = 2;
  }));
  EXPECT_EQ(harness.mode().score_limit, 0);
  EXPECT_EQ(harness.mode().time_limit, 120.0);
}

TEST(TdmMatchTest, TheThirdKillEndsTheMatchAndTheRoundRestartsAfterTheAwards) {
  ModeHarness harness(tdm_options([](ServerConfig& config) { set_tdm_overlay(config, "score_limit", 3); }));
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  tdm_kill(harness, ann, bob);
  tdm_kill(harness, ann, bob);
  // Only the packets of the deciding kill are left for the order checks below.
  harness.clear_packets();
  // Not done with tdm_kill, because its respawn would put further packets behind the ones being
  // checked.
  bob.die(&ann, WEAPON_KILL);
  harness.tick();

  BaseMode& mode = harness.mode();
  EXPECT_TRUE(mode.ended);
  const auto team_rows = score_rows(harness, bob);
  ASSERT_FALSE(team_rows.empty());
  // The row holds the team's new total, 3, and not the single point this kill was worth.
  EXPECT_TRUE(std::find(team_rows.begin(), team_rows.end(), ScoreRow{SCORE_TEAM, 1, TEAM1, 3}) !=
              team_rows.end());
  EXPECT_TRUE(tdm_has_announcement(harness, bob, "TEAM_DEFEAT", {"TEAM1_COLOR"}));
  const auto ids = packet_ids(harness, bob);
  // Gives the index of the first packet with that id. A missing id counts as standing after all
  // others, so the size check on ForceShowScores is what proves that one was sent.
  auto position = [&](int id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(position(protocol::SetScore::ID), position(protocol::LocalisedMessage::ID));
  EXPECT_LT(position(protocol::LocalisedMessage::ID), position(protocol::ForceShowScores::ID));
  const auto held = harness.packets(bob, protocol::ForceShowScores::ID);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].as<protocol::ForceShowScores>().forced);
  // The scoreboard is held at once, but the awards must wait for the delay after the win.
  EXPECT_TRUE(harness.packets(bob, protocol::GameStats::ID).empty());

  // A later kill in the ended round changes no score.
  harness.server->respawn_player(bob);
  bob.die(&ann, WEAPON_KILL);
  harness.tick();
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 3);

  // Stops 0.1 seconds short of the delay, and the next run completes it, so the awards can go out
  // neither early nor late.
  harness.run_for(BaseMode::TIME_AFTER_WIN_BEFORE_SCORES - 0.1);
  EXPECT_TRUE(harness.packets(bob, protocol::GameStats::ID).empty());
  harness.run_for(0.1);
  const auto stats = harness.packets(bob, protocol::GameStats::ID);
  // One packet for each team, TEAM1 first, even though TEAM2 won no kill.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].as<protocol::GameStats>().team_id, TEAM1);
  EXPECT_EQ(stats[1].as<protocol::GameStats>().team_id, TEAM2);

  // A joiner on the end screen sees the held scoreboard and an ending track.
  Player& cid = harness.add_player("Cid", TEAM2);
  harness.clear_packets();
  mode.reveal_to(harness.connection_of(cid));
  ASSERT_EQ(harness.packets(cid, protocol::ForceShowScores::ID).size(), 1u);
  const std::optional<std::string> track = mode.join_music_track();
  ASSERT_TRUE(track.has_value());
  // Searching backwards from position 0 finds the text only at the very start, so this checks the
  // prefix.
  EXPECT_EQ(track->rfind("game_ending_", 0), 0u);

  harness.run_for(BaseMode::SCORES_SCREEN_SECONDS - 0.1);
  // The end screen must last its full time; the 0.2 seconds that follow carry the clock past it.
  EXPECT_TRUE(mode.ended);
  harness.run_for(0.2);
  EXPECT_FALSE(mode.ended) << "the round restarted on the same map";
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 0);
  EXPECT_EQ(ann.score, 0);
  const auto released = harness.packets(bob, protocol::ForceShowScores::ID);
  ASSERT_FALSE(released.empty());
  // The last of these packets has to release the scoreboard, or clients would keep it open into
  // the new round.
  EXPECT_FALSE(released.back().as<protocol::ForceShowScores>().forced);
  EXPECT_TRUE(ann.alive && bob.alive);
  // The ending track belongs to the end screen, so there is none for joiners once play has
  // resumed.
  EXPECT_FALSE(mode.join_music_track().has_value());
  harness.clear_packets();
  mode.reveal_to(harness.connection_of(cid));
  EXPECT_TRUE(harness.packets(cid, protocol::ForceShowScores::ID).empty());
}

TEST(TdmMatchTest, KillsPayTheirReasonsAndSuicidesCost) {
  ModeHarness harness(
      tdm_options([](ServerConfig& config) { set_tdm_overlay(config, "headshot_bonus", 2); }));
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  harness.clear_packets();

  bob.die(&ann, HEADSHOT_KILL);
  // Setting the bonuses after die() still works, since the kill is scored in the tick below.
  ann.kill_bonuses[bob.id] = {true, true};  // revenge and payback owed by this victim
  harness.tick();
  // Each pair is a reason and the running total: 150 for the headshot kill, then 50 each for the
  // two bonuses. The rows must come in this order for the totals to add up.
  EXPECT_EQ(player_rows(harness, bob, ann.id),
            (std::vector<std::pair<int, int>>{{3, 150}, {7, 200}, {9, 250}}));
  // One point for the kill and two from the headshot bonus.
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 3);
  EXPECT_FALSE(ann.kill_bonuses.contains(bob.id)) << "the pair is consumed";
  EXPECT_EQ(harness.packets(ann, protocol::PlaySound::ID).back().as<protocol::PlaySound>().sound_id,
            EVENT_POSITIVE_SOUND_ID);
  EXPECT_EQ(harness.packets(bob, protocol::PlaySound::ID).back().as<protocol::PlaySound>().sound_id,
            EVENT_NEGATIVE_SOUND_ID);

  harness.server->respawn_player(bob);
  harness.clear_packets();
  bob.die(&bob, GRENADE_KILL);
  harness.tick();
  // The suicide costs Bob 100 from a score of 0, and personal scores may go below zero. His team's
  // score is not touched.
  EXPECT_EQ(player_rows(harness, ann, bob.id), (std::vector<std::pair<int, int>>{{2, -100}}));
  EXPECT_EQ(harness.server->teams.at(TEAM2)->score, 0);
}

TEST(TdmMatchTest, TheLargestConfiguredKillPointsNeverWrapTheTeamScore) {
  ModeHarness harness(tdm_options([](ServerConfig& config) {
    // This is the largest int, so the headshot bonus alone would take the sum past it, and signed
    // overflow is undefined in C++.
    set_tdm_overlay(config, "kill_points", 2147483647);
    set_tdm_overlay(config, "headshot_bonus", 1);
    // With a limit the first kill would end the match, and the second would no longer be scored.
    set_tdm_overlay(config, "score_limit", 0);
  }));
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  const Team& blue = *harness.server->teams.at(TEAM1);
  tdm_kill(harness, ann, bob, HEADSHOT_KILL);
  EXPECT_EQ(blue.score, 2147483647);
  tdm_kill(harness, ann, bob, HEADSHOT_KILL);
  EXPECT_EQ(blue.score, 2147483647);
  std::vector<int> team_rows;
  for (const ScoreRow& row : score_rows(harness, ann))
    if (row.type == SCORE_TEAM) team_rows.push_back(row.value);
  // A row goes out for the second kill too, although the total was already at its maximum.
  EXPECT_EQ(team_rows, (std::vector<int>{2147483647, 2147483647}));
}

TEST(TdmMatchTest, TheDeathPenaltyFollowsTheCauseOfDeath) {
  ModeHarness harness;
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  BaseMode& mode = harness.mode();
  // The victim is Ann in each case. penalty is the value the call returns, and charged names who
  // loses it, or nobody when null.
  struct Case {
    const char* what;
    Player* killer;
    int kill_type;
    int penalty;
    Player* charged;
  };
  const Case cases[] = {
      {"fall without killer", nullptr, FALL_KILL, -100, &ann},
      {"unattributed world death", nullptr, WEAPON_KILL, 0, nullptr},
      {"own airstrike", &ann, AIRSTRIKE_KILL, 0, nullptr},
      {"bomb", nullptr, BOMB_KILL, 0, nullptr},
      {"team kill", &amy, WEAPON_KILL, -100, &amy},
      {"team change", &ann, TEAM_CHANGE_KILL, 0, nullptr},
      {"enemy kill", &bob, WEAPON_KILL, 0, nullptr},
  };
  for (const Case& c : cases) {
    // The penalties pile up over the cases, so each one is measured against the scores just before
    // it.
    const int ann_before = ann.score;
    const int amy_before = amy.score;
    EXPECT_EQ(mode.apply_generic_death_penalty(&ann, c.killer, c.kill_type), c.penalty) << c.what;
    EXPECT_EQ(ann.score - ann_before, c.charged == &ann ? c.penalty : 0) << c.what;
    EXPECT_EQ(amy.score - amy_before, c.charged == &amy ? c.penalty : 0) << c.what;
  }
  ann.death_penalty_exempt = true;
  // The exemption is used up by the first call, which is why the same death costs 100 on the
  // second.
  EXPECT_EQ(mode.apply_generic_death_penalty(&ann, nullptr, FALL_KILL), 0);
  EXPECT_EQ(mode.apply_generic_death_penalty(&ann, nullptr, FALL_KILL), -100) << "the exemption holds once";

  // The switch covers both sides of generic scoring: no penalty for a death and no points for a
  // kill.
  mode.generic_scoring_enabled = false;
  EXPECT_EQ(mode.apply_generic_death_penalty(&ann, nullptr, FALL_KILL), 0);
  EXPECT_EQ(mode.award_generic_kill_score(&bob, &ann, WEAPON_KILL), 0);
}

TEST(TdmMatchTest, TeamPlayEventsPayTheKillerAndTheDistractingTeammates) {
  ModeHarness harness;
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& art = harness.add_player("Art", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  // A damage record takes the player as the server's roster stores him, not the plain reference
  // the harness returns.
  auto roster = [&](Player& player) { return harness.server->players.at(player.id); };
  const double now = harness.clock.monotonic();
  // Bob shot Amy just now and Art six seconds ago.
  amy.damage_contributions[bob.id] = DamageContribution{roster(bob), TEAM2, 1, 30.0, now};
  art.damage_contributions[bob.id] = DamageContribution{roster(bob), TEAM2, 1, 30.0, now - 6.0};
  bob.died_reloading = true;
  // Ann gets 150 for the kill and 50 for each of two extras. Amy, hit just now, gets 50 of her
  // own, while Art's damage of six seconds ago is too old to pay him.
  EXPECT_EQ(harness.mode().award_generic_kill_score(&ann, &bob, MELEE_KILL), 150 + 50 + 50);
  EXPECT_EQ(ann.score, 250);
  EXPECT_EQ(amy.score, 50);
  EXPECT_EQ(art.score, 0);
  EXPECT_EQ(ann.round_combat_stats->award(MOST_DEFENDS), 1);
  EXPECT_EQ(amy.round_combat_stats->award(MOST_DISTRACTIONS), 1);
}

TEST(TdmMatchTest, KillsQueuedAtTheTimeLimitAreScoredBeforeTheResult) {
  ModeHarness harness(tdm_options([](ServerConfig& config) {
    set_tdm_overlay(config, "time_limit", 30);
    // So small a budget makes a burst of kills take many ticks to score, which leaves a backlog
    // when the clock runs out.
    config.mode_event_drain_budget = 1;
  }));
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  for (int i = 0; i < 6; ++i) {
    // Respawning at once lets the same player die again before any of the kills has been scored.
    ann.die(&bob, WEAPON_KILL);
    harness.server->respawn_player(ann);
  }
  harness.run_for(1.0);
  // TEAM2 leads 6 to 0 before the last moments, so the result depends on whether TEAM1's late
  // kills are counted.
  EXPECT_EQ(harness.server->teams.at(TEAM2)->score, 6);

  BaseMode& mode = harness.mode();
  const double tick = harness.server->tick_interval;
  while (mode.elapsed_time < 30.0 - 3 * tick) harness.tick();
  for (int i = 0; i < 7; ++i) {
    bob.die(&ann, WEAPON_KILL);
    harness.server->respawn_player(bob);
  }
  // About three ticks were left on the clock, too few for seven kills under this budget.
  harness.tick(3);
  // Holds a value while the kills queued at the time limit are still being worked off. Until then
  // the round must not end.
  ASSERT_TRUE(mode._timeout_events_remaining.has_value()) << "the clock ran out";
  EXPECT_FALSE(mode.ended);
  while (!mode.ended && harness.server->loop_count < 100000) harness.tick();
  // All seven late kills count, and they turn a 0 to 6 defeat into a 7 to 6 win.
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 7);
  EXPECT_TRUE(tdm_has_announcement(harness, bob, "TEAM_DEFEAT", {"TEAM1_COLOR"}));
  EXPECT_EQ(mode.end_message_id(TEAM1), TEAM_SCORES_MESSAGE);
}

TEST(TdmMatchTest, EqualScoresAtTheTimeLimitDraw) {
  ModeHarness harness(tdm_options([](ServerConfig& config) { set_tdm_overlay(config, "time_limit", 5); }));
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.run_for(5.1);
  BaseMode& mode = harness.mode();
  EXPECT_TRUE(mode.ended);
  EXPECT_TRUE(tdm_has_announcement(harness, ann, "GAME_DRAWN"));
  EXPECT_EQ(mode.end_message_id(std::nullopt), TEAM_SCORES_DRAW);
  // With TEAM1 ahead 4 to 0, the plain score message suits TEAM1 as winner. TEAM2 as winner
  // contradicts the scores, so it needs a message that names the team.
  harness.server->teams.at(TEAM1)->score = 4;
  EXPECT_EQ(mode.end_message_id(TEAM2), VIP_TEAM2_WIN_MESSAGE) << "a forced end names the real winner";
  EXPECT_EQ(mode.end_message_id(TEAM1), TEAM_SCORES_MESSAGE);
}

TEST(TdmMatchTest, WithoutTheEndRoundScoreboardNothingIsHeld) {
  ModeHarness harness(tdm_options([](ServerConfig& config) {
    set_tdm_overlay(config, "score_limit", 1);
    config.end_round_scoreboard = false;
    config.end_screen_seconds = 500.0;
  }));
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  tdm_kill(harness, ann, bob);
  BaseMode& mode = harness.mode();
  EXPECT_TRUE(mode.ended);
  // The configured 500 seconds are held to 120.
  EXPECT_EQ(mode._end_screen_seconds(), 120.0);
  mode.reveal_to(harness.connection_of(bob));
  // The wait after the win, the end screen and a small margin: turning the scoreboard off does not
  // shorten the time to the restart.
  harness.run_for(5.0 + 120.0 + 0.1);
  EXPECT_FALSE(mode.ended);
  // No packets were dropped in this match, so this covers the win, the reveal and the restart
  // alike.
  EXPECT_TRUE(harness.packets(bob, protocol::ForceShowScores::ID).empty());
}

TEST(TdmMatchTest, ShutdownDuringTheWaitCancelsTheAwardsAndTheRestart) {
  ModeHarness harness(tdm_options([](ServerConfig& config) { set_tdm_overlay(config, "score_limit", 1); }));
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  tdm_kill(harness, ann, bob);
  BaseMode& mode = harness.mode();
  // The pending task carries both the awards and the restart, so cancelling it stops both.
  ASSERT_TRUE(mode._end_task.has_value());
  mode.deactivate();
  EXPECT_FALSE(mode._end_task.has_value());
  EXPECT_FALSE(mode.started);
  // Long enough for the awards to have gone out if the task were still alive.
  harness.run_for(30.0);
  EXPECT_TRUE(harness.packets(bob, protocol::GameStats::ID).empty());
  // A restart would have cleared this flag, as it does in the full match above.
  EXPECT_TRUE(mode.ended) << "no restart";
}

}  // namespace
}  // namespace tf::test
