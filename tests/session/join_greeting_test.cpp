/*
 * Checks how a greeting template and a list of motd texts become the lines a joining player is
 * shown. Cases mostly go through lines_for, which supplies a build with a fixed date so that
 * expected strings can be compared exactly. The template is expanded and split into lines, blank
 * results are dropped, and the list is capped. The last test calls make_safe_line directly to pin
 * down the cleaning and cutting of a single line.
 */
#include "session/join_greeting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/build_info.h"
#include "runtime/config.h"

namespace tf::test {
namespace {

BuildInfo stamped_build() {
  BuildInfo build;
  build.release = std::string(DISPLAY_RELEASE);
  build.date = "2026-12-01";
  return build;
}

std::vector<std::string> lines_for(std::string greeting, std::vector<std::string> motd,
                                   std::string_view player) {
  return join_message_lines(greeting, motd, player, stamped_build());
}

TEST(JoinGreeting, DefaultGreetingNamesThePlayerAndTheBuild) {
  const ServerConfig config;
  const auto lines = join_message_lines(config, "\u039Aelo~2", stamped_build());
  ASSERT_EQ(lines.size(), 1 + config.motd.size());
  EXPECT_EQ(lines[0], "Welcome, \u039Aelo~2! Tumbleforge Beta 0.2 | Build (UTC): 2026-12-01");
  for (std::size_t i = 0; i < config.motd.size(); ++i) {
    EXPECT_EQ(lines[i + 1], config.motd[i].substr(0, MAX_MESSAGE_BYTES)) << i;
  }
  // No build is passed here, so the date is unknown and just the prefix is compared: rfind with
  // position 0 returns 0 when the line starts with the text.
  EXPECT_EQ(join_message_lines(config, "Kelo")
                .front()
                .rfind("Welcome, Kelo! Tumbleforge Beta 0.2 | Build (UTC): ", 0),
            0u);
}

TEST(JoinGreeting, EmptyTextsGiveNoLines) {
  EXPECT_TRUE(lines_for("", {}, "Kelo").empty());
  EXPECT_TRUE(lines_for("  \n\u200B\n", {"", " \t "}, "Kelo").empty());
}

TEST(JoinGreeting, AtMostEightLinesInOrder) {
  std::vector<std::string> motd;
  for (int i = 1; i <= 10; ++i) motd.push_back("motd " + std::to_string(i));
  // The greeting takes two of the eight lines, which leaves room for motd 1 to 6; 7 to 10 are
  // dropped.
  const auto lines = lines_for("hello\r\nthere", motd, "Kelo");
  const std::vector<std::string> expected = {"hello",  "there",  "motd 1", "motd 2",
                                             "motd 3", "motd 4", "motd 5", "motd 6"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(lines_for("a", {"b\nc\u2028d"}, "Kelo"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(JoinGreeting, PlayerNameIsMadeSafeAndTheLineCut) {
  const std::string name = "\x07" + std::string(100, 'k');
  const auto lines = lines_for("Hi {player}!", {}, name);
  ASSERT_EQ(lines.size(), 1u);
  // The control byte vanishes, "Hi " takes 3 bytes and 87 more reach the limit of 90, so the "!"
  // is lost too.
  EXPECT_EQ(lines[0], "Hi " + std::string(87, 'k'));
}

TEST(JoinGreeting, OnlyTheThreeTokensExpand) {
  const struct {
    const char* greeting;
    const char* player;
    const char* expected;
  } cases[] = {
      {"{Player} {team} {player}", "Kelo", "{Player} {team} Kelo"},
      {"{release}/{build_date}", "Kelo", "Tumbleforge Beta 0.2/2026-12-01"},
      {"{{player}}", "Kelo", "{Kelo}"},
      {"hi {player}", "{release}", "hi {release}"},  // a name is never expanded again
  };
  for (const auto& c : cases) EXPECT_EQ(lines_for(c.greeting, {}, c.player).at(0), c.expected) << c.greeting;
}

TEST(JoinGreeting, SafeLinesDropUnprintablesAndKeepWholeCharacters) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"  a\u00A0b\u202Ec\tz  ", "abcz"},
      {"\u200B x \u3000", "x"},
      {std::string(89, 'a') + "\u00E9", std::string(89, 'a')},
      {std::string(88, 'a') + "\u00E9!", std::string(88, 'a') + "\u00E9"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_safe_line(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tf::test
