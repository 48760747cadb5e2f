// The Console tab's ring: what it keeps, what the filter shows, and what the
// view must do as lines arrive and leave.

#include "host/console.h"

#include <gtest/gtest.h>

#include <string>

namespace tf::host {
namespace {

LogLine console_test_line(const std::string& level, int n) {
  return LogLine{"2026-01-02 03:04:05 [" + level + "] Tumbleforge: line " + std::to_string(n), level,
                 "Tumbleforge", "line " + std::to_string(n), "2026-01-02 03:04:05"};
}

TEST(ConsoleRing, AFullRingDropsTheOldestAndTheViewFollowsOnlyShownLines) {
  ConsoleRing ring;
  ring.set_filter("WARNING", "");
  // Oldest first: one hidden INFO line, then a shown warning, then fill.
  EXPECT_EQ(ring.add(console_test_line("INFO", 0)).shown, false);
  EXPECT_EQ(ring.add(console_test_line("WARNING", 1)).shown, true);
  for (int n = 2; n < 6000; ++n) ring.add(console_test_line("INFO", n));
  ASSERT_EQ(ring.lines().size(), 6000u);

  // The hidden INFO line leaves: the view is unchanged.
  ConsoleRing::Change change = ring.add(console_test_line("INFO", 6000));
  EXPECT_FALSE(change.dropped_shown);
  EXPECT_FALSE(change.shown);
  EXPECT_EQ(ring.lines().size(), 6000u);
  EXPECT_EQ(ring.lines().front().message, "line 1");
  EXPECT_EQ(ring.shown().size(), 1u);

  // The shown warning leaves: the view loses its first line and gains the new one.
  change = ring.add(console_test_line("ERROR", 6001));
  EXPECT_TRUE(change.dropped_shown);
  EXPECT_TRUE(change.shown);
  EXPECT_EQ(ring.lines().front().message, "line 2");
  EXPECT_EQ(ring.shown(), std::vector<std::string>{console_test_line("ERROR", 6001).text});
}

TEST(ConsoleRing, CommandEchoesAndTracebacksTakeTheirLevels) {
  ConsoleRing ring;
  const LogLine echo = ring.classify("2026-01-02 03:04:05 [INFO] Tumbleforge.console: > status");
  EXPECT_EQ(echo.level, "COMMAND");
  const LogLine reply = ring.classify("2026-01-02 03:04:05 [INFO] Tumbleforge.console: Map hills");
  EXPECT_EQ(reply.level, "INFO");
  const LogLine other = ring.classify("2026-01-02 03:04:05 [INFO] Tumbleforge: > not an echo");
  EXPECT_EQ(other.level, "INFO");

  const std::vector<std::pair<std::string, std::vector<bool>>> filters = {
      // echo, reply, other
      {"WARNING", {true, false, false}},
      {"ERROR", {false, false, false}},
      {"INFO", {true, true, true}},
  };
  for (const auto& [level, expected] : filters) {
    ring.set_filter(level, "");
    EXPECT_EQ(ring.visible(echo), expected[0]) << level;
    EXPECT_EQ(ring.visible(reply), expected[1]) << level;
    EXPECT_EQ(ring.visible(other), expected[2]) << level;
  }

  // A traceback after an ERROR stays ERROR; text after an INFO line is OUTPUT.
  ConsoleRing trace;
  trace.classify("2026-01-02 03:04:05 [ERROR] Tumbleforge: boom");
  EXPECT_EQ(trace.classify("Traceback (most recent call last):").level, "ERROR");
  EXPECT_EQ(trace.classify("  File x, line 3").level, "ERROR");
  trace.classify("2026-01-02 03:04:06 [INFO] Tumbleforge: fine");
  const LogLine output = trace.classify("plain output");
  EXPECT_EQ(output.level, "OUTPUT");
  trace.set_filter("WARNING", "");
  EXPECT_FALSE(trace.visible(output));
}

TEST(ConsoleRing, SaveTakesEveryLineAndCopyOnlyTheShownOnesMatchingTheSearch) {
  ConsoleRing ring;
  ring.add(console_test_line("INFO", 1));
  ring.add(console_test_line("WARNING", 2));
  ring.add(console_test_line("ERROR", 3));
  ring.set_filter("WARNING", "");
  EXPECT_EQ(ring.visible_text(), console_test_line("WARNING", 2).text + "\n" + console_test_line("ERROR", 3).text);
  EXPECT_EQ(ring.saved_text(), console_test_line("INFO", 1).text + "\n" + console_test_line("WARNING", 2).text +
                                   "\n" + console_test_line("ERROR", 3).text + "\n");
  ring.set_filter("DEBUG", "  LINE 3 ");
  EXPECT_EQ(ring.visible_text(), console_test_line("ERROR", 3).text);
  ring.clear();
  EXPECT_EQ(ring.saved_text(), "");
}

}  // namespace
}  // namespace tf::host
