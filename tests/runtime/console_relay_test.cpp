#include "runtime/console_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_spawn.h"
#include "support/harness.h"

namespace tf {
namespace {

using namespace std::chrono_literals;

// Wide, for a busy machine under the sanitizers.
constexpr auto WAIT_LIMIT = 60s;

// The relay between two source pipes and the consoles the test gives it,
// run on a thread of its own; its sources' writing ends stay with the test.
class Relay {
 public:
  Relay(int out_console, int err_console, std::chrono::milliseconds drain = CONSOLE_RELAY_DRAIN) {
    make_child_pipe(out_);
    make_child_pipe(err_);
    ended_ = std::async(std::launch::async, [=, this] {
      relay_console({out_[0], err_[0], out_console, err_console}, drain);
    });
  }
  ~Relay() {
    end_sources();
    ended_.wait();
    close_child_fd(out_[0]);
    close_child_fd(err_[0]);
  }

  int out() const { return out_[1]; }
  int err() const { return err_[1]; }
  void end_sources() {
    close_child_fd(out_[1]);
    close_child_fd(err_[1]);
  }
  // Whether the relay ended within the limit.
  bool wait_end() { return ended_.wait_for(WAIT_LIMIT) == std::future_status::ready; }

 private:
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  std::future<void> ended_;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(wrote, 0);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// A console pipe of one page that the test reads only once it says so.
class HeldConsole {
 public:
  HeldConsole() {
    make_child_pipe(ends_);
    ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
  }
  ~HeldConsole() {
    end();
    close_child_fd(ends_[0]);
  }

