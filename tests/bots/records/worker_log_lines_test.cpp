#include "bots/records/worker_log_lines.h"

#include <gtest/gtest.h>

namespace tf::bots {
namespace {

// Every record comes back as it went, whatever its message holds, in one
// line; what is no record is told apart.
TEST(WorkerLogLines, ARecordGoesAsOneLineAndComesBackWhole) {
  const std::string messages[] = {
      "AI worker loaded map hills (epoch 3, 0 cell(s) changed since it loaded)",
      "decision failed\nTraceback: first\n  second",
      R"(a path C:\maps\new and a literal \n that is no break)",
      "carriage\r\nreturn",
      "",
      "trailing backslash \\",
  };
  for (const LogLevel level :
       {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::critical}) {
    for (const std::string& message : messages) {
      SCOPED_TRACE(message);
      const std::string line = encode_worker_log_line(LogRecord{0.0, level, "bots.worker", message});
      ASSERT_TRUE(line.ends_with('\n'));
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
      const std::optional<WorkerLogLine> back = decode_worker_log_line(line.substr(0, line.size() - 1));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->level, level);
      EXPECT_EQ(back->logger, "bots.worker");
      EXPECT_EQ(back->message, message);
    }
  }
  for (const std::string_view other :
       {"terminate called after throwing an instance of 'std::bad_alloc'", "[LOUD] bots.worker: x",
        "[INFO] bots worker: x", "[INFO] : x", "[INFO]bots.worker: x", "[info] bots.worker: x", ""}) {
    EXPECT_FALSE(decode_worker_log_line(other).has_value()) << other;
  }
}

// A message too long for one line is cut, never inside a character or an
// escape, and the line still reads back.
TEST(WorkerLogLines, ALongMessageIsCutToTheLineLimit) {
  for (const std::string& unit : {std::string("\\"), std::string("\xC3\xA9"), std::string("\n")}) {
    std::string message;
    while (message.size() < 2 * WORKER_LOG_LINE_LIMIT) message += unit;
    const std::string line = encode_worker_log_line(LogRecord{0.0, LogLevel::info, "bots.worker", message});
    EXPECT_LE(line.size(), WORKER_LOG_LINE_LIMIT);
    const std::optional<WorkerLogLine> back = decode_worker_log_line(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(message.starts_with(back->message));
    EXPECT_EQ(back->message.size() % unit.size(), 0u);
  }
}

}  // namespace
}  // namespace tf::bots
