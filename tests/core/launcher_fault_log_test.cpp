#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/outliving_threads.h"
#include "core/launcher_fault_log.h"
#include "runtime/logging.h"
#include "runtime/rotating_file_log_output.h"
#include "support/harness.h"
#include "support/held_device.h"
#include "support/planted_paths.h"
#include "support/read_sides.h"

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

// Its close never waits on its device (a log folder on a device that
// stopped answering): the descriptor goes to a thread of its own, which the
// process may end without, never held by the thread that closes it (the
// main one, at the stop); once the device answers, that thread ends.
TEST(FaultLogTest, ItsCloseNeverWaitsOnItsDevice) {
  test::TempRoot root;
  const fs::path logs = root.path() / "logs";
  fs::create_directories(logs);
  test::HeldDevice device(logs, test::HeldDevice::Start::answering);
  if (!device.held()) GTEST_SKIP() << "no device to hold here (" << device.refusal() << ")";
  const int threads_before = outliving_threads();
  FaultLog fault_log;
  ASSERT_TRUE(fault_log.open(logs / "server.fault.log"));
  ASSERT_TRUE(device.hold());
  auto closed = std::async(std::launch::async, [&] { fault_log.close(); });
  const bool in_time = closed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the close waited on the device";
  EXPECT_GT(outliving_threads(), threads_before) << "nothing holds the descriptor's close";
  device.answer();
  closed.get();
  EXPECT_FALSE(fault_log.is_open());
  // At most as many as before: an earlier test's close may have ended meanwhile.
  for (int i = 0; i < 3000 && outliving_threads() > threads_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(outliving_threads(), threads_before) << "the close's thread did not end";
}

// A crash goes to standard error first, frames and all, then to the file:
// one the file does not take (a full disk, a file past its size limit) is
// not lost with it, and the process still dies of its own signal, also
// where the limit's own signal would end it first.
TEST(FaultLogDeathTest, ACrashGoesToStandardErrorFirstThenToTheFile) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    bool full;
    void (*limit_signal)(int);
  };
  const Case cases[] = {{"a full file, its limit's signal ignored", true, SIG_IGN},
                        {"a full file, its limit's signal as by default", true, SIG_DFL},
                        {"a file that takes it", false, SIG_DFL}};
  const auto frames = ::testing::ContainsRegex(
      "Stack of the failing thread \\(most recent call first\\):\n.*\\[0x[0-9a-f]+\\]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path file = root.path() / "logs" / "server.fault.log";
    // Past the limit the file takes nothing, while the death test's capture of standard error, a
    // file of its own that begins empty, takes the frames.
    const std::string earlier(64 * 1024, 'x');
    root.write("logs/server.fault.log", earlier);
    FaultLog fault_log;
    ASSERT_TRUE(fault_log.open(file));
    auto crash_here = [&] {
      std::signal(SIGXFSZ, c.limit_signal);
      if (c.full) {
        struct rlimit below {};
        ::getrlimit(RLIMIT_FSIZE, &below);
        below.rlim_cur = earlier.size() / 2;
        ::setrlimit(RLIMIT_FSIZE, &below);
      }
      std::raise(SIGABRT);
    };
    EXPECT_EXIT(crash_here(), ::testing::KilledBySignal(SIGABRT), frames);
    if (c.full) {
      EXPECT_EQ(test::read_file(file), earlier);
    } else {
      EXPECT_EQ(crash_notes_in(file), 1u);
    }
  }
}

// What stands at the crash-dump log's path by accident and is never to be
// written through: a folder, a socket, a link of another user's. At the
// open it is refused by what it is, without waiting; later the listener's
// look never waits on it either, so the log goes on and the stop ends: it
// is said once, left as it is, and a crash meanwhile goes to the old file.
TEST(FaultLogTest, SomethingElseAtItsPathHoldsNeitherTheLogNorTheStop) {
  for (const test::InTheWayOfAStream& c : test::IN_THE_WAY_OF_A_STREAM) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path logs = root.path() / "logs";
    const fs::path file = logs / "server.fault.log";
    const fs::path log_file = logs / "server.log";
    const fs::path canary = root.path() / "canary.txt";
    auto untouched = [&] { return test::in_the_way_untouched(file, c, canary); };
    if (!test::plant_in_the_way(file, c, canary)) {
      std::printf("skipped: %s cannot be made here\n", c.name);
      continue;
    }
    {
      FaultLog refused;
      std::error_code why;
      bool opened = true;
      ASSERT_TRUE(test::ends_within(10.0, [&] { opened = refused.open(file, &why); }, {file}))
          << "the open waited on what is at the path";
      EXPECT_FALSE(opened);
      EXPECT_EQ(why.message(), c.what);
      EXPECT_TRUE(untouched());
    }
    fs::remove_all(file);
    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::make_unique<RotatingFileLogOutput>(log_file, MIN_LOG_ROTATE_BYTES, 1));
    LoggingRuntime runtime(std::move(outputs), MIN_LOG_QUEUE_CAPACITY);
    LogSink* const previous = log_sink();
    set_log_sink(&runtime);
    runtime.start();
    const auto fault_log = std::make_shared<FaultLog>();
    ASSERT_TRUE(fault_log->open(file));
    runtime.follow_also(fault_log);
    const fs::path old_file = root.path() / "old.fault.log";
    fs::create_hard_link(file, old_file);
    fs::remove(file);
    ASSERT_TRUE(test::plant_in_the_way(file, c, canary));
    const std::string said = "Crash-dump log " + file.string() +
                             " cannot be made again: something else is at its path (" + c.what +
                             "), left as it is; fatal errors go to the old file until it can";
    bool told = false;
    for (int i = 0; i < 1000 && !told; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      told = test::read_file(log_file).find(said) != std::string::npos;
    }
    EXPECT_TRUE(told) << "the listener waits on the path";
    get_logger("Tumbleforge").info("after the look");
    bool written = false;
    for (int i = 0; i < 1000 && !written; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      written = test::read_file(log_file).find("after the look") != std::string::npos;
    }
    EXPECT_TRUE(written) << "the log is held";
    crash();
    EXPECT_EQ(crash_notes_in(old_file), 1u);
    EXPECT_TRUE(test::ends_within(10.0,
                                  [&] {
                                    fault_log->close();
                                    runtime.stop();
                                  },
                                  {file}))
        << "the stop waited on the path";
    if (log_sink() != previous) set_log_sink(previous);
    EXPECT_TRUE(untouched());
    const std::string text = test::read_file(log_file);
    EXPECT_EQ(text.find(said), text.rfind(said)) << "said more than once";
  }
}