  // The end the relay writes to.
  int fd() const { return ends_[1]; }
  // The reader goes: the console is gone.
  void lose() { close_child_fd(ends_[0]); }
  // Reads on a thread of its own from now on.
  void read() {
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t got = 0;
      while ((got = ::read(ends_[0], buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }
  // What it read so far.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Closes the writing end and answers all it read once the reader has it.
  std::string end() {
    close_child_fd(ends_[1]);
    if (reader_.joinable()) reader_.join();
    return text();
  }

 private:
  int ends_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
};

// Each source reaches its own console, whole and in order, the last line
// too when it has no end; the relay ends with its sources.
TEST(ConsoleRelay, EachSourceReachesItsConsoleAndTheRelayEndsWithThem) {
  test::TempRoot root;
  const int out_file = ::open((root / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int err_file = ::open((root / "err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out_file, 0);
  ASSERT_GE(err_file, 0);
  std::string out_text;
  for (int i = 0; i < 20000; ++i) out_text += "out line " + std::to_string(i) + "\n";
  out_text += "no end";
  const std::string err_text = "one error\nanother\n";
  {
    Relay relay(out_file, err_file);
    write_all(relay.out(), out_text);
    write_all(relay.err(), err_text);
    relay.end_sources();
    ASSERT_TRUE(relay.wait_end());
  }
  ::close(out_file);
  ::close(err_file);
  EXPECT_EQ(test::read_file(root / "out.txt"), out_text);
  EXPECT_EQ(test::read_file(root / "err.txt"), err_text);
}

// With the console taking nothing, the source is read all the same: a
// writer of far more than the pipes and the relay hold finishes. Once the
// console reads again it gets whole lines in order, and notes of how many
// were dropped between them that account for every line.
TEST(ConsoleRelay, AFullConsoleCostsItsOwnLinesAndIsToldHowMany) {
  HeldConsole console;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Relay relay(console.fd(), null_fd, 60s);
  constexpr int LINES = 400000;  // about 5 MB
  std::future<void> written = std::async(std::launch::async, [&relay] {
    std::string block;
    for (int i = 0; i < LINES; ++i) {
      block += "line " + std::to_string(i) + "\n";
      if (block.size() > 60000 || i + 1 == LINES) {
        write_all(relay.out(), block);
        block.clear();
      }
    }
  });
  ASSERT_EQ(written.wait_for(WAIT_LIMIT), std::future_status::ready) << "the source was not read";
  relay.end_sources();
  console.read();
  ASSERT_TRUE(relay.wait_end());
  const std::string text = console.end();
  ::close(null_fd);

  static const std::regex note(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] Tumbleforge: Console output dropped (\d+) line\(s\) of )"
      R"(plugin output while it fell behind$)");
  long long accounted = 0;
  int notes = 0;
  for (const std::string& line : test::lines_of(text)) {
    std::smatch dropped;
    if (!line.starts_with("line ") && std::regex_match(line, dropped, note)) {
      ++notes;
      accounted += std::stoll(dropped[1].str());
      continue;
    }
    ASSERT_EQ(line, "line " + std::to_string(accounted)) << "a line torn or out of order";
    ++accounted;
  }
  EXPECT_GE(notes, 1);
  EXPECT_EQ(accounted, LINES);
  EXPECT_TRUE(text.ends_with("\n"));
}

// A line that only partly found room is ended before the note of its
// loss, which comes once the console takes lines again, without waiting
// for the next line; that one starts a line of its own.
TEST(ConsoleRelay, ALineCutShortIsEndedBeforeTheNote) {
  HeldConsole console;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Relay relay(console.fd(), null_fd, 60s);
  const std::string long_line(3 * CONSOLE_RELAY_BUFFER_BYTES, 'x');
  std::future<void> written =
      std::async(std::launch::async, [&] { write_all(relay.out(), long_line + "\n"); });
  ASSERT_EQ(written.wait_for(WAIT_LIMIT), std::future_status::ready) << "the source was not read";
  console.read();
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (console.text().find("Console output dropped") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(console.text().find("Console output dropped"), std::string::npos)
      << console.text().size() << " bytes shown";
  write_all(relay.out(), "the next line\n");
  relay.end_sources();
  ASSERT_TRUE(relay.wait_end());
  const std::vector<std::string> lines = test::lines_of(console.end());
  ::close(null_fd);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_LT(lines[0].size(), long_line.size());
  EXPECT_EQ(lines[0].find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("Console output dropped 1 line(s) of plugin output while it fell behind"))
      << lines[1];
  EXPECT_EQ(lines[2], "the next line");
}

// A console that is gone (its reader has ended) or takes nothing at the
// end costs the relay nothing: its sources are read to their end, and the
// relay ends then, or once the drain is over.
TEST(ConsoleRelay, AConsoleGoneOrStuckNeverHoldsTheSourcesOrTheEnd) {
  enum class Console { gone, stuck };
  for (const Console kind : {Console::gone, Console::stuck}) {
    SCOPED_TRACE(kind == Console::gone ? "gone" : "stuck");
    HeldConsole console;
    if (kind == Console::gone) console.lose();
    // Left open: a writing thread of the relay the stuck console holds may
    // still write to it until the reader goes, as to a relay's own console.
    const int held = ::fcntl(console.fd(), F_DUPFD_CLOEXEC, 3);
    Relay relay(held, held, 200ms);
    std::future<void> written = std::async(std::launch::async, [&relay] {
      const std::string block(65536, 'y');
      for (int i = 0; i < 64; ++i) {
        write_all(relay.out(), block);
        write_all(relay.err(), "an error\n");
      }
    });
    ASSERT_EQ(written.wait_for(WAIT_LIMIT), std::future_status::ready) << "the sources were not read";
    relay.end_sources();
    EXPECT_TRUE(relay.wait_end());
    console.lose();
  }
}

// The server's own output or error replaced by a pipe of one page that
// nobody reads until the test takes what it holds (a console, or a relay,
// that was stopped); given back when it goes.
class StoppedStream {
 public:
  explicit StoppedStream(int fd) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    make_child_pipe(ends_);
    ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    ::dup2(ends_[1], fd_);
  }
  ~StoppedStream() {
    give_back();
    close_child_fd(ends_[0]);
    close_child_fd(ends_[1]);
  }

  void give_back() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    close_child_fd(saved_);
  }
  // What the pipe holds now.
  std::string take() {
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(ends_[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  int fd_;
  int saved_;
  int ends_[2] = {-1, -1};
};

// A plugin stream whose console takes nothing (here without a relay: the
// server's own output or error) never holds the writer, that is the
// gameplay thread: the lines that find no room are dropped. Once there is
// room the console hears how many, on a line of its own, even before the
// plugin writes again; the lines it got are whole (a line the unbuffered
// error stream had begun is ended before the note) and in order, and the
// notes account for every other line.
TEST(ConsoleRelay, APluginStreamWhoseConsoleTakesNothingNeverHoldsTheWriterAndTellsWhatItDropped) {
  // Since the relay's failed start below (a repeat), a write here would
  // start this process as a relay.
  if (console_relay_possible()) GTEST_SKIP() << "a relay may start in this process: the streams need none";
  struct Stream {
    const char* name;
    std::FILE* (*file)();
    int fd;
  };
  constexpr int LINES = 20000;
  for (const Stream& stream : {Stream{"output", plugin_output_stream, STDOUT_FILENO},
                               Stream{"error", plugin_error_stream, STDERR_FILENO}}) {
    SCOPED_TRACE(stream.name);
    std::FILE* const file = stream.file();
    bool finished = false;
    std::string before_look;
    std::string from_look;
    std::string after;
    {
      StoppedStream console(stream.fd);
      std::future<void> written = std::async(std::launch::async, [file] {
        // Two pieces a line: the error stream writes each as it comes.
        for (int i = 0; i < LINES; ++i) {
          std::fputs("line ", file);
          std::fprintf(file, "%d\n", i);
        }
        std::fflush(file);
      });
      finished = written.wait_for(WAIT_LIMIT) == std::future_status::ready;
      // A writer the pipe holds is let go before anything is said.
      while (written.wait_for(10ms) != std::future_status::ready) before_look += console.take();
      before_look += console.take();
      look_after_console_relay();
      from_look = console.take();
      std::fputs("after\n", file);
      std::fflush(file);
      after = console.take();
      console.give_back();
    }
    ASSERT_TRUE(finished) << "the writer waited for the console";
    static const std::regex note(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] Tumbleforge: Plugin output dropped (\d+) line\(s\) )"
        R"(while the console took none$)");
    // A line left begun is ended first.
    const bool begun = !before_look.empty() && before_look.back() != '\n';
    ASSERT_TRUE(from_look.starts_with(begun ? "\n" : "") && from_look.ends_with("\n")) << from_look;
    const std::vector<std::string> told = test::lines_of(from_look.substr(begun ? 1 : 0));
    ASSERT_EQ(told.size(), 1u) << from_look;
    EXPECT_TRUE(std::regex_match(told.front(), note)) << told.front();
    EXPECT_EQ(after, "after\n");
    const std::vector<std::string> lines = test::lines_of(before_look + from_look);
    long long accounted = 0;
    int notes = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::smatch dropped;
      if (std::regex_match(lines[i], dropped, note)) {
        ++notes;
        accounted += std::stoll(dropped[1].str());
        continue;
      }
      const std::string expected = "line " + std::to_string(accounted);
      if (lines[i] == expected) {
        ++accounted;
        continue;
      }
      // Begun and cut: the note that follows counts it.
      ASSERT_TRUE(expected.starts_with(lines[i]) && i + 1 < lines.size() &&
                  std::regex_match(lines[i + 1], note))
          << "line " << i << " torn or out of order: " << lines[i];
    }
    EXPECT_GE(notes, 1);
    EXPECT_EQ(accounted, LINES);
  }
}

// A relay that cannot start (here: no descriptor left for its pipes) is
// said once, naming what it was starting; the commands get the server's
// own streams meanwhile. This process may start a relay from here on, which
// only this test asks for.
TEST(ConsoleRelay, ARelayThatCannotStartIsSaidOnceAndItsCommandsWriteToTheConsole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "the sanitizers probe memory through pipes of their own, which this test leaves no room for";
#endif
  test::LogCapture log;
  char program[] = "server";
  char* argv[] = {program, nullptr};
  run_console_relay_if_asked(1, argv);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::vector<std::pair<int, int>> streams;
  for (int i = 0; i < 3; ++i) {
    const CommandConsole console;
    streams.emplace_back(console.out(), console.err());
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(streams, (std::vector<std::pair<int, int>>(3, {-1, -1})));
  const std::string said =
      "Could not start the console relay of plugin commands (" +
      std::filesystem::read_symlink("/proc/self/exe").string() +
      " --internal-console-relay): Too many open files; their output goes straight to the "
      "console";
  // Once in the process, until a relay starts: a repeat of this test hears nothing more.
  static int runs = 0;
  EXPECT_EQ(log.count(said), runs++ == 0 ? 1u : 0u) << ::testing::PrintToString(log.messages());
}

}  // namespace
}  // namespace tf
