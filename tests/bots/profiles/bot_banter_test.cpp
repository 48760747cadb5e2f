/*
 * Drives BotBanter with a hand-fed clock and checks which chat lines it queues, holds back, drops
 * and releases. Phase and kill events may queue a line for a registered voice, and due() later
 * hands out at most one line per call, so the usual order is register, raise an event, read
 * queued(), then drain. Whether a voice speaks depends on its name's chance and on the seed. Tests
 * of chance events therefore loop over many seeds and demand a minimum number of lines, so that
 * they cannot pass on silence.
 */
#include "bots/profiles/bot_banter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tf::bots {
namespace {

// Talkative enough that a boost of 3 always passes: 0.3952, 0.3572.
constexpr const char* LOUD = "Pancake";
constexpr const char* LOUD2 = "Biscuit";
// This name's chance is exactly 0.0, and even a boost of 3 leaves it mute. Registering it beside
// LOUD shows that a single queued line came from LOUD.
constexpr const char* SILENT = "abc";

// The left side is a std::string, so == compares the characters and not the pointers of the
// literals.
bool one_of(const std::string& text, std::initializer_list<const char*> lines) {
  return std::any_of(lines.begin(), lines.end(), [&](const char* line) { return text == line; });
}

// Steps a manual clock in quarter seconds and collects what is released.
std::vector<std::pair<double, BanterLine>> drain(BotBanter& banter, double from, double to,
                                                 const std::set<std::int64_t>& busy = {}) {
  // Both ends are polled. A step of 0.25 is exact in binary, so the times carry no rounding error
  // and a test may compare a release time for equality, as with 5.25 below.
  std::vector<std::pair<double, BanterLine>> out;
  for (double t = from; t <= to; t += 0.25)
    if (auto line = banter.due(t, busy)) out.emplace_back(t, *line);
  return out;
}

// chance_of() gives an empty optional for an id that was never registered, such as 5, so only
// registered ids are dereferenced here.
TEST(BotBanter, TalkativenessComesFromTheName) {
  EXPECT_EQ(banter_chance_for(SILENT), 0.0);
  EXPECT_NEAR(banter_chance_for(LOUD), 0.3952, 1e-4);
  BotBanter banter;
  banter.register_bot(4, LOUD);
  EXPECT_NEAR(*banter.chance_of(4), 0.3952, 1e-4);
  banter.register_bot(4, SILENT);
  EXPECT_EQ(*banter.chance_of(4), 0.0) << "a second registration replaces the voice";
  EXPECT_FALSE(banter.chance_of(5));
}

TEST(BotBanter, PhaseLinesWithBoostThreeAlwaysPass) {
  for (int seed = 0; seed < 50; ++seed) {
    BotBanter banter(seed);
    banter.register_bot(1, LOUD);
    banter.register_bot(2, SILENT);
    // The boost lifts LOUD to 3 * 0.3952 = 1.19, above certainty, so the seed decides which text
    // is said but not whether one is said.
    banter.on_phase(0.0, "end");
    ASSERT_EQ(banter.queued(), 1U) << "seed " << seed;
    const auto lines = drain(banter, 0.0, 10.0);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].second.player_id, 1);
    EXPECT_TRUE(one_of(lines[0].second.text, {"gg", "gg wp", "ggs", "good game all", "close one"}));
    // The delay grows with the text: "gg" needs at least 1.2 + 0.11 * 2 = 1.42 s, so the first
    // quarter-second poll that can release it is 1.5.
    EXPECT_GE(lines[0].first, 1.2 + 0.11 * lines[0].second.text.size()) << "the typing delay";
  }
}

