#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/launcher_fault_log.h"
#include "runtime/logging.h"
#include "runtime/rotating_file_log_output.h"
#include "support/harness.h"

namespace tf {
namespace {
namespace fs = std::filesystem;

const std::string CRASH_NOTE =
    "Fatal error: Aborted\nStack of the failing thread (most recent call first):\n";

std::size_t crash_notes_in(const fs::path& file) {
  const std::string text = test::read_file(file);
  std::size_t count = 0;
  for (std::size_t at = text.find(CRASH_NOTE); at != std::string::npos; at = text.find(CRASH_NOTE, at + 1))
    ++count;
  return count;
}

// A child of this process dies of a fatal signal through the handlers the
// crash-dump log installed, writing to what the parent has open.
void crash() {
  EXPECT_EXIT(std::raise(SIGABRT), ::testing::KilledBySignal(SIGABRT), "");
}

// A crash after the crash-dump log was taken from its path lands in a new
// file there once the log has looked (about a second on), and in the old
// one before that or while none can be made there; once one can, the next
// look has it there. A path that still names the file keeps it.
TEST(FaultLogDeathTest, ACrashLandsInTheFileAtThePathOnceTheLogHasLooked) {
  // Forked where the crash is, so that the child writes to this fixture's files.
  GTEST_FLAG_SET(death_test_style, "fast");
  enum class Change { none, moved, folder_removed, file_where_the_folder_was };
  struct Case {
    const char* name;
    Change change;
    double waited;  // seconds on the clock before the look
    bool at_path;   // else in the old file
  };
  const Case cases[] = {
      {"nothing changed", Change::none, 1.0, true},
      {"moved, not yet looked at", Change::moved, 0.5, false},
      {"moved", Change::moved, 1.0, true},
      {"its folder removed", Change::folder_removed, 1.0, true},
      {"a file where its folder was", Change::file_where_the_folder_was, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path folder = root.path() / "logs";
    const fs::path file = folder / "server.fault.log";
    const fs::path old_file = root.path() / "old.fault.log";
    fs::create_directories(folder);
    ManualClock clock;
    FaultLog fault_log(clock);
    ASSERT_TRUE(fault_log.open(file));
    fs::create_hard_link(file, old_file);
    if (c.change == Change::moved) fs::rename(file, folder / "server.fault.log.old");
    if (c.change == Change::folder_removed || c.change == Change::file_where_the_folder_was)
      fs::remove_all(folder);
    if (c.change == Change::file_where_the_folder_was) std::ofstream(folder) << "a file where the folder was";
    clock.advance(c.waited);
    fault_log.look_at_path();
    crash();
    const bool same_file = c.change == Change::none;
    EXPECT_EQ(crash_notes_in(file), c.at_path ? 1u : 0u) << test::read_file(file);
    EXPECT_EQ(crash_notes_in(old_file), c.at_path && !same_file ? 0u : 1u) << test::read_file(old_file);
    if (c.change != Change::file_where_the_folder_was) continue;
    fs::remove(folder);
    clock.advance(1.0);
    fault_log.look_at_path();
    crash();
    EXPECT_EQ(crash_notes_in(file), 1u) << test::read_file(file);
    EXPECT_EQ(crash_notes_in(old_file), 1u) << test::read_file(old_file);
  }
}

// Followed by the log's listener, the crash-dump log whose folder was
// removed is begun again at its path within seconds, while nothing is
// logged; it closes while the listener goes on looking.
TEST(FaultLogTest, TheLogsListenerBeginsItAgainAtItsPath) {
  test::TempRoot root;
  const fs::path file = root.path() / "logs" / "server.fault.log";
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(
      std::make_unique<RotatingFileLogOutput>(root.path() / "logs" / "server.log", MIN_LOG_ROTATE_BYTES, 1));
  LoggingRuntime runtime(std::move(outputs), MIN_LOG_QUEUE_CAPACITY);
  runtime.start();
  const auto fault_log = std::make_shared<FaultLog>();
  ASSERT_TRUE(fault_log->open(file));
  runtime.follow_also(fault_log);
  fs::remove_all(root.path() / "logs");
  bool begun_again = false;
  for (int i = 0; i < 1000 && !begun_again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    begun_again = fs::exists(file);
  }
  EXPECT_TRUE(begun_again);
  fault_log->close();
  EXPECT_FALSE(fault_log->is_open());
  runtime.stop();
}

}  // namespace
}  // namespace tf
