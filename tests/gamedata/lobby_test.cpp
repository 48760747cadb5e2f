/*
 * Checks the conversion of colours between a packed 24-bit number and separate channels, and the
 * table of lobby presets. Both directions accept either form and reduce it to eight bits a
 * channel; fewer than three channels is an error. The preset tests pin the menu order and the
 * choices offered.
 */
#include "gamedata/lobby.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tf {
namespace {

TEST(Colours, PackRgb) {
  EXPECT_EQ(pack_rgb({255, 0, 128}), 0xFF0080);
  // Channels wrap to their low eight bits and are not clamped: 256 gives 00, -1 gives FF, and 300
  // - 256 = 44 gives 2C.
  EXPECT_EQ(pack_rgb({256, -1, 300}), 0x00FF2C);
  // A fourth channel is ignored, and so is the top byte of a packed number on the next line.
  EXPECT_EQ(pack_rgb({1, 2, 3, 4}), 0x010203);
  EXPECT_EQ(pack_rgb(std::int64_t{0x80123456}), 0x123456);
  EXPECT_EQ(pack_rgb(std::int64_t{-1}), 0xFFFFFF);
  EXPECT_EQ(pack_rgb(Rgb{10, 20, 30}), 0x0A141E);
  const std::vector<std::int64_t> channels = {1, 2, 3};
  EXPECT_EQ(pack_rgb(channels), 0x010203);
}

TEST(Colours, TooFewChannelsAreRefused) {
  for (const std::vector<std::int64_t>& channels : {std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{}}) {
    try {
      (void)pack_rgb(channels);
      // Reached if nothing was thrown, so a missing refusal cannot pass unnoticed.
      FAIL() << "expected a refusal";
    } catch (const ColourError& error) {
      EXPECT_STREQ(error.what(), "RGB colour needs three channels");
    }
  }
  EXPECT_THROW((void)unpack_rgb({1, 2}), ColourError);
}

TEST(Colours, UnpackRgb) {
  EXPECT_EQ(unpack_rgb(std::int64_t{0x80FF8000}), (Rgb{255, 128, 0}));
  EXPECT_EQ(unpack_rgb({10, 20, 30}), (Rgb{10, 20, 30}));
  // 511 is 0x1FF, whose low byte is 255.
  EXPECT_EQ(unpack_rgb({-1, 256, 511}), (Rgb{255, 0, 255}));
}

TEST(LobbyPresets, MenuOrderAndChoices) {
  std::vector<std::string> codes;
  for (const LobbyModeDefinition& preset : lobby_modes()) codes.push_back(preset.code);
  // The whole vector is compared, so moving a preset fails as surely as removing one.
  EXPECT_EQ(codes, (std::vector<std::string>{"tdm", "ctf", "cctf", "zom", "vip", "mh", "tc", "dia", "dem", "oc"}));
  EXPECT_EQ(find_lobby_mode("cctf")->default_seconds, 5400.0);
  EXPECT_TRUE(find_lobby_mode("cctf")->classic);
  EXPECT_TRUE(find_lobby_mode("tc")->mafia);
  EXPECT_EQ(find_lobby_mode("tdm")->title, "Team Deathmatch");
  EXPECT_EQ(find_lobby_mode("zom")->recommended_players, (std::vector<int>{16, 20, 24, 24}));
  // "nor" is a valid mode code elsewhere, but it has no lobby preset, so the pointer must be
  // checked before use.
  EXPECT_EQ(find_lobby_mode("nor"), nullptr);
  const auto& lengths = LOBBY_MATCH_LENGTH_OPTIONS;
  EXPECT_NE(std::find(lengths.begin(), lengths.end(), 90), lengths.end());
  EXPECT_EQ(std::find(lengths.begin(), lengths.end(), 65), lengths.end());
  EXPECT_EQ(LOBBY_MAX_PLAYER_OPTIONS.back(), 24);
}

}  // namespace
}  // namespace tf
