#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "gamedata/world.h"
#include "support/harness.h"
#include "world/spawn_safety.h"
#include "world/spawn_search.h"
#include "world/world_manager.h"

namespace tf {
namespace {

constexpr int GROUND = 200;

// A world manager over an in-memory map: solid from `ground` down to the bed
// everywhere, with helpers to raise, dig and flood columns.
struct SpawnWorld {
  ServerConfig config;
  WorldManager world{config};

  explicit SpawnWorld(int ground = GROUND) {
    world.map = std::make_shared<ServerVXL>();
    for (int x = 0; x < MAP_X; ++x)
      for (int y = 0; y < MAP_Y; ++y) world.map->fill_column(x, y, ground, MAP_Z - 1);
    world.map_name = "test";
  }
  void set_top(int x, int y, int top) {
    for (int z = 0; z < MAP_Z - 1; ++z) {
      if (z >= top)
        world.map->set_point(x, y, z, 0x80808080);
      else
        world.map->remove_point(x, y, z);
    }
  }
  void set_top_box(int x0, int y0, int x1, int y1, int top) {
    for (int x = x0; x <= x1; ++x)
      for (int y = y0; y <= y1; ++y) set_top(x, y, top);
  }
  void carve(int x0, int y0, int z0, int x1, int y1, int z1) {
    for (int x = x0; x <= x1; ++x)
      for (int y = y0; y <= y1; ++y)
        for (int z = z0; z <= z1; ++z) world.map->remove_point(x, y, z);
  }
};

MapZone zone(std::string item, int team, double x, double y, double z, ZoneExtents extents) {
  MapZone out;
  out.kind = "spawn";
  out.team = team;
  out.x = x;
  out.y = y;
  out.z = z;
  out.extents = extents;
  out.item = std::move(item);
  return out;
}

const double STAND = GROUND - 2.25;

TEST(SpawnSafety, PositionTests) {
  ServerConfig config;
  WorldManager empty(config);
  EXPECT_FALSE(spawn_position_is_safe(empty, {100.5, 100.5, 50.0}));

  SpawnWorld w;
  struct Case {
    PlayerPosition position;
    bool safe;
  };
  const Case cases[] = {
      {{100.5, 100.5, STAND}, true},         {{100.5, 100.5, STAND - 0.5}, true},  // a spawn half a block up
      {{100.5, 100.5, STAND - 1.0}, false},                                        // floating
      {{100.5, 100.5, GROUND - 1.0}, false},                                       // embedded
      {{NAN, 100.5, STAND}, false},          {{100.5, INFINITY, STAND}, false},
      {{100.5, 100.5, 240.0}, false},        {{512.0, 100.5, STAND}, false},
      {{-0.1, 100.5, STAND}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spawn_position_is_safe(w.world, c.position), c.safe)
        << c.position[0] << " " << c.position[1] << " " << c.position[2];
}

TEST(SpawnSafety, OpenWaterNeedsAWaterSpawnZone) {
  SpawnWorld w;
  w.set_top_box(90, 90, 110, 110, MAP_Z - 1);
  const PlayerPosition afloat{100.5, 100.5, 235.0};
  EXPECT_FALSE(spawn_position_is_safe(w.world, afloat));
  EXPECT_FALSE(spawn_position_is_safe(w.world, afloat, TEAM1));
  w.world.map_metadata.spawn_zones[TEAM1].push_back(
      zone("zombie_spawn_area", TEAM1, 100, 100, 230, {-5, 5, -5, 5, -2, 9}));
  EXPECT_TRUE(spawn_position_is_safe(w.world, afloat, TEAM1));
  EXPECT_FALSE(spawn_position_is_safe(w.world, {100.5, 100.5, 234.9}, TEAM1));
  EXPECT_FALSE(spawn_position_is_safe(w.world, afloat, TEAM2));
  EXPECT_FALSE(spawn_position_is_safe(w.world, {120.5, 100.5, 235.0},
                                      TEAM1));  // outside the zone: dry land, unsupported
}

TEST(SpawnSafety, ColumnEdges) {
  SpawnWorld w;
  EXPECT_TRUE(_safe_spawn_column(w.world, 1, 1));
  for (const auto& [x, y] : {std::pair{0, 100}, std::pair{511, 100}, std::pair{100, 0}, std::pair{100, 511}})
    EXPECT_FALSE(_safe_spawn_column(w.world, x, y)) << x << "," << y;

  // The 3 x 3 block around the column may differ by 2, not 3.
  SpawnWorld step;
  step.set_top(101, 100, GROUND - 2);
  EXPECT_TRUE(_safe_spawn_column(step.world, 100, 100));
  step.set_top(101, 100, GROUND - 3);
  EXPECT_FALSE(_safe_spawn_column(step.world, 100, 100));

  // Eight solid cells under the surface.
  SpawnWorld hollow;
  hollow.carve(100, 100, GROUND + 9, 100, 100, GROUND + 9);
  EXPECT_TRUE(_safe_spawn_column(hollow.world, 100, 100));
  hollow.carve(100, 100, GROUND + 8, 100, 100, GROUND + 8);
  EXPECT_FALSE(_safe_spawn_column(hollow.world, 100, 100));

  // A column in the zone only when the zone holds its surface.
  const MapZone z = zone("team_one_spawn_area", TEAM1, 100, 100, GROUND - 5, {-5, 5, -5, 5, -5, 4});
  EXPECT_FALSE(_safe_spawn_column(w.world, 100, 100, &z, false));
  const MapZone deep = zone("team_one_spawn_area", TEAM1, 100, 100, GROUND - 5, {-5, 5, -5, 5, -5, 5});
  EXPECT_TRUE(_safe_spawn_column(w.world, 100, 100, &deep, false));
}

TEST(SpawnSafety, RoofRejection) {
  for (const auto& [rise, safe] : {std::pair{4, true}, std::pair{5, false}}) {
    SpawnWorld w;
    w.set_top_box(97, 97, 103, 103, GROUND - rise);
    EXPECT_EQ(_safe_spawn_column(w.world, 100, 100), safe) << rise;
    EXPECT_TRUE(_safe_spawn_column(w.world, 100, 100, nullptr, false)) << rise;
  }
}

TEST(SpawnSafety, LowerFloorsAndSealedPockets) {
  SpawnWorld w(100);
  const MapZone z = zone("base", TEAM1, 100, 100, 150, {-10, 10, -10, 10, -10, 10});
  w.carve(96, 96, 150, 104, 104, 153);  // a room of 324 cells with its floor at 154
  EXPECT_EQ(_zone_floor_levels(w.world, 100, 100, z), (std::vector<int>{154}));
  EXPECT_TRUE(_safe_spawn_floor(w.world, 100, 100, 154, z));
  EXPECT_FALSE(_safe_spawn_floor(w.world, 100, 100, 153, z));  // air
  EXPECT_FALSE(_sealed_air_pocket(w.world, 100, 100, 153));

  SpawnWorld small(100);
  small.carve(99, 99, 150, 101, 101, 153);  // 36 cells: sealed
  EXPECT_TRUE(_sealed_air_pocket(small.world, 100, 100, 153));
  EXPECT_FALSE(_safe_spawn_floor(small.world, 100, 100, 154, z));
  // The top surface is never a sealed pocket's floor.
  EXPECT_TRUE(
      _safe_spawn_floor(w.world, 50, 50, 100, zone("base", TEAM1, 50, 50, 95, {-5, 5, -5, 5, -10, 10})));

  EXPECT_EQ(_zone_drop_range(zone("team_one_spawn_area", TEAM1, 0, 0, 200, {-5, 5, -5, 5, -2, 39})),
            (std::pair<int, int>{198, 202}));
  EXPECT_EQ(_zone_drop_range(zone("base", TEAM1, 0, 0, 237.5, {-5, 5, -5, 5, -2, 9})),
            (std::pair<int, int>{235, 239}));
}

TEST(SpawnSearch, NoMapGivesTheMapCentre) {
  ServerConfig config;
  WorldManager empty(config);
  SpawnSearch search(empty, 1);
  for (int team : {TEAM1, TEAM2}) EXPECT_EQ(search.get_spawn_point(team), (PlayerPosition{256, 256, 234.75}));
}

TEST(SpawnSearch, TerrainFallbackClustersAroundTheBaseCandidate) {
  SpawnWorld w;
  SpawnSearch search(w.world, 7);
  test::LogCapture log;
  search.prewarm_spawn_candidates();
  EXPECT_TRUE(log.contains("TEAM2 has 2145 spawn columns from safe terrain fallback"));  // a 33 x 65 lattice
  EXPECT_TRUE(log.contains("TEAM3 has 2145 spawn columns from safe terrain fallback"));
  for (int i = 0; i < 20; ++i) {
    const PlayerPosition p = search.get_spawn_point(TEAM1);
    EXPECT_LE(std::hypot(p[0] - 128.5, p[1] - 256.5), 24.0);
    EXPECT_EQ(p[2], STAND - 0.5);
    EXPECT_TRUE(spawn_position_is_safe(w.world, p, TEAM1));
  }
  EXPECT_EQ(search.team_base_anchor(TEAM1), (PlayerPosition{128.5, 256.5, STAND}));
}

TEST(SpawnSearch, UnsafeCandidatesAreDroppedAndTheListRebuilt) {
  SpawnWorld w;
  w.world.map_metadata.fallback_spawn_regions[TEAM1] = {100, 100, 100, 100};
  SpawnSearch search(w.world, 3);
  test::LogCapture log;
  EXPECT_EQ(search.get_spawn_point(TEAM1), (PlayerPosition{100.5, 100.5, STAND - 0.5}));
  const PlayerPosition anchor = search.team_base_anchor(TEAM1);
  w.carve(100, 100, GROUND, 100, 100, GROUND + 3);  // a pit: the column fails now
  EXPECT_EQ(search.get_spawn_point(TEAM1), (PlayerPosition{100.5, 100.5, GROUND + 4 - 2.25}));
  search.get_spawn_point(TEAM1);
  EXPECT_EQ(log.count("TEAM2 has 1 spawn columns from safe terrain fallback"), 2U);
  EXPECT_EQ(search.team_base_anchor(TEAM1), anchor);  // anchors stay where they were resolved
}

TEST(SpawnSearch, AuthoredZones) {
  SpawnWorld w;
  w.world.map_metadata.spawn_zones[TEAM2].push_back(
      zone("team_two_spawn_area", TEAM2, 300, 300, GROUND - 2, {-3, 3, -3, 3, -2, 39}));
  MapZone base = zone("team_two_base_point", TEAM2, 400.2, 410.7, GROUND, {-4, 4, -4, 4, -2, 2});
  base.kind = "base";
  w.world.map_metadata.base_zones[TEAM2].push_back(base);
  SpawnSearch search(w.world, 5);
  test::LogCapture log;
  search.prewarm_spawn_candidates();
  EXPECT_TRUE(log.contains("TEAM3 has 49 spawn columns from authored metadata"));
  const PlayerPosition p = search.get_spawn_point(TEAM2);
  EXPECT_GE(p[0], 297.5);
  EXPECT_LE(p[0], 303.5);
  EXPECT_EQ(p[2], STAND - 0.5);
  EXPECT_EQ(search.team_base_anchor(TEAM2), (PlayerPosition{400.5, 411.5, STAND}));
  // Without a base zone the first spawn zone's nearest candidate anchors the team.
  w.world.map_metadata.base_zones[TEAM2].clear();
  search.reset();
  EXPECT_EQ(search.team_base_anchor(TEAM2), (PlayerPosition{300.5, 300.5, STAND}));
}

TEST(SpawnSearch, SanitizeRelocatesWithinTheLocalSearch) {
  SpawnWorld w;
  w.set_top_box(100, 0, 130, 511, MAP_Z - 1);  // a channel of open water
  SpawnSearch search(w.world, 9);
  test::LogCapture log;
  const PlayerPosition inland{50.5, 50.5, STAND};
  EXPECT_EQ(search.sanitize_spawn_point(inland, TEAM2), inland);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(search.sanitize_spawn_point({110.5, 50.5, 235.0}, TEAM2),
            (PlayerPosition{98.5, 50.5, STAND - 0.5}));
  EXPECT_TRUE(log.contains(
      "Relocated invalid spawn on test for team 3: (110.5, 50.5, 235.0) -> (98.5, 50.5, 197.25)"));
  // A non-finite position skips the local search and takes a team spawn.
  const PlayerPosition from_team = search.sanitize_spawn_point({NAN, 50.0, 10.0}, TEAM2);
  EXPECT_TRUE(spawn_position_is_safe(w.world, from_team, TEAM2));
  EXPECT_TRUE(log.contains("(nan, 50.0, 10.0) -> "));
}

TEST(SpawnSearch, DryAnchorsOverOpenSea) {
  SpawnWorld w;
  w.set_top_box(200, 200, 300, 300, MAP_Z - 1);
  SpawnSearch search(w.world, 1);
  // The first dry cell of the first ring that has one, dx outer and dy inner.
  EXPECT_EQ(search.dry_surface_anchor(210.2, 250.9), (PlayerPosition{199.5, 239.5, GROUND}));
  EXPECT_EQ(search.dry_ground_anchor(210.2, 250.9), (PlayerPosition{199.5, 239.5, STAND}));
  EXPECT_EQ(search.dry_surface_anchor(250.2, 250.9), (PlayerPosition{250.2, 250.9, MAP_Z - 1}));
}

}  // namespace
}  // namespace tf
