#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/latest_file_writer.h"
#include "base/outliving_threads.h"
#include "runtime/config.h"
#include "runtime/console_log_output.h"
#include "runtime/logging.h"
#include "runtime/rotating_file_log_output.h"
#include "support/harness.h"
#include "support/planted_paths.h"
#include "support/read_sides.h"

namespace tf {
namespace {
namespace fs = std::filesystem;

double local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return static_cast<double>(std::mktime(&parts));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Collects lines.
class CollectingOutput final : public LogOutput {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

LogRecord record(std::string message, LogLevel level = LogLevel::info, std::string logger = "Tumbleforge") {
  return LogRecord{1767225600.0, level, std::move(logger), std::move(message)};
}

TEST(LogLineTest, FormatIsLocalTimeLevelLoggerAndMessage) {
  LogRecord noon{local_time(2026, 1, 31, 12, 0, 0) + 0.75, LogLevel::warning, "Tumbleforge", "hi"};
  EXPECT_EQ(format_log_line(noon), "2026-01-31 12:00:00 [WARNING] Tumbleforge: hi");

  const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] Tumbleforge: hi$)");
  LogRecord now{static_cast<double>(std::time(nullptr)), LogLevel::warning, "Tumbleforge", "hi"};
  EXPECT_TRUE(std::regex_match(format_log_line(now), shape)) << format_log_line(now);

  for (LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::error, LogLevel::critical}) {
    std::string line = format_log_line(record("x", level, "combat.shots"));
    EXPECT_NE(line.find(" [" + std::string(log_level_name(level)) + "] combat.shots: x"), std::string::npos);
  }
  // Later lines of a record carry no prefix, and a traceback's tabs stay; broken UTF-8 and
  // whatever could steer a terminal never reach the file or the console raw.
  std::string multi = format_log_line(record("first\nsecond\n\tthird"));
  EXPECT_TRUE(multi.ends_with("] Tumbleforge: first\nsecond\n\tthird"));
  EXPECT_TRUE(format_log_line(record("bad \xff byte")).ends_with("bad \\xff byte"));
  EXPECT_TRUE(format_log_line(record("map \x1b[31mred\x07 \r\xC2\x9B\xE2\x80\xAEx", LogLevel::error, "a\nb"))
                  .ends_with("[ERROR] a\\nb: map \\x1b[31mred\\x07 \\r\\x9b\\u202ex"));
}

// The queue of records is bounded whatever the outputs do: one that finds
// it full is dropped and counted, and the producer never waits.
TEST(LoggingRuntimeTest, FullQueueDropsAndCountsWithoutWaiting) {
  auto output = std::make_unique<CollectingOutput>();
  CollectingOutput* sink = output.get();
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::move(output));
  LoggingRuntime runtime(std::move(outputs), 256);
  // Before the listener runs, nothing takes records from the queue.
  for (int i = 1; i <= 256; ++i) runtime.emit(record("queued " + std::to_string(i)));
  EXPECT_EQ(runtime.dropped_records(), 0u);
  runtime.emit(record("record 257"));
  EXPECT_EQ(runtime.dropped_records(), 1u);
  runtime.start();
  runtime.stop();

  std::vector<std::string> lines = sink->lines();
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_TRUE(lines[1].ends_with("Tumbleforge: queued 2"));
  EXPECT_TRUE(lines[255].ends_with("Tumbleforge: queued 256"));
  runtime.emit(record("after stop"));
  EXPECT_EQ(sink->lines().size(), 256u);
}

TEST(LoggingRuntimeTest, ManyProducersLoseNothingThatWasQueued) {
  auto output = std::make_unique<CollectingOutput>();
  CollectingOutput* sink = output.get();
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::move(output));
  LoggingRuntime runtime(std::move(outputs), 256);
  runtime.start();
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < THREADS; ++t) {
    producers.emplace_back([&runtime, t] {
      for (int i = 0; i < PER_THREAD; ++i)
        runtime.emit(record("t" + std::to_string(t) + " " + std::to_string(i)));
    });
  }
  for (auto& producer : producers) producer.join();
  runtime.stop();
  // A file that fell behind says how many it dropped, in lines of its own.
  const std::vector<std::string> lines = sink->lines();
  const auto records = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Tumbleforge: t") != std::string::npos;
  });
  EXPECT_EQ(static_cast<std::uint64_t>(records) + runtime.dropped_records() + runtime.file_dropped_lines(),
            static_cast<std::uint64_t>(THREADS * PER_THREAD));
}

// A sink that holds its caller inside emit() until released.
class HeldSink final : public LogSink {
 public:
  explicit HeldSink(std::shared_future<void> released) : released_(std::move(released)) {}
  void emit(LogRecord&&) override {
    entered_.set_value();
    released_.wait();
    done.store(true);
  }
  std::future<void> entered() { return entered_.get_future(); }
  std::atomic<bool> done{false};

 private:
  std::promise<void> entered_;
  std::shared_future<void> released_;
};

// Replacing the sink waits for the calls still inside the old one, so that
// it may be destroyed as soon as set_log_sink returns: a thread that logs
// while the server stops (a snapshot build, a worker that would not end in
// time) never calls into a sink that is gone.
// A record stamped now, for tests that look at the time order.
LogRecord now_record(std::string message) {
  return LogRecord{system_clock().wall(), LogLevel::info, "Tumbleforge", std::move(message)};
}

// A pipe whose writing end the next byte would block: a console whose reader stopped reading.
void fill_pipe(int write_end) {
  const int flags = ::fcntl(write_end, F_GETFL);
  ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(write_end, block.data(), block.size()) > 0) {
  }
  ::fcntl(write_end, F_SETFL, flags);
}

// Reads what the pipe holds now, without waiting.
std::string drain_pipe(int read_end) {
  const int flags = ::fcntl(read_end, F_GETFL);
  ::fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(read_end, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::fcntl(read_end, F_SETFL, flags);
  return text;
}

// Ends a stop that waits on a console by reading the console until it does.
bool stop_ends_without_the_console(std::future<void>& stopped, int console_read_end) {
  const bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended && console_read_end >= 0) {
    do {
      drain_pipe(console_read_end);
    } while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  }
  return ended;
}

