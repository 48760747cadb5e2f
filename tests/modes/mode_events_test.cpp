// Queued mode events: one tick late, death before kill, and the settlement of
// a leaver's deaths and kills before its leave hook, for a departing human
// and for a retired bot alike.

#include <gtest/gtest.h>

#include "modes/mode_test_support.h"
#include "support/director_fixture.h"

namespace tf::test {
namespace {

struct MatchOfTwo {
  ModeHarness harness;
  TracingTDM& mode = install_tracing_tdm(harness);
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  Player& cid = harness.add_player("Cid", TEAM2);

  MatchOfTwo() {
    harness.tick();
    mode.trace.clear();
  }
};

TEST(ModeEventsTest, ACrossTeamKillReachesTheModeOneTickLaterAsDeathThenKill) {
  MatchOfTwo match;
  match.bob.die(&match.ann, WEAPON_KILL);
  EXPECT_TRUE(match.mode.trace.empty()) << "nothing is delivered inside the killing code";
  match.harness.tick();
  EXPECT_EQ(match.mode.trace, (std::vector<std::string>{"death Bob by Ann", "kill Ann of Bob"}));
  EXPECT_EQ(match.harness.server->teams.at(TEAM1)->score, 1);
}

TEST(ModeEventsTest, SuicidesTeamKillsAndClassChangesQueueOnlyTheDeath) {
  MatchOfTwo match;
  match.bob.die(&match.bob, GRENADE_KILL);
  match.harness.tick();
  match.cid.die(nullptr, CLASS_CHANGE_KILL);
  match.harness.tick();
  match.harness.server->respawn_player(match.bob);
  match.harness.tick();
  match.mode.trace.clear();
  match.bob.die(&match.cid, WEAPON_KILL);
  match.harness.tick();
  EXPECT_EQ(match.mode.trace, (std::vector<std::string>{"death Bob by Cid"}));
  EXPECT_EQ(match.harness.server->teams.at(TEAM2)->score, 0);
}

TEST(ModeEventsTest, AKillInTheTickOfTheKillersDepartureIsSettledBeforeTheLeaveHook) {
  MatchOfTwo match;
  match.harness.server->respawn_player(match.ann);  // queues the spawn of the leaver
  match.bob.die(&match.ann, HEADSHOT_KILL);
  match.harness.disconnect(match.ann);
  EXPECT_EQ(match.mode.trace, (std::vector<std::string>{"death Bob by Ann", "kill Ann of Bob", "leave Ann"}))
      << "the leaver's spawn is never delivered";
  EXPECT_EQ(match.harness.server->teams.at(TEAM1)->score, 1);
  match.harness.tick();
  EXPECT_EQ(match.mode.trace.size(), 3u);
}

// A bot's departure settles its queued events as a human's does: its kill
// is scored and its victim's death delivered before the mode's leave hook,
// its spawn is never delivered, and nothing of it waits for the next tick
// (where its id may already be a newcomer's).
TEST(ModeEventsTest, ARetiredBotsKillIsSettledBeforeItsLeaveHook) {
  DirectorHarness bots;
  TracingTDM& mode = install_tracing_tdm(bots.h);
  Player& ann = bots.h.add_player("Ann", TEAM1);
  Player* bot = bots.director->add_bot(TEAM2, "Gus");
  ASSERT_NE(bot, nullptr);
  const std::string name = bot->name;
  bots.h.tick();
  mode.trace.clear();

  bots.h.server->respawn_player(*bot);  // queues the spawn of the leaver
  ann.die(bot, HEADSHOT_KILL);
  ASSERT_TRUE(bots.director->remove_bot(*bot, true));
  EXPECT_EQ(mode.trace,
            (std::vector<std::string>{"death Ann by " + name, "kill " + name + " of Ann", "leave " + name}))
      << "the leaver's spawn is never delivered";
  EXPECT_EQ(bots.h.server->teams.at(TEAM2)->score, 1);
  bots.h.tick();
  EXPECT_EQ(mode.trace.size(), 3u);
}

TEST(ModeEventsTest, AKillDrainedAfterTheIdWasReusedPaysNobody) {
  MatchOfTwo match;
  Player* departed = &match.ann;
  auto keep = match.harness.server->players.at(departed->id);  // the queued event keeps the record alive
  match.bob.die(&match.ann, WEAPON_KILL);
  // The roster entry is replaced under the same id, as a newcomer would be.
  auto newcomer = std::make_shared<Player>(departed->id, "Dee", TEAM1);
  match.harness.server->players[departed->id] = newcomer;
  match.harness.tick();
  EXPECT_EQ(departed->score, 0);
  EXPECT_EQ(newcomer->score, 0);
  match.harness.server->players[departed->id] = keep;
}

}  // namespace
}  // namespace tf::test
