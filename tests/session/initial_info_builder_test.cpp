/*
 * Checks the packet that tells a joining client about the map, mode, rules and ports.
 * build_initial_info gathers it from the server's configuration, world and mode; initial_info_for
 * then applies the mode's changes for one connection, and to_packet appends the flight block that
 * connection negotiated. Tests change one source at a time and build again, since each build reads
 * the current state. Some also encode the result and read its head back, to see that the values
 * survive on the wire.
 */
#include "session/initial_info_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/map_journal.h"
#include "gamedata/classes.h"
#include "gamedata/modes.h"
#include "modes/base_mode.h"
#include "player/flight_profile.h"
#include "session_fixture.h"
#include "support/initial_info_head.h"
#include "world/world_manager.h"

namespace tf::test {
namespace {

class InitialInfoTest : public SessionTest {
 protected:
  // Only the name and the checksum are set, which is all these tests need; no map file is read.
  void load_map(const std::string& name, std::uint32_t crc) {
    server->world_manager->map_name = name;
    server->world_manager->map_file_crc = crc;
  }
};

TEST_F(InitialInfoTest, MapFileNameDisplayNameAndSignedChecksum) {
  load_map("RiverFort", 0xFFFFFFFFU);
  const InitialInfoContent info = build_initial_info(*server);
  EXPECT_EQ(info.filename, "RiverFort");
  EXPECT_EQ(info.map_name, "River Fort");
  // The 32-bit checksum travels as a signed integer with the same bits, so 0xFFFFFFFF becomes -1
  // and 0x80000000 the lowest int.
  EXPECT_EQ(info.checksum, -1);

  const InitialInfoHead head = read_initial_info_head(info.encode());
  EXPECT_EQ(head.filename, "RiverFort");
  EXPECT_EQ(head.map_name, "River Fort");
  EXPECT_EQ(head.checksum, -1);

  load_map("RiverFort", 0x7FFFFFFFU);
  EXPECT_EQ(build_initial_info(*server).checksum, 0x7FFFFFFF);
  load_map("RiverFort", 0x80000000U);
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would give a
  // wider type.
  EXPECT_EQ(build_initial_info(*server).checksum, -2147483647 - 1);
}

TEST_F(InitialInfoTest, WithoutALoadedMapTheConfiguredMapIsNamed) {
  server->config.default_map = "HarbourDeep";
  // The world exists here but has no map name, which must lead to the configured map just as a
  // missing world does below.
  EXPECT_EQ(build_initial_info(*server).filename, "HarbourDeep");
  server->map_journal->unbind();  // the join journal leaves the world before it goes
  server->world_manager.reset();
  const InitialInfoContent info = build_initial_info(*server);
  EXPECT_EQ(info.filename, "HarbourDeep");
  EXPECT_EQ(info.checksum, 0);
  server->config.default_map.clear();
  // An empty setting falls back to the default a fresh ServerConfig carries, so the client is not
  // sent an empty name.
  EXPECT_EQ(build_initial_info(*server).filename, ServerConfig().default_map);
}

TEST(MapDisplayName, BlankBeforeCapitalsThatFollowLowerCaseOrDigits) {
  // A blank needs a lower-case letter or digit right before the capital: "Map2Big" splits after
  // the 2, while the D in "ABCDef" follows a capital and the Y in "x_Y" an underscore, so both
  // stay joined.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"RiverFort", "River Fort"}, {"Map2Big", "Map2 Big"}, {"flat", "flat"},
      {"ABCDef", "ABCDef"},        {"aB", "a B"},           {"", ""},
      {"Two Words", "Two Words"},  {"x_Y", "x_Y"},
  };
  for (const auto& [base, display] : cases) EXPECT_EQ(map_display_name(base), display) << base;
}

TEST_F(InitialInfoTest, QueryPortAndSteamIdFollowTheMasterService) {
  server->config.port = 27100;
  server->config.steam.query_port = 27300;
  server->config.steam_id = 1234;
  InitialInfoContent info = build_initial_info(*server);  // master service not running
  // Without the master service the query port is the game port itself, the Steam id is the
  // configured one and the address is 0.
  EXPECT_EQ(info.server_port, 27100);
  EXPECT_EQ(info.query_port, 27100);
  EXPECT_EQ(info.server_steam_id, 1234U);
  EXPECT_EQ(info.server_ip, 0U);

  const SteamAdvertisement running{
      .steam_id = 90000000000000001ULL, .public_ip = 0x0A000001, .query_active = true};
  // A running service overrides the configured id and supplies the address, and only then does the
  // configured query port count.
  info = build_initial_info(*server, running);
  EXPECT_EQ(info.query_port, 27300);
  EXPECT_EQ(info.server_steam_id, 90000000000000001ULL);
  EXPECT_EQ(info.server_ip, 0x0A000001U);
  const InitialInfoHead head = read_initial_info_head(info.encode());
  EXPECT_EQ(head.steam_id, 90000000000000001ULL);
  EXPECT_EQ(head.query_port, 27300);

  server->config.steam.query_port = 0;
  // A query port of 0 means one above the game port: 27100 + 1.
  EXPECT_EQ(build_initial_info(*server, running).query_port, 27101);
}

TEST_F(InitialInfoTest, ModeFlagsAndClassicMinimap) {
  struct Case {
    std::string mode;
    bool classic;
    bool minimap;
    std::string skin;
  };
  for (const Case& c : std::vector<Case>{{"tdm", false, true, ""},
                                         {"cctf", true, false, ""},
                                         {"tc", false, true, "mafia"},
                                         {"vip", false, true, "mafia"}}) {
    server->config.default_mode = c.mode;
    const InitialInfoContent info = build_initial_info(*server);
    const ModeData& mode = mode_data::get(c.mode);
    EXPECT_EQ(info.classic, c.classic) << c.mode;
    EXPECT_EQ(info.enable_minimap, c.minimap) << c.mode;
    EXPECT_EQ(info.texture_skin, c.skin) << c.mode;
    EXPECT_EQ(info.mode_key, mode.mode_id) << c.mode;
    EXPECT_EQ(info.ugc_mode, mode.mode_id) << c.mode;
    EXPECT_EQ(info.mode_name, mode.title_string) << c.mode;
    EXPECT_EQ(info.mode_infographic_text3, mode.infographic3) << c.mode;
  }
  server->config.default_mode = "tdm";
  // The mode allows the minimap, so the rule alone turns it off. The single colour picker rule
  // must clear both the picker and the palette flag.
  server->config.game_rules.values["RULE_ENABLE_MINI_MAP"] = false;
  server->config.game_rules.values["RULE_ENABLE_COLOUR_PICKER"] = false;
  const InitialInfoContent info = build_initial_info(*server);
  EXPECT_FALSE(info.enable_minimap);
  EXPECT_FALSE(info.enable_colour_picker);
  EXPECT_FALSE(info.enable_colour_palette);
}

TEST_F(InitialInfoTest, MovementScalesPerClassId) {
  server->config.default_mode = "tdm";
  // Entries are indexed by class id and are multiples of 1/64, which a double holds exactly, so
  // comparing with == is sound.
  const std::vector<double> stock = {1.40625, 1.453125, 1.09375, 1.40625, 1.65625,  1.328125,
                                     1.5,     1.5,      1.5,     1.5,     1.5,      1.5,
                                     1.25,    3.0,      3.0,     1.0,     1.546875, 1.34375};
  EXPECT_EQ(build_initial_info(*server).movement_speed_multipliers, stock);

  // The class rule counts only in zombie mode.
  server->config.game_rules.values["RULE_CLASS_SPEED"] = 1.5;
  EXPECT_EQ(build_initial_info(*server).movement_speed_multipliers, stock);
  server->config.default_mode = "zom";
  const std::vector<double> zombie = build_initial_info(*server).movement_speed_multipliers;
  ASSERT_EQ(zombie.size(), initial_info_movement_multipliers().size());
  // Rounding comes once, after the product: 1.4 x 1.5 = 2.1 is 134.4 steps, so 134/64 = 2.09375.
  // Scaling the already rounded 1.40625 would give 135/64 instead.
  EXPECT_DOUBLE_EQ(zombie[0], 2.09375);  // sprint 1.4 x 1.5, on 1/64 steps
}

TEST_F(InitialInfoTest, DisabledClassesAreTheComplementOfTheAllowedOnes) {
  server->config.default_mode = "tdm";
  const ModeData& mode = mode_data::get("tdm");
  ASSERT_FALSE(mode.allowed_classes.empty());
  std::vector<int> expected;
  for (int id : CLASS_IDS) {
    if (std::find(mode.allowed_classes.begin(), mode.allowed_classes.end(), id) == mode.allowed_classes.end())
      expected.push_back(id);
  }
  EXPECT_EQ(build_initial_info(*server).disabled_classes, expected);

  const int allowed = mode.allowed_classes.front();
  GameRules& rules = server->config.game_rules;
  // Every rule key that maps to the class is switched off, so it is disabled even if several keys
  // name it; the assertion below confirms this before the packet is checked.
  for (const auto& [key, class_id] : class_rule_ids()) {
    if (class_id == allowed) rules.values[key] = false;
  }
  ASSERT_FALSE(rules.is_class_enabled(allowed));
  expected.push_back(allowed);
  // The newly disabled class was added at the end, but the packet lists the ids in ascending
  // order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(build_initial_info(*server).disabled_classes, expected);
}

TEST_F(InitialInfoTest, GroundColoursDefaultUnlessAuthored) {
  InitialInfoContent info = build_initial_info(*server);
  EXPECT_EQ(info.ground_colors, (std::vector<GroundColor>{{59, 58, 55, 238}, {40, 54, 64, 239}}));
  // Authored colours replace both defaults rather than being added to them.
  server->world_manager->map_metadata.ground_colors = {{1, 2, 3, 4}};
  info = build_initial_info(*server);
  EXPECT_EQ(info.ground_colors, (std::vector<GroundColor>{{1, 2, 3, 4}}));
}

TEST_F(InitialInfoTest, MapWithoutScreenshotSkipsTheStatsScreen) {
  load_map("RiverFort", 1);
  EXPECT_FALSE(supports_game_stats_screen(*server));
}

// A mode whose two hooks change different fields, so that a test can tell from the packet which of
// them ran.
class HookedMode final : public BaseMode {
 public:
  explicit HookedMode(TumbleforgeServer& s) : BaseMode(s, "hooked") {}
  void configure_initial_info(InitialInfoContent& packet) override {
    packet.friendly_fire = true;
    packet.disabled_tools = {7};
  }
  void configure_initial_info_for(Connection&, InitialInfoContent& packet) override {
    packet.enable_player_score = false;
  }
};

TEST_F(InitialInfoTest, ModeHooksAndFlightBlockShapeThePacket) {
  server->mode = std::make_unique<HookedMode>(*server);
  const InitialInfoContent built = build_initial_info(*server);
  EXPECT_TRUE(built.friendly_fire);
  EXPECT_EQ(built.disabled_tools, std::vector<int>{7});
  EXPECT_TRUE(built.enable_player_score);  // the per-connection hook runs only for a connection

  // What the client should get: the shared packet plus the one field that the per-connection hook
  // changes.
  InitialInfoContent adjusted = built;
  adjusted.enable_player_score = false;

  // A stock client gets the body alone; a capable one its profile block right
  // behind it, in the same packet.
  struct Case {
    int capability;
    Bytes block;
  };
  for (const Case& c :
       std::vector<Case>{{0, {}}, {1, BALANCED_FLIGHT.encode()}, {2, BALANCED_FLIGHT_V2.encode()}}) {
    connection->flight_capability = c.capability;
    connection->flight_profile_capable = c.capability > 0;
    const InitialInfoContent info = initial_info_for(*server, *connection);
    // The flight capability must not alter the content itself; it shows only in the trailer added
    // below.
    EXPECT_EQ(info, adjusted);
    Bytes expected = adjusted.encode();
    expected.insert(expected.end(), c.block.begin(), c.block.end());
    const protocol::InitialInfo packet = info.to_packet(initial_info_trailer(*connection));
    EXPECT_EQ(packet.body, expected) << c.capability;
    const Bytes generated = packet.generate();
    // generate() puts the packet id 114 in front of the body, hence one byte more.
    ASSERT_EQ(generated.size(), expected.size() + 1);
    EXPECT_EQ(generated[0], 114);
  }
  // The mode holds a reference to the server, so it is dropped while the server is still whole.
  server->mode.reset();
}

}  // namespace
}  // namespace tf::test
