/*
 * Checks how build_state_data gathers one packet from the server's configuration, map metadata,
 * mode and teams, and which source wins when several give a value. A typical test changes one
 * source on the live server and builds again, since each build reads the current state. The
 * content is compared field by field, and where the wire layout matters the bytes from encode()
 * are read too. Those bytes do not include the packet id, which to_packet() adds.
 */
#include "session/state_data_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gamedata/enums.h"
#include "gamedata/modes.h"
#include "modes/base_mode.h"
#include "player/team.h"
#include "protocol/byte_reader.h"
#include "session_fixture.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

class StateDataTest : public SessionTest {
 protected:
  // Returns the server's own metadata by reference, so a write here shows in the next build. A
  // field that was not set leaves the choice to the fallback.
  MapMetadata& metadata() { return server->world_manager->map_metadata; }
};

TEST_F(StateDataTest, PlayerIdBelowZeroIsSentAsZero) {
  EXPECT_EQ(build_state_data(*server).player_id, 0);
  // A negative id has no place in an unsigned wire byte, where -1 would become 255, so it is sent
  // as 0.
  EXPECT_EQ(build_state_data(*server, -1).player_id, 0);
  EXPECT_EQ(build_state_data(*server, 0).player_id, 0);
  EXPECT_EQ(build_state_data(*server, 17).player_id, 17);
  const Bytes body = build_state_data(*server, 17).encode();
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body[0], 17);
}

// The sources are added from weakest to strongest and none is removed, so each step proves that
// the new one beats those before it.
TEST_F(StateDataTest, FogOverrideBeatsTheMapWhichBeatsTheConfiguration) {
  server->config.fog_color_rgb = {1, 2, 3};
  EXPECT_EQ(build_state_data(*server).fog_color, (StateRgb{1, 2, 3}));
  metadata().fog_color = MetaRgb{4, 5, 6};
  EXPECT_EQ(build_state_data(*server).fog_color, (StateRgb{4, 5, 6}));
  server->fog_color_override = Rgb{7, 8, 9};
  EXPECT_EQ(build_state_data(*server).fog_color, (StateRgb{7, 8, 9}));
  const Bytes body = build_state_data(*server).encode();
  // Byte 0 is the player id, so the fog colour fills bytes 1 to 3 in the order given.
  EXPECT_EQ((std::vector<int>{body[1], body[2], body[3]}), (std::vector<int>{7, 8, 9}));
}

TEST_F(StateDataTest, LightingFallsBackOnlyWhenTheMapHasNoValue) {
  StateDataContent state = build_state_data(*server);
  EXPECT_EQ(state.light_color, DEFAULT_LIGHT_COLOR);
  EXPECT_EQ(state.back_light_direction, DEFAULT_BACK_LIGHT_DIRECTION);
  EXPECT_EQ(state.ambient_light_intensity, DEFAULT_AMBIENT_LIGHT_INTENSITY);
  EXPECT_EQ(state.gravity, 1.0);

  // Zero is a real value here: black light or no ambient light set by a map must not be taken for
  // a missing field and replaced by the default.
  metadata().light_color = MetaRgb{0, 0, 0};
  metadata().ambient_light_intensity = 0.0;
  metadata().light_direction = std::array<double, 3>{0.0, 0.0, 0.0};
  metadata().gravity = 0.75;
  state = build_state_data(*server);
  EXPECT_EQ(state.light_color, (StateRgb{0, 0, 0}));
  EXPECT_EQ(state.ambient_light_intensity, 0.0);
  EXPECT_EQ(state.light_direction, (StateVec3{0.0, 0.0, 0.0}));
  EXPECT_EQ(state.gravity, 0.75);

  // Gravity travels as floor(g x 64 + 0.5), right after the fog colour.
  for (const auto& [gravity, steps] :
       std::vector<std::pair<double, int>>{{0.75, 48}, {1.0 / 128.0, 1}, {-0.5, -32}}) {
    // 0.75 x 64 is 48. 1/128 x 64 is 0.5, and adding 0.5 lifts it to 1. For -0.5 the sum is -31.5,
    // and floor gives -32, where cutting off the fraction would give -31.
    metadata().gravity = gravity;
    const Bytes body = build_state_data(*server).encode();
    protocol::ByteReader reader(body);
    // Skips the player id and the three fog bytes.
    reader.skip(4);
    EXPECT_EQ(reader.read_short(), steps) << gravity;
  }
}

