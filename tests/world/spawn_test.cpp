#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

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
  // Changes made as players make them: each one announced to the world.
  void build_box(int x0, int y0, int z0, int x1, int y1, int z1, bool solid) {
    for (int x = x0; x <= x1; ++x)
      for (int y = y0; y <= y1; ++y)
        for (int z = z0; z <= z1; ++z) world.set_block(x, y, z, solid, 0x808080);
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

std::vector<SpawnCandidate> values(const SpawnCandidateList& list) {
  return {list.begin(), list.end()};
}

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

// A lower floor's test takes the three air cells above it as the body's
// room: a body standing in the middle of the column, its start half a cell
// up, meets no other cell, at the map's edges, its top and the bed as well.
TEST(SpawnSafety, AFloorsHeadroomIsTheBodysRoom) {
  SpawnWorld w(MAP_Z - 1);
  const int edges[] = {0, 1, 2, 255, 256, 509, 510, 511};
  std::mt19937 rng(7);
  for (int x : edges)
    for (int y : edges)
      for (int z = 0; z < MAP_Z - 1; ++z)
        if (rng() % 3 == 0 && !(x == 256 && y == 256)) w.world.map->set_point(x, y, z, 0x80808080);
  int rooms = 0;
  for (int x : edges)
    for (int y : edges)
      for (int floor = 1; floor < MAP_Z; ++floor) {
        bool room = true;
        for (int z = floor - 3; z < floor; ++z) room = room && !w.world.get_solid(x, y, z);
        if (!room) continue;
        ++rooms;
        EXPECT_TRUE(_player_body_is_clear(w.world, x + 0.5, y + 0.5, floor - SPAWN_STANDING_EYE - SPAWN_DROP))
            << x << "," << y << "," << floor;
      }
  EXPECT_GT(rooms, 2000);
}

// The memory of sealed and open air gives the pocket test's own answers, in
// any order of asking: on air riddled with pockets of every size, and on
// rooms of exactly the limit and one cell more.
TEST(SpawnSafety, TheAirMemoryGivesThePocketTestsAnswers) {
  SpawnWorld w(100);
  std::mt19937 rng(11);
  for (int x = 100; x < 140; ++x)
    for (int y = 100; y < 140; ++y)
      for (int z = 140; z < 170; ++z)
        if (rng() % 10 < 3) w.world.map->remove_point(x, y, z);
  w.carve(150, 150, 150, 153, 153, 153);  // 64 cells: sealed
  w.carve(160, 150, 150, 160, 154, 162);  // 65 cells: open
  struct Region {
    int x0, x1, y0, y1;
  };
  int sealed = 0;
  int open = 0;
  for (bool backwards : {false, true}) {
    AirMemo memo;
    for (const Region& r : {Region{100, 139, 100, 139}, Region{149, 162, 149, 156}})
      for (int i = r.x0; i <= r.x1; ++i)
        for (int y = r.y0; y <= r.y1; ++y)
          for (int z = 140; z < 171; ++z) {
            const int x = backwards ? r.x1 + r.x0 - i : i;
            if (!w.world.get_solid(x, y, z)) {
              const bool plain = _sealed_air_pocket(w.world, x, y, z);
              ASSERT_EQ(_sealed_air_pocket(w.world, x, y, z, SEALED_POCKET_LIMIT, &memo), plain)
                  << x << "," << y << "," << z;
              ++(plain ? sealed : open);
            }
            ASSERT_EQ(_spawn_floor_ground_is_safe(w.world, x, y, z, &memo),
                      _spawn_floor_ground_is_safe(w.world, x, y, z))
                << x << "," << y << "," << z;
          }
  }
  EXPECT_TRUE(_sealed_air_pocket(w.world, 151, 151, 151));
  EXPECT_FALSE(_sealed_air_pocket(w.world, 160, 152, 155));
  EXPECT_GT(sealed, 1000);
  EXPECT_GT(open, 1000);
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
  w.build_box(100, 100, GROUND, 100, 100, GROUND + 3, false);  // a pit: the column fails now
  EXPECT_EQ(search.get_spawn_point(TEAM1), (PlayerPosition{100.5, 100.5, GROUND + 4 - 2.25}));
  search.get_spawn_point(TEAM1);
  EXPECT_EQ(log.count("TEAM2 has 1 spawn columns from safe terrain fallback"), 2U);
  EXPECT_EQ(search.team_base_anchor(TEAM1), anchor);  // anchors stay where they were resolved
}

// A sea under a whole-map spawn area gives no candidate at all. Spawns on
// it do not build the list again while the terrain stays as it was; once
// an island is raised in the area, later spawns find it.
TEST(SpawnSearch, ASideWithoutCandidatesIsBuiltAgainOnlyAfterTheTerrainChanged) {
  SpawnWorld w(MAP_Z - 1);  // only the bed: open water
  w.world.map_metadata.spawn_zones[TEAM1] = {
      zone("team_one_spawn_area", TEAM1, 256, 256, 150, {-256, 256, -256, 256, -150, 89})};
  SpawnSearch search(w.world, 4);
  test::LogCapture log;
  search.prewarm_spawn_candidates();
  const std::string none = "TEAM2 has 0 spawn columns from safe terrain fallback";
  EXPECT_EQ(log.count(none), 1U);
  for (int i = 0; i < 20; ++i) search.get_spawn_point(TEAM1);
  EXPECT_EQ(log.count(none), 1U);

  w.build_box(300, 300, 230, 311, 311, MAP_Z - 2, true);  // its inner 10 x 10 columns stand level
  std::optional<PlayerPosition> landed;
  for (int i = 0; i < 1000 && !landed; ++i) {
    const PlayerPosition p = search.get_spawn_point(TEAM1);
    if (p[0] > 300 && p[0] < 311 && p[1] > 300 && p[1] < 311) landed = p;
  }
  ASSERT_TRUE(landed);
  EXPECT_EQ((*landed)[2], 230 - 2.75);
  EXPECT_EQ(log.count(none), 1U);
  EXPECT_EQ(log.count("TEAM2 has 100 spawn columns from authored metadata"), 1U);
}

// Nothing on the team's side gives a candidate (open water, and 3 x 3
// plateaus between the fallback lattice's columns, of which only the middle
// stands level): the ring around the region's middle gives the first level
// column in ring order, as a whole walk would, a bounded walk per spawn.
TEST(SpawnSearch, TheRingFallbackGivesTheFirstLevelColumnInRingOrder) {
  SpawnWorld w(MAP_Z - 1);
  const auto stand = [](int x, int y) { return PlayerPosition{x + 0.5, y + 0.5, 230 - 2.75}; };
  const PlayerPosition in_water{128, 256, MAP_Z - 1 - 2.25};  // the ground anchor of the middle (128, 256)
  // Spawns until one is `wanted`; every one before it is `meanwhile`.
  const auto spawns_reach = [&](SpawnSearch& search, const PlayerPosition& wanted,
                                const PlayerPosition& meanwhile) {
    for (int i = 0; i < 200; ++i) {
      const PlayerPosition p = search.get_spawn_point(TEAM1);
      if (p == wanted) return true;
      EXPECT_EQ(p, meanwhile) << "spawn " << i;
    }
    return false;
  };
  // Both 114 rings out, the first earlier in the ring's order (lower dx).
  w.set_top_box(69, 141, 71, 143, 230);
  w.set_top_box(177, 141, 179, 143, 230);
  SpawnSearch search(w.world, 2);
  ASSERT_TRUE(spawns_reach(search, stand(70, 142), in_water));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(search.get_spawn_point(TEAM1), stand(70, 142));

  // Built in play 99 rings out: the walk that follows the change gets there.
  w.build_box(129, 156, 230, 131, 158, MAP_Z - 2, true);
  EXPECT_TRUE(spawns_reach(search, stand(130, 157), stand(70, 142)));
  // Next to the middle: at once.
  w.set_top_box(125, 253, 127, 255, 230);
  EXPECT_EQ(search.get_spawn_point(TEAM1), stand(126, 254));
  w.set_top_box(125, 253, 127, 255, MAP_Z - 1);
  EXPECT_EQ(search.get_spawn_point(TEAM1), stand(130, 157));
  // Dug away in play: back to the far one, through the water meanwhile.
  w.build_box(129, 156, 230, 131, 158, MAP_Z - 2, false);
  EXPECT_TRUE(spawns_reach(search, stand(70, 142), in_water));
  // With the far ones gone too, only the water is left.
  w.build_box(69, 141, 230, 71, 143, MAP_Z - 2, false);
  w.build_box(177, 141, 230, 179, 143, MAP_Z - 2, false);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(search.get_spawn_point(TEAM1), in_water) << "spawn " << i;
}

// Candidates that revalidation refuses (the first area over their columns
// lies inside the ground, the second holds their surface) leave the list a
// bounded number per spawn, not all in one, and once they are all gone the
// same terrain does not give them again.
TEST(SpawnSearch, ASpawnRevalidatesABoundedNumberOfCandidates) {
  SpawnWorld w;
  w.world.map_metadata.spawn_zones[TEAM1] = {
      zone("team_one_spawn_area", TEAM1, 100, 100, GROUND + 10, {-25, 25, -25, 25, -5, 5}),
      zone("team_one_spawn_area", TEAM1, 100, 100, GROUND - 2, {-25, 25, -25, 25, -2, 39})};
  SpawnSearch search(w.world, 6);
  test::LogCapture log;
  const std::size_t built = search._get_spawn_candidates(TEAM1).size();
  ASSERT_EQ(built, 51U * 51U);
  const PlayerPosition middle{128.5, 256.5, STAND - 0.5};  // the ring's first column
  EXPECT_EQ(search.get_spawn_point(TEAM1), middle);
  EXPECT_EQ(search._get_spawn_candidates(TEAM1).size(), built - SpawnSearch::MAX_SPAWN_DRAWS);
  for (std::size_t i = 0; i < built / SpawnSearch::MAX_SPAWN_DRAWS + 5; ++i)
    EXPECT_EQ(search.get_spawn_point(TEAM1), middle);
  EXPECT_TRUE(search._get_spawn_candidates(TEAM1).empty());
  EXPECT_EQ(log.count("TEAM2 has 2601 spawn columns from authored metadata"), 1U);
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

// The zones of a team give each candidate once, in the order the zones' own
// lists give them one after the other. The map has rooms under a roof (lower
// floors), a ledge and a pool; the zones overlap, repeat, reach far above the
// map, or leave the top surface out of their height range.
TEST(SpawnSearch, OverlappingZonesGiveEachCandidateOnceInZoneOrder) {
  SpawnWorld w(150);
  w.carve(60, 60, 155, 80, 80, 160);         // a room under a roof of five cells, floor 161
  w.carve(64, 64, 161, 66, 66, 165);         // a pit in it, floor 166
  w.set_top_box(84, 60, 90, 70, 144);        // a ledge
  w.set_top_box(70, 84, 76, 90, MAP_Z - 1);  // a pool
  using Zones = std::vector<MapZone>;
  const MapZone wide = zone("team_one_spawn_area", TEAM1, 75, 75, 140, {-20, 20, -20, 20, -25, 99});
  const MapZone shifted = zone("team_one_spawn_area", TEAM1, 82, 70, 140, {-10, 10, -12, 12, -3, 99});
  const MapZone roof = zone("ugc_spawnblue_med", TEAM1, 70, 70, 150, {-12, 12, -12, 12, -2, 3});
  const MapZone far_above = zone("tall", TEAM1, 68, 72, -400000, {-9, 9, -9, 9, -5, 400160});
  const MapZone low = zone("ugc_spawnblue_small", TEAM1, 65, 65, 158, {-5, 5, -5, 5, -8, 2});
  const MapZone pool = zone("zombie_spawn_area", TEAM1, 73, 87, 230, {-5, 5, -5, 5, -2, 9});
  struct Case {
    const char* name;
    Zones zones;
    Zones expected_from;  // the zones whose lists, laid end to end, give the candidates
  };
  const Case cases[] = {
      {"one zone", {wide}, {wide}},
      {"a repeat adds nothing", {wide, wide, wide}, {wide}},
      {"overlapping zones", {shifted, wide, low}, {shifted, wide, low}},
      {"a floor first given by a later zone", {roof, low, wide}, {roof, low, wide}},
      {"a top far above the map", {far_above, roof}, {far_above, roof}},
      {"a water zone's candidates alone", {wide, pool}, {pool}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.world.map_metadata.spawn_zones[TEAM1] = c.zones;
    SpawnSearch search(w.world, 1);
    std::vector<SpawnCandidate> expected;
    for (const MapZone& z : c.expected_from)
      for (const SpawnCandidate& candidate : search._zone_candidates(z))
        if (std::find(expected.begin(), expected.end(), candidate) == expected.end())
          expected.push_back(candidate);
    EXPECT_TRUE(
        std::any_of(expected.begin(), expected.end(), [](const SpawnCandidate& e) { return e.floor; }));
    EXPECT_EQ(values(search._zone_spawn_candidates(TEAM1)), expected);
  }
}

// Ten copies of a whole-map area, as a sidecar may repeat it, give the
// candidates of one.
TEST(SpawnSearch, TenWholeMapAreasGiveTheCandidatesOfOne) {
  SpawnWorld w;
  w.carve(200, 200, GROUND + 2, 260, 260, GROUND + 10);  // a hall under the ground, floor GROUND + 11
  const MapZone whole = zone("team_one_spawn_area", TEAM1, 256, 256, 150, {-256, 256, -256, 256, -60, 89});
  w.world.map_metadata.spawn_zones[TEAM1] = {whole};
  SpawnSearch one(w.world, 1);
  const SpawnCandidateList single = one._get_spawn_candidates(TEAM1);
  w.world.map_metadata.spawn_zones[TEAM1] = std::vector<MapZone>(10, whole);
  SpawnSearch ten(w.world, 1);
  EXPECT_EQ(ten._get_spawn_candidates(TEAM1), single);
  // Every column's surface but the hall's roof, and the hall's floor.
  EXPECT_GT(single.size(), 250000U);
  EXPECT_NE(std::find(single.begin(), single.end(), SpawnCandidate{230, 230, GROUND + 11}), single.end());
}

// A map of many storeys keeps its candidates in the compact form: a zone
// reaching the bed over open storeys, closed rooms and pockets gives what
// the plain per-column search gives, dozens of floors a column.
TEST(SpawnSearch, AMapOfManyStoreysGivesTheSameCandidatesInTheCompactForm) {
  SpawnWorld w(150);
  for (int z = 151; z + 3 < MAP_Z - 1; z += 4) w.carve(20, 20, z, 60, 60, z + 2);  // open storeys
  for (int x = 64; x < 80; x += 5)
    for (int y = 20; y < 60; y += 5)
      for (int z = 152; z + 4 < MAP_Z - 1; z += 5) w.carve(x, y, z, x + 3, y + 3, z + 3);  // closed rooms
  w.carve(30, 30, 151, 30, 30, 236);  // a shaft through the storeys
  const MapZone storeys = zone("team_one_spawn_area", TEAM1, 50, 40, 150, {-30, 30, -20, 20, -150, 89});
  w.world.map_metadata.spawn_zones[TEAM1] = {storeys};
  SpawnSearch search(w.world, 1);
  const std::vector<SpawnCandidate> plain = search._zone_candidates(storeys);
  EXPECT_EQ(values(search._get_spawn_candidates(TEAM1)), plain);
  EXPECT_GT(std::count(plain.begin(), plain.end(), SpawnCandidate{40, 40, 154}), 0);
  EXPECT_GT(std::count_if(plain.begin(), plain.end(),
                          [](const SpawnCandidate& c) { return c.x == 45 && c.y == 45; }),
            15);

  // The packed word keeps every coordinate of the map; a candidate outside it is refused.
  const SpawnCandidateList edges{
      {0, 0, std::nullopt}, {511, 511, 0}, {1, 510, MAP_Z - 1}, {300, 7, 154}, {511, 0, std::nullopt}};
  EXPECT_EQ(
      values(edges),
      (std::vector<SpawnCandidate>{
          {0, 0, std::nullopt}, {511, 511, 0}, {1, 510, MAP_Z - 1}, {300, 7, 154}, {511, 0, std::nullopt}}));
  for (const SpawnCandidate& outside :
       {SpawnCandidate{-1, 5, std::nullopt}, SpawnCandidate{MAP_X, 5, 3}, SpawnCandidate{5, MAP_Y, 3},
        SpawnCandidate{5, 5, MAP_Z}, SpawnCandidate{5, 5, -1}})
    EXPECT_THROW(SpawnCandidateList::pack(outside), std::out_of_range);
}

// A spawn draws the candidates in random order without a shuffle: every
// candidate keeps its chance, an unsafe one is dropped for good when drawn,
// and the rest share its chance. A small seeded table of draws.
TEST(SpawnSearch, EveryCandidateKeepsItsChance) {
  SpawnWorld w;
  w.world.map_metadata.spawn_zones[TEAM1] = {
      zone("team_one_spawn_area", TEAM1, 100.5, 100.5, GROUND - 2, {-0.5, 0.5, -0.5, 0.5, -2, 39})};
  for (std::uint64_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    SpawnSearch search(w.world, seed);
    ASSERT_EQ(search._get_spawn_candidates(TEAM1).size(), 4U);  // columns 100 and 101 by 100 and 101
    std::map<std::pair<double, double>, int> drawn;
    for (int i = 0; i < 400; ++i) {
      const PlayerPosition p = search.get_spawn_point(TEAM1);
      ++drawn[{p[0], p[1]}];
    }
    ASSERT_EQ(drawn.size(), 4U);
    for (const auto& [column, count] : drawn)
      EXPECT_NEAR(count, 100, 30) << column.first << "," << column.second;

    SpawnWorld hollow;
    hollow.world.map_metadata = w.world.map_metadata;
    SpawnSearch after(hollow.world, seed);
    ASSERT_EQ(after._get_spawn_candidates(TEAM1).size(), 4U);
    hollow.carve(101, 101, GROUND + 3, 101, 101, GROUND + 3);  // no longer eight solid cells under it
    drawn.clear();
    for (int i = 0; i < 300; ++i) {
      const PlayerPosition p = after.get_spawn_point(TEAM1);
      ++drawn[{p[0], p[1]}];
    }
    EXPECT_EQ(after._get_spawn_candidates(TEAM1).size(), 3U);
    ASSERT_EQ(drawn.size(), 3U);
    EXPECT_EQ(drawn.count({101.5, 101.5}), 0U);
    for (const auto& [column, count] : drawn)
      EXPECT_NEAR(count, 100, 30) << column.first << "," << column.second;
  }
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
  // Safe columns as near on both banks: the lower x is taken.
  EXPECT_EQ(search.sanitize_spawn_point({115.5, 50.5, 235.0}, TEAM2),
            (PlayerPosition{98.5, 50.5, STAND - 0.5}));
  // Open water as far as the search reaches: a team spawn instead.
  SpawnWorld sea;
  sea.set_top_box(0, 0, 511, 511, MAP_Z - 1);
  SpawnSearch at_sea(sea.world, 9);
  EXPECT_FALSE(at_sea._nearest_safe_spawn_point(256.5, 256.5, SpawnSearch::DEFAULT_LOCAL_SEARCH));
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