// What an operator points the crash-dump log at besides a file: a pipe a
// log shipper reads, a terminal through the operator's link, a regular
// file through one; a crash lands there, the link kept. A pipe with no
// reader yet is taken too: said once, a crash before its reader comes goes
// to standard error, and once a look has found the reader, to the pipe. A
// pipe with no room left never holds the crash: its frames go to standard
// error, and the process dies of its own signal.
TEST(FaultLogDeathTest, ACrashGoesWhereTheOperatorPointedIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  enum class Target { pipe, terminal, file_through_link, pipe_reader_later, full_pipe };
  struct Case {
    const char* name;
    Target target;
  };
  const Case cases[] = {{"a pipe with a reader", Target::pipe},
                        {"a terminal, through a link", Target::terminal},
                        {"a regular file, through a link", Target::file_through_link},
                        {"a pipe whose reader comes later", Target::pipe_reader_later},
                        {"a pipe with no room left", Target::full_pipe}};
  const auto frames_on_standard_error = ::testing::ContainsRegex(
      "Stack of the failing thread \\(most recent call first\\):\n.*\\[0x[0-9a-f]+\\]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path file = root.path() / "logs" / "server.fault.log";
    const fs::path canary = root.path() / "outside" / "canary.txt";
    fs::create_directories(file.parent_path());
    std::optional<test::ReadSide> reader;
    switch (c.target) {
      case Target::pipe:
      case Target::full_pipe:
      case Target::pipe_reader_later:
        reader.emplace(test::ReadSide::pipe(file, c.target != Target::pipe_reader_later));
        ASSERT_TRUE(reader->ok());
        break;
      case Target::terminal:
        reader.emplace(test::ReadSide::terminal());
        ASSERT_TRUE(reader->ok());
        fs::create_symlink(reader->path(), file);
        break;
      case Target::file_through_link:
        ASSERT_TRUE(test::plant_at(file, test::Plant::operator_link, canary));
        break;
    }
    ManualClock clock;
    FaultLog fault_log(clock);
    test::LogCapture capture;
    std::error_code why;
    ASSERT_TRUE(fault_log.open(file, &why)) << why.message();
    EXPECT_TRUE(fault_log.is_open());
    if (c.target == Target::pipe_reader_later) {
      EXPECT_EQ(
          capture.count("Crash-dump log " + file.string() +
                        " names a pipe with no reader yet; fatal errors go to standard error until it can"),
          1u);
      EXPECT_EXIT(std::raise(SIGABRT), ::testing::KilledBySignal(SIGABRT), frames_on_standard_error);
      ASSERT_TRUE(reader->start_reading());
      clock.advance(1.0);
      fault_log.look_at_path();
    }
    if (c.target == Target::full_pipe) {
      // Another writer fills it first.
      const int filler = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(filler, 0);
      const std::string block(4096, 'f');
      while (::write(filler, block.data(), block.size()) > 0) {
      }
      ::close(filler);
      EXPECT_TRUE(test::ends_within(10.0,
                                    [&] {
                                      EXPECT_EXIT(std::raise(SIGABRT), ::testing::KilledBySignal(SIGABRT),
                                                  frames_on_standard_error);
                                    },
                                    {file}))
          << "the crash waited for room in the pipe";
      continue;
    }
    crash();
    if (c.target == Target::file_through_link) {
      EXPECT_TRUE(fs::is_symlink(file));
      EXPECT_EQ(crash_notes_in(canary), 1u) << test::read_file(canary);
      EXPECT_TRUE(test::read_file(canary).starts_with(test::CANARY_TEXT));
      continue;
    }
    EXPECT_TRUE(reader->shows(CRASH_NOTE)) << reader->text();
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_TRUE(c.target == Target::terminal ? S_ISLNK(after.st_mode) : S_ISFIFO(after.st_mode));
    fault_log.close();
  }
}

}  // namespace
}  // namespace tf