// Stops the runtime when a test ends early, reading the console meanwhile:
// a failed expectation never leaves the test waiting on its own console.
struct StopReadingTheConsole {
  LoggingRuntime& runtime;
  int console_read_end;
  ~StopReadingTheConsole() {
    auto stopped = std::async(std::launch::async, [this] { runtime.stop(); });
    stop_ends_without_the_console(stopped, console_read_end);
  }
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A console whose reader is gone costs its own lines only: the file gets
// every line and, in its time order after the lines it came after, one
// that says the console was lost, and the stop ends. Without the reader
// the write would end this process with SIGPIPE.
TEST(LoggingRuntimeTest, ALostConsoleCostsItsOwnLinesOnly) {
  test::TempRoot root;
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  ::close(console[0]);
  const fs::path file = root.path() / "server.log";
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
  outputs.push_back(std::make_unique<RotatingFileLogOutput>(file, MIN_LOG_ROTATE_BYTES, 1));
  LoggingRuntime runtime(std::move(outputs), 256);
  // Queued before the console can take any: the loss comes after all three.
  for (int i = 1; i <= 3; ++i) runtime.emit(now_record("line " + std::to_string(i)));
  runtime.start();
  auto stopped = std::async(std::launch::async, [&] { runtime.stop(); });
  EXPECT_TRUE(stop_ends_without_the_console(stopped, -1)) << "the stop waited on the console";
  const std::vector<std::string> lines = lines_of(test::read_file(file));
  ASSERT_EQ(lines.size(), 4u) << test::read_file(file);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].ends_with("line " + std::to_string(i + 1))) << lines[i];
  EXPECT_NE(lines[3].find("[WARNING] Tumbleforge: Console output lost (Broken pipe); the log file goes on"),
            std::string::npos)
      << lines[3];
  ::close(console[1]);
}

