/*
 * Checks the counting, logging and kicking behind cheat reports. A report raises a counter on the
 * player under the name of its kind and writes a log line at most once per ten seconds, so the
 * counters hold the full number while the log is thinned out. A protocol violation goes through
 * the same counting under a "protocol:" name and may also disconnect the player; its result tells
 * whether it did. The fixture's clock moves only when a test advances it, which makes the
 * ten-second limit exact.
 */
#include "combat/anticheat.h"

#include <gtest/gtest.h>

#include "player/player_fixture.h"

namespace tf {
namespace {

using test::LogCapture;
using test::PlayerServerFixture;

// Keeps only the records of the "anticheat" logger, so lines from other parts of the server cannot
// upset the comparisons.
std::vector<std::string> anticheat_lines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const LogRecord& record : capture.records()) {
    if (record.logger == "anticheat") lines.push_back(record.message);
  }
  return lines;
}

// Reports come at seconds 0 to 10, eleven in all. The first is logged with count=1, the next nine
// fall inside the ten seconds, and the last is logged with count=11, so the line shows how many
// were held back.
TEST(AntiCheatReport, LogsOncePerTenSecondsAndCountsEveryReport) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(3, "Deckard");
  LogCapture capture;
  anticheat::report(fx.server.get(), &player, "build_occluded", true,
                    {{"cell", std::array<int, 3>{1, 2, 3}}});
  for (int i = 0; i < 9; ++i) {
    fx.clock.advance(1.0);
    anticheat::report(fx.server.get(), &player, "build_occluded", true,
                      {{"cell", std::array<int, 3>{1, 2, 3}}});
  }
  fx.clock.advance(1.0);  // ten seconds after the first line
  anticheat::report(fx.server.get(), &player, "build_occluded", true,
                    {{"cell", std::array<int, 3>{1, 2, 3}}});
  EXPECT_EQ(anticheat::counters(player)["build_occluded"], 11);
  EXPECT_EQ(
      anticheat_lines(capture),
      (std::vector<std::string>{"anticheat build_occluded player=3 name='Deckard' count=1 cell=(1, 2, 3)",
                                "anticheat build_occluded player=3 name='Deckard' count=11 cell=(1, 2, 3)"}));
}

// The flag false adds ":observed" to the name, and each name has its own counter and its own log
// limit. That is why both lines appear although no time passes between them. Details are printed
// in the order of their names, not in the order given. The player's name is quoted and escaped, so
// a line break in it cannot split the log line.
TEST(AntiCheatReport, LogOnlyReportsCountSeparatelyAndSayLogOnly) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(1, "it's \"x\"\n");
  LogCapture capture;
  anticheat::report(fx.server.get(), &player, "shot_origin_drift", false,
                    {{"ref", "eye"}, {"allowed", 1.5}, {"error", 2.25}});
  anticheat::report(fx.server.get(), &player, "shot_origin_drift", true);
  EXPECT_EQ(anticheat::counters(player)["shot_origin_drift:observed"], 1);
  EXPECT_EQ(anticheat::counters(player)["shot_origin_drift"], 1);
  const auto lines = anticheat_lines(capture);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(
      lines[0],
      "anticheat shot_origin_drift:observed player=1 name='it\\'s \"x\"\\n' count=1 (log-only) allowed=1.5 "
      "error=2.25 ref=eye");
  // A report without details ends with the blank after the count.
  EXPECT_EQ(lines[1], "anticheat shot_origin_drift player=1 name='it\\'s \"x\"\\n' count=1 ");
}

TEST(AntiCheatReport, NullPlayerCountsNothing) {
  LogCapture capture;
  anticheat::report(nullptr, nullptr, "tool_rejected");
  EXPECT_TRUE(anticheat_lines(capture).empty());
}

TEST(AntiCheatProtocolViolation, KicksHumansEveryTimeWhenConfigured) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(4, "Rachael");
  LogCapture capture;
  EXPECT_TRUE(anticheat::protocol_violation(fx.server.get(), &player, "block_liberate"));
  EXPECT_TRUE(anticheat::protocol_violation(fx.server.get(), &player, "block_liberate"));
  EXPECT_EQ(anticheat::counters(player)["protocol:block_liberate"], 2);
  // The peer index follows the order in which players were added, not their ids: player 4 is peer
  // 0. Both violations disconnect and both write the kick line, while the report line is held to
  // one by the ten-second limit.
  EXPECT_EQ(fx.peer_of(0).disconnects, (std::vector<int>{ERROR_KICK_HACKING, ERROR_KICK_HACKING}));
  EXPECT_EQ(capture.count("anticheat kick player=4 name='Rachael' reason=block_liberate"), 2U);
  EXPECT_EQ(capture.count("anticheat protocol:block_liberate player=4"), 1U);
}

TEST(AntiCheatProtocolViolation, CountsWithoutKickWhenOffAndNeverKicksBots) {
  ServerConfig config;
  config.anticheat.kick_on_protocol_violation = false;
  PlayerServerFixture fx(config);
  Player& human = fx.add_human(0, "Pris");
  EXPECT_FALSE(anticheat::protocol_violation(fx.server.get(), &human, "block_liberate"));
  EXPECT_EQ(anticheat::counters(human)["protocol:block_liberate"], 1);
  EXPECT_TRUE(fx.peer_of(0).disconnects.empty());

  // The default config does kick, so only is_bot keeps this player connected. The violation is
  // still counted.
  PlayerServerFixture kicking;
  Player& bot = kicking.add_human(1, "Roy");
  bot.is_bot = true;
  EXPECT_FALSE(anticheat::protocol_violation(kicking.server.get(), &bot, "block_liberate"));
  EXPECT_EQ(anticheat::counters(bot)["protocol:block_liberate"], 1);
  EXPECT_TRUE(kicking.peer_of(0).disconnects.empty());
}

// A switch is off when the server is null or the name is unknown. A number comes from the config
// where it has one, so the 6.0 below wins over the fallback 0.0; with a null server the fallback
// is returned.
TEST(AntiCheatSettings, SwitchesAndSettingsFallBack) {
  ServerConfig config;
  config.anticheat.enforce_block_interval = true;
  config.anticheat.shot_origin_tolerance = 2.5;
  PlayerServerFixture fx(config);
  EXPECT_TRUE(anticheat::enforcing(fx.server.get(), "enforce_block_interval"));
  EXPECT_FALSE(anticheat::enforcing(fx.server.get(), "enforce_shot_origin"));
  EXPECT_FALSE(anticheat::enforcing(fx.server.get(), "enforce_everything"));
  EXPECT_FALSE(anticheat::enforcing(nullptr, "enforce_block_interval"));
  EXPECT_EQ(anticheat::setting(fx.server.get(), "shot_origin_tolerance", 1.0), 2.5);
  EXPECT_EQ(anticheat::setting(fx.server.get(), "backlog_max_frames", 0.0), 6.0);
  EXPECT_EQ(anticheat::setting(fx.server.get(), "client_data_rate", 90.0), 90.0);
  EXPECT_EQ(anticheat::setting(nullptr, "shot_origin_tolerance", 1.0), 1.0);
}

}  // namespace
}  // namespace tf
