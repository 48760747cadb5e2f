// The respawn pass and the new life of the round lifecycle.

#include <gtest/gtest.h>

#include "session/round_lifecycle.h"
#include "player/player_services.h"
#include "player_fixture.h"
#include "protocol/packets.h"

namespace tf::test {
namespace {

// A mode that holds every respawn until it lets them go and times them itself.
class HoldingMode final : public BaseMode {
 public:
  using BaseMode::BaseMode;
  // Returns an engaged optional for both answers, so the mode itself rules on the respawn,
  // including the refusal.
  std::optional<bool> can_player_respawn(Player&) override { return allow; }
  std::optional<double> respawn_time_for(Player&) override { return delay; }
  bool allow = false;
  std::optional<double> delay;
};

// A mode that places and aims every new life itself.
class PlacingMode final : public BaseMode {
 public:
  using BaseMode::BaseMode;
  std::optional<std::array<double, 3>> get_spawn_point(Player&) override {
    return std::array{30.5, 40.5, 20.0};
  }
  std::optional<std::array<double, 3>> get_spawn_orientation(Player&) override {
    return std::array{0.0, 1.0, 0.0};
  }
  void prepare_player_spawn(Player& player) override { prepared.push_back(player.id); }
  std::vector<int> prepared;
};

// Two living players on opposite teams under a started mode. Tests kill them and move the clock by
// hand; the server brings them back when pass() runs or respawn_player is called.
struct RespawnFixture : ::testing::Test {
  RespawnFixture() {
    fx.start_mode();
    a.spawn(1.0, 1.0, 1.0);
    b.spawn(1.0, 1.0, 1.0);
  }
  void pass() { fx.server->round_lifecycle->process_respawns(); }
  // Picks the CreatePlayer packets out of what one peer was sent: the first byte is the packet id
  // and is cut off before the body is parsed. Empty packets are skipped before that byte is read.
  std::vector<protocol::CreatePlayer> creates(int peer) {
    std::vector<protocol::CreatePlayer> out;
    for (const Bytes& packet : fx.peer_of(peer).sent) {
      if (!packet.empty() && packet[0] == protocol::CreatePlayer::ID)
        out.push_back(protocol::CreatePlayer::from_body(std::span<const std::uint8_t>(packet).subspan(1)));
    }
    return out;
  }

  // Must stay ahead of a and b, which are initialised from it in declaration order.
  PlayerServerFixture fx;
  Player& a = fx.add_human(0, "Ava", TEAM1);
  Player& b = fx.add_human(1, "Bo", TEAM2);
};

TEST_F(RespawnFixture, DefaultDelayThenTheStagedClassComesBack) {
  b.die(&a);
  b.stage_class_selection(normalize_class_selection(CLASS_ROCKETEER, {}));
  // The default delay is 5 seconds: 4.9 is too early, and the further 0.1 just reaches it, which
  // is enough.
  fx.clock.advance(4.9);
  pass();
  EXPECT_FALSE(b.alive);
  // The fixture's direct spawn() calls send no CreatePlayer, so a packet found later comes from
  // the respawn.
  EXPECT_TRUE(creates(0).empty());
  fx.clock.advance(0.1);
  pass();
  EXPECT_TRUE(b.alive && b.spawned);
  EXPECT_EQ(b.death_time, 0.0);
  EXPECT_EQ(b.class_id(), CLASS_ROCKETEER);
  const auto packets = creates(0);
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0].player_id, b.id);
  EXPECT_EQ(packets[0].class_id, CLASS_ROCKETEER);
  EXPECT_EQ(packets[0].dead, 0);
  ASSERT_FALSE(fx.server->_mode_events.empty());
  EXPECT_EQ(fx.server->_mode_events.back().name, "on_player_spawn");
  EXPECT_EQ(fx.server->_mode_events.back().player_arg(0), &b);
}

TEST_F(RespawnFixture, TheModePlacesAndAimsTheNewLife) {
  auto mode = std::make_unique<PlacingMode>(*fx.server, "place");
  // Taken before the move: the server then owns the mode, but the object stays at the same
  // address, so the reference remains valid.
  PlacingMode& placing = *mode;
  fx.server->mode = std::move(mode);
  b.die(&a);
  fx.server->respawn_player(b);
  EXPECT_EQ(placing.prepared, (std::vector<int>{b.id}));
  EXPECT_EQ(b.position(), (Vec3d{30.5, 40.5, 20.0}));
  EXPECT_EQ(b.orientation(), (Vec3d{0.0, 1.0, 0.0}));
  const auto packets = creates(0);
  ASSERT_EQ(packets.size(), 1U);
  EXPECT_EQ(packets[0].x, 30.5F);
  EXPECT_EQ(packets[0].ori_y, 1.0F);
}

TEST_F(RespawnFixture, WallClockStepsNeitherStallNorHurryTheDelay) {
  b.die(&a);
  fx.clock.set_wall(fx.clock.wall() + 3600.0);  // forward: would respawn at once
  pass();
  EXPECT_FALSE(b.alive);
  fx.clock.set_wall(fx.clock.wall() - 7200.0);  // backward: would hold for an hour
  fx.clock.advance(5.0);
  pass();
  EXPECT_TRUE(b.alive);
}

TEST_F(RespawnFixture, SpectatorsAndHeldPlayersStayDead) {
  auto mode = std::make_unique<HoldingMode>(*fx.server, "hold");
  HoldingMode& holding = *mode;
  fx.server->mode = std::move(mode);
  a.die();
  b.team = TEAM_SPECTATOR;
  b.die();
  fx.clock.advance(600.0);
  pass();
  EXPECT_FALSE(a.alive || b.alive);
  holding.allow = true;
  // The delay runs from the death, not from the moment the mode lets go: 600 seconds have passed,
  // so 700 still holds a, and another 100 release it. The spectator b stays dead regardless.
  holding.delay = 700.0;
  pass();
  EXPECT_FALSE(a.alive);
  fx.clock.advance(100.0);
  pass();
  EXPECT_TRUE(a.alive);
  EXPECT_FALSE(b.alive);
}

TEST_F(RespawnFixture, DepartureAndRoundResetDropKillFeedState) {
  // b never kills back, so the four unanswered kills make a dominate b.
  for (int i = 0; i < 4; ++i) {
    b.spawn(1.0, 1.0, 1.0);
    b.die(&a);
  }
  ASSERT_FALSE(a._dominating_ids.empty());
  // Forgetting b must also clear what a, who stays, has recorded about b.
  fx.server->round_lifecycle->forget_player(b.id);
  EXPECT_TRUE(a._dominating_ids.empty() && a._unanswered_kills.empty());
  // A fresh kill and a streak set by hand give the round reset something to clear.
  b.spawn(1.0, 1.0, 1.0);
  b.die(&a);
  ASSERT_GT(a._multikill_count, 0);
  a.kill_streak = 7;
  fx.server->reset_round_runtime();
  EXPECT_EQ(a._multikill_count, 0);
  EXPECT_EQ(a.kill_streak, 0);
  EXPECT_TRUE(a._unanswered_kills.empty());
  // Round statistics are cleared by the round score reset of the mode start.
}

}  // namespace
}  // namespace tf::test
