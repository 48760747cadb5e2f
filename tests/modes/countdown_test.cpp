// The spoken countdown of the round clock.

#include <gtest/gtest.h>

#include "modes/mode_test_support.h"

namespace tf::test {
namespace {

using Cue = std::pair<std::string, std::vector<std::string>>;

std::vector<Cue> countdown_cues(const ModeHarness& harness, const Player& player) {
  std::vector<Cue> cues;
  for (const Cue& cue : harness.announcements(player)) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The
    // one-minute cue lacks the prefix and has to be named separately.
    if (cue.first.rfind("COUNTDOWN_", 0) == 0 || cue.first == "ONE_MINUTE_LEFT") cues.push_back(cue);
  }
  return cues;
}

// Builds the cues from `from` down to 1, both included: 3 gives "3", "2", "1".
std::vector<Cue> final_seconds(int from) {
  std::vector<Cue> cues;
  for (int second = from; second >= 1; --second)
    cues.push_back({"COUNTDOWN_FROM_TEN", {std::to_string(second)}});
  return cues;
}

ModeHarness::Options clock_of(int seconds) {
  ModeHarness::Options options;
  // `seconds` is captured by value because the callback is run later by the harness, after this
  // function has returned.
  options.configure = [seconds](ServerConfig& config) { set_tdm_overlay(config, "time_limit", seconds); };
  return options;
}

TEST(CountdownTest, AFourMinuteClockAnnouncesEveryCueButTheFiveMinuteOne) {
  ModeHarness harness(clock_of(240));
  Player& ann = harness.add_player("Ann", TEAM1);
  // One second more than the limit, so the clock runs out and the mode can be seen to have ended.
  harness.run_for(241.0);
  std::vector<Cue> expected = {{"COUNTDOWN_MINUTES", {"2"}},
                               {"ONE_MINUTE_LEFT", {}},
                               {"COUNTDOWN_SECONDS", {"30"}},
                               {"COUNTDOWN_SECONDS", {"10"}}};
  // The ten-second cue is a COUNTDOWN_SECONDS message, so the single-number cues begin at 9.
  for (const Cue& cue : final_seconds(9)) expected.push_back(cue);
  EXPECT_EQ(countdown_cues(harness, ann), expected);
  for (const RecordedPacket& packet : harness.packets(ann, protocol::LocalisedMessage::ID)) {
    const auto message = packet.as<protocol::LocalisedMessage>();
    if (message.string_id.rfind("COUNTDOWN_", 0) == 0) {
      EXPECT_TRUE(message.override_previous_message);
    }
  }
  EXPECT_TRUE(harness.mode().ended);
}

TEST(CountdownTest, ExtendingTheClockRearmsTheCues) {
  ModeHarness harness(clock_of(240));
  Player& ann = harness.add_player("Ann", TEAM1);
  BaseMode& mode = harness.mode();
  harness.run_for(200.0);  // 40 s left: two cues passed
  harness.clear_packets();
  // Sets 600 s remaining from now. The 301 s run that follows leaves 299 s, which passes the
  // five-minute mark and stops well short of the two-minute one, so a single cue is due.
  mode.time_limit = mode.elapsed_time + 600.0;  // what /time 600 does
  harness.run_for(301.0);
  EXPECT_EQ(countdown_cues(harness, ann), (std::vector<Cue>{{"COUNTDOWN_MINUTES", {"5"}}}));
}

TEST(CountdownTest, AThreeSecondClockCountsThreeTwoOne) {
  ModeHarness harness(clock_of(3));
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.run_for(4.0);
  EXPECT_EQ(countdown_cues(harness, ann), final_seconds(3));
}

TEST(CountdownTest, TheHudClockIsRefreshedOncePerSecondUnreliably) {
  ModeHarness harness(clock_of(100));
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.clear_packets();
  harness.run_for(3.0);
  const auto timers = harness.packets(ann, protocol::DisplayCountdown::ID);
  // Three seconds give three refreshes, and the last shows 100 - 3 = 97.
  ASSERT_EQ(timers.size(), 3u);
  EXPECT_FALSE(timers[0].reliable);
  EXPECT_FLOAT_EQ(timers.back().as<protocol::DisplayCountdown>().timer, 97.0F);

  harness.clear_packets();
  // Called directly with no tick afterwards, so the one packet found comes from the round start
  // itself and not from the per-second refresh.
  harness.mode().on_mode_start();
  const auto restart = harness.packets(ann, protocol::DisplayCountdown::ID);
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_TRUE(restart[0].reliable) << "a round start must arrive";
  EXPECT_FLOAT_EQ(restart[0].as<protocol::DisplayCountdown>().timer, 100.0F);
}

}  // namespace
}  // namespace tf::test