TEST(BotBanter, QueueHoldsThreeAndReleasesSixSecondsApart) {
  BotBanter banter(11);
  banter.register_bot(1, LOUD);
  banter.register_bot(2, LOUD2);
  banter.on_phase(0.0, "start");
  EXPECT_EQ(banter.queued(), 2U);
  banter.on_phase(100.0, "start");  // both off cooldown: the third fits, the fourth does not
  EXPECT_EQ(banter.queued(), 3U);
  // The queue is already full with three lines, so this event adds nothing, whatever the voices'
  // chances are.
  banter.on_phase(200.0, "end");
  EXPECT_EQ(banter.queued(), 3U);

  // The two old lines are long stale; the last goes out once due.
  auto lines = drain(banter, 100.0, 120.0);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(banter.queued(), 0U);

  // The queue is empty and both voices are off cooldown again, so both lines get in. The 20 second
  // window leaves room for the typing delay and the gap between the two releases.
  banter.on_phase(300.0, "end");
  ASSERT_EQ(banter.queued(), 2U);
  lines = drain(banter, 300.0, 320.0);
  ASSERT_EQ(lines.size(), 2U) << "both are released before they go stale";
  EXPECT_GE(lines[1].first - lines[0].first, BANTER_GLOBAL_GAP);
  EXPECT_NE(lines[0].second.player_id, lines[1].second.player_id);
}

TEST(BotBanter, StaleLinesAreDropped) {
  BotBanter banter(3);
  banter.register_bot(1, LOUD);
  banter.on_phase(0.0, "end");
  ASSERT_EQ(banter.queued(), 1U);
  // One late call is enough: due() discards the stale line itself and returns nothing, without an
  // earlier poll.
  EXPECT_FALSE(banter.due(30.0));
  EXPECT_EQ(banter.queued(), 0U);
}

// The killer's line for one kill, over many seeds: the texts said.
std::vector<std::string> killer_lines(int streak, bool revenge) {
  std::vector<std::string> said;
  for (int seed = 0; seed < 300; ++seed) {
    BotBanter banter(seed);
    banter.register_bot(1, LOUD);
    banter.register_bot(2, SILENT);
    // Bot 2 kills bot 1 first, which gives bot 1 something to avenge. A death line queued at 0 is
    // stale by 100, so the drain below collects only what the second kill brings.
    if (revenge) banter.on_kill(0.0, {2, 1, "Quiet", LOUD, 1, 5.0, false, false});
    banter.on_kill(100.0, {1, 2, LOUD, "Quiet", streak, 5.0, false, false});
    for (const auto& [at, line] : drain(banter, 100.0, 115.0)) said.push_back(line.text);
  }
  return said;
}

TEST(BotBanter, StreakLinesOnOddStreaksOfThreeOrMore) {
  // The texts that carry the streak number are matched by their fixed part, since the number
  // differs from run to run.
  const auto is_streak = [](const std::string& text) {
    return text == "on fire" || text.find("in a row") != std::string::npos || text == "cant stop wont stop" ||
           text == "anyone going to stop me?" || text.find("streak lets go") != std::string::npos;
  };
  for (int streak : {3, 5}) {
    const auto said = killer_lines(streak, false);
    ASSERT_GT(said.size(), 30U);
    EXPECT_TRUE(std::all_of(said.begin(), said.end(), is_streak)) << streak;
    // At least one line must show the real streak number, which proves that the placeholder is
    // filled from the event.
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& t) {
      return t == std::to_string(streak) + " in a row" || t == std::to_string(streak) + " streak lets go";
    }));
  }
  // Even streaks still produce lines, only from other pools. The size check keeps none_of from
  // passing on an empty list.
  for (int streak : {2, 4}) {
    const auto said = killer_lines(streak, false);
    ASSERT_GT(said.size(), 10U);
    EXPECT_TRUE(std::none_of(said.begin(), said.end(), is_streak)) << streak;
  }
  // The streak is 3 here as well, so this also fixes the precedence: revenge wins over a streak
  // line.
  const auto revenge = killer_lines(3, true);
  ASSERT_GT(revenge.size(), 30U);
  for (const std::string& text : revenge)
    EXPECT_TRUE(
        one_of(text, {"payback Quiet", "got you back Quiet", "we're even Quiet", "remember me Quiet?"}))
        << text;
}

TEST(BotBanter, KilledTwiceByOnePlayerSaysDeathRepeat) {
  int repeats = 0;
  for (int seed = 0; seed < 300; ++seed) {
    BotBanter banter(seed);
    banter.register_bot(1, LOUD);
    // Player 7 has no registered voice. A killer needs only a name for the victim to talk about
    // him.
    banter.on_kill(0.0, {7, 1, "Hunter", LOUD, 1, 5.0, false, false});
    drain(banter, 0.0, 15.0);
    banter.on_kill(100.0, {7, 1, "Hunter", LOUD, 2, 5.0, false, false});
    for (const auto& [at, line] : drain(banter, 100.0, 115.0)) {
      EXPECT_TRUE(one_of(
          line.text, {"Hunter again?!", "ok Hunter i see you", "Hunter chill", "im coming for you Hunter"}))
          << line.text;
      ++repeats;
    }
  }
  // The second death line is still left to chance, so only a floor is set for the 300 seeds.
  EXPECT_GT(repeats, 60);
}

