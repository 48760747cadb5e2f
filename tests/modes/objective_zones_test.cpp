// Objective zones: the one box every objective mode shows, the three
// packets that must carry its six numbers identically, and every mode built
// on the widest layout a map's sidecar may give.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "modes/objective_zones.h"
#include "support/mode_harness.h"
#include "world/construction_safety.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace {

// Follows an objective's box from raw coordinates through clamping and zone building to the
// packets that show, clear and lock it. Bounds holds its numbers as low and high x, then y, then
// z, and the helpers read the packet fields in wire order so that all three kinds can be compared
// with one list. The last test runs whole matches on a sidecar filled with extreme numbers, to
// show that the same clamping keeps every listed mode working.
std::array<int, 6> zone_wire_bounds(const protocol::MinimapZone& packet) {
  return {packet.x1, packet.y1, packet.z1, packet.x2, packet.y2, packet.z2};
}

template <class Packet>
std::array<int, 6> plain_wire_bounds(const Packet& packet) {
  return {packet.x1, packet.y1, packet.z1, packet.x2, packet.y2, packet.z2};
}

TEST(ObjectiveZonesTest, ClampBoundsOrdersRoundsHalfToEvenAndClamps) {
  struct Case {
    std::vector<double> values;
    Bounds expected;
  };
  // In the first case 520 and -3 become 511 and 0 and are then put in order, 10.5 and 11.5 go to
  // the even 10 and 12, and 250 stops at 239. Horizontal values thus lie in 0 to 511 and heights
  // in 0 to 239.
  const std::vector<Case> cases = {
      {{520, -3, 10.5, 11.5, 250, 2}, {0, 511, 10, 12, 2, 239}},
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {{-0.5, 0.5, 511.4, 600, -10, -1}, {0, 0, 511, 511, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_bounds(c.values), c.expected);
  for (size_t count : {0u, 5u, 7u}) {
    const std::vector<double> values(count, 1.0);
    try {
      clamp_bounds(values);
      // Reached only when the call did not throw, so a wrong count that is accepted fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << count << " values were accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "objective bounds require six coordinates");
    }
  }
  // Six values, but one of them is not a number and can be neither ordered nor clamped, so it is
  // refused with the same exception type.
  EXPECT_THROW(clamp_bounds({0, 1, 0, 1, 0, std::nan("")}), std::invalid_argument);
}

TEST(ObjectiveZonesTest, AuthoredZonesFollowTheMapShiftAndFallbackBoxesKeepTheirAnchor) {
  MapZone authored;
  authored.x = 100;
  authored.y = 200;
  authored.z = 40;
  // Extents are offsets from the zone's position: x 100 with -4 and 4 gives 96 to 104, and z 40
  // with -3 and 3 gives 37 to 43.
  authored.extents = {-4, 4, -2, 2, -3, 3};
  const ObjectiveZone plain = objective_zone_from_map_zone(1, authored);
  // The shift of 16 moves height alone, so z becomes 53 to 59 and the centre 56, while x and y
  // stay as authored.
  const ObjectiveZone shifted = objective_zone_from_map_zone(1, authored, 16);
  EXPECT_EQ(plain.bounds, (Bounds{96, 104, 198, 202, 37, 43}));
  EXPECT_EQ(shifted.bounds, (Bounds{96, 104, 198, 202, 53, 59}));
  EXPECT_EQ(shifted.center, (std::array<double, 3>{100.0, 200.0, 56.0}));
  // Inverted extents still give an ordered box.
  authored.extents = {4, -4, 2, -2, 3, -3};
  EXPECT_EQ(objective_zone_from_map_zone(1, authored).bounds, plain.bounds);

  const ObjectiveZone edge = objective_zone_around(2, {2.0, 300.0, 100.0}, 5.0);
  // The low x would be -3 and is cut to 0. Height reaches 8 each way although the radius is 5.
  EXPECT_EQ(edge.bounds, (Bounds{0, 7, 295, 305, 92, 108}));
  // The centre stays at the anchor, x 2, and is not moved to 3.5, the middle of the cut box.
  EXPECT_EQ(edge.center, (std::array<double, 3>{2.0, 300.0, 100.0}));
  // Edges belong to the box: 7.0 lies on the high x edge and 92 on the low z edge, while 7.5 is
  // outside.
  EXPECT_TRUE(edge.contains({7.0, 300.0, 92.0}));
  EXPECT_FALSE(edge.contains({7.5, 300.0, 92.0}));
}

TEST(ObjectiveZonesTest, TheThreePacketsCarryTheSameSixNumbers) {
  const ObjectiveZone zone{3, Bounds{10, 20, 30, 40, 50, 60}, {15, 35, 55}};
  const auto shown = minimap_zone_packet(zone, {0x1FF, 64, 32}, 6, TEAM2, 1.5, true);
  // The key is the team passed in, not the zone's own id of 3.
  EXPECT_EQ(shown.key, TEAM2);
  // A channel of 511 does not fit a byte and arrives as 255.
  EXPECT_EQ(shown.color, (protocol::Color{0xFF, 64, 32}));
  EXPECT_EQ(shown.icon_id, 6);
  EXPECT_FLOAT_EQ(shown.icon_scale, 1.5F);
  EXPECT_TRUE(shown.locked_in_zone);
  // The six go out in Bounds order, so the field called y1 carries 20, the high x. Reordering them
  // to suit the field names in one packet would make it disagree with the others.
  const std::array<int, 6> expected{10, 20, 30, 40, 50, 60};
  EXPECT_EQ(zone_wire_bounds(shown), expected);
  EXPECT_EQ(plain_wire_bounds(minimap_zone_clear_packet(zone)), expected);
  EXPECT_EQ(plain_wire_bounds(lock_to_zone_packet(zone)), expected);
  // What the client decodes is what was built.
  const auto bytes = minimap_zone_clear_packet(zone).generate();
  // The first generated byte is the packet id, which from_body does not expect, so decoding starts
  // one byte in.
  const auto decoded = protocol::MinimapZoneClear::from_body(std::span(bytes).subspan(1));
  EXPECT_EQ(plain_wire_bounds(decoded), expected);
}

// Every layout number the sidecar reader lets through, at the edge of its
// range, gives every mode finite zones, spawn points and objective places.
constexpr const char* WIDEST_LAYOUT =
    R"({"team_one_spawn_area": [[[-1e9, 1e9, -1e9], [1e9, 1e9, 1e9]]],
          "team_two_spawn_area": [[[1e9, -1e9, 1e9], [1e9, 1e9, 1e9]]],
          "team_one_base_point": [-1e9, -1e9, -1e9], "team_one_base_w_h_d": [1e9, 1e9, 1e9],
          "team_two_base_point": [5e8, 5e8, 1], "team_two_base_w_h_d": [1e9, 1e9, 1e9],
          "mh_base_points": [[-1e9, 1e9, 1e9], [1e9, -1e9, -1e9]], "mh_base_w_h_d": [[1e9, 1e9, 1e9], [1e9, 1e9, 1e9]],
          "occupation_base_point": [1e9, 1e9, -1e9], "occupation_base_w_h_d": [1e9, 1e9, 1e9],
          "occupation_bomb_points": [[1e9, -1e9, 1e9]], "ammo_crate_drop_points": [[-1e9, -1e9, -1e9]],
          "diamond_base_points": [[1e9, 1e9, 1e9]], "diamond_base_w_h_d": [[1e9, 1e9, 1e9]],
          "ctf_base_points": [[-1e9, 1, 1], [5e8, 5e8, 1]], "ctf_base_w_h_d": [[1e9, 1e9, 1e9], [1e9, 1e9, 1e9]],
          "tc_base_points": [[1, -1e9, 1], [1, 1e9, 1]], "tc_base_w_h_d": [[1e9, 1e9, 1e9], [1e9, 1e9, 1e9]],
          "zombie_spawn_area": [[[1e9, 1e9, 1e9], [1e9, 1e9, 1e9]]],
          "ugc_entities": [{"item": "ugc_base_large", "position": [-1e9, 1e9, -1e9]}]})";

