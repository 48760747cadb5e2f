/*
 * Steps a player one frame at a time to check when a jetpack ignites, drains, stops and refills,
 * and how many frames its thrust is shifted to match a delayed client. The stepping cases equip a
 * player with pack_holder, then press the button and count calls through held_steps_until. Two
 * flags are compared: jetpack_active, the advertised state, and _jetpack_physics_active, which
 * starts later and can outlast it. Damage-based refill delays follow the FlatWorld clock, while
 * burn and idle times follow the DT steps. The handoff arithmetic is checked alone, then through a
 * connection with a measured round trip.
 */
#include <gtest/gtest.h>

#include <enet/enet.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "player/flight_handoff.h"
#include "player/flight_profile.h"
#include "player/player.h"
#include "session/connection.h"
#include "voxel/player_mover.h"

#include "player/flat_world.h"

namespace tf {
namespace {

using test::DT;
using test::FlatWorld;
using test::STANDING_EYE_Z;

// A standing player with a pack; `capability` 0 keeps the stock profile.
Player& pack_holder(FlatWorld& w, int pack, int capability = 0, int id = 0) {
  // Spacing the players 10 units apart along x lets one world hold several of them: id 0 stands at
  // 100.5 and id 1 at 110.5.
  Player& p = w.live(id, 100.5 + id * 10, 100.5, STANDING_EYE_Z);
  if (capability > 0) {
    p.connection->flight_profile_capable = true;
    p.connection->flight_capability = capability;
  }
  p.jetpack_id = pack;
  return p;
}

// The builder pack is driven by the hover input and the other packs by jump, so a test that set
// jump directly would never ignite a builder pack. This only changes the input; the pack reacts on
// the next update.
void hold(Player& p, bool held) {
  if (p.jetpack_id == voxel::JETPACK_UGCBUILDER) {
    p.input.hover = held;
  } else {
    p.input.jump = held;
  }
}

// Steps with the button held until `done` holds; the step count, or absent
// when it never did within `limit` steps.
template <class Done>
std::optional<int> held_steps_until(Player& p, Done done, int limit = 2000) {
  // The button stays down after the return, so a second call continues the same hold. The
  // condition is tested only after a step, so one that is already true still costs a step and
  // yields 1.
  hold(p, true);
  for (int i = 1; i <= limit; ++i) {
    p._update_jetpack(DT);
    if (done()) return i;
  }
  return std::nullopt;
}

struct BurnCase {
  const char* name;
  int capability;
  int burn_frames;
};

class JetpackBurn : public ::testing::TestWithParam<BurnCase> {};

// Ignition takes 10 of the full 100 units, which leaves 90. The stock profile drains 1.25 a frame,
// so 90 / 1.25 gives 72 frames; the balanced one lasts 180 frames, which is 0.5 a frame. The burn
// is counted from the frame after ignition because the hold simply continues.
TEST_P(JetpackBurn, IgnitesOnTheSixteenthHeldFrameAndBurnsNinetyFuel) {
  FlatWorld w;
  Player& p = pack_holder(w, voxel::JETPACK_NORMAL, GetParam().capability);
  const auto ignition = held_steps_until(p, [&] { return p.jetpack_active; });
  // Comparing the optional itself means a pack that never ignites fails here instead of being read
  // as a number. The test stops at this point because the later counts depend on a lit pack.
  ASSERT_EQ(ignition, 16);
  EXPECT_DOUBLE_EQ(p.jetpack_fuel, 90.0);
  EXPECT_FALSE(p._jetpack_physics_active);
  const auto burn = held_steps_until(p, [&] { return !p.jetpack_active; });
  EXPECT_EQ(burn, GetParam().burn_frames);
  EXPECT_EQ(p.jetpack_fuel, 0.0);
  EXPECT_TRUE(p._jetpack_requires_release);
}

INSTANTIATE_TEST_SUITE_P(Profiles, JetpackBurn,
                         ::testing::Values(BurnCase{"stock", 0, 72}, BurnCase{"balanced", 1, 180}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(Jetpack, PhysicsThrustStartsTwoFramesAfterIgnitionAndOutlastsExhaustionByThree) {
  FlatWorld w;
  Player& p = pack_holder(w, voxel::JETPACK_NORMAL);
  // Fresh damage holds back the refill until the clock has moved on, and this test never advances
  // the clock. Without it the stock profile could top up the fuel during the 16 held frames and
  // spoil the exact amounts below.
  p._last_damage_at = w.clock.wall();  // no refill while the button is held
  p.jetpack_fuel = 11.0;               // ignition leaves 1.0: dry on the first frame of drain
  ASSERT_EQ(held_steps_until(p, [&] { return p.jetpack_active; }), 16);
  std::vector<bool> physics;
  std::vector<bool> advertised;
  for (int i = 0; i < 8; ++i) {
    p._update_jetpack(DT);
    physics.push_back(p._jetpack_physics_active);
    advertised.push_back(p.jetpack_active);
  }
  // Drain runs from the first frame after ignition: 1.25 a frame empties the
  // last 1.0 on the first frame, while physics is still deferred.
  EXPECT_EQ(advertised, std::vector<bool>(8, false));
  EXPECT_EQ(physics, std::vector<bool>(8, false)) << "exhausted before physics ever started: no tail";

  FlatWorld w2;
  Player& q = pack_holder(w2, voxel::JETPACK_NORMAL);
  q._last_damage_at = w2.clock.wall();
  q.jetpack_fuel = 14.5;  // 4.5 after ignition: dry on the fourth frame of drain
  ASSERT_EQ(held_steps_until(q, [&] { return q.jetpack_active; }), 16);
  physics.clear();
  advertised.clear();
  for (int i = 0; i < 9; ++i) {
    q._update_jetpack(DT);
    physics.push_back(q._jetpack_physics_active);
    advertised.push_back(q.jetpack_active);
  }
  // Fuel runs 4.5, 3.25, 2.0, 0.75 and is dry on frame four, so three frames are advertised.
  // Physics skips two frames, starts on the third and is still on at the exhaustion frame; the
  // tail then adds frames five to seven.
  EXPECT_EQ(advertised, (std::vector<bool>{true, true, true, false, false, false, false, false, false}));
  EXPECT_EQ(physics, (std::vector<bool>{false, false, true, true, true, true, true, false, false}));
}

// The tail belongs to running dry, not to letting go: one update with the button up ends the
// advertised state and the physics together. Clearing _hover_since also means the next press has
// to serve the full ignition hold again.
TEST(Jetpack, ReleasingEndsBothViewsAtOnce) {
  FlatWorld w;
  Player& p = pack_holder(w, voxel::JETPACK_NORMAL);
  ASSERT_TRUE(held_steps_until(p, [&] { return p._jetpack_physics_active; }));
  hold(p, false);
  p._update_jetpack(DT);
  EXPECT_FALSE(p.jetpack_active);
  EXPECT_FALSE(p._jetpack_physics_active);
  EXPECT_EQ(p._jetpack_exhaustion_tail_remaining, 0);
  EXPECT_EQ(p._hover_since, 0.0);
}

struct FuelCase {
  const char* name;
  int pack;
  double fuel;
  bool ignites;
};

class JetpackFuelFloor : public ::testing::TestWithParam<FuelCase> {};

TEST_P(JetpackFuelFloor, IgnitesOnlyWithTheCostAndAtLeastOneUnit) {
  const FuelCase& c = GetParam();
  FlatWorld w;
  Player& p = pack_holder(w, c.pack);
  p._last_damage_at = w.clock.wall();  // no refill while the test holds
  p.jetpack_fuel = c.fuel;
  EXPECT_EQ(held_steps_until(
                p, [&] { return p.jetpack_active; }, 100)
                .has_value(),
            c.ignites);
}

INSTANTIATE_TEST_SUITE_P(
    Packs, JetpackFuelFloor,
    ::testing::Values(FuelCase{"normal_short_of_cost", voxel::JETPACK_NORMAL, 9.5, false},
                      FuelCase{"normal_at_cost", voxel::JETPACK_NORMAL, 10.0, true},
                      FuelCase{"builder_below_one", voxel::JETPACK_UGCBUILDER, 0.99, false},
                      FuelCase{"builder_at_one", voxel::JETPACK_UGCBUILDER, 1.0, true}),
    [](const auto& named) { return std::string(named.param.name); });

TEST(Jetpack, BuilderPackIgnitesOnTheSeventhHoverFrameAndNeverRunsDry) {
  FlatWorld w;
  Player& p = pack_holder(w, voxel::JETPACK_UGCBUILDER);
  EXPECT_EQ(held_steps_until(p, [&] { return p.jetpack_active; }), 7);
  EXPECT_FALSE(held_steps_until(
                   p, [&] { return !p.jetpack_active; }, 3000)
                   .has_value());
  // After more than 3000 held frames the fuel is still exactly full, so a long flight leaves
  // nothing to recover from.
  EXPECT_EQ(p.jetpack_fuel, 100.0);
}

// Running dry sets a latch that only an update with the button up clears. The fuel is back at 100
// before the release, which proves that the latch, and not a lack of fuel, blocked the 1200 held
// frames.
TEST(Jetpack, HoldingThroughExhaustionNeverReignitesUntilReleased) {
  FlatWorld w;
  Player& p = pack_holder(w, voxel::JETPACK_NORMAL);
  ASSERT_TRUE(held_steps_until(p, [&] { return p._jetpack_requires_release; }));
  // The stock profile refills while the button is still held after the tail.
  EXPECT_FALSE(held_steps_until(
                   p, [&] { return p.jetpack_active; }, 1200)
                   .has_value());
  EXPECT_EQ(p.jetpack_fuel, 100.0);
  hold(p, false);
  // Changing the input is not enough: the pack must see one frame with the button up. Without this
  // step the next hold would look like a continuation of the old one and the latch would stay set.
  p._update_jetpack(DT);
  EXPECT_EQ(held_steps_until(p, [&] { return p.jetpack_active; }), 16);
}

TEST(Jetpack, BalancedProfileRefillsOnlyOnTheGroundAfterOneIdleSecond) {
  FlatWorld w;
  Player& p = pack_holder(w, voxel::JETPACK_NORMAL, 1);
  p.jetpack_fuel = 50.0;
  hold(p, false);
  p.airborne = true;
  for (int i = 0; i < 120; ++i) p._update_jetpack(DT);
  EXPECT_EQ(p.jetpack_fuel, 50.0) << "refilled in the air";

  p.airborne = false;
  // Zeroing the idle time starts the count afresh, whatever the 120 airborne frames left in it.
  // The count includes the refilling frame itself, so 60 means 59 frames without change and a
  // refill on the sixtieth. The bound of 200 keeps a pack that never refills from looping for
  // ever.
  p._jetpack_idle_seconds = 0.0;
  int frames_without_refill = 0;
  while (p.jetpack_fuel == 50.0 && frames_without_refill < 200) {
    p._update_jetpack(DT);
    ++frames_without_refill;
  }
  EXPECT_EQ(frames_without_refill, 60)
      << "the first refill comes on the frame that completes the idle second";
}

struct DelayCase {
  const char* name;
  int pack;
  double delay;
};

class JetpackRefillDelay : public ::testing::TestWithParam<DelayCase> {};

// The clock stops 0.01 s short of the delay and then passes it by 0.01 s: for the 2.0 s packs the
// two updates see 1.99 and 2.01 s since the damage, for the engineer pack 0.49 and 0.51 s. Staying
// off the exact limit keeps rounding from deciding the result.
TEST_P(JetpackRefillDelay, DamageRestartsTheRefillDelay) {
  const DelayCase& c = GetParam();
  FlatWorld w;
  Player& p = pack_holder(w, c.pack);
  p.jetpack_fuel = 50.0;
  hold(p, false);
  p._last_damage_at = w.clock.wall();
  w.clock.advance(c.delay - 0.01);
  p._update_jetpack(DT);
  EXPECT_EQ(p.jetpack_fuel, 50.0);
  w.clock.advance(0.02);
  p._update_jetpack(DT);
  EXPECT_GT(p.jetpack_fuel, 50.0);
}

INSTANTIATE_TEST_SUITE_P(Packs, JetpackRefillDelay,
                         ::testing::Values(DelayCase{"normal", voxel::JETPACK_NORMAL, 2.0},
                                           DelayCase{"passive", voxel::JETPACK2, 2.0},
                                           DelayCase{"engineer", voxel::JETPACK_ENGINEER, 0.5}),
                         [](const auto& named) { return std::string(named.param.name); });

TEST(Jetpack, NoPackOrDeathClearsEveryThrustState) {
  FlatWorld w;
  Player& p = pack_holder(w, voxel::JETPACK_NORMAL);
  ASSERT_TRUE(held_steps_until(p, [&] { return p._jetpack_physics_active; }));
  // The button is still held, so what clears the flags here is the death and not the release path.
  p.alive = false;
  p._update_jetpack(DT);
  EXPECT_FALSE(p.jetpack_active || p._jetpack_physics_active || p._jetpack_requires_release);
  EXPECT_EQ(p._hover_since, 0.0);
}

// `ahead` is the number of buffered frames, absent when unknown, and `boundary` is the base count
// for the event. `latest` selects rounding the network delay up instead of down.
struct HandoffCase {
  const char* name;
  int boundary;
  std::optional<long long> ahead;
  double rtt_ms;
  bool latest;
  int frames;
};

class JetpackHandoff : public ::testing::TestWithParam<HandoffCase> {};

TEST_P(JetpackHandoff, CountsBufferedLeadAndNetworkDelay) {
  const HandoffCase& c = GetParam();
  EXPECT_EQ(jetpack_handoff_frames(c.boundary, c.ahead, c.rtt_ms, c.latest), c.frames);
}

// The first 8 ms of round trip do not count, and the rest turns into frames at 0.06 per ms: 92 ms
// gives 5.52, so 5 or 6. With ten frames buffered and no delay the result is 10 + 2 - 1 = 11. The
// capped case would reach 12 + 54 = 66 and is held at 30. A round trip that is not a number adds
// nothing.
INSTANTIATE_TEST_SUITE_P(Cases, JetpackHandoff,
                         ::testing::Values(
                             // max(2, 1 + 2 - 1) + floor(92 * 0.06)
                             HandoffCase{"ignition_100ms_one_buffered", 2, 1, 100.0, false, 7},
                             // max(3, 1 + 3 - 1) + ceil(92 * 0.06)
                             HandoffCase{"exhaustion_100ms_one_buffered", 3, 1, 100.0, true, 9},
                             HandoffCase{"local_round_trip_is_not_delay", 2, std::nullopt, 8.0, false, 2},
                             HandoffCase{"deep_buffer_counts_ten", 2, 10, 0.0, false, 11},
                             HandoffCase{"capped", 3, 10, 900.0, true, 30},
                             HandoffCase{"bad_round_trip_ignored", 2, std::nullopt,
                                         std::numeric_limits<double>::quiet_NaN(), false, 2}),
                         [](const auto& named) { return std::string(named.param.name); });

// The stock player takes the configured 5, and its 99 is cut to the same ceiling of 30 as in the
// capped case above. The capable player gets the fixed 2 and 3 although both share one world and
// one configuration.
TEST(Jetpack, FlightCapableClientIgnoresConfigurationAndLatency) {
  ServerConfig config;
  config.jetpack_activation_defer_frames = 5;
  config.jetpack_exhaustion_tail_frames = 99;
  FlatWorld w(config);
  Player& stock = pack_holder(w, voxel::JETPACK_NORMAL, 0, 0);
  Player& capable = pack_holder(w, voxel::JETPACK_NORMAL, 1, 1);
  EXPECT_EQ(stock._jetpack_handoff_frames(Player::JetpackBoundary::ignition), 5);
  EXPECT_EQ(stock._jetpack_handoff_frames(Player::JetpackBoundary::exhaustion), 30);
  EXPECT_EQ(capable._jetpack_handoff_frames(Player::JetpackBoundary::ignition), 2);
  EXPECT_EQ(capable._jetpack_handoff_frames(Player::JetpackBoundary::exhaustion), 3);
}

// A transport whose peer reports a measured round trip and nothing else.
class MeasuredLink final : public PeerLink {
 public:
  explicit MeasuredLink(std::uint32_t round_trip_ms) : round_trip_ms_(round_trip_ms) {
    peer_.roundTripTime = round_trip_ms;
  }
  // Nothing is transmitted, so no acknowledgement will ever arrive; the release is handed back at
  // once instead of being left pending.
  void send(const Bytes&, std::uint32_t, ReliableRelease* release) override {
    release_reliable_packet(release);
  }
  int mtu() const override { return 1400; }
  std::string address() const override { return "127.0.0.1:50001"; }
  void disconnect(int) override {}
  _ENetPeer* enet_peer() const override { return &peer_; }
  std::optional<PeerStatsView> peer_stats() const override {
    return PeerStatsView{round_trip_ms_, 0, 32, 1400};
  }

 private:
  std::uint32_t round_trip_ms_;
  // Mutable because enet_peer() is const yet returns a pointer to a non-const peer. The braces
  // zero the fields that the constructor does not set.
  mutable ENetPeer peer_{};
};

TEST(Jetpack, AStockClientAt100MsWithOneFrameBufferedHandsIgnitionOffAfterSevenFrames) {
  FlatWorld w;
  auto connection = std::make_shared<Connection>(*w.server, std::make_unique<MeasuredLink>(100), 7U, 1U);
  connection->in_game = true;
  Player p(7, "far", TEAM1, DEFAULT_WEAPON_TOOL, connection.get());
  connection->player = &p;
  p.spawn(100.5, 100.5, STANDING_EYE_Z);
  // Label 10 is applied and label 11 is recorded but not yet applied, which makes exactly one
  // buffered frame. Ignition is then max(2, 1 + 2 - 1) + 5 = 7, and exhaustion 3 + 6 = 9.
  w.server->loop_count = 20;
  p.last_applied_input_loop = 10;
  p.record_input_frame(11, MovementFlags{}, Vec3d{1.0, 0.0, 0.0}, std::nullopt, w.server->loop_count);
  EXPECT_EQ(p._jetpack_handoff_frames(Player::JetpackBoundary::ignition), 7);
  EXPECT_EQ(p._jetpack_handoff_frames(Player::JetpackBoundary::exhaustion), 9);
  EXPECT_EQ(p._parachute_handoff_frames(), 9);  // max(3, 1 + 3 - 1) + 6

  connection->flight_profile_capable = true;
  connection->flight_capability = 1;
  EXPECT_EQ(p._jetpack_handoff_frames(Player::JetpackBoundary::ignition), 2);
}

// Goes through the full update instead of _update_jetpack, so it also covers the step from the
// physics flag to the movement. Height grows towards smaller z, so the minimum is the highest
// point reached. It is tracked on each frame because the body may be sinking again by the
// ninetieth.
TEST(Jetpack, DeferredThrustReachesTheMoverAndLiftsTheBody) {
  FlatWorld w;
  Player& p = pack_holder(w, voxel::JETPACK_NORMAL);
  p.input.jump = true;
  double lowest_z = p.z;
  for (int i = 0; i < 90; ++i) {
    p.update(DT);
    lowest_z = std::min(lowest_z, p.z);
  }
  EXPECT_LT(lowest_z, STANDING_EYE_Z - 3.0) << "the body should have risen well above a jump";
}

}  // namespace
}  // namespace tf
