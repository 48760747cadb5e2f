// The one occupancy count, the game tags and the browser map field.

#include "discovery/server_population.h"

#include <gtest/gtest.h>

#include <string>

#include "discovery/discovery_fixture.h"

namespace tf {
namespace {

TEST(ServerPopulation, HumansKeepTheirSlotsBeforeBots) {
  struct Case {
    int humans;
    int bots;
    int max_players;
    ServerPopulation expected;
  };
  for (const Case& c : {Case{10, 6, 12, {12, 10, 2, 12}}, Case{14, 0, 12, {12, 12, 0, 12}},
                        Case{3, 2, 24, {5, 3, 2, 24}}, Case{1, 1, 0, {1, 1, 0, 1}}, Case{0, 2, -5, {1, 0, 1, 1}},
                        Case{0, 0, 300, {0, 0, 0, 255}}}) {
    ServerConfig config;
    config.max_players = c.max_players;
    test::DiscoveryServer fixture(config);
    int id = 0;
    for (int i = 0; i < c.humans; ++i, ++id) fixture.add_player(id, "human");
    for (int i = 0; i < c.bots; ++i, ++id) fixture.add_player(id, "bot", true);
    EXPECT_EQ(server_population(*fixture.server), c.expected) << c.humans << " " << c.bots << " " << c.max_players;
  }
}

TEST(ServerPopulation, ConnectionsCountFromReservationUntilDisconnect) {
  test::DiscoveryServer fixture;
  Player& joined = fixture.add_player(0, "joined");
  Player& bot = fixture.add_player(1, "bot", true);
  fixture.add_connection().player = &joined;  // in the roster too: counted once
  fixture.add_connection().player = &bot;     // a bot with a connection is never a human
  fixture.add_connection().reserved_player_id = 5;  // id taken for the map transfer, no player yet
  fixture.add_connection().scene_transition_armed = true;  // a map change reloads its scene
  fixture.add_connection();  // a bare connection holds nothing
  Player outside(7, "not in roster", 2);
  fixture.add_connection().player = &outside;
  EXPECT_EQ(server_population(*fixture.server), (ServerPopulation{5, 4, 1, 24}));

  // During a map change the roster is empty, yet the reloading clients count.
  // (The players stay alive here: their connections still name them.)
  const auto roster = fixture.server->players;
  fixture.server->players.clear();
  EXPECT_EQ(server_population(*fixture.server), (ServerPopulation{4, 4, 0, 24}));
}

TEST(GameTags, FollowSettingsAndModeFlags) {
  struct Case {
    std::string mode;
    std::string region;
    std::string skin;
    std::string expected;
  };
  for (const Case& c : {Case{"tdm", "", "", "v168;playlist=8;mode=0001"},
                        Case{"cctf", "eu", "", "v168;playlist=8;region=eu;mode=0001;classic"},
                        Case{"tc", "", "", "v168;playlist=8;mode=0001;skin=mafia"},
                        Case{"vip", "", "noir", "v168;playlist=8;mode=0001;skin=noir"},
                        Case{"tdm", "", "noir", "v168;playlist=8;mode=0001;skin=noir"}}) {
    ServerConfig config;
    config.steam.region = c.region;
    config.steam.texture_skin = c.skin;
    EXPECT_EQ(build_game_tags(config, c.mode), c.expected) << c.mode;
  }
  ServerConfig config;
  config.default_mode = "cctf";
  EXPECT_EQ(build_game_tags(config), "v168;playlist=8;mode=0001;classic");
}

TEST(GameTags, RefuseTheLegacyLimit) {
  ServerConfig config;
  config.steam.region = std::string(31, 'r');
  config.steam.texture_skin = std::string(31, 's');
  config.steam.protocol_version = 2000000000;
  config.steam.playlist_id = 2000000000;
  // 127 bytes still fit.
  EXPECT_LT(build_game_tags(config, "tdm").size(), STEAM_GAME_TAGS_LIMIT);
  config.steam.region = std::string(31, 'r') + "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  try {
    build_game_tags(config, "tdm");
    FAIL() << "no error";
  } catch (const SteamTagsError& error) {
    EXPECT_STREQ(error.what(), "Steam game tags exceed the legacy 127-byte limit");
  }
}

TEST(SteamMapName, RetailForm) {
  EXPECT_EQ(build_steam_map_name("tdm", "my little map"), "TDM_myLittleMap");
  EXPECT_EQ(build_steam_map_name("ctf", "  Hill  "), "CTF_Hill");
  EXPECT_EQ(build_steam_map_name("ctf", "a   b"), "CTF_aB");  // runs of blanks vanish
  EXPECT_EQ(build_steam_map_name("tdm", std::string(100, 'm')).size(), 79u);
  EXPECT_EQ(build_steam_map_name("tdm", std::string(100, 'm')), "TDM_" + std::string(75, 'm'));
}

}  // namespace
}  // namespace tf