TEST_F(StateDataTest, ScoreLimitComesFromModeThenConfigurationThenModeData) {
  server->config.default_mode = "tdm";
  server->config.score_limit = 25;
  EXPECT_EQ(build_state_data(*server).score_limit, 25);
  // A configured limit of 0 means that none is set, so the mode's own data decides.
  server->config.score_limit = 0;
  EXPECT_EQ(build_state_data(*server).score_limit, mode_data::get("tdm").default_score_limit);

  class LimitedMode final : public BaseMode {
   public:
    explicit LimitedMode(TumbleforgeServer& s) : BaseMode(s, "limited") {}
    std::optional<int> state_data_score_limit() const override { return 3; }
  };
  server->mode = std::make_unique<LimitedMode>(*server);
  // The configuration gets a usable limit again, so the 3 below can only come from the mode
  // object.
  server->config.score_limit = 25;
  EXPECT_EQ(build_state_data(*server).score_limit, 3);
  server->mode.reset();
}

TEST_F(StateDataTest, TeamsModeAndLockedClasses) {
  server->config.default_mode = "tdm";
  Team& first = *server->teams.at(TEAM1);
  first.score = 4;
  StateDataContent state = build_state_data(*server);
  EXPECT_EQ(state.team1_name, first.name);
  EXPECT_EQ(state.team1_color, first.color);
  EXPECT_EQ(state.team1_score, 4);
  EXPECT_EQ(state.team2_name, server->teams.at(TEAM2)->name);
  EXPECT_EQ(state.mode_type, mode_data::get("tdm").mode_id);
  EXPECT_EQ(state.team1_classes, mode_data::get("tdm").allowed_classes);
  // Both teams start from the same list of classes, which the mode data gives.
  EXPECT_EQ(state.team2_classes, state.team1_classes);
  EXPECT_FALSE(state.team1_locked_class);
  EXPECT_EQ(state.team_headcount_type, 6);
  EXPECT_EQ(state.screenshot_cameras_points.size(), 1U);
  EXPECT_TRUE(state.prefabs.empty());

  // No mode object is set, so the class locks follow from the configured mode name alone.
  server->config.default_mode = "vip";
  state = build_state_data(*server);
  EXPECT_TRUE(state.team1_locked_class);
  EXPECT_TRUE(state.team2_locked_class);
}

// Changes the packet in two ways, replacing the list of one team and adding to that of the other,
// so that the class filter is tested against both.
class ClassAddingMode final : public BaseMode {
 public:
  ClassAddingMode(TumbleforgeServer& s, int extra) : BaseMode(s, "adding"), extra_(extra) {}
  void configure_state_data(StateDataContent& packet) override {
    packet.team1_classes = {extra_};
    packet.team2_classes.push_back(extra_);
    // Unrelated to classes; it shows that the filter leaves the mode's other changes in place.
    packet.team2_locked = true;
  }

 private:
  int extra_;
};

TEST_F(StateDataTest, RuleDisabledClassVanishesEvenWhenAModeAddsIt) {
  server->config.default_mode = "tdm";
  const int banned = mode_data::get("tdm").allowed_classes.front();
  // The rules are keyed by name, so the table is searched for the class and every rule that names
  // it is switched off.
  for (const auto& [key, class_id] : class_rule_ids()) {
    if (class_id == banned) server->config.game_rules.values[key] = false;
  }
  StateDataContent state = build_state_data(*server);
  EXPECT_EQ(std::count(state.team1_classes.begin(), state.team1_classes.end(), banned), 0);

  server->mode = std::make_unique<ClassAddingMode>(*server, banned);
  state = build_state_data(*server);
  // The mode left team 1 with the banned class alone, so an empty list proves that the filter runs
  // after the mode's hook.
  EXPECT_TRUE(state.team1_classes.empty());
  EXPECT_EQ(std::count(state.team2_classes.begin(), state.team2_classes.end(), banned), 0);
  EXPECT_TRUE(state.team2_locked);
  server->mode.reset();
}

TEST_F(StateDataTest, PacketCarriesTheBodyBehindId45) {
  const StateDataContent state = build_state_data(*server, 2);
  const Bytes generated = state.to_packet().generate();
  // The packet is one byte longer than the body, for the id in front.
  ASSERT_EQ(generated.size(), state.encode().size() + 1);
  EXPECT_EQ(generated[0], 45);
  EXPECT_EQ(Bytes(generated.begin() + 1, generated.end()), state.encode());
}

}  // namespace
}  // namespace tf::test