// Emits `count` lines numbered from `first` in parts the log's queue takes
// whole, each part once the file has it: the file keeps up whatever the
// console does.
::testing::AssertionResult emit_through_the_file(LoggingRuntime& runtime, const fs::path& file, int first,
                                                 int count) {
  for (int at = first; at < first + count;) {
    const int end = std::min(at + 200, first + count);
    for (; at < end; ++at) runtime.emit(now_record("line " + std::to_string(at)));
    const std::string last = "Tumbleforge: line " + std::to_string(end - 1) + "\n";
    for (int i = 0; i < 1000 && test::read_file(file).find(last) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (test::read_file(file).find(last) == std::string::npos)
      return ::testing::AssertionFailure() << "the file lacks " << last << test::read_file(file);
  }
  return ::testing::AssertionSuccess();
}

// A console that takes nothing for long (a reader that paused, a terminal
// stopped with Ctrl-S) is never given up: it drops what finds no room in
// its queue meanwhile, which the file notes once each time it falls behind,
// and once it reads again it shows what it kept (a line it stopped taking
// halfway finished first), then how many it dropped, then every later line.
TEST(LoggingRuntimeTest, AConsoleThatTakesNothingForLongTakesLinesAgainWhenItReads) {
  test::TempRoot root;
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  const fs::path file = root.path() / "server.log";
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
  outputs.push_back(std::make_unique<RotatingFileLogOutput>(file, MIN_LOG_ROTATE_BYTES, 1));
  LoggingRuntime runtime(std::move(outputs), 256);
  runtime.start();
  const StopReadingTheConsole stop_at_the_end{runtime, console[0]};
  const std::regex numbered(R"(\] Tumbleforge: line (\d+)$)");
  const std::regex count_note(
      R"(\] Tumbleforge: Console output dropped (\d+) line\(s\) while it fell behind; the log file has them$)");
  constexpr std::uint64_t PER_PAUSE = 600;
  for (int pause = 1; pause <= 2; ++pause) {
    SCOPED_TRACE("pause " + std::to_string(pause));
    fill_pipe(console[1]);
    // A page of room: a line longer than that stops halfway, and is finished first when it reads again.
    char page[4096];
    ASSERT_EQ(::read(console[0], page, sizeof page), static_cast<ssize_t>(sizeof page));
    const std::string long_line = "long " + std::string(10000, 'y');
    runtime.emit(now_record(long_line));
    const std::uint64_t dropped_before = runtime.console_dropped_lines();
    const int first = (pause - 1) * static_cast<int>(PER_PAUSE);
    ASSERT_TRUE(emit_through_the_file(runtime, file, first, static_cast<int>(PER_PAUSE)));
    // Many of the console's waits long, and longer than a limit a test could afford to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::uint64_t dropped = runtime.console_dropped_lines() - dropped_before;
    EXPECT_GT(dropped, 0u);
    // It reads again: first what it kept, then, before the next line, how many it dropped.
    std::string shown;
    auto shown_lines = [&] {
      shown += drain_pipe(console[0]);
      return count_of(shown, "] Tumbleforge: line ");
    };
    for (int i = 0; i < 1000 && shown_lines() < PER_PAUSE - dropped; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(shown_lines(), PER_PAUSE - dropped) << "the console did not take lines again";
    const std::string after = "after pause " + std::to_string(pause);
    runtime.emit(now_record(after));
    for (int i = 0; i < 1000 && shown.find(after + "\n") == std::string::npos; ++i) {
      shown += drain_pipe(console[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(shown.find(after + "\n"), std::string::npos);
    // The lines kept in their order, one count where the dropped ones were, the later line last.
    int next = first;
    int notes = 0;
    int long_lines = 0;
    const std::vector<std::string> lines = lines_of(shown);
    for (const std::string& line : lines) {
      std::smatch found;
      if (line.ends_with("] Tumbleforge: " + long_line)) {
        EXPECT_EQ(next, first) << "the long line came after others";
        ++long_lines;
      } else if (std::regex_search(line, found, numbered)) {
        EXPECT_EQ(std::stoi(found[1]), next) << line;
        next = std::stoi(found[1]) + 1;
      } else if (std::regex_search(line, found, count_note)) {
        ++notes;
        next += std::stoi(found[1]);
      } else {
        EXPECT_TRUE(line.ends_with(after)) << line;
      }
    }
    EXPECT_EQ(long_lines, 1);
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(next, first + static_cast<int>(PER_PAUSE));
    EXPECT_TRUE(lines.back().ends_with(after)) << lines.back();
    const std::string text = test::read_file(file);
    EXPECT_EQ(count_of(text, "Console output falls behind"), static_cast<size_t>(pause)) << text;
    EXPECT_EQ(count_of(text, "Console output lost"), 0u) << text;
  }
  ::close(console[0]);
  ::close(console[1]);
}

// A console that falls behind (its reader stopped reading, but is there)
// holds back neither the file nor the stop: the file has every line as it
// comes, the console's queue drops what it has no room for (noted once in
// the file, and on the console with the count once it takes lines again),
// and the stop gives it a bounded drain instead of waiting on it.
TEST(LoggingRuntimeTest, AConsoleThatFallsBehindHoldsBackNeitherTheFileNorTheStop) {
  test::TempRoot root;
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  fill_pipe(console[1]);
  const fs::path file = root.path() / "server.log";
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
  outputs.push_back(std::make_unique<RotatingFileLogOutput>(file, MIN_LOG_ROTATE_BYTES, 1));
  LoggingRuntime runtime(std::move(outputs), 256);
  runtime.start();
  const StopReadingTheConsole stop_at_the_end{runtime, console[0]};
  auto file_lines = [&] { return lines_of(test::read_file(file)).size(); };
  auto file_holds = [&](size_t count) {
    for (int i = 0; i < 1000 && file_lines() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return file_lines() >= count;
  };
  // In parts, each within the queue: the file keeps up while the console takes nothing. The
  // console holds at most two queues' worth (the lines it took, and its queue), so it drops.
  for (int part = 0; part < 3; ++part) {
    for (int i = 0; i < 200; ++i)
      runtime.emit(now_record("part " + std::to_string(part) + " line " + std::to_string(i)));
    ASSERT_TRUE(file_holds(200 * (part + 1))) << test::read_file(file);
  }
  EXPECT_EQ(runtime.dropped_records(), 0u);
  const std::uint64_t dropped = runtime.console_dropped_lines();
  EXPECT_GE(dropped, 600u - 2 * 256u);
  EXPECT_EQ(count_of(test::read_file(file),
                     "Console output falls behind; the lines it has no room for are "
                     "dropped from it, and the log file keeps them"),
            1u);

  // The reader comes back: the console shows what it kept, then, before the
  // next line, says what it dropped.
  std::string shown;
  auto shown_lines = [&] {
    shown += drain_pipe(console[0]);
    return count_of(shown, "] Tumbleforge: part ");
  };
  for (int i = 0; i < 1000 && shown_lines() < 600 - dropped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(shown_lines(), 600 - dropped);
  runtime.emit(now_record("after the gap"));
  auto stopped = std::async(std::launch::async, [&] { runtime.stop(); });
  for (int i = 0; i < 3000 && stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i)
    shown += drain_pipe(console[0]);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  shown += drain_pipe(console[0]);
  EXPECT_TRUE(shown.ends_with("] Tumbleforge: Console output dropped " + std::to_string(dropped) +
                              " line(s) while it fell behind; the log file has them\n" +
                              shown.substr(shown.rfind('\n', shown.size() - 2) + 1)))
      << shown.substr(shown.size() > 600 ? shown.size() - 600 : 0);
  EXPECT_TRUE(shown.ends_with("Tumbleforge: after the gap\n"));
  ::close(console[0]);
  ::close(console[1]);
}

// The stop's drain of a console that takes nothing is bounded: the process
// ends in about two seconds, not when the console reads again, and the
// console's thread ends with the drain. The file
// ends with how many lines the console never showed, those it held and
// those it dropped alike.
TEST(LoggingRuntimeTest, TheStopWaitsABoundedTimeForAConsoleThatTakesNothing) {
  struct Case {
    const char* name;
    int lines;
    size_t notes;  // of the runtime's before the count
  };
  const Case cases[] = {{"all held", 10, 0}, {"more than it holds", 600, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    int console[2];
    ASSERT_EQ(::pipe(console), 0);
    fill_pipe(console[1]);
    const fs::path file = root.path() / "server.log";
    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
    outputs.push_back(std::make_unique<RotatingFileLogOutput>(file, MIN_LOG_ROTATE_BYTES, 1));
    LoggingRuntime runtime(std::move(outputs), 256);
    const int threads_before = outliving_threads();
    runtime.start();
    EXPECT_TRUE(emit_through_the_file(runtime, file, 0, c.lines));
    auto stopped = std::async(std::launch::async, [&] { runtime.stop(); });
    EXPECT_TRUE(stop_ends_without_the_console(stopped, console[0])) << "the stop waited on the console";
    // Its thread woke for the stop's deadline and ended, rather than waiting on for good.
    EXPECT_TRUE(test::outliving_threads_back_to(threads_before));
    const std::vector<std::string> lines = lines_of(test::read_file(file));
    ASSERT_EQ(lines.size(), c.lines + c.notes + 1) << test::read_file(file);
    EXPECT_TRUE(lines.back().ends_with("] Tumbleforge: Console output did not show the last " +
                                       std::to_string(c.lines) +
                                       " line(s) at the stop; the log file has them"))
        << lines.back();
    ::close(console[0]);
    ::close(console[1]);
  }
}

// A file that cannot be written is said once on the console, the lines it
// lost are counted, and once it can write again it first says how many;
// the file keeps whole lines only, and its rotation counts only what it
// wrote (a file that takes nothing never rotates).
TEST(LoggingRuntimeTest, AFileThatCannotBeWrittenIsSaidOnceAndCountsItsLosses) {
  struct Case {
    const char* name;
    bool takes_nothing;  // else a file size limit, lifted later
    long long rotate_bytes;
    const char* reason;
  };
  const Case cases[] = {{"a file that takes nothing", true, 4096, "File too large"},
                        {"a file size limit", false, MIN_LOG_ROTATE_BYTES, "File too large"}};
  const std::string padding(100, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path file = root.path() / "server.log";
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous_signal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = c.takes_nothing ? 0 : 8192;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int console[2];
    ASSERT_EQ(::pipe(console), 0);
    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
    outputs.push_back(std::make_unique<RotatingFileLogOutput>(file, c.rotate_bytes, 1));
    LoggingRuntime runtime(std::move(outputs), 512);
    runtime.start();
    std::string shown;
    auto wait_until = [](const std::function<bool()>& done) {
      for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return done();
    };
    const std::string failed = "[WARNING] Tumbleforge: Log file output failed (" + std::string(c.reason) +
                               "); its lines are lost until it can write again\n";
    int emitted = 0;
    for (; emitted < 200; ++emitted)
      runtime.emit(now_record("line " + std::to_string(emitted) + " " + padding));
    EXPECT_TRUE(wait_until([&] {
      shown += drain_pipe(console[0]);
      return shown.find(failed) != std::string::npos;
    }));
    if (!c.takes_nothing) {
      // Room again: the next flush notes the loss, and the lines after it are written.
      ::setrlimit(RLIMIT_FSIZE, &before);
      runtime.emit(now_record("line " + std::to_string(emitted++) + " " + padding));
      EXPECT_TRUE(
          wait_until([&] { return test::read_file(file).find("it writes again") != std::string::npos; }));
      for (const int end = emitted + 10; emitted < end; ++emitted)
        runtime.emit(now_record("line " + std::to_string(emitted) + " " + padding));
    }
    runtime.stop();
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous_signal);
    shown += drain_pipe(console[0]);
    EXPECT_EQ(count_of(shown, failed), 1u) << shown;
    EXPECT_FALSE(fs::exists(root.path() / "server.log.1"));
    if (!c.takes_nothing) {
      const std::string text = test::read_file(file);
      const std::regex written(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] Tumbleforge: line \d+ p+$)");
      const std::regex note(
          R"(^.* \[WARNING\] Tumbleforge: Log file output lost (\d+) line\(s\) \(File too large\); it writes again$)");
      size_t kept = 0;
      size_t lost = 0;
      size_t notes = 0;
      for (const std::string& line : lines_of(text)) {
        std::smatch found;
        if (std::regex_match(line, found, note)) {
          ++notes;
          lost = std::stoul(found[1]);
        } else {
          EXPECT_TRUE(std::regex_match(line, written)) << "a torn line: " << line;
          ++kept;
        }
      }
      EXPECT_EQ(notes, 1u) << text;
      EXPECT_GT(lost, 0u);
      EXPECT_EQ(kept + lost, static_cast<size_t>(emitted)) << text;
      EXPECT_TRUE(text.ends_with("line " + std::to_string(emitted - 1) + " " + padding + "\n"));
    }
    ::close(console[0]);
    ::close(console[1]);
  }
}

// A log on a full disk whose files are all removed, nothing logged
// meanwhile: within seconds the removed file is let go, so that its space
// is freed, and a new one begins at the path with the count of the lines
// lost; the lines after it, the last before the stop among them, reach it.
TEST(LoggingRuntimeTest, AnIdleLogOnAFullDiskWhoseFileIsRemovedBeginsAgainAtItsPath) {
  test::TempRoot root;
  const fs::path file = root.path() / "logs" / "server.log";
  test::FileSizeLimit limit(8192);
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
  outputs.push_back(std::make_unique<RotatingFileLogOutput>(file, MIN_LOG_ROTATE_BYTES, 3));
  LoggingRuntime runtime(std::move(outputs), 512);
  runtime.start();
  StopReadingTheConsole stop_at_the_end{runtime, console[0]};
  auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  // Lines shorter than the note of what was lost: the room a failure leaves never takes that note.
  const int emitted = 300;
  for (int i = 0; i < emitted; ++i) runtime.emit(now_record("line " + std::to_string(i)));
  std::string shown;
  ASSERT_TRUE(wait_until([&] {
    shown += drain_pipe(console[0]);
    return shown.find("Log file output failed (File too large)") != std::string::npos;
  })) << shown;
  const size_t kept = lines_of(test::read_file(file)).size();
  fs::remove(file);
  EXPECT_TRUE(wait_until([&] { return test::read_file(file).find("it writes again") != std::string::npos; }));
  EXPECT_FALSE(test::holds_removed_file(file)) << "the removed file's space is still taken";
  runtime.emit(now_record("the last line"));
  std::future<void> stopped = std::async(std::launch::async, [&] { runtime.stop(); });
  ASSERT_TRUE(stop_ends_without_the_console(stopped, console[0]));
  const std::vector<std::string> lines = lines_of(test::read_file(file));
  ASSERT_EQ(lines.size(), 3u) << test::read_file(file);
  EXPECT_TRUE(lines[0].ends_with("[WARNING] Tumbleforge: Log file output lost " +
                                 std::to_string(emitted - kept) +
                                 " line(s) (File too large); it writes again"))
      << lines[0];
  EXPECT_TRUE(
      lines[1].ends_with("Log file " + file.string() + " was removed or moved; a new one begins here"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("[INFO] Tumbleforge: the last line")) << lines[2];
  ::close(console[0]);
  ::close(console[1]);
}

// A file held open beside the log (the crash-dump log) is looked at by the
// listener at its pace while nothing is logged, as the log file is.
TEST(LoggingRuntimeTest, AFileBesideTheLogIsLookedAtWhileNothingIsLogged) {
  class CountedLooks final : public FollowsItsPath {
   public:
    void look_at_path() override {
      std::lock_guard lock(mutex_);
      ++looks_;
      looked_.notify_all();
    }
    bool wait_for(int looks) {
      std::unique_lock lock(mutex_);
      return looked_.wait_for(lock, std::chrono::seconds(10), [&] { return looks_ >= looks; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable looked_;
    int looks_ = 0;
  };
  auto output = std::make_unique<CollectingOutput>();
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::move(output));
  LoggingRuntime runtime(std::move(outputs), 16);
  runtime.start();
  const auto file = std::make_shared<CountedLooks>();
  runtime.follow_also(file);
  EXPECT_TRUE(file->wait_for(2)) << "the listener does not look at the file while idle";
  runtime.stop();
}

// A pipe put at the log's path while it runs (a log shipper's, made before
// its reader starts) is never waited on: while no one reads it, the lines
// go on reaching the console and the file open meanwhile, and the console
// is told once; once a reader opens it, the lines go to the pipe, the
// first saying why; and the stop ends.
TEST(LoggingRuntimeTest, APipeAtTheLogsPathHoldsNeitherTheLogNorTheStop) {
  test::TempRoot root;
  const fs::path file = root.path() / "logs" / "server.log";
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
  outputs.push_back(std::make_unique<RotatingFileLogOutput>(file, MIN_LOG_ROTATE_BYTES, 3));
  LoggingRuntime runtime(std::move(outputs), 256);
  runtime.start();
  auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  std::string shown;
  auto shows = [&](const std::string& part) {
    return wait_until([&] {
      shown += drain_pipe(console[0]);
      return shown.find(part) != std::string::npos;
    });
  };
  runtime.emit(now_record("before"));
  ASSERT_TRUE(shows("Tumbleforge: before\n"));
  const fs::path old_file = root.path() / "old.log";
  ASSERT_TRUE(wait_until([&] { return test::read_file(file).ends_with("Tumbleforge: before\n"); }));
  fs::create_hard_link(file, old_file);
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const std::string note = "Log file " + file.string() +
                           " names a pipe with no reader yet; its lines go to the old file until it can";
  // Lines over more than a look's time, each shown before the next.
  const double until = system_clock().monotonic() + 2.5;
  int emitted = 0;
  bool flowing = true;
  while (flowing && system_clock().monotonic() < until) {
    const std::string line = "after " + std::to_string(emitted++);
    runtime.emit(now_record(line));
    flowing = shows("Tumbleforge: " + line + "\n");
  }
  EXPECT_TRUE(flowing) << "the listener waits on the pipe";
  EXPECT_TRUE(shows(note)) << shown;
  const std::string kept = test::read_file(old_file);
  EXPECT_TRUE(kept.ends_with("Tumbleforge: after " + std::to_string(emitted - 1) + "\n")) << kept;
  test::ReadSide reader = test::ReadSide::pipe(file);
  ASSERT_TRUE(reader.ok());
  // Lines until one reaches the pipe, which the next look at its path opens.
  const double read_by = system_clock().monotonic() + 10.0;
  bool reached = false;
  for (int i = 0; !reached && system_clock().monotonic() < read_by; ++i) {
    runtime.emit(now_record("to the pipe " + std::to_string(i)));
    reached = reader.shows("Tumbleforge: to the pipe ", 0.1);
  }
  EXPECT_TRUE(reached) << "no line reached the pipe's reader";
  EXPECT_TRUE(reader.text().find(" was removed or moved; a new one begins here\n") <
              reader.text().find("Tumbleforge: to the pipe "))
      << reader.text();
  EXPECT_TRUE(test::ends_within(10.0, [&] { runtime.stop(); }, {file})) << "the stop waited on the pipe";
  EXPECT_TRUE(reader.read_to_the_end()) << "the stop left the pipe open";
  shown += drain_pipe(console[0]);
  EXPECT_EQ(count_of(shown, note), 1u) << shown;
  struct stat info {};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ::close(console[0]);
  ::close(console[1]);
}

// An output whose writes wait until a latch opens, like a file on a device
// that stopped answering; it keeps the lines, or hands them on to the
// output it wraps. What it keeps outlives the runtime.
class LatchedOutput final : public LogOutput {
 public:
  struct Latch {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    bool closed = false;
    std::vector<std::string> lines;

    bool wait_for(const std::function<bool()>& done) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(10), done);
    }
    void let_through() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
  };
  explicit LatchedOutput(std::shared_ptr<Latch> latch, std::unique_ptr<LogOutput> inner = nullptr)
      : latch_(std::move(latch)), inner_(std::move(inner)) {}
  void write(std::string_view line) override {
    {
      std::unique_lock lock(latch_->mutex);
      latch_->entered = true;
      latch_->changed.notify_all();
      latch_->changed.wait(lock, [this] { return latch_->open; });
      latch_->lines.emplace_back(line);
      latch_->changed.notify_all();
    }
    if (inner_) inner_->write(line);
  }
  void flush() override {
    if (inner_) inner_->flush();
  }
  void close() override {
    if (inner_) inner_->close();
    std::lock_guard lock(latch_->mutex);
    latch_->closed = true;
  }

 private:
  std::shared_ptr<Latch> latch_;
  std::unique_ptr<LogOutput> inner_;
};

// A file held in a write (a log folder on a device that stopped answering)
// holds the stop no longer than its bound: the stop ends with the output
// still held, says so on the console, and lets the file's thread go with
// all it uses, so that once the device answers it writes what was queued
// and closes, long after the runtime is gone.
TEST(LoggingRuntimeTest, AListenerHeldInAWriteHoldsTheStopNoLongerThanItsBound) {
  struct Case {
    const char* name;
    std::optional<double> within;  // seconds to the deadline given; else the default
    double bound;
  };
  const Case cases[] = {{"the stop's own bound", std::nullopt, FILE_WRITE_STOP_SECONDS},
                        {"a deadline given", 0.5, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto latch = std::make_shared<LatchedOutput::Latch>();
    int console[2];
    ASSERT_EQ(::pipe(console), 0);
    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
    outputs.push_back(std::make_unique<LatchedOutput>(latch));
    auto runtime = std::make_unique<LoggingRuntime>(std::move(outputs), 256);
    const int threads_before = outliving_threads();
    runtime->start();
    const int queued = 10;
    for (int i = 0; i < queued; ++i) runtime->emit(now_record("line " + std::to_string(i)));
    ASSERT_TRUE(latch->wait_for([&] { return latch->entered; }));
    const double began = system_clock().monotonic();
    auto stopped = std::async(std::launch::async, [&] {
      if (c.within) {
        runtime->stop(began + *c.within);
      } else {
        runtime->stop();
      }
    });
    const bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const double took = system_clock().monotonic() - began;
    if (!ended) latch->let_through();
    stopped.get();
    ASSERT_TRUE(ended) << "the stop waited for the held output";
    EXPECT_GE(took, c.bound) << "the stop did not wait its bound";
    if (c.within) {
      EXPECT_LT(took, FILE_WRITE_STOP_SECONDS) << "the deadline given was not the bound";
    }
    const std::string shown = drain_pipe(console[0]);
    EXPECT_NE(
        shown.find("] Tumbleforge: Stopping with the log file unwritten: its device has taken nothing for "),
        std::string::npos)
        << shown;
    runtime.reset();
    latch->let_through();
    EXPECT_TRUE(test::outliving_threads_back_to(threads_before));
    std::lock_guard lock(latch->mutex);
    EXPECT_EQ(latch->lines.size(), static_cast<std::size_t>(queued));
    EXPECT_TRUE(latch->closed);
    ::close(console[0]);
    ::close(console[1]);
  }
}

// A file held in a write (its device stopped answering) never holds the
// console: the console shows every line as it comes, once that the file
// falls behind, and at the stop its own last lines, the one that says the
// file is left unwritten last. The file drops what finds no room in its
// queue and, let go, writes what it kept and then how many it dropped.
TEST(LoggingRuntimeTest, AHeldFileNeverHoldsTheConsole) {
  const auto latch = std::make_shared<LatchedOutput::Latch>();
  int console[2];
  ASSERT_EQ(::pipe(console), 0);
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1]));
  outputs.push_back(std::make_unique<LatchedOutput>(latch));
  auto runtime = std::make_unique<LoggingRuntime>(std::move(outputs), 256);
  runtime->start();
  runtime->emit(now_record("line 0"));
  ASSERT_TRUE(latch->wait_for([&] { return latch->entered; }));
  std::string shown;
  auto shows = [&](const std::string& part) {
    for (int i = 0; i < 2000; ++i) {
      shown += drain_pipe(console[0]);
      if (shown.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // In parts the record queue takes whole, each shown before the next: more than the file's queue holds.
  const int emitted = 1000;
  for (int at = 1; at < emitted; at += 100) {
    for (int i = at; i < at + 100 && i < emitted; ++i) runtime->emit(now_record("line " + std::to_string(i)));
    const int last = std::min(at + 99, emitted - 1);
    ASSERT_TRUE(shows("Tumbleforge: line " + std::to_string(last) + "\n")) << "the console is held";
  }
  EXPECT_EQ(runtime->dropped_records(), 0u);
  EXPECT_EQ(runtime->console_dropped_lines(), 0u);
  EXPECT_GT(runtime->file_dropped_lines(), 0u);
  for (int i = 0; i < emitted; ++i)
    EXPECT_EQ(count_of(shown, "Tumbleforge: line " + std::to_string(i) + "\n"), 1u) << i;
  EXPECT_EQ(count_of(shown,
                     "Log file output falls behind; the lines it has no room for are dropped from it, and "
                     "counted in it once it writes again\n"),
            1u);
  runtime->emit(now_record("the last line"));
  runtime->stop(system_clock().monotonic() + 0.5);
  shown += drain_pipe(console[0]);
  const std::size_t last = shown.find("Tumbleforge: the last line\n");
  const std::size_t unwritten =
      shown.find("Tumbleforge: Stopping with the log file unwritten: its device has taken nothing for ");
  ASSERT_NE(last, std::string::npos) << shown;
  EXPECT_GT(unwritten, last) << shown;
  EXPECT_NE(unwritten, std::string::npos) << shown;
  // The last line too, as the file's queue was still full.
  const std::uint64_t dropped = runtime->file_dropped_lines();

  runtime.reset();
  latch->let_through();
  ASSERT_TRUE(latch->wait_for([&] { return latch->closed; }));
  std::lock_guard lock(latch->mutex);
  const std::vector<std::string>& lines = latch->lines;
  const std::regex numbered(R"(\] Tumbleforge: line (\d+)$)");
  const std::regex count_note(
      R"(\] Tumbleforge: Log file output dropped (\d+) line\(s\) while it fell behind; it writes again$)");
  // The kept lines in their order, each count where the lines it counts were.
  int next = 0;
  std::uint64_t counted = 0;
  for (const std::string& line : lines) {
    std::smatch found;
    if (std::regex_search(line, found, numbered)) {
      EXPECT_EQ(std::stoi(found[1]), next) << line;
      next = std::stoi(found[1]) + 1;
    } else if (std::regex_search(line, found, count_note)) {
      counted += std::stoull(found[1]);
      next += std::stoi(found[1]);
    } else {
      EXPECT_TRUE(line.ends_with("Tumbleforge: the last line")) << line;
      ++next;
    }
  }
  EXPECT_EQ(counted, dropped);
  EXPECT_EQ(next, emitted + 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_search(lines.back(), count_note)) << lines.back();
  ::close(console[0]);
  ::close(console[1]);
}

// A stop whose deadline the other files used up still gives a healthy
// file the moment it needs to take what was queued, and the close.
TEST(LoggingRuntimeTest, AStopPastItsDeadlineStillWritesAHealthyFile) {
  test::TempRoot root;
  const fs::path file = root.path() / "server.log";
  const auto latch = std::make_shared<LatchedOutput::Latch>();
  std::vector<std::unique_ptr<LogOutput>> outputs;
  // Holds the file until every line is queued, so that all of them are left to write at the stop.
  outputs.push_back(std::make_unique<LatchedOutput>(
      latch, std::make_unique<RotatingFileLogOutput>(file, MIN_LOG_ROTATE_BYTES, 1)));
  const int emitted = 2000;
  LoggingRuntime runtime(std::move(outputs), emitted);
  const int threads_before = outliving_threads();
  runtime.start();
  for (int i = 0; i < emitted; ++i) runtime.emit(now_record("line " + std::to_string(i)));
  ASSERT_TRUE(latch->wait_for([&] { return latch->entered; }));
  latch->let_through();
  runtime.stop(system_clock().monotonic() - 1.0);
  EXPECT_EQ(outliving_threads(), threads_before) << "the file was let go";
  const std::vector<std::string> lines = lines_of(test::read_file(file));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(emitted));
  EXPECT_TRUE(lines.back().ends_with("Tumbleforge: line " + std::to_string(emitted - 1)));
}

TEST(LogSinkTest, ReplacingTheSinkWaitsForTheCallsStillInsideIt) {
  std::promise<void> release;
  auto held = std::make_unique<HeldSink>(release.get_future().share());
  std::future<void> entered = held->entered();
  LogSink* const previous = log_sink();
  set_log_sink(held.get());
  std::thread logging([] { get_logger("tf.test.held").warning("held inside the sink"); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto replaced = std::async(std::launch::async, [&] {
    set_log_sink(previous);
    return held->done.load();
  });
  // The call is let go once the new sink is in place, whether or not the replacement waits for it.
  while (log_sink() == held.get()) std::this_thread::yield();
  release.set_value();
  EXPECT_TRUE(replaced.get()) << "set_log_sink returned while a call was still inside the old sink";
  logging.join();
  held.reset();
}

// Points fd 2 at a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(const fs::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    FILE* target = std::fopen(file.c_str(), "wb");
    ::dup2(::fileno(target), 2);
    std::fclose(target);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(ConfigureLoggingTest, FileBelowTheLogFolderLevelsAndConsoleSwitch) {
  test::TempRoot root;
  fs::path log_dir = root.path() / "logs";
  fs::path captured = root.path() / "stderr.txt";
  ServerConfig config;
  config.log_file = "logs2/my.log";
  config.log_level = "debug";
  config.log_console = false;
  take_early_log_records();  // what earlier tests in this process left
  {
    StderrCapture capture(captured);
    auto runtime = configure_logging(config, log_dir);
    EXPECT_EQ(runtime->queue_capacity(), 8192u);
    get_logger("Tumbleforge").debug("debug line {}", 1);
    get_logger("world.map").warning("module line");
    runtime->stop();
  }
  set_log_level(LogLevel::info);
  EXPECT_EQ(test::read_file(captured), "");
  std::vector<std::string> lines = lines_of(test::read_file(log_dir / "logs2" / "my.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" [DEBUG] Tumbleforge: debug line 1"));
  EXPECT_TRUE(lines[1].ends_with(" [WARNING] world.map: module line"));

  // An unknown level means INFO; the console gets the same lines; an absolute file is used as named.
  config.log_level = "loud";
  config.log_console = true;
  config.log_file = (root.path() / "elsewhere" / "abs.log").string();
  config.log_queue_capacity = 10;
  {
    StderrCapture capture(captured);
    auto runtime = configure_logging(config, log_dir);
    EXPECT_EQ(runtime->queue_capacity(), 256u);
    get_logger("Tumbleforge").debug("hidden");
    get_logger("Tumbleforge").info("shown");
    runtime->stop();
  }
  set_log_level(LogLevel::info);
  std::vector<std::string> file_lines = lines_of(test::read_file(root.path() / "elsewhere" / "abs.log"));
  ASSERT_EQ(file_lines.size(), 1u);
  EXPECT_TRUE(file_lines[0].ends_with(" [INFO] Tumbleforge: shown"));
  EXPECT_EQ(lines_of(test::read_file(captured)), file_lines);
  EXPECT_EQ(log_sink(), nullptr);
}

// The lines written before the log is set up (the configuration's
// warnings) lead its file, in their order and once each, before the first
// line logged after; the console, which showed them then, does not again.
// The level set for the log applies to them; past the bound of what is
// kept, the file says how many more there were.
TEST(ConfigureLoggingTest, LinesFromBeforeTheLogLeadItsFile) {
  struct Case {
    const char* name;
    const char* level;
    size_t early_warnings;
    std::vector<std::string> file;  // the ends of the file's lines, after the early warnings kept
  };
  const size_t past = EARLY_LOG_RECORDS + 2;
  const Case cases[] = {
      {"a few", "info", 2, {"[ERROR] Tumbleforge.config: early error", "[ERROR] Tumbleforge: banner"}},
      {"above the level only",
       "error",
       2,
       {"[ERROR] Tumbleforge.config: early error", "[ERROR] Tumbleforge: banner"}},
      {"past the bound",
       "info",
       past,
       {"[WARNING] Tumbleforge: 3 more line(s) written before the log was set up are not in this file (too "
        "many)",
        "[ERROR] Tumbleforge: banner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path captured = root.path() / "stderr.txt";
    ServerConfig config;
    config.log_level = c.level;
    {
      StderrCapture capture(captured);
      take_early_log_records();  // what earlier tests in this process left
      for (size_t i = 0; i < c.early_warnings; ++i)
        get_logger("runtime.config").warning("early warning {}", i);
      get_logger("Tumbleforge").info("early info, below what is shown before the log");
      get_logger("Tumbleforge.config").error("early error");
      auto runtime = configure_logging(config, root.path() / "logs");
      get_logger("Tumbleforge").error("banner");
      runtime->stop();
    }
    set_log_level(LogLevel::info);
    std::vector<std::string> wanted;
    const bool kept = std::string(c.level) == "info";
    for (size_t i = 0; kept && i < std::min(c.early_warnings, EARLY_LOG_RECORDS); ++i)
      wanted.push_back("[WARNING] runtime.config: early warning " + std::to_string(i));
    wanted.insert(wanted.end(), c.file.begin(), c.file.end());
    const std::vector<std::string> lines = lines_of(test::read_file(root.path() / "logs" / "server.log"));
    ASSERT_EQ(lines.size(), wanted.size()) << test::read_file(root.path() / "logs" / "server.log");
    for (size_t i = 0; i < wanted.size(); ++i) EXPECT_TRUE(lines[i].ends_with(wanted[i])) << lines[i];
    // The console: the bare early lines, then the banner once, formatted.
    const std::vector<std::string> shown = lines_of(test::read_file(captured));
    ASSERT_EQ(shown.size(), c.early_warnings + 2) << test::read_file(captured);
    EXPECT_EQ(shown[0], "early warning 0");
    EXPECT_EQ(shown[c.early_warnings], "early error");
    EXPECT_TRUE(shown.back().ends_with("[ERROR] Tumbleforge: banner")) << shown.back();
  }
  EXPECT_EQ(log_sink(), nullptr);
}

// A configuration made in code is held as the loader holds a file's.
TEST(ConfigureLoggingTest, TheQueueIsHeldToWhatTheServerCanAfford) {
  test::TempRoot root;
  ServerConfig config;
  config.log_console = false;
  config.log_queue_capacity = std::numeric_limits<int>::max();
  auto runtime = configure_logging(config, root.path() / "logs");
  EXPECT_EQ(runtime->queue_capacity(), static_cast<size_t>(ServerConfig::MAX_QUEUE_ENTRIES));
  runtime->stop();
  set_log_level(LogLevel::info);
  EXPECT_EQ(log_sink(), nullptr);
}

// A log file that cannot be opened is one sentence naming it and why: what
// stands at its path when the log is not to write through it (a folder, a
// socket, a link of another user's), or what is in the way of its folder;
// the start never waits on it, and leaves it as it is.
TEST(ConfigureLoggingTest, UnusableLogFileIsAClearError) {
  struct Case {
    const char* name;
    const char* file;
    // At the log folder's path, or the log file's; false when it cannot be made here.
    std::function<bool(const fs::path& logs, const fs::path& file)> plant;
    // The error's words; `<logs>` and `<file>` stand for the paths, empty: any.
    std::string said;
  };
  const test::TempRoot outside;
  const fs::path canary = outside / "canary.txt";
  const Case cases[] = {
      {"no file name", "", nullptr, ""},
      {"a folder", "server.log", [](const fs::path&, const fs::path& at) { return fs::create_directory(at); },
       "cannot open log file <file>: a folder, not a regular file"},
      {"a socket", "server.log",
       [](const fs::path&, const fs::path& at) { return test::plant_socket_at(at); },
       "cannot open log file <file>: a socket, not a regular file"},
      {"a link of another user's", "server.log",
       [&](const fs::path&, const fs::path& at) {
         return test::plant_at(at, test::Plant::link_to_canary, canary);
       },
       "cannot open log file <file>: a symbolic link of another user's, not followed"},
      {"a regular file where the log folder is", "server.log",
       [](const fs::path& logs, const fs::path&) {
         fs::remove(logs);
         std::ofstream(logs) << "not a folder";
         return true;
       },
       "cannot make the log folder <logs>: <logs> is a regular file, not a folder"},
      {"a link that leads nowhere where the log folder is", "server.log",
       [](const fs::path& logs, const fs::path&) {
         fs::remove(logs);
         return ::symlink("nowhere", logs.c_str()) == 0;
       },
       "cannot make the log folder <logs>: <logs> is a symbolic link that leads nowhere, not a folder"},
      {"a regular file where the log file's own folder is", "sub/server.log",
       [](const fs::path& logs, const fs::path&) {
         std::ofstream(logs / "sub") << "not a folder";
         return true;
       },
       "cannot open log file <file>: <logs>/sub is a regular file, not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    ServerConfig config;
    config.log_console = false;
    config.log_file = c.file;
    const fs::path logs = root.path() / "logs";
    const fs::path file = log_file_path(config, logs);
    fs::create_directories(logs);
    if (c.plant && !c.plant(logs, file)) {
      std::printf("skipped: %s cannot be made here\n", c.name);
      continue;
    }
    struct stat planted {};
    const fs::path planted_at = c.said.find("log folder") != std::string::npos ? logs : file;
    const bool something_planted = c.plant && ::lstat(planted_at.c_str(), &planted) == 0;
    std::string said;
    ASSERT_TRUE(test::ends_within(10.0,
                                  [&] {
                                    try {
                                      configure_logging(config, logs);
                                    } catch (const std::runtime_error& error) {
                                      said = error.what();
                                    }
                                  },
                                  {file}))
        << "the start waited on the log file's path";
    if (c.said.empty()) {
      EXPECT_TRUE(said.starts_with("cannot open log file " + file.string())) << said;
    } else {
      std::string expected = c.said;
      for (const auto& [word, path] : {std::pair<std::string, fs::path>{"<logs>", logs}, {"<file>", file}})
        for (std::size_t at = expected.find(word); at != std::string::npos; at = expected.find(word))
          expected.replace(at, word.size(), path.string());
      EXPECT_EQ(said, expected);
    }
    if (something_planted) {
      struct stat after {};
      ASSERT_EQ(::lstat(planted_at.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & S_IFMT, planted.st_mode & S_IFMT) << "what was there was moved";
    }
    EXPECT_EQ(log_sink(), nullptr);
  }
  set_log_level(LogLevel::info);
}

// What an operator may name for the log besides a file, in `[logging]
// file` or through a link at its path: a terminal, /dev/null (no log file
// kept), /dev/full, a pipe a log shipper reads, one whose reader starts
// later. The start never waits and goes on; what the log says goes
// through it, and nothing at the path is moved.
TEST(ConfigureLoggingTest, ALogToAPipeOrADeviceStarts) {
  const auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  enum class Target { terminal_named, dev_null_linked, dev_full_linked, pipe_with_reader, pipe_reader_later };
  struct Case {
    const char* name;
    Target target;
  };
  const Case cases[] = {{"a terminal named in the configuration", Target::terminal_named},
                        {"a link to /dev/null", Target::dev_null_linked},
                        {"a link to /dev/full", Target::dev_full_linked},
                        {"a pipe with a reader", Target::pipe_with_reader},
                        {"a pipe whose reader comes later", Target::pipe_reader_later}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const fs::path logs = root.path() / "logs";
    fs::create_directories(logs);
    ServerConfig config;
    config.log_console = false;
    std::optional<test::ReadSide> reader;
    switch (c.target) {
      case Target::terminal_named:
        reader.emplace(test::ReadSide::terminal());
        if (!reader->ok()) {
          std::printf("skipped: no terminal can be made here\n");
          continue;
        }
        config.log_file = reader->path().string();
        break;
      case Target::dev_null_linked:
      case Target::dev_full_linked:
        fs::create_symlink(c.target == Target::dev_null_linked ? "/dev/null" : "/dev/full",
                           logs / "server.log");
        break;
      case Target::pipe_with_reader:
      case Target::pipe_reader_later:
        reader.emplace(test::ReadSide::pipe(logs / "server.log", c.target == Target::pipe_with_reader));
        ASSERT_TRUE(reader->ok());
        break;
    }
    const fs::path file = log_file_path(config, logs);
    struct stat planted {};
    ASSERT_EQ(::lstat(file.c_str(), &planted), 0);
    std::unique_ptr<LoggingRuntime> runtime;
    std::string failed;
    ASSERT_TRUE(test::ends_within(10.0,
                                  [&] {
                                    try {
                                      runtime = configure_logging(config, logs);
                                    } catch (const std::exception& error) {
                                      failed = error.what();
                                    }
                                  },
                                  {file}))
        << "the start waited on the log's path";
    ASSERT_TRUE(runtime) << failed;
    get_logger("Tumbleforge").info("the first line");
    if (c.target == Target::pipe_reader_later) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(reader->start_reading());
    }
    if (reader) {
      // Lines until one reaches the reader: a later one looks at the path first.
      bool reached = false;
      for (int i = 0; i < 100 && !reached; ++i) {
        get_logger("Tumbleforge").info("a line {}", i);
        reached = reader->shows("] Tumbleforge: a line ", 0.1);
      }
      EXPECT_TRUE(reached) << reader->text();
      if (c.target != Target::pipe_reader_later) {
        EXPECT_NE(reader->text().find("Tumbleforge: the first line\n"), std::string::npos) << reader->text();
      }
    }
    EXPECT_TRUE(test::ends_within(10.0, [&] { runtime->stop(); }, {file})) << "the stop waited";
    set_log_level(LogLevel::info);
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, planted.st_mode & S_IFMT) << "what the operator put there was moved";
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".1")));
    EXPECT_EQ(log_sink(), nullptr);
  }
  std::signal(SIGPIPE, previous_sigpipe);
}

}  // namespace
}  // namespace tf
