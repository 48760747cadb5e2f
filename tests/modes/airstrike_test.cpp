// The objective airstrike: siren, fly-by, five shells falling from 48 blocks
// above the target with no thrower, and the siren warned ahead of a strike.

#include <gtest/gtest.h>

#include <vector>

#include "entities/entity_registry.h"
#include "gamedata/audio.h"
#include "gamedata/enums.h"
#include "modes/airstrike.h"
#include "modes/mode_test_support.h"
#include "projectiles/projectile_engine.h"
#include "support/objective_fixtures.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

// These tests call the airstrike functions on a real server held by a mode harness, then read back
// the packets sent to one player and the projectiles left in the engine. A strike first sends its
// sounds and then adds five shells, so both the order of the sounds and the order of the shells
// are checked. A siren sounded ahead leaves a mark on the server that the next strike at the same
// point uses up. Packets pile up in the harness, so a test clears them before each step it wants
// to look at alone.
struct StrikeSite {
  StrikeSite()
      : harness(objective_options("tdm", ObjectiveMap::no_bases)), ann(harness.add_player("Ann", TEAM1)) {
    harness.clear_packets();
  }
  std::vector<int> sounds() const {
    std::vector<int> out;
    for (const auto& packet : harness.packets(ann, protocol::PlaySound::ID))
      out.push_back(packet.as<protocol::PlaySound>().sound_id);
    return out;
  }
  // Gives the engine's own list, not a copy, so it shows the current shells; it needs the server
  // to hold an engine.
  std::vector<Projectile>& shells() const { return harness.server->projectile_engine->projectiles; }

  // Must stay declared before ann: members are initialised in declaration order, and ann refers to
  // a player this harness creates.
  ModeHarness harness;
  Player& ann;
};

TEST(AirstrikeTest, FiveShellsFallStraightDownWithoutAThrower) {
  struct Case {
    double target_z;
    double start_z;
  };
  // The start height is the target z minus 48, but not less than 1: 60 - 48 = 12, while 30 - 48 =
  // -18 becomes 1. A smaller z is higher up, which is why falling shells have a positive vz.
  for (const Case& c : {Case{30.0, 1.0}, Case{60.0, 12.0}}) {
    StrikeSite site;
    const std::vector<double> target{200.0, 300.0, c.target_z};
    EXPECT_EQ(trigger_airstrike(*site.harness.server, target), 5);
    ASSERT_EQ(site.shells().size(), 5u);
    // Shells are compared by index, so the order counts: the centre first, then 5 blocks either
    // way on x, then 5 either way on y.
    const std::vector<std::array<double, 2>> expected_xy = {
        {200.0, 300.0}, {195.0, 300.0}, {205.0, 300.0}, {200.0, 295.0}, {200.0, 305.0}};
    for (size_t i = 0; i < 5; ++i) {
      const Projectile& shell = site.shells()[i];
      EXPECT_EQ((std::array<double, 3>{shell.x, shell.y, shell.z}),
                (std::array<double, 3>{expected_xy[i][0], expected_xy[i][1], c.start_z}));
      EXPECT_EQ((std::array<double, 3>{shell.vx, shell.vy, shell.vz}),
                (std::array<double, 3>{0.0, 0.0, 100.0}));
      EXPECT_EQ(shell.thrower_id, -1) << "nobody gets credit for the strike";
      EXPECT_EQ(shell.spec.kill_type, AIRSTRIKE_KILL);
      EXPECT_EQ(shell.spec.behavior, "contact");
      ASSERT_TRUE(shell.entity_id.has_value());
      const MapEntity* entity = site.harness.server->entity_registry->get(shell.entity_id);
      ASSERT_NE(entity, nullptr);
      EXPECT_EQ(entity->type, AIRSTRIKE_ENTITY);
      EXPECT_EQ(entity->player_id, 255);
      EXPECT_EQ(entity->state, TEAM_NEUTRAL);
      EXPECT_EQ(entity->kind, "projectile");
    }
    EXPECT_EQ(site.harness.packets(site.ann, protocol::CreateEntity::ID).size(), 5u);
    EXPECT_EQ(site.sounds(), (std::vector<int>{AIRSTRIKE_SIREN_ONESHOT_SOUND_ID, AIRSTRIKE_FLYBY_SOUND_ID}));
    const auto siren = site.harness.packets(site.ann, protocol::PlaySound::ID)[0].as<protocol::PlaySound>();
    EXPECT_TRUE(siren.positioned);
    EXPECT_FLOAT_EQ(siren.attenuation, 0.25f);
    EXPECT_FLOAT_EQ(siren.z, static_cast<float>(c.target_z));
  }
}

