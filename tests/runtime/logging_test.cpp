#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "runtime/config.h"
#include "runtime/logging.h"
#include "support/harness.h"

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

// Collects lines; can be stalled so that the listener blocks inside write().
class StallableOutput final : public LogOutput {
 public:
  void write(std::string_view line) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !stalled_; });
    lines_.emplace_back(line);
  }
  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    stalled_ = false;
    changed_.notify_all();
  }
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  int entered_ = 0;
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
  // Later lines of a record carry no prefix; broken UTF-8 never reaches the file.
  std::string multi = format_log_line(record("first\nsecond"));
  EXPECT_TRUE(multi.ends_with("] Tumbleforge: first\nsecond"));
  EXPECT_TRUE(format_log_line(record("bad \xff byte")).ends_with("bad \xEF\xBF\xBD byte"));
}

TEST(LoggingRuntimeTest, FullQueueDropsAndCountsWithoutWaiting) {
  auto output = std::make_unique<StallableOutput>();
  StallableOutput* sink = output.get();
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::move(output));
  LoggingRuntime runtime(std::move(outputs), 256);
  runtime.start();
  sink->stall();
  runtime.emit(record("held by the stalled sink"));
  ASSERT_TRUE(sink->wait_entered(1));

  // The record held by the listener still counts against the capacity.
  for (int i = 2; i <= 256; ++i) runtime.emit(record("queued " + std::to_string(i)));
  EXPECT_EQ(runtime.dropped_records(), 0u);
  runtime.emit(record("record 257"));
  EXPECT_EQ(runtime.dropped_records(), 1u);

  auto stopped = std::async(std::launch::async, [&] { runtime.stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  sink->release();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::vector<std::string> lines = sink->lines();
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_TRUE(lines[1].ends_with("Tumbleforge: queued 2"));
  EXPECT_TRUE(lines[255].ends_with("Tumbleforge: queued 256"));
  runtime.emit(record("after stop"));
  EXPECT_EQ(sink->lines().size(), 256u);
}

TEST(LoggingRuntimeTest, ManyProducersLoseNothingThatWasQueued) {
  auto output = std::make_unique<StallableOutput>();
  StallableOutput* sink = output.get();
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
  EXPECT_EQ(sink->lines().size() + runtime.dropped_records(), static_cast<size_t>(THREADS * PER_THREAD));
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
// A console whose reader is gone, or that takes nothing (a reader that
// stopped reading), costs its own lines only: the file gets every line and
// one that says the console was lost, and the stop ends. Without the reader
// the write would end this process with SIGPIPE; without the stall limit
// the stop would wait on the console for good.
TEST(LoggingRuntimeTest, ALostConsoleCostsItsOwnLinesOnly) {
  struct Case {
    const char* name;
    bool reader_gone;
    const char* reason;
  };
  const Case cases[] = {{"reader gone", true, "(Broken pipe)"},
                        {"reader stalled", false, "(it took no line for 0.2 s)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    int console[2];
    ASSERT_EQ(::pipe(console), 0);
    if (c.reader_gone) {
      ::close(console[0]);
      console[0] = -1;
    } else {
      // Filled to the brim: the next byte waits for a read that never comes.
      ::fcntl(console[1], F_SETFL, O_NONBLOCK);
      const std::string block(4096, 'x');
      while (::write(console[1], block.data(), block.size()) > 0) {
      }
      ::fcntl(console[1], F_SETFL, 0);
    }
    const fs::path file = root.path() / "server.log";
    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::make_unique<ConsoleLogOutput>(console[1], std::chrono::milliseconds(200)));
    outputs.push_back(std::make_unique<RotatingFileLogOutput>(file, MIN_LOG_ROTATE_BYTES, 1));
    LoggingRuntime runtime(std::move(outputs), 256);
    runtime.start();
    for (int i = 1; i <= 3; ++i) runtime.emit(record("line " + std::to_string(i)));
    auto stopped = std::async(std::launch::async, [&] { runtime.stop(); });
    const bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
      // Let the stuck writes go, so that the case can end.
      ::fcntl(console[0], F_SETFL, O_NONBLOCK);
      char sink[4096];
      do {
        while (::read(console[0], sink, sizeof sink) > 0) {
        }
      } while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    }
    EXPECT_TRUE(ended) << "the stop waited on the console";
    const std::vector<std::string> lines = lines_of(test::read_file(file));
    ASSERT_EQ(lines.size(), 4u) << test::read_file(file);
    EXPECT_NE(lines[0].find("[WARNING] Tumbleforge: Console output lost " + std::string(c.reason) +
                            "; the log file goes on"),
              std::string::npos)
        << lines[0];
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(lines[i].ends_with("line " + std::to_string(i))) << lines[i];
    ::close(console[1]);
    if (console[0] >= 0) ::close(console[0]);
  }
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

TEST(RotatingFileTest, RotatesBeforeTheLimitAndNeverKeepsMoreThanTheBackupCount) {
  test::TempRoot root;
  fs::path file = root.path() / "logs" / "server.log";
  const long long limit = 1000;
  {
    RotatingFileLogOutput output(file, limit, 3);
    for (int i = 0; i < 200; ++i) {
      char line[40];
      std::snprintf(line, sizeof line, "line %04d %s", i, std::string(25, 'x').c_str());
      output.write(line);
    }
    output.close();
  }
  for (const char* name : {"server.log", "server.log.1", "server.log.2", "server.log.3"}) {
    fs::path path = root.path() / "logs" / name;
    ASSERT_TRUE(fs::exists(path)) << name;
    EXPECT_LT(static_cast<long long>(fs::file_size(path)), limit) << name;
  }
  EXPECT_FALSE(fs::exists(root.path() / "logs" / "server.log.4"));
  // Newest last: the live file ends with the last line, backup 1 holds the lines just before it.
  std::vector<std::string> live = lines_of(test::read_file(file));
  std::vector<std::string> backup = lines_of(test::read_file(root.path() / "logs" / "server.log.1"));
  ASSERT_FALSE(live.empty());
  ASSERT_FALSE(backup.empty());
  EXPECT_TRUE(live.back().starts_with("line 0199"));
  int last_backup = std::stoi(backup.back().substr(5, 4));
  int first_live = std::stoi(live.front().substr(5, 4));
  EXPECT_EQ(last_backup + 1, first_live);
}

TEST(RotatingFileTest, AppendsToAnExistingFileAndNeverRotatesAnEmptyOne) {
  test::TempRoot root;
  fs::path file = root.write("server.log", "old line\n");
  {
    RotatingFileLogOutput output(file, 100, 1);
    output.write("new line");
  }
  EXPECT_EQ(test::read_file(file), "old line\nnew line\n");
  {
    RotatingFileLogOutput output(file, 10, 1);
    output.write(std::string(50, 'y'));  // rotates the old content away
    output.write(std::string(50, 'z'));  // rotates again
  }
  EXPECT_EQ(test::read_file(file), std::string(50, 'z') + "\n");
  EXPECT_EQ(test::read_file(fs::path(file.string() + ".1")), std::string(50, 'y') + "\n");
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".2")));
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

TEST(ConfigureLoggingTest, UnusableLogFileIsAClearError) {
  test::TempRoot root;
  ServerConfig config;
  config.log_file = "";
  try {
    configure_logging(config, root.path() / "logs");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("cannot open log file ")) << error.what();
  }
  EXPECT_EQ(log_sink(), nullptr);
}

}  // namespace
}  // namespace tf
