/*
 * Tests the bus that carries shots and explosions to the bots' hearing. Publishing checks the
 * position, applies a rate limit, clamps radius and lifetime, and appends to a bounded window.
 * Perceiving drops expired events, keeps those whose radius reaches the listener and returns them
 * nearest first with blurred positions. A hand-driven clock supplies the time wherever none is
 * passed in, so events at one instant need different sources or kinds to get past the rate limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/clock.h"
#include "bots/profiles/bot_random.h"
#include "bots/runtime/bot_stimulus_bus.h"

namespace tf::test {
namespace {

using bots::StimulusKind;

const std::vector<double> ORIGIN{100.0, 100.0, 50.0};

std::vector<double> at(double x, double y = 100.0, double z = 50.0) {
  return {x, y, z};
}

// The limit counts from the last accepted event. The refusal at 0.03 s does not restart it, or the
// attempt at 0.06 s, only 0.03 s later, would be refused too.
TEST(BotStimulusBus, TheRateLimitIsPerKindAndSource) {
  ManualClock clock;
  BotStimulusBus bus(BotStimulusBus::DEFAULT_CAPACITY, &clock);
  EXPECT_TRUE(bus.publish(StimulusKind::SHOT, ORIGIN, 3, 2));
  clock.advance(0.03);
  EXPECT_FALSE(bus.publish(StimulusKind::SHOT, ORIGIN, 3, 2)) << "the same shooter 0.03 s later";
  EXPECT_TRUE(bus.publish(StimulusKind::SHOT, ORIGIN, 4, 3)) << "another shooter at the same instant";
  EXPECT_TRUE(bus.publish(StimulusKind::EXPLOSION, ORIGIN, 3, 2)) << "another kind from the same player";
  clock.advance(0.03);
  EXPECT_TRUE(bus.publish(StimulusKind::SHOT, ORIGIN, 3, 2)) << "0.06 s after the recorded one";
  // Four of the five attempts were accepted; the refused one left no entry.
  EXPECT_EQ(bus.events().size(), 4u);
  EXPECT_NEAR(bus.events().front().expires_at - bus.events().front().created_at, 1.5, 1e-9);
}

TEST(BotStimulusBus, ABadPositionIsRefusedWithoutTouchingTheRateLimit) {
  ManualClock clock;
  BotStimulusBus bus(BotStimulusBus::DEFAULT_CAPACITY, &clock);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One NaN, one infinity, then too few, too many and no coordinates.
  const std::vector<std::vector<double>> refused = {
      {nan, 1.0, 1.0}, {1.0, inf, 1.0}, {1.0, 1.0}, {1.0, 1.0, 1.0, 1.0}, {}};
  for (const auto& position : refused) EXPECT_FALSE(bus.publish(StimulusKind::SHOT, position, 7));
  EXPECT_TRUE(bus.events().empty());
  // Same kind, same source and the same instant as the refused attempts, so any trace of them in
  // the rate limit would block this one.
  EXPECT_TRUE(bus.publish(StimulusKind::SHOT, ORIGIN, 7)) << "the refusals did not start a rate limit";
}

// Values out of range are pulled to the nearest bound and the event is still accepted: radius 0 to
// 256, lifetime 0.05 to 10 s.
TEST(BotStimulusBus, RadiusAndLifetimeAreClampedAndTheOldestIsEvicted) {
  ManualClock clock;
  BotStimulusBus bus(BotStimulusBus::DEFAULT_CAPACITY, &clock);
  ASSERT_TRUE(bus.publish(StimulusKind::SHOT, ORIGIN, 0, -1, 1000.0, 0.0));
  EXPECT_DOUBLE_EQ(bus.events().back().radius, 256.0);
  EXPECT_NEAR(bus.events().back().expires_at - bus.events().back().created_at, 0.05, 1e-9);
  ASSERT_TRUE(bus.publish(StimulusKind::SHOT, ORIGIN, 1, -1, -5.0, 99.0));
  EXPECT_DOUBLE_EQ(bus.events().back().radius, 0.0);
  EXPECT_NEAR(bus.events().back().expires_at - bus.events().back().created_at, 10.0, 1e-9);

  BotStimulusBus ring(BotStimulusBus::DEFAULT_CAPACITY, &clock);
  // The clock stands still, so each event needs its own source; with one shared source the rate
  // limit would refuse all but the first.
  for (int source = 0; source < 513; ++source) ASSERT_TRUE(ring.publish(StimulusKind::SHOT, ORIGIN, source));
  EXPECT_EQ(ring.events().size(), 512u);
  EXPECT_EQ(ring.events().front().source_id, 1) << "the 513th event pushed out the first";
  EXPECT_EQ(BotStimulusBus(4).capacity(), 32u) << "a window holds at least 32 events";
}

TEST(BotStimulusBus, RangeUncertaintyAndOrder) {
  ManualClock clock;
  BotStimulusBus bus(BotStimulusBus::DEFAULT_CAPACITY, &clock);
  const double now = clock.monotonic();
  // The radius belongs to the event and not to the listener: the shot 40 blocks away carries 64
  // and is heard, while the one at 20.001 blocks carries 20 and is not.
  ASSERT_TRUE(bus.publish(StimulusKind::SHOT, at(140.0), 1, 2, 64.0, 1.5, now));     // 40 blocks
  ASSERT_TRUE(bus.publish(StimulusKind::SHOT, at(110.0), 2, 2, 64.0, 1.5, now));     // 10 blocks
  ASSERT_TRUE(bus.publish(StimulusKind::SHOT, at(120.0), 3, 2, 20.0, 1.5, now));     // exactly at its radius
  ASSERT_TRUE(bus.publish(StimulusKind::SHOT, at(120.001), 4, 2, 20.0, 1.5, now));   // just beyond it
  bots::BotRandom rng(5);
  const std::vector<bots::Stimulus> heard = bus.perceive({100.0, 100.0, 50.0}, now, rng);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].source_id, 2) << "nearest first";
  EXPECT_EQ(heard[1].source_id, 3) << "an observer exactly at the radius hears it";
  EXPECT_EQ(heard[2].source_id, 1);
  // The uncertainty grows with distance: 0.75 blocks at 10 and 1.8 at 40.
  EXPECT_DOUBLE_EQ(heard[0].uncertainty, 0.75);
  EXPECT_DOUBLE_EQ(heard[2].uncertainty, 1.8);
  for (const bots::Stimulus& s : heard) {
    const double true_x = s.source_id == 2 ? 110.0 : s.source_id == 3 ? 120.0 : 140.0;
    // The reported place may be off by the uncertainty horizontally but only by a quarter of it
    // vertically: at 40 blocks, 1.8 across and 0.45 up or down.
    EXPECT_LE(std::hypot(s.position.x - true_x, s.position.y - 100.0), s.uncertainty + 1e-9);
    EXPECT_LE(std::abs(s.position.z - 50.0), 0.25 * s.uncertainty + 1e-9);
  }

  // The draws follow the listener's own stream: the same seed, the same report.
  bots::BotRandom again(5);
  // Equality covers the blurred positions as well, so perceiving must neither use up events nor
  // draw from a shared random source.
  EXPECT_EQ(bus.perceive({100.0, 100.0, 50.0}, now, again), heard);
  bots::BotRandom limited(5);
  // The last argument caps the number of reports; zero and negative caps give none.
  EXPECT_TRUE(bus.perceive({100.0, 100.0, 50.0}, now, limited, 0).empty());
  EXPECT_TRUE(bus.perceive({100.0, 100.0, 50.0}, now, limited, -3).empty());
  EXPECT_EQ(bus.perceive({100.0, 100.0, 50.0}, now, limited, 1).size(), 1u);
}

TEST(BotStimulusBus, ExpiredEventsGoFromTheOldestEnd) {
  ManualClock clock;
  BotStimulusBus bus(BotStimulusBus::DEFAULT_CAPACITY, &clock);
  const double now = clock.monotonic();
  // The same source publishes both at one instant, which works only because the kinds differ.
  ASSERT_TRUE(bus.publish(StimulusKind::SHOT, ORIGIN, 1, 2, 64.0, 1.0, now));
  ASSERT_TRUE(bus.publish(StimulusKind::EXPLOSION, ORIGIN, 1, 2, 64.0, 2.0, now));
  bots::BotRandom rng(1);
  // An event is gone at the exact moment its lifetime ends, not just after it. Perceiving also
  // removes it from the window, which the size check below relies on.
  EXPECT_EQ(bus.perceive({100.0, 100.0, 50.0}, now + 1.0, rng).size(), 1u);
  EXPECT_EQ(bus.events().size(), 1u);
  EXPECT_TRUE(bus.perceive({100.0, 100.0, 50.0}, now + 2.0, rng).empty());
  EXPECT_TRUE(bus.events().empty());
}

TEST(BotStimulusBus, ThePublishersUseTheirRadiiAndLifetimes) {
  ManualClock clock;
  BotStimulusBus bus(BotStimulusBus::DEFAULT_CAPACITY, &clock);
  publish_shot_stimulus(&bus, ORIGIN, 4, 3);
  // The last argument sets how far the explosion carries: 4 gives a radius of 48 and 16 gives 80.
  // The two have different sources, so neither is held back by the rate limit.
  publish_explosion_stimulus(&bus, ORIGIN, -1, -1, 4.0);
  publish_explosion_stimulus(&bus, at(10.0), 6, 2, 16.0);
  // A null bus is accepted and nothing is published, which leaves three events.
  publish_shot_stimulus(nullptr, ORIGIN, 4, 3);
  ASSERT_EQ(bus.events().size(), 3u);
  EXPECT_EQ(bus.events()[0].kind, StimulusKind::SHOT);
  EXPECT_DOUBLE_EQ(bus.events()[0].radius, 72.0);
  EXPECT_NEAR(bus.events()[0].expires_at - bus.events()[0].created_at, 1.25, 1e-9);
  EXPECT_EQ(bus.events()[0].team, 3);
  EXPECT_DOUBLE_EQ(bus.events()[1].radius, 48.0);
  EXPECT_EQ(bus.events()[1].source_id, -1);
  EXPECT_DOUBLE_EQ(bus.events()[2].radius, 80.0);
  EXPECT_NEAR(bus.events()[2].expires_at - bus.events()[2].created_at, 2.0, 1e-9);
}

}  // namespace
}  // namespace tf::test
