#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "combat/escape_watch.h"
#include "gamedata/enums.h"
#include "gamedata/world.h"
#include "player/player.h"
#include "runtime/config.h"
#include "world/world_manager.h"

namespace tf {
namespace {

constexpr int ESC_GROUND = 200;

struct EscapeWorld {
  ServerConfig config;
  WorldManager world{config};
  EscapeWorld() {
    world.map = std::make_shared<ServerVXL>();
    for (int x = 0; x < MAP_X; ++x)
      for (int y = 0; y < MAP_Y; ++y) world.map->fill_column(x, y, ESC_GROUND - 20, MAP_Z - 1);
  }
  // A closed room of air cells x0..x1, y0..y1, z0..z1 inside the solid ground.
  void dig(int x0, int y0, int z0, int x1, int y1, int z1) {
    for (int x = x0; x <= x1; ++x)
      for (int y = y0; y <= y1; ++y)
        for (int z = z0; z <= z1; ++z) world.map->remove_point(x, y, z);
  }
};

std::unique_ptr<Player> body_at(double x, double y, double z) {
  auto p = std::make_unique<Player>(0, "esc", TEAM1, nullptr);
  p->x = x;
  p->y = y;
  p->z = z;
  return p;
}

TEST(EscapeClassify, ConditionsOutsideTheMapNeedNoWorld) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, z;
    bool crouch;
    std::optional<std::string_view> expected;
  } cases[] = {
      {-0.1, 10, 100, false, ESCAPE_OUT_OF_BOUNDS}, {512.0, 10, 100, false, ESCAPE_OUT_OF_BOUNDS},
      {nan, 10, 100, false, ESCAPE_OUT_OF_BOUNDS},  {10, 10, 238.8, false, ESCAPE_BELOW_FLOOR},
      {10, 10, 238.8, true, std::nullopt},          {10, 10, -0.5, false, ESCAPE_SKY},
      {0.0, 511.9, 100, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = body_at(c.x, c.y, c.z);
    p->input.crouch = c.crouch;
    EXPECT_EQ(classify(nullptr, *p, true), c.expected) << c.x << "," << c.y << "," << c.z;
  }
}

TEST(EscapeClassify, EmbeddedAndEntombed) {
  EscapeWorld w;
  // Head and torso inside the ground.
  EXPECT_EQ(classify(&w.world, *body_at(100.5, 100.5, ESC_GROUND), false), ESCAPE_EMBEDDED);
  // A three-cell pocket: only an objective player counts as entombed.
  w.dig(50, 50, ESC_GROUND, 50, 50, ESC_GROUND + 2);
  const auto sealed = body_at(50.5, 50.5, ESC_GROUND);
  EXPECT_TRUE(pocket_sealed(w.world, {50.5, 50.5, double(ESC_GROUND)}));
  EXPECT_EQ(classify(&w.world, *sealed, false), std::nullopt);
  EXPECT_EQ(classify(&w.world, *sealed, true), ESCAPE_ENTOMBED);
  // A room above the budget is open.
  w.dig(150, 150, ESC_GROUND, 160, 160, ESC_GROUND + 2);  // 363 cells
  EXPECT_FALSE(pocket_sealed(w.world, {155.5, 155.5, double(ESC_GROUND)}));
  // A shaft up to open sky is open.
  w.dig(300, 300, ESC_GROUND - 20, 300, 300, ESC_GROUND + 2);
  EXPECT_FALSE(pocket_sealed(w.world, {300.5, 300.5, double(ESC_GROUND)}));
  // Standing on the surface is no condition at all.
  EXPECT_EQ(classify(&w.world, *body_at(400.5, 400.5, ESC_GROUND - 20 - 2.25), true), std::nullopt);
}

}  // namespace
}  // namespace tf