TEST(BotBanter, BusyKillersWaitDeathsDoNot) {
  int kills = 0;
  int deaths = 0;
  for (int seed = 0; seed < 200; ++seed) {
    BotBanter banter(seed);
    banter.register_bot(1, LOUD);
    banter.register_bot(2, LOUD2);
    banter.on_kill(0.0, {1, 3, LOUD, "Quiet", 1, 5.0, false, false});
    // Player 3 has no voice, so the queue holds bot 1's line or nothing. Seeds where the chance
    // failed are skipped.
    if (banter.queued() == 1) {
      ++kills;
      EXPECT_TRUE(drain(banter, 0.0, 5.0, {1}).empty()) << "the kill line waits while its speaker fights";
      // The busy drain ended with the poll at 5.0, so 5.25 is the first moment the speaker is
      // free. The line must go out at once there, being neither lost nor delayed again.
      const auto calm = drain(banter, 5.25, 6.0);
      ASSERT_EQ(calm.size(), 1U);
      EXPECT_EQ(calm[0].second.player_id, 1);
      EXPECT_DOUBLE_EQ(calm[0].first, 5.25);
    }
    banter.on_kill(100.0, {3, 2, "Quiet", LOUD2, 1, 5.0, false, false});
    if (banter.queued() == 1) {
      ++deaths;
      const auto fighting = drain(banter, 100.0, 105.0, {2});
      ASSERT_EQ(fighting.size(), 1U) << "a death line is never held back";
      EXPECT_EQ(fighting[0].second.player_id, 2);
    }
  }
  EXPECT_GT(kills, 30);
  EXPECT_GT(deaths, 30);
}

TEST(BotBanter, NoVoiceRepeatsItsPreviousTemplate) {
  BotBanter banter(21);
  banter.register_bot(1, LOUD);
  std::vector<std::string> said;
  // Rounds 100 s apart are clear of the cooldown, and the boosted chance always passes, so 40
  // rounds give exactly 40 lines. The "end" texts have no placeholders, so equal text means equal
  // template.
  for (int round = 0; round < 40; ++round) {
    const double now = round * 100.0;
    banter.on_phase(now, "end");
    for (const auto& [at, line] : drain(banter, now, now + 10.0)) said.push_back(line.text);
  }
  ASSERT_EQ(said.size(), 40U);
  for (std::size_t i = 1; i < said.size(); ++i) EXPECT_NE(said[i], said[i - 1]);
}

TEST(BotBanter, ForgetRemovesTheBotsLines) {
  BotBanter banter(4);
  banter.register_bot(1, LOUD);
  banter.register_bot(2, LOUD2);
  banter.on_phase(0.0, "start");
  ASSERT_EQ(banter.queued(), 2U);
  // Forgetting takes away both the voice and the line it had already queued, while the other bot's
  // line stays.
  banter.forget(1);
  EXPECT_EQ(banter.queued(), 1U);
  EXPECT_FALSE(banter.chance_of(1));
  const auto lines = drain(banter, 0.0, 10.0);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].second.player_id, 2);
}

TEST(BotBanter, LongNamesAreCutToSixtyCharacters) {
  // The name alone is longer than a whole line may be, so each template that uses it has to be
  // cut. A text of 60 characters takes at least 1.2 + 0.11 * 60 = 7.8 s to type, within the 20 s
  // drain.
  const std::string victim(80, 'v');
  int said = 0;
  for (int seed = 0; seed < 200; ++seed) {
    BotBanter b(seed);
    b.register_bot(1, LOUD);
    b.on_kill(0.0, {1, 2, LOUD, victim, 1, 100.0, false, false});
    for (const auto& [at, line] : drain(b, 0.0, 20.0)) {
      EXPECT_LE(line.text.size(), BANTER_MAX_TEXT);
      ++said;
    }
  }
  EXPECT_GT(said, 40);
}

}  // namespace
}  // namespace tf::bots
