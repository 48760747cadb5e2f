// Failure paths of the end of a round, the grace count of a timed-out round
// and the team announcements of the base mode.

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/mode_event.h"
#include "modes/mode_test_support.h"

namespace tf::test {
namespace {

// A team deathmatch whose restart can be made to fail.
class BrittleTDM final : public TDMMode {
 public:
  explicit BrittleTDM(TumbleforgeServer& server) : TDMMode(server) {}
  bool refuse_start = false;
  void on_mode_start() override {
    // Throws before the base class runs, so a refused start leaves nothing of TDMMode's own start
    // done.
    if (refuse_start) throw std::runtime_error("start refused");
    TDMMode::on_mode_start();
  }
};

TEST(EndSequenceTest, AFailingRestartReleasesTheHeldScoreboard) {
  test::LogCapture capture;
  ModeHarness::Options options;
  options.start = false;
  // With a limit of 1, the single kill below is enough to end the round.
  options.configure = [](ServerConfig& config) { set_tdm_overlay(config, "score_limit", 1); };
  ModeHarness harness(options);
  auto owned = std::make_unique<BrittleTDM>(*harness.server);
  // Taken before the move below empties the pointer. The server owns the mode from then on, and
  // this reference stays valid only while the server keeps it.
  BrittleTDM& mode = *owned;
  harness.server->mode = std::move(owned);
  mode.on_mode_start();
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  bob.die(&ann, WEAPON_KILL);
  harness.tick();
  ASSERT_TRUE(mode.ended);

  // Armed only now, because the first on_mode_start above has to succeed. From here on both the
  // restart and its fallback are expected to fail.
  mode.refuse_start = true;
  // Covers the pause after the win and the score screen, with 0.1 s to spare so that the restart
  // falls inside the run.
  harness.run_for(BaseMode::TIME_AFTER_WIN_BEFORE_SCORES + BaseMode::SCORES_SCREEN_SECONDS + 0.1);
  EXPECT_TRUE(capture.contains("end sequence failed"));
  EXPECT_TRUE(capture.contains("fallback in-place restart failed"));
  EXPECT_TRUE(mode.ended) << "the mode stays ended";
  EXPECT_FALSE(mode._end_sequence_running);
  const auto held = harness.packets(bob, protocol::ForceShowScores::ID);
  ASSERT_FALSE(held.empty());
  // Only the last packet counts, since an earlier one may have forced the scoreboard open.
  EXPECT_FALSE(held.back().as<protocol::ForceShowScores>().forced) << "nobody is stuck behind the scoreboard";

  // Nothing runs again on later ticks.
  const size_t logged = capture.count("end sequence failed");
  // The line has been logged already, so its count is compared before and after rather than looked
  // for again.
  harness.run_for(20.0);
  EXPECT_EQ(capture.count("end sequence failed"), logged);
}

TEST(EndSequenceTest, ALeaversSettledEventsLowerTheGraceCount) {
  ModeHarness::Options options;
  options.configure = [](ServerConfig& config) {
    set_tdm_overlay(config, "time_limit", 5);
    config.mode_event_drain_budget = 1;
  };
  ModeHarness harness(options);
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  BaseMode& mode = harness.mode();
  while (mode.elapsed_time < 5.0 - harness.server->tick_interval) harness.tick();
  // The loop above stops within one tick interval of the 5 s limit, so both kills are queued just
  // before the tick that runs out the time.
  bob.die(&ann, WEAPON_KILL);
  harness.server->respawn_player(bob);
  bob.die(&ann, WEAPON_KILL);
  harness.tick();
  ASSERT_EQ(mode._timeout_events_remaining, std::optional<long long>(4));
  harness.disconnect(ann);  // both kills name the leaver and are settled at once
  // The count must not exceed the events still queued, or the round would wait for events that the
  // disconnect has already settled.
  EXPECT_LE(*mode._timeout_events_remaining, static_cast<long long>(harness.server->_mode_events.size()));
  harness.tick(3);
  EXPECT_TRUE(mode.ended);
  // Both kills still score, although the killer left before the round ended.
  EXPECT_EQ(harness.server->teams.at(TEAM1)->score, 2);
}

TEST(EndSequenceTest, TeamAnnouncementsSkipTheActorAndRefusedTextsSendNothing) {
  ModeHarness harness;
  Player& ann = harness.add_player("Ann", TEAM1);
  Player& amy = harness.add_player("Amy", TEAM1);
  Player& bob = harness.add_player("Bob", TEAM2);
  harness.clear_packets();
  BaseMode& mode = harness.mode();
  mode.announce_localised_to_team(TEAM1, "INTEL_TAKEN", {"Amy "}, &amy);
  EXPECT_EQ(harness.announcements(ann).size(), 1u);
  EXPECT_TRUE(harness.announcements(amy).empty());
  EXPECT_TRUE(harness.announcements(bob).empty());

  mode.announce_localised("", {});
  // An empty text and a list of 17 parameters are dropped without a packet or an exception,
  // whereas the 257-character broadcast below throws.
  mode.announce_localised_to_player(bob, "X", std::vector<std::string>(17, "p"));
  EXPECT_TRUE(harness.announcements(bob).empty());
  EXPECT_THROW(mode.broadcast_localised_message(std::string(257, 'A')), std::invalid_argument);
}

TEST(EndSequenceTest, AModeWithoutABuiltHookLeavesThatEventToThePlugins) {
  ModeHarness harness;
  Player& ann = harness.add_player("Ann", TEAM1);
  const ModeEvent built{"on_blocks_built", {harness.server->players.at(ann.id), std::vector<voxel::Cell>{}}};
  EXPECT_FALSE(harness.mode().deliver_event(built));
  EXPECT_FALSE(harness.mode().deliver_event(ModeEvent{"on_something_else", {}}));
  // A hook the mode does have returns true, which shows that the two false results above depend on
  // the event's name.
  EXPECT_TRUE(
      harness.mode().deliver_event(ModeEvent{"on_player_spawn", {harness.server->players.at(ann.id)}}));
}

}  // namespace
}  // namespace tf::test
