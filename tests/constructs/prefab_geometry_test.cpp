// Rotations, colour blend, expansion, permissions and the placement rules.

#include "constructs/prefab_geometry.h"

#include <gtest/gtest.h>

#include "player/flat_world.h"
#include "prefab_models.h"

namespace tf {
namespace {

// Angles count quarter turns. Yaw takes (x, y) to (y, -x), pitch takes (y, z) to (z, -y) and roll
// takes (x, z) to (-z, x). The two mixed cases fix the order of roll before yaw: (0, 0, 1) rolls
// to (-1, 0, 0), which yaws to (0, 1, 0).
TEST(PrefabGeometry, QuarterTurnsMatchTheClientsOrder) {
  struct Case {
    PrefabOffset point;
    int yaw, pitch, roll;
    PrefabOffset expected;
  };
  const Case cases[] = {
      {{1, 0, 0}, 1, 0, 0, {0, -1, 0}},  {{0, 1, 0}, 0, 1, 0, {0, 0, -1}},  {{1, 0, 0}, 0, 0, 1, {0, 0, 1}},
      {{1, 0, 0}, 1, 0, 1, {0, 0, 1}},   {{0, 0, 1}, 1, 0, 1, {0, 1, 0}},   {{1, 2, 3}, 2, 0, 0, {-1, -2, 3}},
      {{1, 2, 3}, 3, 0, 0, {-2, 1, 3}},  {{1, 2, 3}, 0, 2, 0, {1, -2, -3}}, {{1, 2, 3}, 0, 3, 0, {1, -3, 2}},
      {{1, 2, 3}, 0, 0, 2, {-1, 2, -3}}, {{1, 2, 3}, 0, 0, 3, {3, 2, -1}},  {{1, 2, 3}, -1, 0, 0, {-2, 1, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rotate_point(c.point[0], c.point[1], c.point[2], c.yaw, c.pitch, c.roll), c.expected)
        << c.yaw << c.pitch << c.roll;
  }
  // Turns wrap modulo four, so 5 equals 1, just as -1 equals 3 in the table.
  EXPECT_EQ(rotate_point(1, 2, 3, 5, 0, 0), rotate_point(1, 2, 3, 1, 0, 0));
}

TEST(PrefabGeometry, BlendTruncatesAndExpansionKeepsModelOrder) {
  // Half of 255 is 127.5 and the mean of 10 and 11 is 10.5; both lose their fraction rather than
  // round up.
  EXPECT_EQ(blend_color({255, 0, 10}, {0, 0, 11}, 0.5), (PrefabRgb{127, 0, 10}));
  const auto bytes = voxel::write_kv6(2, 1, 2, {{0, 0, 0, 10, 20, 30}, {1, 0, 1, 0, 0, 255}});
  const voxel::KV6 model = voxel::KV6::from_bytes(bytes);
  const auto plain = expand_prefab(model, {10.9, 20.2, 30.7}, 0, 0, 0);
  ASSERT_EQ(plain.size(), 2U);
  EXPECT_EQ(plain[0], (PrefabWorldCell{{10, 20, 30}, {10, 20, 30}})) << "the anchor is truncated";
  EXPECT_EQ(plain[1], (PrefabWorldCell{{11, 20, 31}, {0, 0, 255}}));
  const auto turned = expand_prefab(model, {10, 20, 30}, 1, 0, 0, PrefabRgb{255, 255, 0});
  // The offset (1, 0, 1) yaws to (0, -1, 1) before the anchor is added, and blue mixed half and
  // half with yellow gives 127 in each channel.
  EXPECT_EQ(turned[1], (PrefabWorldCell{{10, 19, 31}, {127, 127, 127}}));
  const auto outside = expand_prefab(model, {511, 0, 0}, 0, 0, 0);
  EXPECT_EQ(outside[1].cell, (voxel::Cell{512, 0, 1})) << "callers filter the map's edges";
}

TEST(PrefabGeometry, TouchAndEntombRules) {
  test::FlatWorld w;
  const int top = WorldManager::FLAT_MAP_Z;
  const WorldManager* world = w.server->world_manager.get();
  const std::vector<PrefabWorldCell> floating{{{100, 100, top - 2}, {}}, {{101, 100, top - 2}, {}}};
  EXPECT_FALSE(touches_world(world, floating)) << "one cell of air below";
  std::vector<PrefabWorldCell> resting = floating;
  resting.push_back({{102, 100, top - 1}, {}});
  EXPECT_TRUE(touches_world(world, resting)) << "one cell on the ground is enough";

  Player& p = w.live(0, 50.5, 50.5, 40.5);
  const std::vector<const Player*> players{&p};
  struct Case {
    voxel::Cell cell;
    bool collides;
  };
  // With the player at (50.5, 50.5, 40.5), these samples put the body across cells 49 to 51
  // sideways and 40 to 42 in height; one cell further out is free.
  for (const Case& c : {Case{{52, 50, 41}, false}, Case{{51, 51, 42}, true}, Case{{49, 49, 40}, true},
                        Case{{50, 50, 43}, false}, Case{{50, 50, 39}, false}}) {
    const std::vector<PrefabWorldCell> one{{c.cell, {}}};
    EXPECT_EQ(collides_with_player(one, players), c.collides)
        << c.cell.x << "," << c.cell.y << "," << c.cell.z;
  }
  p.alive = false;
  const std::vector<PrefabWorldCell> inside{{{50, 50, 41}, {}}};
  EXPECT_FALSE(collides_with_player(inside, players)) << "the dead entomb nothing";
}

// A prefab is allowed if it is in the class list or in the player's own selection, ignoring case
// in both. An unknown class gets an empty list rather than an error.
TEST(PrefabGeometry, ClassListsAndOwnSelectionsAuthorise) {
  EXPECT_TRUE(allowed_prefabs_for_class(9999).empty());
  test::FlatWorld w;
  Player& p = w.live(0, 50.5, 50.5, 40.5);
  p.set_class_id(0);
  for (const std::string& name : allowed_prefabs_for_class(0)) {
    std::string upper = name;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(prefab_allowed(p, upper)) << name;
  }
  EXPECT_FALSE(prefab_allowed(p, "Harbour_Crane"));
  p.prefabs = {"harbour_crane"};
  EXPECT_TRUE(prefab_allowed(p, "Harbour_Crane"));
}

}  // namespace
}  // namespace tf
