/*
 * Drives a BotDirector tick by tick and checks which work each tick does: motor phases, intent
 * intake, frame publishing, class changes on death, banter and debug rows. Each test but the pure
 * interval one builds its own DirectorHarness, starts bots, then compares the director's state
 * before and after ticking. For the motors, motor_times takes a snapshot, the harness ticks, and
 * motors_run reports the ids whose motor time changed. The snapshot must therefore come before the
 * tick it is meant to judge.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>
#include <string>

#include "bots/runtime/bot_director.h"
#include "gamedata/enums.h"
#include "player/class_selection.h"
#include "player/player.h"
#include "runtime/config.h"
#include "support/director_fixture.h"

namespace tf::test {
namespace {

// The player ids whose motor ran in the last update.
std::set<int> motors_run(const BotDirector& director, const std::map<int, double>& before) {
  std::set<int> out;
  for (const auto& [id, runtime] : director._runtime) {
    const auto found = before.find(id);
    // A bot missing from the snapshot counts as run once its motor has run at all, so bots that
    // join during the tick are not lost.
    if (runtime.motor_ran && (found == before.end() || found->second != runtime.last_motor_at)) out.insert(id);
  }
  return out;
}

// Bots whose motor has not run yet get -1.0, which differs from the game time of a first run, so
// motors_run sees that run as a change.
std::map<int, double> motor_times(const BotDirector& director) {
  std::map<int, double> out;
  for (const auto& [id, runtime] : director._runtime)
    out[id] = runtime.motor_ran ? runtime.last_motor_at : -1.0;
  return out;
}

TEST(BotUpdateOrder, EachMotorRunsInThePhaseOfItsIdModSix) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(8);
  ASSERT_TRUE(d.director->_runtime.contains(7));
  bool seen = false;
  for (int tick = 0; tick < 40; ++tick) {
    // Read before the tick, because a full tick moves the phase on. Bot 7 belongs to phase 7 % 6 =
    // 1, so its motor may run only in ticks that begin at phase 1.
    const int phase = d.director->_motor_phase;
    const std::map<int, double> before = motor_times(*d.director);
    d.h.tick();
    const std::set<int> ran = motors_run(*d.director, before);
    if (d.director->_motor_phase == phase) {
      EXPECT_TRUE(ran.empty()) << "a tick that stops early runs no motor";
      continue;
    }
    EXPECT_EQ(d.director->_motor_phase, (phase + 1) % BotDirector::MOTOR_PHASES);
    for (int id : ran) EXPECT_EQ(id % BotDirector::MOTOR_PHASES, phase) << id;
    if (ran.contains(7)) {
      EXPECT_EQ(phase, 1);
      seen = true;
    }
  }
  // The checks inside the loop also pass when no motor runs at all; this one proves that bot 7's
  // motor really ran.
  EXPECT_TRUE(seen);
}

TEST(BotUpdateOrder, APopulationTickDrainsIntentsOnly) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(6);
  d.h.tick(3);
  const int phase = d.director->_motor_phase;
  const std::map<int, double> before = motor_times(*d.director);
  const std::size_t frames = d.host->frames.size();
  // Puts three intents in the queue so that finding it empty after the tick means something.
  d.host->intents.assign(3, bots::BotIntent{});
  d.director->request_population_refresh();
  d.h.tick();
  EXPECT_TRUE(d.host->intents.empty()) << "intents are drained";
  EXPECT_EQ(d.host->frames.size(), frames) << "no frame is published";
  EXPECT_TRUE(motors_run(*d.director, before).empty()) << "no motor runs";
  EXPECT_EQ(d.director->_motor_phase, phase) << "the phase stays";
}

TEST(BotUpdateOrder, NothingRunsDuringATransitionEvenForRejoinedBots) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(3);
  d.h.tick(2);
  d.director->prepare_for_game_transition();
  d.director->add_bot();
  d.director->add_bot();
  const int phase = d.director->_motor_phase;
  const std::size_t frames = d.host->frames.size();
  d.host->intents.assign(2, bots::BotIntent{});
  // Twelve ticks would take the phase through two full rounds of six, so a motor due in any phase
  // would have had its turn.
  d.h.tick(12);
  EXPECT_EQ(d.host->intents.size(), 2u);
  EXPECT_EQ(d.host->frames.size(), frames);
  EXPECT_EQ(d.director->_motor_phase, phase);
  for (const auto& [id, runtime] : d.director->_runtime) EXPECT_FALSE(runtime.motor_ran) << id;
}

TEST(BotUpdateOrder, MotorIntervalsAreSixTicksFirstThenTheGapWithinItsBounds) {
  const double dt = 1.0 / 64.0;
  RuntimeBot runtime;
  EXPECT_DOUBLE_EQ(BotDirector::_motor_interval(runtime, 100.0, dt), 6 * dt);
  runtime.motor_ran = true;
  runtime.last_motor_at = 100.0;
  const struct {
    double now;
    // With dt = 1/64 the gaps are 6/64 = 0.09375, kept as it is; 0, raised to one dt; 3.0, cut to
    // 0.25; and exactly 0.25, the upper bound itself. The sums are exact in binary, so rounding
    // does not blur the limits.
    double interval;
  } cases[] = {{100.0 + 6 * dt, 6 * dt}, {100.0, dt}, {100.0 + 3.0, 0.25}, {100.25, 0.25}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BotDirector::_motor_interval(runtime, c.now, dt), c.interval) << c.now;
}

TEST(BotUpdateOrder, AfterAStallTheNextMotorPassIsCapped) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(1);
  d.h.tick(20);
  RuntimeBot& runtime = d.director->_runtime.begin()->second;
  ASSERT_TRUE(runtime.motor_ran);
  d.h.stall(3.0);
  const double last = runtime.last_motor_at;
  const double stalled_at = d.now();
  // Twenty ticks span three rounds of six phases, enough for the bot's turn to come even if a few
  // ticks stop early. The loop ends at the first new motor time.
  for (int i = 0; i < 20 && runtime.last_motor_at == last; ++i) d.h.tick();
  ASSERT_NE(runtime.last_motor_at, last);
  EXPECT_GE(runtime.last_motor_at, stalled_at);
  EXPECT_DOUBLE_EQ(BotDirector::_motor_interval(runtime, runtime.last_motor_at + 3.0, 1.0 / 64.0), 0.25);
}

// ------------------------------------------------------------------ banter and diagnostics

// Every death is counted once; the third stages a new class for the next
// spawn through the server's normalisation, and the next class lasts 2 to 5.
TEST(BotClassLifetime, TheThirdDeathStagesANewClassForTheNextSpawn) {
  DirectorHarness d([](ServerConfig& c) { c.bots.population_mode = "admin"; });
  d.director->start(1);
  ASSERT_EQ(d.director->_runtime.size(), 1u);
  RuntimeBot& runtime = d.director->_runtime.begin()->second;
  Player& bot = *runtime.player;
  const int first_class = bot.class_id();
  // Sets the flag directly and ticks until the director has noticed it, at most 20 ticks. The
  // lives counter can only be judged after that, since the director compares alive with its own
  // was_alive.
  auto live = [&](bool alive) {
    bot.alive = alive;
    for (int tick = 0; tick < 20 && runtime.was_alive != alive; ++tick) d.h.tick();
    ASSERT_EQ(runtime.was_alive, alive);
    for (int tick = 0; tick < 8; ++tick) d.h.tick();  // later ticks count nothing more
  };
  // The counter goes 3, 2, 1 over the first two deaths. The third uses up the last life and draws
  // a new count from 2 to 5 at once, so 0 is not seen here.
  EXPECT_EQ(runtime.class_lives_remaining, 3);
  live(false);
  EXPECT_EQ(runtime.class_lives_remaining, 2);
  live(true);
  EXPECT_EQ(runtime.class_lives_remaining, 2) << "a spawn is no death";
  live(false);
  live(true);
  EXPECT_EQ(runtime.class_lives_remaining, 1);
  EXPECT_FALSE(bot.pending_class_id.has_value());
  live(false);
  EXPECT_GE(runtime.class_lives_remaining, 2);
  EXPECT_LE(runtime.class_lives_remaining, 5);
  ASSERT_TRUE(bot.pending_class_id.has_value()) << "staged for the next spawn";
  ASSERT_TRUE(bot.pending_selection.has_value());
  const ClassSelection& staged = *bot.pending_selection;
  // Normalising the staged selection again must change nothing, which holds only if it already has
  // the normalised form.
  EXPECT_EQ(staged, normalize_server_selection(d.h.server->config, staged.class_id, staged.loadout, staged.prefabs))
      << "normalised as a human's choice";
  EXPECT_EQ(bot.class_id(), first_class) << "the class changes only at the spawn";
}

TEST(BotBanterHooks, ATeamKillIsIgnoredAndASuicideIsNot) {
  DirectorHarness d([](ServerConfig& c) {
    c.bots.population_mode = "admin";
    c.bots.chatter = true;
  });
  d.director->start(12);
  std::map<int, std::vector<Player*>> teams;
  for (const auto& bot : d.director->bots) teams[bot->team].push_back(bot.get());
  // Four teammates give at least 12 ordered killer and victim pairs; with fewer than two the loops
  // below would make no call and the check would prove nothing.
  ASSERT_GE(teams[TEAM1].size(), 4u);
  // Every teammate kills every other: a called kill hook would queue lines.
  for (Player* killer : teams[TEAM1])
    for (Player* victim : teams[TEAM1])
      if (killer != victim) d.director->on_player_killed(*victim, *killer, WEAPON_KILL);
  // Checked before the suicides because both use the same queue: starting from zero, a line found
  // later must come from a suicide.
  EXPECT_EQ(d.director->banter.queued(), 0u) << "team kills";
  // A line is said by chance: a failed roll leaves the bot free to try again.
  for (int round = 0; round < 50 && d.director->banter.queued() == 0; ++round)
    for (Player* bot : teams[TEAM2]) d.director->on_player_killed(*bot, *bot, FALL_KILL);
  EXPECT_GT(d.director->banter.queued(), 0u) << "suicides";
}

TEST(BotDiagnostics, DebugRowsComeFromTheFirst32BotsBeforeTheNameFilter) {
  DirectorHarness d([](ServerConfig& c) {
    c.bots.population_mode = "admin";
    c.bots.debug_visualization = true;
    // Both limits must be raised above 34 to leave room for two bots beyond the 32 that the
    // snapshot covers.
    c.bots.max_bots = 40;
    c.max_players = 40;
  });
  d.director->start(34);
  ASSERT_EQ(d.director->bots.size(), 34u);
  EXPECT_EQ(d.director->debug_snapshot().size(), 32u);
  // Index 33 lies past the covered range 0 to 31. If the name filter ran before the cut, this bot
  // would be found.
  const std::string late = d.director->bots[33]->name;
  EXPECT_TRUE(d.director->debug_snapshot(late).empty()) << "the 34th bot is not among the first 32";
  EXPECT_TRUE(d.director->debug_snapshot("no such bot").empty());
  const std::string first = d.director->bots[0]->name;
  const auto rows = d.director->debug_snapshot(first);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].name, first);
  EXPECT_EQ(rows[0].action, "idle");
  EXPECT_EQ(rows[0].role, "idle");
  // Switched off after rows were returned, which shows that the setting is read at each call and
  // not just at the start.
  d.settings().debug_visualization = false;
  EXPECT_TRUE(d.director->debug_snapshot().empty());
}

}  // namespace
}  // namespace tf::test
