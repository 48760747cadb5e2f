#include "bots/runtime/worker_log_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bots/records/worker_log_lines.h"
#include "support/harness.h"

namespace tf::bots {
namespace {

struct Relayed {
  std::string logger;
  LogLevel level;
  std::string message;
  bool operator==(const Relayed&) const = default;
};

std::vector<Relayed> relayed(const tf::test::LogCapture& capture) {
  std::vector<Relayed> out;
  for (const LogRecord& record : capture.records())
    out.push_back({record.logger, record.level, record.message});
  return out;
}

// What the worker writes reaches the log under its mark: its records with
// their own level and logger, anything else as a warning, a line split
// across reads once it is whole, and the last line even without its break.
TEST(WorkerLogRelay, RecordsAndOtherLinesReachTheLogUnderTheWorkersMark) {
  tf::test::LogCapture capture;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
  WorkerLogRelay relay(pipe_ends[0], 4242);
  auto send = [&](const std::string& bytes) {
    ASSERT_EQ(::write(pipe_ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  const std::string record =
      encode_worker_log_line({0.0, LogLevel::error, "bots.worker", "failed\nat line 2"});
  send(record.substr(0, 10));
  EXPECT_TRUE(relay.pump());
  EXPECT_TRUE(capture.records().empty()) << "half a line waits for its end";
  send(record.substr(10));
  send("terminate called without an active exception\n\n");
  send(encode_worker_log_line({0.0, LogLevel::info, "bots.worker", "AI worker loaded map hills"}));
  EXPECT_TRUE(relay.pump());
  send("Aborted");
  ::close(pipe_ends[1]);
  relay.finish();
  const std::vector<Relayed> expected = {
      {"TumbleforgeAI[4242].bots.worker", LogLevel::error, "failed\nat line 2"},
      {"TumbleforgeAI[4242]", LogLevel::warning, "terminate called without an active exception"},
      {"TumbleforgeAI[4242].bots.worker", LogLevel::info, "AI worker loaded map hills"},
      {"TumbleforgeAI[4242]", LogLevel::warning, "Aborted"},
  };
  EXPECT_EQ(relayed(capture), expected);
}

// The worker's bytes never steer the server's terminal: a record keeps its
// line breaks and nothing else raw, a line that is no record is one line.
TEST(WorkerLogRelay, ControlsFromTheWorkerShowEscaped) {
  tf::test::LogCapture capture;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
  WorkerLogRelay relay(pipe_ends[0], 9);
  const std::string bytes = encode_worker_log_line({0.0, LogLevel::info, "bots.w\x1b",
                                                    "map \x1b[31mred\x07\nnext \xC2\x9B"
                                                    "2J"}) +
                            "glibc: \x1b]0;title\x07 \xE2\x80\xAE\xFF\n";
  ASSERT_EQ(::write(pipe_ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(pipe_ends[1]);
  relay.finish();
  const std::vector<Relayed> expected = {
      {"TumbleforgeAI[9].bots.w\\x1b", LogLevel::info,
       "map \\x1b[31mred\\x07\nnext \\x9b"
       "2J"},
      {"TumbleforgeAI[9]", LogLevel::warning, "glibc: \\x1b]0;title\\x07 \\u202e\\xff"},
  };
  EXPECT_EQ(relayed(capture), expected);
}

// A line that never ends costs the relay one cut line, not its memory, and
// the lines after it come through; a pass reads no more than its budget.
TEST(WorkerLogRelay, AnEndlessLineIsCutAndAPassIsBounded) {
  tf::test::LogCapture capture;
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(pipe_ends[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  WorkerLogRelay relay(pipe_ends[0], 7);
  const std::string endless(3 * WORKER_LOG_LINE_LIMIT, 'z');
  const std::string after = encode_worker_log_line({0.0, LogLevel::info, "bots.worker", "after"});
  ASSERT_EQ(::write(pipe_ends[1], endless.data(), endless.size()), static_cast<ssize_t>(endless.size()));
  ASSERT_EQ(::write(pipe_ends[1], "\n", 1), 1);
  ASSERT_EQ(::write(pipe_ends[1], after.data(), after.size()), static_cast<ssize_t>(after.size()));
  EXPECT_TRUE(relay.pump(WORKER_LOG_LINE_LIMIT));
  EXPECT_TRUE(capture.records().empty()) << "read past its budget";
  for (int pass = 0; pass < 100 && capture.records().size() < 2; ++pass) EXPECT_TRUE(relay.pump());
  const std::vector<LogRecord> records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, std::string(WORKER_LOG_LINE_LIMIT, 'z'));
  EXPECT_EQ(records[1].message, "after");
  ::close(pipe_ends[1]);
  EXPECT_FALSE(relay.pump());
}

}  // namespace
}  // namespace tf::bots
