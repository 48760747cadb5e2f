#pragma once

// A server on the generated flat map (ground top at z 62) with live players
// that the body-step and flight tests step by hand.

#include <gtest/gtest.h>

#include <string>

#include "core/server_world.h"
#include "player/player.h"

#include "player/player_fixture.h"

namespace tf::test {

inline constexpr double DT = 1.0 / 60.0;
inline constexpr double STANDING_EYE_Z = WorldManager::FLAT_MAP_Z - 2.25;

struct FlatWorld : PlayerServerFixture {
  explicit FlatWorld(ServerConfig config = ServerConfig{}) : PlayerServerFixture(std::move(config)) {
    EXPECT_TRUE(server->world_manager->load_map("no_such_map"));
  }

  Player& live(int id, double x, double y, double z, int team = TEAM1) {
    Player& p = add_human(id, "p" + std::to_string(id), team);
    p.spawn(x, y, z);
    return p;
  }

  void set(int x, int y, int z, bool solid) {
    ASSERT_TRUE(server->world_manager->set_block(x, y, z, solid, 0x808080));
  }

  static void steps(Player& p, int n) {
    for (int i = 0; i < n; ++i) p.update(DT);
  }
};

}  // namespace tf::test
