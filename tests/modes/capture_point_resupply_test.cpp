// Refills on owned capture points: the per-mode switch and interval, health
// only below the maximum, once per interval per player, never for the dead.

#include <gtest/gtest.h>

#include "modes/capture_point_resupply.h"
#include "modes/mode_test_support.h"
#include "player/player.h"
#include "support/objective_fixtures.h"

namespace tf::test {
namespace {

// Gives the types of the Restock packets sent to one player, in sending order, since packets were
// last cleared. Comparing the whole vector with {3, 5} therefore checks order and count as well as
// content.
std::vector<int> restocks(const ModeHarness& harness, const Player& player) {
  std::vector<int> out;
  for (const auto& packet : harness.packets(player, protocol::Restock::ID))
    out.push_back(packet.as<protocol::Restock>().type);
  return out;
}

TEST(CapturePointResupplyTest, SettingsComeFromEachModesOwnOverlay) {
  ModeHarness harness(objective_options("tdm", ObjectiveMap::no_bases, [](ServerConfig& config) {
    set_mode_overlay(config, "tc", "capture_point_resupply", ConfigValue::make_boolean(false));
    // An interval of 0.1 is below the accepted minimum: the territory instance reads it back as
    // 0.5.
    set_mode_overlay(config, "tc", "capture_point_refill_time", ConfigValue::make_floating(0.1));
    // An integer is accepted where the setting is a float, so 3 reads back as 3.0.
    set_mode_overlay(config, "mh", "capture_point_refill_time", ConfigValue::make_integer(3));
  }));
  CapturePointResupply territory(*harness.server, "tc");
  CapturePointResupply hill(*harness.server, "mh");
  // "dem" gets no overlay here, so this instance shows the defaults: enabled, with an interval of
  // 10.0.
  CapturePointResupply other(*harness.server, "dem");
  EXPECT_FALSE(territory.enabled);
  EXPECT_EQ(territory.interval, 0.5);
  EXPECT_TRUE(hill.enabled);
  EXPECT_EQ(hill.interval, 3.0);
  EXPECT_TRUE(other.enabled);
  EXPECT_EQ(other.interval, 10.0);

  Player& ann = harness.add_player("Ann", TEAM1);
  ann.health = 40;
  harness.clear_packets();
  EXPECT_FALSE(territory.offer(ann, 100.0));
  EXPECT_TRUE(restocks(harness, ann).empty());
  EXPECT_TRUE(hill.offer(ann, 100.0));
  EXPECT_EQ(ann.health, ann.max_health);
  EXPECT_EQ(restocks(harness, ann), (std::vector<int>{3, 5}));
  EXPECT_EQ(harness.packets(ann, protocol::SetHP::ID).size(), 1u);
}

TEST(CapturePointResupplyTest, OncePerIntervalForTheSamePlayerAndNeverForTheDead) {
  ModeHarness harness(objective_options("tdm", ObjectiveMap::no_bases));
  CapturePointResupply resupply(*harness.server, "tc");
  Player& ann = harness.add_player("Ann", TEAM1);
  harness.clear_packets();

  // Full health: ammunition and blocks, no health packet.
  EXPECT_TRUE(resupply.offer(ann, 50.0));
  EXPECT_EQ(restocks(harness, ann), (std::vector<int>{3, 5}));
  EXPECT_TRUE(harness.packets(ann, protocol::SetHP::ID).empty());
  // The last refill was at 50.0 and the default interval is 10, so 59.9 is refused while exactly
  // 60.0 is granted: the boundary is inclusive.
  EXPECT_FALSE(resupply.offer(ann, 59.9));
  EXPECT_TRUE(resupply.offer(ann, 60.0));

  // A newcomer on a reused id is refilled at once.
  const int id = ann.id;
  harness.disconnect(ann);
  Player& cid = harness.add_player("Cid", TEAM1);
  // The next offer comes one second after Ann's refill at 60.0. It tests the reused id only if Cid
  // really received Ann's, hence the assertion.
  ASSERT_EQ(cid.id, id);
  EXPECT_TRUE(resupply.offer(cid, 61.0));

  Player& dee = harness.add_player("Dee", TEAM2);
  dee.alive = false;
  // Joining already sent Dee packets, so the refused offer is judged by an unchanged count rather
  // than an empty list.
  const size_t seen = harness.packets(dee).size();
  EXPECT_FALSE(resupply.offer(dee, 61.0));
  EXPECT_EQ(harness.packets(dee).size(), seen);

  // Cid was refilled at 61.0, so without the reset an offer at 62.0 would fall inside his interval
  // and be refused.
  resupply.reset();
  EXPECT_TRUE(resupply.offer(cid, 62.0)) << "a new round forgets every refill";
}

}  // namespace
}  // namespace tf::test