TEST(AirstrikeTest, ATargetWarnedAheadSoundsItsSirenOnceAndOnlyTheFirstThreeValuesCount) {
  StrikeSite site;
  TumbleforgeServer& server = *site.harness.server;
  const std::vector<double> centre{250.5, 256.5, 61.75};
  // The true marks this siren as a warning, so the strike that follows at this point leaves out
  // its own.
  sound_airstrike_siren(server, centre, true);
  EXPECT_EQ(site.sounds(), (std::vector<int>{AIRSTRIKE_SIREN_ONESHOT_SOUND_ID}));
  // The same point with a trailing value is the same target.
  const std::vector<double> longer{250.5, 256.5, 61.75, 9.0};
  site.harness.clear_packets();
  EXPECT_EQ(trigger_airstrike(server, longer), 5);
  EXPECT_EQ(site.sounds(), (std::vector<int>{AIRSTRIKE_FLYBY_SOUND_ID}));
  // The warning was used up: the next strike sounds its own siren.
  site.harness.clear_packets();
  trigger_airstrike(server, centre);
  EXPECT_EQ(site.sounds(), (std::vector<int>{AIRSTRIKE_SIREN_ONESHOT_SOUND_ID, AIRSTRIKE_FLYBY_SOUND_ID}));
  // A siren without warning leaves nothing behind.
  sound_airstrike_siren(server, centre);
  // Clears after the siren call, so that the front sound below can only come from the strike.
  site.harness.clear_packets();
  trigger_airstrike(server, centre);
  EXPECT_EQ(site.sounds().front(), AIRSTRIKE_SIREN_ONESHOT_SOUND_ID);
  // Two values give no height, so the target is refused with an exception.
  EXPECT_THROW(trigger_airstrike(server, std::vector<double>{1.0, 2.0}), std::invalid_argument);
}

TEST(AirstrikeTest, LunarMapsHearTheirOwnFlyByAndNoEngineMeansSoundOnly) {
  StrikeSite site;
  TumbleforgeServer& server = *site.harness.server;
  server.world_manager->map_metadata.skybox_name = "space_station.txt";
  trigger_airstrike(server, std::vector<double>{100.0, 100.0, 61.0});
  EXPECT_EQ(site.sounds(),
            (std::vector<int>{AIRSTRIKE_SIREN_ONESHOT_SOUND_ID, AIRSTRIKE_FLYBY_SPACE_SOUND_ID}));

  site.harness.clear_packets();
  // With the engine moved out of the server the strike reports 0 shells, yet both sounds still go
  // out.
  auto engine = std::move(server.projectile_engine);
  EXPECT_EQ(trigger_airstrike(server, std::vector<double>{100.0, 100.0, 61.0}), 0);
  EXPECT_EQ(site.sounds().size(), 2u);
  server.projectile_engine = std::move(engine);
}

TEST(AirstrikeTest, TheShellsKillWithoutPayingAnyone) {
  StrikeSite site;
  ModeHarness& harness = site.harness;
  Player& bob = harness.add_player("Bob", TEAM2);
  const auto ground = standing_on(*harness.server->world_manager, 300, 300);
  site.ann.set_position(ground[0], ground[1], ground[2]);
  const int ann_score = site.ann.score;
  const int bob_score = bob.score;
  // As z grows downward, adding 2.25 puts the target below Ann's position, and 300.5 is the middle
  // of her block.
  trigger_airstrike(*harness.server, std::vector<double>{300.5, 300.5, ground[2] + 2.25});
  // Two seconds have to be enough for all five shells to land and leave the engine's list.
  harness.run_for(2.0);
  EXPECT_TRUE(site.shells().empty());
  EXPECT_FALSE(site.ann.alive);
  EXPECT_EQ(site.ann.score, ann_score) << "an objective death costs no penalty";
  EXPECT_EQ(bob.score, bob_score);
}

}  // namespace
}  // namespace tf::test