TEST(ObjectiveZonesTest, EveryModeStartsOnTheWidestLayoutASidecarMayGive) {
  for (const char* mode : {"tdm", "ctf", "cctf", "tc", "mh", "dia", "dem", "oc", "vip", "zom", "arena"}) {
    // Names the mode in any failure message, as all of them run through the same checks.
    SCOPED_TRACE(mode);
    test::ModeHarness::Options options;
    options.mode = mode;
    options.prepare_world = [](TumbleforgeServer& server) {
      const std::string map = server.config.map_name();
      // The stream is a temporary that closes at the end of this statement, so the sidecar is
      // completely written before load_map reads it.
      std::ofstream(std::filesystem::path(server.config.maps_path) / (map + ".json")) << WIDEST_LAYOUT;
      // Throwing here keeps the checks from running on a map whose layout was not accepted.
      if (!server.world_manager->load_map(map)) throw std::runtime_error("the widest layout was refused");
    };
    test::ModeHarness harness(options);
    Player& ann = harness.add_player("Ann", TEAM1);
    Player& bob = harness.add_player("Bob", TEAM2);
    harness.run_for(2.0);
    for (const Player* player : {&ann, &bob}) {
      const auto at = player->position();
      // Coordinates of a billion could overflow into infinity or NaN on the way to a spawn point,
      // and either would fail here.
      for (double c : at) EXPECT_TRUE(std::isfinite(c)) << player->name;
    }
    ASSERT_EQ(harness.server->world_manager->map_metadata.neutral_base_zones.size(), 3U);
    for (int team : {TEAM1, TEAM2})
      for (double c : harness.server->world_manager->spawn_search.team_base_anchor(team))
        EXPECT_TRUE(std::isfinite(c));
    // A cell near the map's corner must be refused with the zone reason in each mode, so the
    // oversized zones still restrict building after being brought inside the map.
    const std::vector<voxel::Cell> corner = {{1, 1, 200}};
    EXPECT_EQ(harness.server->construction->rejection_reason(0, TEAM1, corner),
              ConstructionSafetyService::REASON_ZONE);
  }
}

}  // namespace
}  // namespace tf
